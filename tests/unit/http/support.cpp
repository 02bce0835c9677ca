#include "support.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <curl/curl.h>

namespace velnor::http::test {

TestServer::TestServer(Handler handler, std::shared_ptr<asio::ssl::context> tls,
                       const std::string& address)
    : server_(runtime_.executor(), std::move(handler), std::move(tls)) {
  server_.bind({asio::ip::make_address(address), 0});
  port_ = server_.local_endpoint().port();
  run_ = asio::co_spawn(runtime_.io(), server_.run(), asio::use_future);
}

TestServer::~TestServer() {
  server_.shutdown(std::chrono::seconds(0));
  run_.wait();
  runtime_.shutdown();
}

bool TestServer::finished() const {
  return run_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

void TestServer::wait_finished() { run_.wait(); }

namespace {

size_t collect_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

size_t collect_header(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) headers->clear();  // a new response (after 100 Continue)
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    auto value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    headers->emplace_back(line.substr(0, colon), value);
  }
  return size * n;
}

}  // namespace

Client::Client(unsigned short port, Protocol protocol, const std::string& host)
    : curl_(curl_easy_init()), protocol_(protocol) {
  const bool tls = protocol == Protocol::tls_http1 || protocol == Protocol::tls_h2;
  const std::string bracketed = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  base_ = std::string(tls ? "https://" : "http://") + bracketed + ":" + std::to_string(port);
}

Client::~Client() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

Reply Client::send(const Call& call) {
  auto* curl = static_cast<CURL*>(curl_);
  Reply reply;
  curl_easy_setopt(curl, CURLOPT_URL, (base_ + call.path).c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
  if (call.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (call.body) {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body->size()));
    if (call.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    if (call.method != "GET") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  long version = CURL_HTTP_VERSION_1_1;
  if (protocol_ == Protocol::h2c) version = CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE;
  if (protocol_ == Protocol::tls_h2) version = CURL_HTTP_VERSION_2TLS;
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, version);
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
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(list);
  if (rc != CURLE_OK) reply.error = curl_easy_strerror(rc);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &reply.version);
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &reply.connects);
  return reply;
}

RawConnection::RawConnection(unsigned short port) {
  socket_.connect({asio::ip::make_address("127.0.0.1"), port});
}

void RawConnection::write(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }

std::string RawConnection::read_until(const std::string& marker) {
  std::array<char, 4096> buf{};
  while (pending_.find(marker) == std::string::npos) {
    boost::system::error_code ec;
    auto n = socket_.read_some(asio::buffer(buf), ec);
    if (ec) break;
    pending_.append(buf.data(), n);
  }
  return pending_;
}

bool RawConnection::read_to_end(std::string& out) {
  std::array<char, 4096> buf{};
  for (;;) {
    boost::system::error_code ec;
    auto n = socket_.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::eof) break;
    if (ec) {
      out = pending_;
      return ec == asio::error::connection_reset;
    }
    pending_.append(buf.data(), n);
  }
  out = pending_;
  return true;
}

void RawConnection::shutdown_send() { socket_.shutdown(asio::ip::tcp::socket::shutdown_send); }

std::pair<int, std::string> run_command(const std::string& command) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return {-1, {}};
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) output.append(buf.data(), n);
  int status = pclose(pipe);
  return {WEXITSTATUS(status), output};
}

TempDir::TempDir() {
  std::random_device rd;
  path_ = std::filesystem::temp_directory_path() / ("velnor-http-" + std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TlsFiles make_self_signed(const TempDir& dir) {
  auto [rc, out] = run_command(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
      "-subj /CN=localhost -keyout " + dir.file("key.pem") + " -out " + dir.file("cert.pem"));
  if (rc != 0) throw std::runtime_error("openssl req failed: " + out);
  return {read_file(dir.file("cert.pem")), read_file(dir.file("key.pem"))};
}

}  // namespace velnor::http::test
