// The origin check of requests that may change something (every method but GET and HEAD).
//
// Pure; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "http/headers.h"

namespace velnor::api {

// True when the request may proceed: it carries no usable `origin`, or the origin is the
// public address (`public_address`, already without trailing "/") byte for byte, or it is an
// http(s) URL with path "/" whose normalised form, without trailing "/", equals the scheme,
// "://" and the request's host without trailing "/". The host is the `host` header; without
// one, `authority` (HTTP/2's ":authority") takes its place. Headers go through header_text.
bool same_origin(const http::Headers& headers, std::string_view public_address,
                 std::optional<std::string_view> authority = std::nullopt);

}  // namespace velnor::api
