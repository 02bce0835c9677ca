// The desktop libraries behind the tray's window, icon and shell: GIO (which brings GObject and
// GLib) and libpng. They are mapped on first use, not when the program starts, so that a server
// which never shows a tray icon does not carry them and their start-up work.
//
// The tables hold the functions this layer calls, typed from the libraries' own headers.
// Thread-safe: the first call loads; every call returns the same table, or nullptr when the
// library or one of its functions is missing, which callers treat as "no desktop".
#pragma once

#include <gio/gio.h>
#include <png.h>

namespace velnor::platform {

// clang-format off
#define VELNOR_GIO_FUNCTIONS(X)                  \
  X(g_bus_get_sync)                              \
  X(g_clear_error)                               \
  X(g_dbus_connection_call_sync)                 \
  X(g_dbus_connection_emit_signal)               \
  X(g_dbus_connection_flush_sync)                \
  X(g_dbus_connection_register_object)           \
  X(g_dbus_connection_signal_subscribe)          \
  X(g_dbus_connection_signal_unsubscribe)        \
  X(g_dbus_connection_unregister_object)         \
  X(g_dbus_method_invocation_return_dbus_error)  \
  X(g_dbus_method_invocation_return_value)       \
  X(g_dbus_node_info_new_for_xml)                \
  X(g_main_context_iteration)                    \
  X(g_main_context_wakeup)                       \
  X(g_object_unref)                              \
  X(g_source_remove)                             \
  X(g_spawn_async)                               \
  X(g_timeout_add_full)                          \
  X(g_variant_builder_add)                       \
  X(g_variant_builder_end)                       \
  X(g_variant_builder_init)                      \
  X(g_variant_get)                               \
  X(g_variant_get_child)                         \
  X(g_variant_iter_free)                         \
  X(g_variant_iter_next)                         \
  X(g_variant_lookup_value)                      \
  X(g_variant_new)                               \
  X(g_variant_new_boolean)                       \
  X(g_variant_new_fixed_array)                   \
  X(g_variant_new_int32)                         \
  X(g_variant_new_object_path)                   \
  X(g_variant_new_string)                        \
  X(g_variant_new_strv)                          \
  X(g_variant_new_uint32)                        \
  X(g_variant_ref_sink)                          \
  X(g_variant_type_checked_)                     \
  X(g_variant_unref)

#define VELNOR_PNG_FUNCTIONS(X)                  \
  X(png_image_begin_read_from_memory)            \
  X(png_image_finish_read)                       \
  X(png_image_free)
// clang-format on

#define VELNOR_DECLARE_FUNCTION(name) decltype(&::name) name;

struct Gio {
  VELNOR_GIO_FUNCTIONS(VELNOR_DECLARE_FUNCTION)
};

struct Png {
  VELNOR_PNG_FUNCTIONS(VELNOR_DECLARE_FUNCTION)
};

#undef VELNOR_DECLARE_FUNCTION

const Gio* gio();
const Png* png();

// gio() where it has already succeeded: in code that runs only once a window exists.
const Gio& glib();

// The header's G_VARIANT_TYPE, checked by the loaded library.
inline const GVariantType* variant_type(const Gio& g, const char* type_string) {
  return g.g_variant_type_checked_(type_string);
}

}  // namespace velnor::platform
