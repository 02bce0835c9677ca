/*
 * Runs the server program as a child process and talks to it over HTTP. The constructor picks a
 * port, writes the configuration, forks, then polls through the object's own `send`, so a
 * constructed object has answered at least once. Each request uses a curl handle of its own, and
 * two callbacks fill the reply. `pid_` is positive while there is a child to stop and -1 once it
 * has been reaped.
 */
#include "live_server.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "program.h"

namespace velnor::integration {

namespace {

// `sin_port` stays 0 in the zeroed address, so the kernel picks an unused port and getsockname
// reads it back. The socket is closed before returning because the server must bind that port
// itself.
unsigned short free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Returning any count other than the one received makes libcurl abort the transfer; the same holds
// for collect_header.
std::size_t collect_body(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// libcurl calls this once per header line, line ending included: "Content-Type: text/html\r\n" is
// stored as {"content-type", "text/html"}. The status line and the closing blank line have no
// colon and are skipped.
std::size_t collect_header(char* data, std::size_t size, std::size_t n, void* out) {
  const std::string line(data, size * n);
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    static_cast<HttpReply*>(out)->headers.emplace_back(std::move(name), std::move(value));
  }
  return size * n;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// Compares exactly against names stored in lower case, so "Content-Type" finds nothing where
// "content-type" does.
std::optional<std::string> HttpReply::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

nlohmann::json HttpReply::json() const { return nlohmann::json::parse(body); }

LiveServer::LiveServer(const std::filesystem::path& data_dir, config::Config config)
    : data_dir_(data_dir), port_(free_port()) {
  const std::string address = "127.0.0.1:" + std::to_string(port_);
  config.listen = address;
  std::filesystem::create_directories(data_dir_);
  std::ofstream(data_dir_ / "config.json", std::ios::binary) << config.serialize_pretty();

  const std::string program = server_binary().string();
  const std::string dir = data_dir_.string();
  const std::string out = (data_dir_.parent_path() / "server.out").string();
  const std::string err = (data_dir_.parent_path() / "server.err").string();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr)) {
      ::_exit(126);
    }
    ::execl(program.c_str(), program.c_str(), "--data-dir", dir.c_str(), "run", nullptr);
    ::_exit(127);
  }
  // Readiness: poll /healthz until it answers, the child ends or 30 s pass.
  for (int attempt = 0; attempt < 600; ++attempt) {
    int status = 0;
    // A child that has ended is reaped here, and `pid_` is cleared because its number may then be
    // reused.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("server ended at start: " + read_text(err));
    }
    if (send(HttpCall{.path = "/healthz"}).status == 200) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A constructor that throws does not run the destructor, so the child has to be stopped here.
  stop();
  throw std::runtime_error("server did not answer /healthz: " + read_text(err));
}

LiveServer::~LiveServer() { stop(); }

void LiveServer::stop() {
  // Also keeps kill from getting -1 or 0, which would signal every permitted process or the whole
  // process group.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGINT);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

HttpReply LiveServer::send(const HttpCall& call) const {
  HttpReply reply;
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + call.path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // Timeouts must not use signals, since several threads may be sending.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 90L);
  // Without this curl would wait for the body that a HEAD reply announces but does not carry.
  if (call.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (call.body) {
    // curl keeps only the pointer, so `call.body` must stay unchanged until the transfer ends. The
    // explicit size lets a body hold null bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(call.body->size()));
  }
  curl_slist* headers = nullptr;
  // No "Expect: 100-continue" and no default content-type: the server ignores both anyway.
  headers = curl_slist_append(headers, "Expect:");
  for (const auto& h : call.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  // On a failed transfer `status` stays 0, which the constructor's polling takes as not ready yet.
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

}  // namespace velnor::integration
