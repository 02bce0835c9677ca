// The basic URL parser's state machine, without a base URL.
//
// Internal to the url module. Each call works on its own state; safe from any thread.
#pragma once

#include <string_view>

#include "url/record.h"

namespace velnor::url::detail {

// Parses `input` into a fresh record; throws ParseError with the reason.
Record parse_record(std::string_view input);

// Runs the parser from the scheme start state on `value` + ":" to change `url`'s scheme;
// leaves `url` unchanged when the value is refused.
void set_scheme(std::string_view value, Record& url);

}  // namespace velnor::url::detail
