// ApiError: the client-facing failure of every request handler, and `internal_error`, the one
// way an unexpected failure becomes an answer.
//
// Handlers throw ApiError; the catch-all handler renders it with `into_response`. Any other
// exception escaping a handler goes through `internal_error`, which logs the error's outermost
// text and answers a fixed text that reveals nothing. Plain value type.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "common/error.h"
#include "http/response.h"

namespace velnor::api {

class ApiError : public std::exception {
 public:
  ApiError(std::uint16_t status, std::string message,
           std::optional<std::int64_t> generation = std::nullopt);

  static ApiError bad_request(std::string message);
  // 400 with the outermost message of `error` only, without its causes.
  static ApiError bad_request_from(const std::exception& error);
  static ApiError unauthorized();
  static ApiError conflict(std::int64_t generation);

  std::uint16_t status() const { return status_; }
  const std::string& message() const { return message_; }
  const std::optional<std::int64_t>& generation() const { return generation_; }
  const char* what() const noexcept override { return message_.c_str(); }

  // The JSON answer {"error": message[, "generation": n]} with content-type application/json.
  http::Response into_response() const;

 private:
  std::uint16_t status_;
  std::string message_;
  std::optional<std::int64_t> generation_;
};

// Logs ERROR "request failed" with the outermost text of `error` (target
// "velnor_sync_server::api") and returns the 500 answer "服务内部错误，请查看服务日志".
ApiError internal_error(const std::exception& error);
ApiError internal_error(std::exception_ptr error);

// Runs a validator and returns what it returns; its failure (a plain error whose whole text is
// the validator's message) becomes 400 with that message.
template <class F>
decltype(auto) check_input(F&& check) {
  try {
    return check();
  } catch (const common::Error& e) {
    throw ApiError::bad_request_from(e);
  }
}

}  // namespace velnor::api
