// Request helpers shared by the client API, the admin API, the setup server and `init`:
// reading a JSON body up to a byte limit, reading one string field, answering JSON.
//
// Stateless; safe from any thread. `read_json_body` must be awaited by the request's own
// handler (see http/request.h).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/request.h"
#include "http/response.h"

namespace velnor::api {

// The body limit of the login, registration and other ordinary JSON requests.
inline constexpr std::size_t kJsonBodyLimit = 16384;

// Reads the whole body (at most `limit` bytes; exactly `limit` is accepted) and parses it as
// one JSON value of any kind with the strict reader. Throws ApiError 413 "请求超过大小限制"
// when the body is longer or its stream breaks, 400 "JSON 格式错误" when it does not parse.
// An empty body gives an empty object. The content-type header is not looked at.
boost::asio::awaitable<nlohmann::json> read_json_body(http::Request& request, std::size_t limit);

// The string stored under `key` when `value` is an object holding a string there, unchanged;
// the empty text in every other case. Borrows from `value`.
std::string_view get_json_str(const nlohmann::json& value, std::string_view key);

// `status` with content-type application/json and the compact text of `body`.
http::Response json_response(const nlohmann::json& body, std::uint16_t status = 200);

}  // namespace velnor::api
