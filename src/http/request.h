// Request: one HTTP request as a handler sees it, with a body read on demand.
//
// The head (method, target, headers, peer) is read before the handler runs; the body stays
// on the connection until the handler calls `read_body`, so a handler can answer without
// reading it (the connection then discards or closes it). A Request belongs to the handler's
// coroutine: `read_body` must be awaited on the executor the handler was started on, and only
// while the handler runs. Not thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/headers.h"

namespace velnor::http {

namespace asio = boost::asio;

class Deadline;

enum class BodyError {
  too_large,  // the body is longer than the limit (the rest is not read)
  broken,     // the body stream failed: connection lost, reset, or the body was already taken
};

// The outcome of `Request::read_body`: the whole body, or why there is none.
struct BodyResult {
  std::optional<BodyError> error;
  std::string bytes;  // empty unless the read succeeded

  explicit operator bool() const { return !error; }
};

// Where a request body comes from; the server provides one per request.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the whole body if it is at most `limit` bytes. Called at most once.
  virtual asio::awaitable<BodyResult> read(std::size_t limit) = 0;
};

class Request {
 public:
  // `target` is the request target exactly as received (HTTP/2: the ":path"); `authority` the
  // HTTP/2 ":authority" (HTTP/1.1 carries it in the "host" header instead).
  Request(std::string method, std::string target, Headers headers,
          std::optional<asio::ip::tcp::endpoint> peer, std::unique_ptr<BodySource> body,
          std::optional<std::string> authority = std::nullopt);
  // A request with an in-memory body, for callers outside a connection.
  Request(std::string method, std::string target, Headers headers,
          std::optional<asio::ip::tcp::endpoint> peer, std::string body);

  Request(Request&&) noexcept = default;
  Request& operator=(Request&&) noexcept = default;

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  // The target's path, never decoded: up to the first '?' of an origin-form target ("/a/b");
  // "/" for an absolute-form target with an empty path; "*" for "*"; empty for an
  // authority-form target (CONNECT) or a missing target.
  std::string_view path() const;
  // The raw text after the first '?', or nullopt without one.
  std::optional<std::string_view> query() const;
  const Headers& headers() const { return headers_; }
  const std::optional<std::string>& authority() const { return authority_; }
  // The peer socket address of the connection; nullopt without connection information.
  const std::optional<asio::ip::tcp::endpoint>& peer() const { return peer_; }
  // `client_address_text` of the peer: "127.0.0.1", "::1", or "local".
  std::string client_text() const;

  // Reads the whole body, at most `limit` bytes (a body of exactly `limit` bytes is accepted).
  // A body longer than the limit gives BodyError::too_large without reading the rest (a
  // declared content-length over the limit is refused before any byte is read); a failed
  // stream, or a second call, gives BodyError::broken. When the stream failed because the
  // client went away (its connection broke, its HTTP/2 stream was reset), the handler is
  // cancelled too, so that `within_limit` tells the request abandoned. Sends "100 Continue"
  // first when the client asked for it and the body may fit.
  asio::awaitable<BodyResult> read_body(std::size_t limit);

  // The deadline of the connection (HTTP/2: the stream) serving the request, which
  // `within_limit` arms; null outside a connection. Set by the server.
  Deadline* deadline() const { return deadline_; }
  void set_deadline(Deadline* deadline) { deadline_ = deadline; }

 private:
  std::string method_;
  std::string target_;
  Headers headers_;
  std::optional<asio::ip::tcp::endpoint> peer_;
  std::unique_ptr<BodySource> body_;
  std::optional<std::string> authority_;
  Deadline* deadline_ = nullptr;
};

}  // namespace velnor::http
