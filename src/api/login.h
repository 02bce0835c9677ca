// The three password entry points: console login, client login and public registration.
//
// `handle_password_entry` (declared in api/routes.h) runs, in order: the per-address rate
// limit (429), one hashing permit tried without waiting (503), the body (at most 16384
// bytes), then the login or the registration. The permit is held until the answer is built.
// Every failed login costs one full password verification and writes one `login` audit row
// with status 401. Thread-safe.
#pragma once

#include <optional>

#include "db/records.h"

namespace velnor::api {

// Whether a login whose password matched may go on: there is an account, it is "active", and
// at the console (`console`) its role is "admin".
bool login_allowed(const std::optional<db::User>& account, bool console);

}  // namespace velnor::api
