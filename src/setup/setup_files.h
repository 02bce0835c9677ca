// The setup page and its script, embedded in the program at build time from the assets folder
// (see assets/embed.cmake). The page's stylesheet is the console's (api/console_files.h).
//
// Constants only; safe from any thread.
#pragma once

#include <string_view>

namespace velnor::setup {

// Exact bytes of assets/setup.html and assets/setup.js.
extern const std::string_view kSetupPage;
extern const std::string_view kSetupScript;

}  // namespace velnor::setup
