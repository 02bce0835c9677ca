/*
 * Checks the helpers that turn a request body into JSON, pick string fields from it and build JSON
 * answers. Body tests go through `read_outcome`, which flattens a parsed value or an error into
 * one string, so that a single table can hold successes and refusals alike.
 */
#include "api/request_helpers.h"

#include <gtest/gtest.h>

#include "api/api_error.h"
#include "support.h"

namespace velnor::api {
namespace {

namespace asio = boost::asio;

using test::make_request;
using test::run;

// The outcome of read_json_body: the value's compact text, or the error's status and message.
std::string read_outcome(http::Request request, std::size_t limit) {
  // The error is caught inside the coroutine and turned into text, so `run` yields a string either
  // way. The request is a parameter, so the frame owns it while the body is read.
  auto read = [](http::Request request, std::size_t limit) -> asio::awaitable<std::string> {
    try {
      const nlohmann::json value = co_await read_json_body(request, limit);
      co_return value.dump();
    } catch (const ApiError& e) {
      co_return std::to_string(e.status()) + " " + e.message();
    }
  };
  return run(read(std::move(request), limit));
}

struct BodyCase {
  std::string body;
  std::size_t limit;
  std::string expected;
};

TEST(ReadJsonBody, AnswersEachBody) {
  const std::string exactly = R"({"name":"abc"})";  // 14 bytes
  // An empty body counts as an empty object, and a body as long as the limit passes. Values other
  // than objects are accepted too. Trailing text and a leading byte order mark are refused as
  // malformed.
  const BodyCase cases[] = {
      {"", 16384, "{}"},
      {exactly, exactly.size(), R"({"name":"abc"})"},
      {exactly, exactly.size() - 1, "413 请求超过大小限制"},
      {"[1,2]", 16384, "[1,2]"},
      {"\"text\"", 16384, "\"text\""},
      {"5", 16384, "5"},
      {"null", 16384, "null"},
      {"{\"a\":", 16384, "400 JSON 格式错误"},
      {"{} x", 16384, "400 JSON 格式错误"},
      {"\xEF\xBB\xBF{}", 16384, "400 JSON 格式错误"},
      {"not json", 16384, "400 JSON 格式错误"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_outcome(make_request("POST", "/", {}, c.body), c.limit), c.expected) << c.body;
  }
}

// A body stream that breaks.
class BrokenBody final : public http::BodySource {
 public:
  asio::awaitable<http::BodyResult> read(std::size_t) override {
    co_return http::BodyResult{http::BodyError::broken, {}};
  }
};

TEST(ReadJsonBody, ABrokenStreamIs413) {
  http::Request request("POST", "/", {}, std::nullopt, std::make_unique<BrokenBody>());
  // A stream that fails midway gets the same status and message as an oversized body, not a
  // separate error.
  EXPECT_EQ(read_outcome(std::move(request), 16384), "413 请求超过大小限制");
}

TEST(GetJsonStr, ReadsOnlyStringsOfObjects) {
  // The list of pairs becomes an object, with a string, a number and a null to tell apart.
  const nlohmann::json object = {{"name", " Alice "}, {"age", 5}, {"none", nullptr}};
  EXPECT_EQ(get_json_str(object, "name"), " Alice ");
  EXPECT_EQ(get_json_str(object, "age"), "");
  EXPECT_EQ(get_json_str(object, "none"), "");
  EXPECT_EQ(get_json_str(object, "missing"), "");
  // The array does contain the text "name", but it has no keys, so the answer is empty as for any
  // missing field. Surrounding spaces, as in the first check, are kept.
  EXPECT_EQ(get_json_str(nlohmann::json::array({"name"}), "name"), "");
  EXPECT_EQ(get_json_str(nlohmann::json("name"), "name"), "");
}

TEST(JsonResponse, IsCompactJson) {
  const http::Response r = json_response({{"b", 1}, {"a", "x"}}, 201);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
  // The keys come out sorted, `a` before `b`, because nlohmann's default object is an ordered map
  // and not in order of insertion.
  EXPECT_EQ(r.body, R"({"a":"x","b":1})");
}

}  // namespace
}  // namespace velnor::api
