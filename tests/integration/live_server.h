// A running velnor-sync-server (`run`) on a free loopback port, and a libcurl client for it.
//
// The server gets a data directory holding the given configuration, its `listen` set to the
// chosen port, and is stopped with SIGINT when the object goes. Its standard output and error
// go to files beside the data directory. One test thread owns a LiveServer; `send` may be
// called from several threads at once.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"

namespace velnor::integration {

struct HttpCall {
  std::string method = "GET";
  std::string path = "/";
  std::vector<std::string> headers{};  // "name: value", sent in this order
  std::optional<std::string> body{};
};

struct HttpReply {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased

  // The first value of `name` (lower case), if any.
  std::optional<std::string> header(const std::string& name) const;
  // The body parsed as JSON; a parse failure throws.
  nlohmann::json json() const;
};

class LiveServer {
 public:
  // Writes `config` to `data_dir`/config.json (creating the directory) and starts the server.
  // Throws when it does not answer /healthz.
  LiveServer(const std::filesystem::path& data_dir, config::Config config);
  ~LiveServer();
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;

  unsigned short port() const { return port_; }
  // One HTTP/1.1 request on a connection of its own.
  HttpReply send(const HttpCall& call) const;
  // Stops the server (SIGINT) and waits for it; idempotent.
  void stop();

 private:
  std::filesystem::path data_dir_;
  unsigned short port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace velnor::integration
