/*
 * Sends requests through one reused libcurl handle and gathers each answer in a Reply. The
 * constructor fixes the base URL and protocol; Client::send() sets the options, runs the transfer,
 * and then reads the status, version and connection count. During the transfer libcurl calls
 * collect_body() and collect_header(), which write straight into that Reply, so their targets are
 * set anew for each request.
 */
#include "http_client.h"

#include <curl/curl.h>

#include <cctype>

namespace velnor::test {

namespace {

std::size_t collect_body(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  // Any other count would make libcurl abort the transfer.
  return size * n;
}

std::size_t collect_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  // libcurl passes one header line per call, without a terminating zero, so the length must be
  // given.
  const std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) headers->clear();  // a new response (after 100 Continue)
  const auto colon = line.find(':');
  // Status lines such as "HTTP/1.1 200 OK" and the blank line at the end have no colon and are
  // left out.
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    // Reply's lookups compare names exactly, so lower-casing makes HTTP/1.1 names match those of
    // HTTP/2. "Content-Type: text/html" is stored as "content-type" and "text/html".
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    headers->emplace_back(std::move(name), std::move(value));
  }
  return size * n;
}

}  // namespace

bool is_tls(Protocol protocol) {
  return protocol == Protocol::tls_http1 || protocol == Protocol::tls_h2;
}

bool is_h2(Protocol protocol) { return protocol == Protocol::h2c || protocol == Protocol::tls_h2; }

const char* protocol_name(Protocol protocol) {
  switch (protocol) {
    case Protocol::http1: return "http1";
    case Protocol::h2c: return "h2c";
    case Protocol::tls_http1: return "tls_http1";
    case Protocol::tls_h2: return "tls_h2";
  }
  return "unknown";
}

long curl_version_of(Protocol protocol) {
  // This is the value to expect in Reply::version, not the option that Client::send() sets.
  return is_h2(protocol) ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1;
}

std::vector<std::string> Reply::values(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (n == name) out.push_back(v);
  }
  return out;
}

std::optional<std::string> Reply::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

nlohmann::json Reply::json() const { return nlohmann::json::parse(body); }

Client::Client(unsigned short port, Protocol protocol, const std::string& host)
    : curl_(curl_easy_init()), protocol_(protocol) {
  const std::string bracketed = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  base_ = std::string(is_tls(protocol) ? "https://" : "http://") + bracketed + ":" +
          std::to_string(port);
}

Client::~Client() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

Reply Client::send(const Call& call) {
  auto* curl = static_cast<CURL*>(curl_);
  Reply reply;
  curl_easy_setopt(curl, CURLOPT_URL, (base_ + call.target).c_str());
  // Without this libcurl would resolve "/../" and "/./" in the target before sending it.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  // Keeps libcurl from using signals, which don't suit clients running on several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The handle is reused: every request option is set again.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
  if (call.method == "HEAD") {
    // A HEAD set only as a custom method would leave libcurl waiting for a body that never comes.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (call.body) {
    // Undoes the NOBODY of an earlier HEAD on this handle.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
    // libcurl doesn't copy these bytes; `call` keeps them alive until the transfer ends. The
    // explicit size lets a body contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body->size()));
    // POSTFIELDS already implies POST; for PUT and the like only the method's name is replaced.
    if (call.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  } else {
    // Also clears the POST or HEAD state left by the previous request.
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    if (call.method != "GET") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  long version = CURL_HTTP_VERSION_1_1;
  if (protocol_ == Protocol::h2c) version = CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE;
  // Offers h2 by ALPN but accepts HTTP/1.1, so the version in the reply tells which was agreed.
  if (protocol_ == Protocol::tls_h2) version = CURL_HTTP_VERSION_2TLS;
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, version);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  // A stalled exchange fails; a slow one, as a sanitizer build's on a busy machine, goes on.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Less than 1 byte per second for 120 seconds ends the transfer with an error.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 120L);
  curl_slist* list = nullptr;
  for (const auto& h : call.headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  const CURLcode rc = curl_easy_perform(curl);
  // The handle outlives the list, so it must let go of it before the list is freed.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);
  // A transfer cut off midway can have an error together with a status and part of the body.
  if (rc != CURLE_OK) reply.error = curl_easy_strerror(rc);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &reply.version);
  // 0 here means that the request reused an open connection.
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &reply.connects);
  return reply;
}

Reply send(unsigned short port, Protocol protocol, const Call& call) {
  return Client(port, protocol).send(call);
}

}  // namespace velnor::test
