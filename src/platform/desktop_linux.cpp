#include "platform/desktop_linux.h"

#include <cassert>
#include <optional>

#include "platform/library.h"

namespace velnor::platform {

namespace {

// The sonames of the ABI the headers describe. The handles are never closed: GLib keeps
// threads and type registrations that cannot be unloaded.
constexpr const char* kGioLibrary = "libgio-2.0.so.0";
constexpr const char* kPngLibrary = "libpng16.so.16";
static_assert(PNG_LIBPNG_VER_SONUM == 16, "kPngLibrary names another libpng");

// The table of `soname`, filled by `fill(table, library)`; nothing when either fails.
template <typename Table, typename Fill>
std::optional<Table> load(const char* soname, Fill fill) {
  void* library = open_library(soname);
  if (library == nullptr) return std::nullopt;
  Table table{};
  if (!fill(table, library)) return std::nullopt;
  return table;
}

}  // namespace

#define VELNOR_RESOLVE(name) &&find_function(table.name, library, #name)

const Gio* gio() {
  static const std::optional<Gio> table = load<Gio>(kGioLibrary, [](Gio& table, void* library) {
    return true VELNOR_GIO_FUNCTIONS(VELNOR_RESOLVE);
  });
  return table ? &*table : nullptr;
}

const Png* png() {
  static const std::optional<Png> table = load<Png>(kPngLibrary, [](Png& table, void* library) {
    return true VELNOR_PNG_FUNCTIONS(VELNOR_RESOLVE);
  });
  return table ? &*table : nullptr;
}

#undef VELNOR_RESOLVE

const Gio& glib() {
  const Gio* loaded = gio();
  assert(loaded != nullptr);
  return *loaded;
}

}  // namespace velnor::platform
