// DbError: the one exception type of the database layer.
//
// The kind lets callers tell failures apart without reading texts (a uniqueness violation
// becomes a 409, a busy database a retry); the message is the engine's own text where the
// engine produced the failure. Immutable after construction; safe to share between threads.
#pragma once

#include <string>

#include "common/error.h"

namespace velnor::db {

enum class DbErrorKind {
  unique_violation,
  foreign_key_violation,
  no_row,
  column_not_found,
  column_decode,
  pool_timeout,
  busy,
  other,
};

class DbError : public common::Error {
 public:
  DbError(DbErrorKind kind, const std::string& message) : common::Error(message), kind_(kind) {}

  DbErrorKind kind() const { return kind_; }

 private:
  DbErrorKind kind_;
};

// The failures the layer itself reports, with their texts in one place.
DbError no_row_error();
DbError pool_timeout_error();
DbError pool_closed_error();
// A sync of a serving pool's log or database file failed (detail::SyncFault): what it covered
// may not be on disk, and the pool serves nothing more.
DbError sync_failed_error();

}  // namespace velnor::db
