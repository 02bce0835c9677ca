// Response: what a handler returns and the server writes.
//
// The server adds the framing itself (content-length, and for HTTP/1.1 the connection
// header); such fields set by a handler are ignored. `body` is moved into the connection, so
// a large body is never copied. A plain value type, not thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "http/headers.h"

namespace velnor::http {

struct Response {
  std::uint16_t status = 200;
  Headers headers;
  std::string body;
};

}  // namespace velnor::http
