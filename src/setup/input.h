// Input: the body of the setup form's POST /setup, and the reading of that body with its
// plain-text rejections.
//
// The body must be JSON (content type application/json or a +json type), at most 16384 bytes,
// one object with "token", "config", "name" and "password" (other members skipped) or an array
// of those four in that order; "config" follows the rules of the Config reader. A failure is
// answered by the HTTP layer's standard rejection, as plain text:
//   415 "Expected request with `Content-Type: application/json`"
//   413 "Failed to buffer the request body: length limit exceeded"
//   400 "Failed to buffer the request body: <cause>"
//   400 "Failed to parse the request body as JSON: <path>: <message> at line L column C"
//   422 "Failed to deserialize the JSON body into the target type: <path>: <message> ..."
// the path naming the failing member from the root ("config.listen", "config[3]", "[1]").
//
// Stateless and thread-safe; `read_setup_body` must be awaited by the request's own handler.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/config.h"
#include "http/request.h"
#include "http/response.h"
#include "json/reader.h"
#include "json/record.h"

namespace velnor::setup {

inline constexpr std::size_t kSetupBodyLimit = 16384;

struct Input {
  std::string token;
  config::Config config;
  std::string name;
  std::string password;

  static constexpr std::string_view expecting = "struct Input";

  bool operator==(const Input&) const = default;

  static Input read(json::Reader& reader);
};

inline constexpr auto INPUT_FIELDS = json::field_table(
    json::field("token", &Input::token), json::field("config", &Input::config),
    json::field("name", &Input::name), json::field("password", &Input::password));
inline constexpr json::RecordShape INPUT_SHAPE = json::shape_of(
    INPUT_FIELDS,
    {.expecting = Input::expecting, .required = 4, .unknown = json::UnknownFields::skip});

// One whole document read as Input; throws json::Error carrying the error path.
Input deserialize_input_with_path(std::string_view text);

// True for a visible-ASCII Content-Type naming application/json or an application/*+json type,
// with or without parameters (type, subtype and suffix compared without regard to case).
bool is_json_content_type(std::optional<std::string_view> content_type);

// The request's body as Input, or the rejection to answer instead.
boost::asio::awaitable<std::variant<Input, http::Response>> read_setup_body(
    http::Request& request);

}  // namespace velnor::setup
