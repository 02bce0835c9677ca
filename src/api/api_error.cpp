/*
 * Builds the client-facing errors and renders them as JSON; an unexpected failure is logged with
 * its own text and replaced by a fixed 500, so the details stay in the log.
 */
#include "api/api_error.h"

#include <nlohmann/json.hpp>

#include "common/log.h"

namespace velnor::api {

namespace log = common::log;

ApiError::ApiError(std::uint16_t status, std::string message,
                   std::optional<std::int64_t> generation)
    : status_(status), message_(std::move(message)), generation_(generation) {}

ApiError ApiError::bad_request(std::string message) { return ApiError(400, std::move(message)); }

ApiError ApiError::bad_request_from(const std::exception& error) {
  return ApiError(400, error.what());
}

ApiError ApiError::unauthorized() { return ApiError(401, "登录已失效，请重新登录"); }

ApiError ApiError::conflict(std::int64_t generation) {
  return ApiError(409, "云端版本已变化，请重新下载合并", generation);
}

http::Response ApiError::into_response() const {
  nlohmann::json body = {{"error", message_}};
  // Presence decides, not the value: a generation of 0 is still sent.
  if (generation_) body["generation"] = *generation_;
  http::Response response;
  response.status = status_;
  response.headers.insert("content-type", "application/json");
  response.body = body.dump();
  return response;
}

ApiError internal_error(const std::exception& error) {
  log::error("velnor_sync_server::api", "request failed", {{"error", error.what()}});
  return ApiError(500, "服务内部错误，请查看服务日志");
}

ApiError internal_error(std::exception_ptr error) {
  // Rethrowing gives access to the stored exception, so `error` must not be null. Anything not
  // derived from std::exception is logged as "unknown error".
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return internal_error(e);
  } catch (...) {
    return internal_error(std::runtime_error("unknown error"));
  }
}

}  // namespace velnor::api
