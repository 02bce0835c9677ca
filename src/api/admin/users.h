// The account search of the administrator's user list. Pure helpers; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velnor::api::admin {

// The `q` parameter: control characters dropped, cut to 80 characters, trimmed, lower-cased;
// "" when absent.
std::string search_text(std::optional<std::string_view> q);

// The LIKE pattern (escape character "!") that matches every text containing `search`
// literally: "!" → "!!", then "%" → "!%", then "_" → "!_", between two "%".
std::string like_pattern(std::string_view search);

}  // namespace velnor::api::admin
