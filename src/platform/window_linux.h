// What the notification icon's implementation needs of a window here: its session bus and
// its class name, which names the icon's item.
#pragma once

#include <gio/gio.h>

#include <string>

#include "platform/window.h"

namespace velnor::platform {

GDBusConnection* window_connection(Window* window);
const std::string& window_class_name(Window* window);

}  // namespace velnor::platform
