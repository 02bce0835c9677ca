/*
 * Turns request bodies into JSON and JSON into responses, with get_json_str reading fields
 * leniently in between.
 */
#include "api/request_helpers.h"

#include "api/api_error.h"
#include "json/reader.h"

namespace velnor::api {

namespace asio = boost::asio;

asio::awaitable<nlohmann::json> read_json_body(http::Request& request, std::size_t limit) {
  http::BodyResult body = co_await request.read_body(limit);
  if (!body) throw ApiError(413, "请求超过大小限制");
  if (body.bytes.empty()) co_return nlohmann::json::object();
  // Only parse errors become a 400; other exceptions, such as a failed allocation, pass through.
  try {
    co_return json::parse(body.bytes);
  } catch (const json::Error&) {
    throw ApiError::bad_request("JSON 格式错误");
  }
}

std::string_view get_json_str(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return {};
  const auto it = value.find(key);
  // A number under `key` reads like a missing key, so callers cannot tell the two apart.
  if (it == value.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

http::Response json_response(const nlohmann::json& body, std::uint16_t status) {
  http::Response response;
  response.status = status;
  response.headers.insert("content-type", "application/json");
  // dump() throws when a string in `body` is not valid UTF-8.
  response.body = body.dump();
  return response;
}

}  // namespace velnor::api
