// The PostgreSQL client library, libpq, mapped on the first PostgreSQL connection or URL rather
// than when the program starts: libpq brings TLS, Kerberos, LDAP and SASL libraries with it, which
// a server on SQLite would otherwise carry for nothing.
//
// The table holds the functions the PostgreSQL driver and the URL parser call, typed from libpq's
// own header. Thread-safe: the first call loads; every later call returns the same table, or
// throws the same DbError when the library or one of its functions is missing.
#pragma once

#include <libpq-fe.h>

namespace velnor::db::detail {

// clang-format off
#define VELNOR_PQ_FUNCTIONS(X)  \
  X(PQcancel)                   \
  X(PQclear)                    \
  X(PQcmdStatus)                \
  X(PQcmdTuples)                \
  X(PQconnectdbParams)          \
  X(PQconninfoFree)             \
  X(PQconninfoParse)            \
  X(PQerrorMessage)             \
  X(PQexec)                     \
  X(PQexecParams)               \
  X(PQfinish)                   \
  X(PQfname)                    \
  X(PQfreeCancel)               \
  X(PQfreemem)                  \
  X(PQftype)                    \
  X(PQgetCancel)                \
  X(PQgetisnull)                \
  X(PQgetlength)                \
  X(PQgetResult)                \
  X(PQgetvalue)                 \
  X(PQnfields)                  \
  X(PQntuples)                  \
  X(PQresultErrorField)         \
  X(PQresultStatus)             \
  X(PQsendQueryParams)          \
  X(PQsetNoticeReceiver)        \
  X(PQsetSingleRowMode)         \
  X(PQstatus)                   \
  X(PQtransactionStatus)
// clang-format on

// Pipeline mode, for batches of statements: libpq 14 and later. A library without it still
// loads, with these left null (see has_pipeline).
// clang-format off
#define VELNOR_PQ_PIPELINE_FUNCTIONS(X)  \
  X(PQenterPipelineMode)                 \
  X(PQexitPipelineMode)                  \
  X(PQpipelineSync)                      \
  X(PQsendPrepare)                       \
  X(PQsendQueryPrepared)
// clang-format on

#define VELNOR_DECLARE_FUNCTION(name) decltype(&::name) name;

struct Pq {
  VELNOR_PQ_FUNCTIONS(VELNOR_DECLARE_FUNCTION)
  VELNOR_PQ_PIPELINE_FUNCTIONS(VELNOR_DECLARE_FUNCTION)

  bool has_pipeline() const { return PQenterPipelineMode != nullptr; }
};

#undef VELNOR_DECLARE_FUNCTION

// The soname of the ABI the header describes.
inline constexpr const char* kPqLibrary = "libpq.so.5";

// libpq, loaded on the first call. Throws DbError naming the library when it cannot be loaded.
const Pq& libpq();

// The table of the library `soname`, loaded now; throws as libpq() does. The handle is never
// closed: connections and their threads may still use it. For libpq() and its tests.
Pq load_pq(const char* soname);

}  // namespace velnor::db::detail
