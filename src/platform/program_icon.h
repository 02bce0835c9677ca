// The program's own icon image, compiled in from assets/tray-icon.png (256x256 PNG).
#pragma once

#include <string_view>

namespace velnor::platform {

extern const std::string_view kProgramIconPng;

}  // namespace velnor::platform
