// The administration console's three files, embedded in the program at build time from the
// assets folder (see assets/embed.cmake), and the paths they are served under.
//
// Constants only; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

namespace velnor::api {

// Exact bytes of assets/index.html, assets/app.js and assets/app.css.
extern const std::string_view kConsolePage;
extern const std::string_view kConsoleScript;
extern const std::string_view kConsoleStylesheet;

struct StaticFile {
  std::string_view body;
  std::string_view content_type;
};

// The console file served for a GET of exactly `path` ("/", "/admin", "/admin/", "/app.js",
// "/app.css"), else nothing.
std::optional<StaticFile> console_file(std::string_view path);

}  // namespace velnor::api
