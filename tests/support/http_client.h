// A libcurl client for tests: one request at a time over HTTP/1.1, HTTP/2 with prior
// knowledge (h2c), or TLS (HTTP/1.1, or h2 by ALPN; the server's certificate is not checked).
//
// A Client keeps one easy handle, so consecutive requests reuse its connection; `send` makes
// a client for one request. A Client belongs to one thread at a time; separate clients may
// run on separate threads at once.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velnor::test {

enum class Protocol { http1, h2c, tls_http1, tls_h2 };

bool is_tls(Protocol protocol);
bool is_h2(Protocol protocol);
// "http1", "h2c", "tls_http1", "tls_h2": for test names.
const char* protocol_name(Protocol protocol);
// The libcurl version the protocol gives: CURL_HTTP_VERSION_1_1 or CURL_HTTP_VERSION_2_0.
long curl_version_of(Protocol protocol);

struct Call {
  std::string method = "GET";
  std::string target = "/";  // path and query, sent as they are
  std::vector<std::string> headers{};  // "Name: value", in this order; "Name:" drops one curl adds
  std::optional<std::string> body{};
};

struct Reply {
  long status = 0;  // 0 when no response arrived
  long version = 0;  // CURL_HTTP_VERSION_1_1, CURL_HTTP_VERSION_2_0
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names lower-cased
  std::string error;  // libcurl's text when the transfer failed
  long connects = 0;  // new connections the transfer opened

  // Every value of `name` (lower case), in order.
  std::vector<std::string> values(const std::string& name) const;
  // The first value of `name` (lower case), if any.
  std::optional<std::string> header(const std::string& name) const;
  // The body parsed as JSON; a parse failure throws.
  nlohmann::json json() const;
};

class Client {
 public:
  // A client of `host` (an IP address) on `port`.
  Client(unsigned short port, Protocol protocol, const std::string& host = "127.0.0.1");
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Reply send(const Call& call);

 private:
  void* curl_;
  std::string base_;
  Protocol protocol_;
};

// One request on a connection of its own to 127.0.0.1:`port`.
Reply send(unsigned short port, Protocol protocol, const Call& call);

}  // namespace velnor::test
