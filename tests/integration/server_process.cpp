/*
 * Starts the sync server as a child process, waits for its port to open or close, and sends it
 * requests through libcurl. A test typically writes a configuration with a port from free_port(),
 * constructs a ServerProcess, calls wait_listening() and send(), and ends with interrupt() and
 * wait(), which collects stderr and the exit status. A child can be reaped once, so whichever of
 * running() and wait() does it keeps the result in status_ for later calls.
 */
#include "server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <curl/curl.h>

#include "program.h"
#include "temp_dir.h"

extern char** environ;

namespace velnor::integration {

namespace fs = std::filesystem;

namespace {

constexpr auto kPoll = std::chrono::milliseconds(20);
// Bounds both wait loops: with a probe every 20 ms, at most about 3000 tries before they return
// false.
constexpr auto kPatience = std::chrono::seconds(60);

sockaddr_in loopback(unsigned short port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// The kernel completes the handshake for a listening socket, so success means "listening", not
// that the server has called accept(). The server sees a connection that closes without a request.
bool accepts(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

// Binding to port 0 lets the kernel choose; getsockname() reads the choice back. The port is not
// reserved once the socket is closed, so start the server on it soon.
unsigned short free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

void write_config(const fs::path& data_dir, const nlohmann::ordered_json& config) {
  fs::create_directories(data_dir);
  write_file(data_dir / "config.json", config.dump(2));
}

std::pair<fs::path, fs::path> make_tls_pair(const fs::path& dir) {
  const fs::path cert = dir / "cert.pem", key = dir / "key.pem";
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
      "-subj /CN=localhost -keyout '" + key.string() + "' -out '" + cert.string() +
      "' >/dev/null 2>&1";
  // The output is discarded, so the exit status is the one sign of failure. `dir` must exist
  // already.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl req failed");
  return {cert, key};
}

std::vector<nlohmann::json> read_log_events(const fs::path& data_dir) {
  std::vector<nlohmann::json> events;
  if (!fs::is_directory(data_dir / "logs")) return events;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(data_dir / "logs")) files.push_back(entry.path());
  // Directory iteration has no defined order; sorting by path makes the result repeatable, and
  // callers rely on back() being the last line of the last file.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::istringstream lines(read_text(file));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) events.push_back(nlohmann::json::parse(line));
    }
  }
  return events;
}

ServerProcess::ServerProcess(const fs::path& data_dir, const ServerSetting& setting) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const std::string program = server_binary().string();
  const std::string dir = data_dir.string();
  // The child's environment is built here: only async-signal-safe calls after the fork.
  std::map<std::string, std::optional<std::string>> changes = setting.env;
  // emplace() leaves an existing entry alone, so a test that sets VELNOR_LOG itself keeps its
  // value.
  changes.emplace("VELNOR_LOG", std::nullopt);
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // Names in `changes` are left out here, replaced or removed alike; the next loop adds back
    // those with a value, so no name appears twice.
    if (!changes.contains(text.substr(0, text.find('=')))) env.push_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  // These pointers refer into the strings of `env`, which must not change or grow from here until
  // the exec.
  for (std::string& text : env) envp.push_back(text.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  // The pipe ends are close-on-exec, but dup2() clears that flag on the copy, so descriptor 2
  // survives the exec. Exit status 126 means the working directory could not be entered, 127 that
  // the program could not be executed.
  if (pid_ == 0) {
    ::dup2(fds[1], 2);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    if (!setting.cwd.empty() && ::chdir(setting.cwd.c_str()) != 0) ::_exit(126);
    ::signal(SIGINT, SIG_DFL);
    const char* argv[] = {program.c_str(), "--data-dir", dir.c_str(), "run", nullptr};
    ::execve(program.c_str(), const_cast<char**>(argv), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent's write end is closed first; while it stayed open, the read loop in wait() would
  // not reach end of file.
  err_ = fds[0];
}

ServerProcess::~ServerProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  if (err_ >= 0) ::close(err_);
}

bool ServerProcess::running() {
  // After the child is reaped, another waitpid() would fail with ECHILD, so the stored status
  // answers instead.
  if (status_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

bool ServerProcess::wait_listening(unsigned short port) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < until) {
    // Checked before each probe, so a server that dies at startup ends the wait at once instead of
    // after the full patience.
    if (!running()) return false;
    if (accepts(port)) return true;
    std::this_thread::sleep_for(kPoll);
  }
  return false;
}

// The child resets SIGINT to its default before the exec, because an ignored signal would stay
// ignored in the new program.
void ServerProcess::interrupt() { ::kill(pid_, SIGINT); }

// Reads stderr to its end before reaping: a child blocked on a full pipe could not exit. The text
// is consumed, so a second call returns the same status with an empty string.
std::pair<int, std::string> ServerProcess::wait() {
  std::string err;
  char buf[4096];
  for (ssize_t n; (n = ::read(err_, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    err.append(buf, std::size_t(n));
  }
  if (!status_) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return {*status_, err};
}

bool wait_refused(unsigned short port) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < until) {
    if (!accepts(port)) return true;
    std::this_thread::sleep_for(kPoll);
  }
  return false;
}

// Exact comparison with lower-cased names, so `name` must be lower case too. Repeated headers come
// back in order of arrival.
std::vector<std::string> Reply::values(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (n == name) out.push_back(v);
  }
  return out;
}

namespace {

size_t collect_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// libcurl calls this once per header line, status line and closing blank line included; those
// without a colon are skipped. "Content-Type: text/html\r\n" becomes {"content-type",
// "text/html"}. Returning less than size * n would abort the transfer.
size_t collect_header(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) headers->clear();  // a new response (after 100 Continue)
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    headers->emplace_back(std::move(name), std::move(value));
  }
  return size * n;
}

}  // namespace

Reply send(unsigned short port, Protocol protocol, const Call& call) {
  const bool tls = protocol == Protocol::tls_http1 || protocol == Protocol::tls_h2;
  const std::string url = std::string(tls ? "https://" : "http://") + "127.0.0.1:" +
                          std::to_string(port) + call.target;
  CURL* curl = curl_easy_init();
  Reply reply;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps sequences such as "/../" in the target, which libcurl would otherwise resolve before
  // sending.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  if (call.method == "HEAD") {
    // A HEAD request made through CUSTOMREQUEST would wait for a body that does not come.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (call.body) {
    // libcurl does not copy this buffer, so `call` must outlive the transfer. The explicit size
    // lets the body contain zero bytes. Setting it implies POST, so other methods are named
    // separately.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(call.body->size()));
    if (call.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  } else if (call.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  long version = CURL_HTTP_VERSION_1_1;
  if (protocol == Protocol::h2c) version = CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE;
  // Over TLS, HTTP/2 is negotiated and may fall back to 1.1; reply.version tells which was used.
  if (protocol == Protocol::tls_h2) version = CURL_HTTP_VERSION_2TLS;
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, version);
  // The test certificate is self-signed and names localhost, while the URL uses 127.0.0.1.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
  curl_slist* list = nullptr;
  for (const auto& h : call.headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  const CURLcode rc = curl_easy_perform(curl);
  // Failures are reported in the reply, not thrown; status stays 0 when no response arrived.
  if (rc != CURLE_OK) reply.error = curl_easy_strerror(rc);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &reply.version);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

}  // namespace velnor::integration
