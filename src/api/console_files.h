// The administration console's three files, embedded in the program at build time from the
// assets folder (see assets/embed.cmake). The paths they are served under are rows of the
// public route table (api/dispatch.cpp).
//
// Constants only; safe from any thread.
#pragma once

#include <string_view>

namespace velnor::api {

// Exact bytes of assets/index.html, assets/app.js and assets/app.css.
extern const std::string_view kConsolePage;
extern const std::string_view kConsoleScript;
extern const std::string_view kConsoleStylesheet;

}  // namespace velnor::api
