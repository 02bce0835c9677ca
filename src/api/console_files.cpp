/*
 * Maps a console path to its embedded text and content type; the match is exact, so "/admin/" is
 * served but "/app.js/" yields nothing.
 */
#include "api/console_files.h"

namespace velnor::api {

std::optional<StaticFile> console_file(std::string_view path) {
  if (path == "/" || path == "/admin" || path == "/admin/") {
    return StaticFile{kConsolePage, "text/html; charset=utf-8"};
  }
  if (path == "/app.js") return StaticFile{kConsoleScript, "text/javascript; charset=utf-8"};
  if (path == "/app.css") return StaticFile{kConsoleStylesheet, "text/css; charset=utf-8"};
  return std::nullopt;
}

}  // namespace velnor::api
