/*
 * Turns a setup request into an Input or into a finished plain-text answer to send in its place.
 * The content type is checked first, then the body is read under its size limit, then the text is
 * parsed as JSON. The first step that fails decides the status, so a wrong content type gives 415
 * before any of the body is read here.
 */
#include "setup/input.h"

#include <algorithm>
#include <cctype>


namespace velnor::setup {

namespace asio = boost::asio;

namespace {

// Spaces and tabs count as visible; a byte from 0x80 up, hence UTF-8 text outside ASCII, does not.
bool is_visible(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// An empty text is no token, which is what refuses "application/" and "/json".
bool is_token(std::string_view text) {
  constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](unsigned char c) {
    return std::isalnum(c) || kSpecials.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The size test must come first: for a shorter text the subtraction would wrap round and substr
// would throw.
bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         equals_ignoring_case(text.substr(text.size() - suffix.size()), suffix);
}

http::Response rejection(std::uint16_t status, std::string text) {
  http::Response response;
  response.status = status;
  response.headers.insert("content-type", "text/plain; charset=utf-8");
  response.body = std::move(text);
  return response;
}

}  // namespace

Input Input::read(json::Reader& reader) {
  Input input;
  json::read_fields(reader, INPUT_SHAPE, INPUT_FIELDS, input);
  return input;
}

Input deserialize_input_with_path(std::string_view text) {
  return json::read_document(text, Input::read);
}

bool is_json_content_type(std::optional<std::string_view> content_type) {
  if (!content_type || !is_visible(*content_type)) return false;
  // Without a ';' find returns npos and substr keeps the whole value; "application/problem+json;
  // charset=utf-8" leaves "application/problem+json", whose subtype passes by its suffix.
  std::string_view essence = content_type->substr(0, content_type->find(';'));
  essence = trim_blanks(essence);
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = essence.substr(0, slash);
  // A second slash stays in the subtype, where is_token refuses it.
  const std::string_view subtype = essence.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype)) return false;
  return equals_ignoring_case(type, "application") &&
         (equals_ignoring_case(subtype, "json") || ends_with_ignoring_case(subtype, "+json"));
}

asio::awaitable<std::variant<Input, http::Response>> read_setup_body(http::Request& request) {
  if (!is_json_content_type(request.headers().get("content-type"))) {
    co_return rejection(415, "Expected request with `Content-Type: application/json`");
  }
  http::BodyResult body = co_await request.read_body(kSetupBodyLimit);
  // This test precedes the general one below, which would answer an oversized body with 400.
  if (body.error == http::BodyError::too_large) {
    co_return rejection(413, "Failed to buffer the request body: length limit exceeded");
  }
  if (body.error) {
    co_return rejection(400, "Failed to buffer the request body: error reading a body from connection");
  }
  try {
    co_return deserialize_input_with_path(body.bytes);
  } catch (const json::Error& e) {
    // Data errors, where the JSON does not fit Input, get 422; the rest, such as broken syntax,
    // get 400.
    if (e.is_data()) {
      co_return rejection(
          422, "Failed to deserialize the JSON body into the target type: " + e.render_with_path());
    }
    co_return rejection(400, "Failed to parse the request body as JSON: " + e.render_with_path());
  }
}

}  // namespace velnor::setup
