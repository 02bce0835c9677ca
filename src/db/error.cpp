/*
 * Builds the layer's own errors with fixed texts; a closed pool and a failed sync share the kind
 * `other`, so only the message tells those two apart.
 */
#include "db/error.h"

namespace velnor::db {

DbError no_row_error() {
  return DbError(DbErrorKind::no_row, "no rows returned by a query that expected to return at least one row");
}

DbError pool_timeout_error() {
  return DbError(DbErrorKind::pool_timeout, "pool timed out while waiting for an open connection");
}

DbError pool_closed_error() {
  return DbError(DbErrorKind::other, "attempted to acquire a connection on a closed pool");
}

DbError sync_failed_error() {
  return DbError(DbErrorKind::other, "a sync of the database failed: nothing more is served");
}

}  // namespace velnor::db
