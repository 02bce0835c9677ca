#include "api/generation.h"

#include <algorithm>

#include "api/api_error.h"
#include "api/request_view.h"

namespace velnor::api {

namespace {

// The largest generation a writer may name: one below 2^53 - 1, so that the generation it
// writes stays an exact JSON number everywhere.
constexpr std::uint64_t kMaxExpected = 9007199254740990;

ApiError missing_if_match() { return ApiError(428, "缺少有效 If-Match generation"); }

}  // namespace

const NamespaceLimit* find_namespace(std::string_view name) {
  for (const auto& limit : NAMESPACE_LIMITS) {
    if (limit.name == name) return &limit;
  }
  return nullptr;
}

std::int64_t parse_if_match(const http::Headers& headers) {
  std::string_view v = header_text(headers, "if-match").value_or(std::string_view());
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  while (v.starts_with("W/")) v.remove_prefix(2);
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);

  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) throw missing_if_match();
  std::uint64_t n = 0;
  for (const char c : v) {
    if (c < '0' || c > '9') throw missing_if_match();
    // Past the accepted range the exact value no longer matters, only that it is refused.
    n = std::min<std::uint64_t>(n * 10 + static_cast<std::uint64_t>(c - '0'), kMaxExpected + 1);
  }
  // "-0" is 0; every other negative number is refused.
  if (n > kMaxExpected || (negative && n != 0)) throw missing_if_match();
  return static_cast<std::int64_t>(n);
}

http::Response json_with_generation(nlohmann::json value, std::int64_t generation) {
  return json_text_with_generation(value.dump(), generation);
}

http::Response json_text_with_generation(std::string body, std::int64_t generation) {
  http::Response response;
  response.status = 200;
  response.headers.insert("content-type", "application/json");
  response.body = std::move(body);
  const std::string digits = std::to_string(generation);
  response.headers.insert("etag", "\"" + digits + "\"");
  response.headers.insert("x-sync-generation", digits);
  return response;
}

}  // namespace velnor::api
