// Authentication of every request past the public routes, and the administration gate.
//
// `authenticate` and `handle_admin_path` are declared in api/routes.h; the caller they
// produce and take is api/request_view.h's Caller. A token is the rest of an `authorization`
// value that begins with "Bearer " exactly, else the `vnadmin` cookie of the first `cookie`
// field; it is looked up only when 32 to 256 bytes long, by its SHA-256 among unexpired
// sessions, and only for an active account. A session's `last_seen` is rewritten when it is
// more than 300 seconds old. Pure helpers here; thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "http/headers.h"

namespace velnor::api {

// The token the request carries (a view into `headers`), before any length check; nothing
// when it carries none.
std::optional<std::string_view> find_token(const http::Headers& headers);

}  // namespace velnor::api
