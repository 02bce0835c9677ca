#include "db/pq_library.h"

#include <dlfcn.h>

#include <optional>

#include <fmt/format.h>

#include "db/error.h"

namespace velnor::db::detail {

namespace {

// Sets `slot` to the function `name` of `library`; false when it has none.
template <typename Function>
bool resolve(Function& slot, void* library, const char* name) {
  slot = reinterpret_cast<Function>(::dlsym(library, name));
  return slot != nullptr;
}

#define VELNOR_RESOLVE(name) \
  if (!resolve(table.name, library, #name)) return #name;

// Fills `table` from `library`; the name of the first function it lacks, or nullptr.
const char* fill(Pq& table, void* library) {
  VELNOR_PQ_FUNCTIONS(VELNOR_RESOLVE)
  return nullptr;
}

#undef VELNOR_RESOLVE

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
  void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    throw DbError(DbErrorKind::other,
                  fmt::format("the PostgreSQL client library {} could not be loaded: {}", soname,
                              why != nullptr ? why : "unknown error"));
  }
  Pq table{};
  if (const char* missing = fill(table, library)) {
    ::dlclose(library);
    throw DbError(DbErrorKind::other,
                  fmt::format("the PostgreSQL client library {} has no function {}", soname,
                              missing));
  }
  return table;
}

const Pq& libpq() {
  static const Loaded loaded = load_once();
  if (!loaded.table) throw *loaded.error;
  return *loaded.table;
}

}  // namespace velnor::db::detail
