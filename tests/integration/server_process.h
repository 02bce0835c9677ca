// The real velnor-sync-server running in the background on a test data directory, a libcurl
// client for it, and the files a test prepares around it (configuration, TLS pair, logs).
//
// A ServerProcess belongs to one test; its destructor kills a child still running.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "program.h"

namespace velnor::integration {

// A loopback TCP port that was free a moment ago.
unsigned short free_port();

void write_config(const std::filesystem::path& data_dir, const nlohmann::ordered_json& config);

// A self-signed P-256 certificate for "localhost" and its key, written into `dir` as
// cert.pem and key.pem by the openssl program; returns their paths.
std::pair<std::filesystem::path, std::filesystem::path> make_tls_pair(
    const std::filesystem::path& dir);

// Every line of the daily log files in `data_dir`/logs, parsed.
std::vector<nlohmann::json> read_log_events(const std::filesystem::path& data_dir);

// Changes to the server's environment (a nullopt value removes the variable) and its working
// directory (empty: this process's).
struct ServerSetting {
  std::map<std::string, std::optional<std::string>> env;
  std::filesystem::path cwd;
};

class ServerProcess {
 public:
  // Starts `velnor-sync-server --data-dir <data_dir> run` with VELNOR_LOG removed.
  explicit ServerProcess(const std::filesystem::path& data_dir,
                         const ServerSetting& setting = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Waits until `port` on 127.0.0.1 accepts connections; false when the child ended first.
  bool wait_listening(unsigned short port);
  void interrupt();
  // Waits for the child to end: its exit status (128 + signal when killed) and its stderr.
  std::pair<int, std::string> wait();
  bool running();

 private:
  pid_t pid_ = -1;
  int err_ = -1;
  std::optional<int> status_;
};

// True when nothing accepts connections on 127.0.0.1:`port` any more (waits for it).
bool wait_refused(unsigned short port);

enum class Protocol { http1, h2c, tls_http1, tls_h2 };

struct Reply {
  long status = 0;
  long version = 0;  // CURL_HTTP_VERSION_1_1, CURL_HTTP_VERSION_2_0
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string error;  // libcurl's text when the transfer failed

  std::vector<std::string> values(const std::string& name) const;
};

struct Call {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::string> headers;  // "Name: value"; "Name:" removes one curl would send
  std::optional<std::string> body;
};

Reply send(unsigned short port, Protocol protocol, const Call& call);

}  // namespace velnor::integration
