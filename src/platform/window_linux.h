// What the notification icon's implementation needs of a window here: its session bus.
#pragma once

#include <gio/gio.h>

#include "platform/window.h"

namespace velnor::platform {

GDBusConnection* window_connection(Window* window);

}  // namespace velnor::platform
