#include "platform/shell.h"

#include <string>

#include "platform/desktop_linux.h"
#include "platform/process.h"

namespace velnor::platform {

bool shell_execute(std::string_view verb, std::string_view target, int) {
  const Gio* glib = gio();
  if (verb != "open" || glib == nullptr) return false;
  const auto opener = find_on_path("xdg-open");
  if (!opener) return false;
  const std::string program = opener->string();
  const std::string argument(target);
  gchar* argv[] = {const_cast<gchar*>(program.c_str()), const_cast<gchar*>(argument.c_str()),
                   nullptr};
  // Without G_SPAWN_DO_NOT_REAP_CHILD, GLib starts it through a child that ends at once, so
  // the opener is nobody's zombie; every descriptor but the standard ones is closed.
  GError* error = nullptr;
  const gboolean started = glib->g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr,
                                               nullptr, nullptr, &error);
  glib->g_clear_error(&error);
  return started != FALSE;
}

}  // namespace velnor::platform
