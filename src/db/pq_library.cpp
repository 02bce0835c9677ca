#include "db/pq_library.h"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "db/error.h"
#include "platform/library.h"

namespace velnor::db::detail {

namespace {

#define VELNOR_RESOLVE(name) \
  if (!platform::find_function(table.name, library, #name)) return #name;

// Fills `table` from `library`; the name of the first function it lacks, or nullptr.
const char* fill(Pq& table, void* library) {
  VELNOR_PQ_FUNCTIONS(VELNOR_RESOLVE)
  return nullptr;
}

#undef VELNOR_RESOLVE

#define VELNOR_RESOLVE_OPTIONAL(name) all = platform::find_function(table.name, library, #name) && all;
#define VELNOR_CLEAR(name) table.name = nullptr;

// Fills the pipeline functions of `table` from `library`: all of them, or none.
void fill_pipeline(Pq& table, void* library) {
  bool all = true;
  VELNOR_PQ_PIPELINE_FUNCTIONS(VELNOR_RESOLVE_OPTIONAL)
  if (!all) {
    VELNOR_PQ_PIPELINE_FUNCTIONS(VELNOR_CLEAR)
  }
}

#undef VELNOR_CLEAR
#undef VELNOR_RESOLVE_OPTIONAL

// The outcome of the first load, kept so that every later call answers the same.
struct Loaded {
  std::optional<Pq> table;
  std::optional<DbError> error;
};

Loaded load_once() {
  try {
    return {load_pq(kPqLibrary), std::nullopt};
  } catch (const DbError& e) {
    return {std::nullopt, e};
  }
}

}  // namespace

Pq load_pq(const char* soname) {
  std::string why;
  void* library = platform::open_library(soname, &why);
  if (library == nullptr) {
    throw DbError(DbErrorKind::other,
                  fmt::format("the PostgreSQL client library {} could not be loaded: {}", soname,
                              why));
  }
  Pq table{};
  if (const char* missing = fill(table, library)) {
    platform::close_library(library);
    throw DbError(DbErrorKind::other,
                  fmt::format("the PostgreSQL client library {} has no function {}", soname,
                              missing));
  }
  fill_pipeline(table, library);
  return table;
}

const Pq& libpq() {
  static const Loaded loaded = load_once();
  if (!loaded.table) throw *loaded.error;
  return *loaded.table;
}

}  // namespace velnor::db::detail
