// Opening a document, folder or URL in its default application, as the Windows shell does.
//
// Here that is `xdg-open` found on PATH, started without waiting for it (it is never left a
// zombie). Thread-safe.
#pragma once

#include <string_view>

namespace velnor::platform {

inline constexpr int SW_SHOWNORMAL = 1;

// Asks the desktop to apply `verb` ("open") to `target`; false when the opener could not be
// started. `show_command` is how a window would be shown; the desktop decides that here.
bool shell_execute(std::string_view verb, std::string_view target, int show_command);

}  // namespace velnor::platform
