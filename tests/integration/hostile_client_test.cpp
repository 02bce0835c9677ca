// The real server against clients that break the rules of HTTP on purpose: oversized heads
// and trailers, transfer codings it cannot frame, control bytes, silence, an HTTP/2 header
// list that HPACK blows up, streams reset as fast as they are opened, and answers nobody
// reads. Each case ends with an ordinary request on a new connection that must still be
// answered: no request may end the process or leave it unable to serve.
#include "security/base64.h"
#include "security/digest.h"
#include "support/server_process.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <cstdlib>
#include <future>
#include <iostream>
#include <thread>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace velnor::test {
namespace {

using Clock = std::chrono::steady_clock;

// The head and write limits the server is started with in these tests, instead of 30 and 60
// seconds.
constexpr int kHeadTimeoutMs = 1500;
constexpr int kWriteLimitMs = 1500;
// How long a test waits for the server to answer or close.
constexpr auto kWait = std::chrono::seconds(15);

// A blocking loopback TCP connection for bytes written by hand.
class RawSocket {
 public:
  // `receive_buffer`, when given, shrinks the socket's receive buffer (and so the window the
  // server may fill) before connecting.
  explicit RawSocket(unsigned short port, int receive_buffer = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect failed");
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawSocket() { ::close(fd_); }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  int fd() const { return fd_; }

  // False when the peer stopped taking bytes (it may have answered and closed already).
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Bytes up to the peer's close; `closed` tells whether it closed within kWait.
  std::string read_to_end(bool* closed = nullptr) {
    std::string out;
    const auto end = Clock::now() + kWait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        return out;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    if (closed) *closed = false;
    return out;
  }

  // Waits up to `timeout` for more bytes; returns everything read so far.
  const std::string& read_more(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) > 0) {
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) pending_.append(buf, static_cast<std::size_t>(n));
    }
    return pending_;
  }

  // Reads until `marker` has arrived (everything so far), the peer closes, or kWait passes.
  std::string read_until(const std::string& marker) {
    const auto end = Clock::now() + kWait;
    while (pending_.find(marker) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
    return pending_;
  }

 private:
  int fd_;
  std::string pending_;
};

// The status code of the first response in `bytes`, 0 when there is none.
int status_of(const std::string& bytes) {
  if (bytes.rfind("HTTP/1.1 ", 0) != 0 || bytes.size() < 12) return 0;
  return std::atoi(bytes.substr(9, 3).c_str());
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string register_body() { return R"({"name":"alice","password":"correct horse"})"; }
std::string login_body() { return R"({"identifier":"alice","password":"correct horse"})"; }

// A request head for `target` padded with one "x-pad" field to exactly `size` bytes.
std::string head_of_size(std::size_t size) {
  const std::string start = "GET /healthz HTTP/1.1\r\nHost: t\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'a') + end;
}

std::string chunked_login(const std::string& trailers) {
  const std::string body = login_body();
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  return "POST /api/v1/auth/login HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
         "Transfer-Encoding: chunked\r\n\r\n" +
         std::string(size) + "\r\n" + body + "\r\n0\r\n" + trailers + "\r\n";
}

class HostileClient : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.config["registration"] = true;
    server_.config["quota_mb"] = 200;
    server_.start_ready({.env = {{"VELNOR_TEST_HEAD_TIMEOUT_MS", std::to_string(kHeadTimeoutMs)},
                                 {"VELNOR_TEST_WRITE_LIMIT_MS", std::to_string(kWriteLimitMs)}}});
    port_ = server_.port();
    const Reply r = server_.send({.method = "POST",
                                  .target = "/api/v1/auth/register",
                                  .headers = {"Content-Type: application/json"},
                                  .body = register_body()});
    ASSERT_EQ(r.status, 200) << r.body;
    token_ = nlohmann::json::parse(r.body).at("session_token");
  }

  // What the server logged goes with its temporary directory: a failed case shows it.
  void TearDown() override {
    if (HasFailure()) std::cerr << server_.log_tail() << std::flush;
  }

  std::string bearer() const { return "Bearer " + token_; }

  // Restarts the server with the head and write limits it has in production, for a test that
  // only another rule may decide: the short ones end a connection after a fixed time, which an
  // instrumented build on a busy machine can need just to send what the rule is about.
  void use_production_limits() {
    ASSERT_EQ(server_.stop(), 0) << server_.err();
    server_.start_ready();
  }

  void put_key_envelope() {
    const nlohmann::json envelope = {{"kdf", {{"name", "argon2id"}}},
                                     {"nonce", security::encode_base64(std::string(12, 'k'))},
                                     {"wrapped_key", security::encode_base64(std::string(32, 'w'))}};
    const Reply r = server_.send({.method = "PUT",
                                  .target = "/api/v1/sync/key-envelope",
                                  .headers = {"Authorization: " + bearer(),
                                              "Content-Type: application/json", "If-Match: 0"},
                                  .body = envelope.dump()});
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // The server is alive and serves an ordinary request on a new connection.
  void expect_still_serving(const std::string& after) {
    ASSERT_TRUE(server_.running()) << after << ": " << server_.err();
    const Reply r = server_.send({.target = "/healthz"});
    EXPECT_EQ(r.status, 200) << after << ": " << r.error;
  }

  ServerProcess server_;
  unsigned short port_ = 0;
  std::string token_;
};

// HTTP/2 frames written and read by hand.
namespace h2 {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
enum Type : uint8_t {
  kData = 0,
  kHeaders = 1,
  kPriority = 2,
  kRstStream = 3,
  kSettings = 4,
  kPing = 6,
  kGoaway = 7,
  kWindowUpdate = 8,
};
enum Flag : uint8_t { kEndStream = 1, kAck = 1, kEndHeaders = 4 };
constexpr uint16_t kInitialWindowSize = 0x4;
constexpr uint32_t kFlowControlError = 3;
constexpr uint32_t kCancel = 8;
constexpr uint32_t kEnhanceYourCalm = 11;

std::string u32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  std::string out = u32(n).substr(1);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  out += u32(stream & 0x7fffffffu);
  out += payload;
  return out;
}

// SETTINGS with (identifier, value) pairs.
std::string settings(const std::vector<std::pair<uint16_t, uint32_t>>& entries = {}) {
  std::string payload;
  for (const auto& [id, value] : entries) {
    payload += static_cast<char>(id >> 8);
    payload += static_cast<char>(id);
    payload += u32(value);
  }
  return frame(kSettings, 0, 0, payload);
}

// An HPACK integer with an `prefix`-bit prefix under the first byte's `high` bits.
std::string hpack_int(std::size_t value, int prefix, uint8_t high) {
  const std::size_t max = (std::size_t{1} << prefix) - 1;
  if (value < max) return std::string(1, static_cast<char>(high | value));
  std::string out(1, static_cast<char>(high | max));
  for (value -= max; value >= 128; value >>= 7) out += static_cast<char>(0x80 | (value & 0x7f));
  out += static_cast<char>(value);
  return out;
}

// A header block of literal fields, never indexed and never Huffman-coded.
std::string block(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    out += '\0';
    out += hpack_int(name.size(), 7, 0) + name;
    out += hpack_int(value.size(), 7, 0) + value;
  }
  return out;
}

std::string get(std::string_view path) {
  return block({{":method", "GET"}, {":scheme", "http"}, {":path", std::string(path)}, {":authority", "t"}});
}

std::string headers(uint32_t stream, std::string_view fields, uint8_t flags) {
  return frame(kHeaders, flags, stream, fields);
}

std::string rst_stream(uint32_t stream, uint32_t code) { return frame(kRstStream, 0, stream, u32(code)); }
std::string window_update(uint32_t stream, uint32_t increment) {
  return frame(kWindowUpdate, 0, stream, u32(increment));
}
std::string data(uint32_t stream, std::string_view payload) { return frame(kData, 0, stream, payload); }

struct Frame {
  uint8_t type;
  uint8_t flags;
  uint32_t stream;
  std::string payload;
};

// The whole frames at the start of `bytes`.
std::vector<Frame> parse(std::string_view bytes) {
  std::vector<Frame> frames;
  while (bytes.size() >= 9) {
    const auto at = [&](std::size_t i) { return static_cast<uint8_t>(bytes[i]); };
    const std::size_t n = (std::size_t{at(0)} << 16) | (std::size_t{at(1)} << 8) | at(2);
    if (bytes.size() < 9 + n) break;
    const uint32_t stream = ((uint32_t{at(5)} << 24) | (uint32_t{at(6)} << 16) |
                             (uint32_t{at(7)} << 8) | at(8)) & 0x7fffffffu;
    frames.push_back(Frame{at(3), at(4), stream, std::string(bytes.substr(9, n))});
    bytes.remove_prefix(9 + n);
  }
  return frames;
}

uint32_t u32_at(std::string_view bytes, std::size_t i) {
  const auto at = [&](std::size_t j) { return static_cast<uint8_t>(bytes[i + j]); };
  return (uint32_t{at(0)} << 24) | (uint32_t{at(1)} << 16) | (uint32_t{at(2)} << 8) | at(3);
}

// The error code of the first GOAWAY in `frames`, if there is one.
std::optional<uint32_t> goaway_code(const std::vector<Frame>& frames) {
  for (const auto& f : frames) {
    if (f.type == kGoaway && f.payload.size() >= 8) return u32_at(f.payload, 4);
  }
  return std::nullopt;
}

// The frames of one connection as they arrive, with the flow-control credit the server gives.
class Reader {
 public:
  explicit Reader(RawSocket& socket) : socket_(socket) {}

  // Reads what arrives within `timeout` (one read at most) and returns the frames now whole.
  std::vector<Frame> read(std::chrono::milliseconds timeout) {
    pollfd p{socket_.fd(), POLLIN, 0};
    if (!closed_ && ::poll(&p, 1, static_cast<int>(timeout.count())) > 0) {
      char buf[65536];
      const ssize_t n = ::recv(socket_.fd(), buf, sizeof buf, 0);
      if (n <= 0) closed_ = true;
      if (n > 0) pending_.append(buf, static_cast<std::size_t>(n));
    }
    auto frames = parse(pending_);
    std::size_t used = 0;
    for (const auto& f : frames) {
      used += 9 + f.payload.size();
      if (f.type == kWindowUpdate && f.payload.size() == 4) credit[f.stream] += u32_at(f.payload, 0);
      if (f.type == kSettings && !(f.flags & kAck)) {
        for (std::size_t i = 0; i + 6 <= f.payload.size(); i += 6) {
          const auto id = static_cast<uint16_t>((uint8_t(f.payload[i]) << 8) | uint8_t(f.payload[i + 1]));
          settings[id] = u32_at(f.payload, i + 2);
        }
      }
      if (f.type == kGoaway) goaway = goaway_code({f});
      if (f.type == kRstStream && f.payload.size() == 4) reset[f.stream] = u32_at(f.payload, 0);
      if (f.type == kHeaders) answered.insert(f.stream);
      if ((f.type == kHeaders || f.type == kData) && (f.flags & kEndStream)) ended.insert(f.stream);
      if (f.type == kData) data_bytes[f.stream] += f.payload.size();
      if (f.type == kPing && (f.flags & kAck)) ++pongs;
    }
    pending_.erase(0, used);
    return frames;
  }

  // Reads until `done()` holds, the server closes, or kWait passes; `done()` then.
  template <class Done>
  bool read_until(Done done) {
    for (const auto end = Clock::now() + kWait; !done() && !closed_ && Clock::now() < end;) {
      read(std::chrono::milliseconds(100));
    }
    return done();
  }

  bool closed() const { return closed_; }

  std::map<uint32_t, uint64_t> credit;      // WINDOW_UPDATE increments per stream (0: connection)
  std::map<uint16_t, uint32_t> settings;    // the server's SETTINGS
  std::map<uint32_t, uint32_t> reset;       // RST_STREAM error codes per stream
  std::map<uint32_t, std::size_t> data_bytes;  // DATA payload per stream
  std::set<uint32_t> answered;              // streams with a HEADERS frame from the server
  std::set<uint32_t> ended;                 // streams whose answer has ended (END_STREAM)
  std::optional<uint32_t> goaway;           // the GOAWAY's error code
  std::size_t pongs = 0;                    // PINGs answered

 private:
  RawSocket& socket_;
  std::string pending_;
  bool closed_ = false;
};

}  // namespace h2

// An upload of `length` bytes to `bundle` with the session `bearer`, asking for "100 Continue".
std::string upload_block(const std::string& bearer, std::string_view bundle, std::size_t length) {
  return h2::block({{":method", "PUT"},
                    {":scheme", "http"},
                    {":path", "/api/v1/sync/bundles/" + std::string(bundle)},
                    {":authority", "t"},
                    {"authorization", bearer},
                    {"content-type", "application/json"},
                    {"content-length", std::to_string(length)},
                    {"if-match", "0"},
                    {"expect", "100-continue"}});
}

// Opens an HTTP/2 connection with the client's `settings` and acknowledges the server's, so
// that they apply.
void open_h2(RawSocket& s, h2::Reader& r, const std::string& settings = h2::settings()) {
  s.write(std::string(h2::kPreface) + settings);
  ASSERT_TRUE(r.read_until([&] { return !r.settings.empty(); }));
  s.write(h2::frame(h2::kSettings, h2::kAck, 0, ""));
}

// The JSON body of a bundle upload of `plain`.
std::string bundle_body(const std::string& plain) {
  return nlohmann::json{{"ciphertext", security::encode_base64(plain)},
                        {"format_version", 1},
                        {"nonce", security::encode_base64(std::string(12, 'n'))},
                        {"sha256", security::sha256_hex(plain)}}
      .dump();
}

struct RefusedCase {
  const char* name;
  std::string request;
  int status;
};

TEST_F(HostileClient, RefusesBadHeadsAndFramingAndClosesTheConnection) {
  const RefusedCase cases[] = {
      // Once ended the process: a trailer field longer than a field may be.
      {"trailer field of 65536 bytes", chunked_login("X-T: " + std::string(65536, 'a') + "\r\n"),
       413},
      {"trailers of 80 KiB in small lines",
       chunked_login([] {
         std::string t;
         while (t.size() < 80 * 1024) t += "X-T: aaaaaaaaaaaaaaaaaaaaaaaa\r\n";
         return t;
       }()),
       413},
      {"unknown transfer coding",
       "POST /api/v1/auth/login HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\n\r\n"
       "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n",
       400},
      {"gzip alone", "POST /healthz HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nxyz", 400},
      {"chunked not last",
       "POST /healthz HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 400},
      {"chunked twice",
       "POST /healthz HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
       400},
      {"gzip before chunked",
       "POST /healthz HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"coding in a second field",
       "POST /healthz HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       501},
      {"transfer coding on HTTP/1.0",
       "POST /healthz HTTP/1.0\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"head one byte over 64 KiB", head_of_size(64 * 1024 + 1), 431},
      {"head of 1 MiB", head_of_size(1024 * 1024), 431},
      {"NUL in a value", std::string("GET /healthz HTTP/1.1\r\nHost: t\r\nX-A: a\0b\r\n\r\n", 45), 400},
      {"0x01 in a value", "GET /healthz HTTP/1.1\r\nHost: t\r\nX-A: a\x01" "b\r\n\r\n", 400},
      {"DEL in a value", "GET /healthz HTTP/1.1\r\nHost: t\r\nX-A: a\x7f" "b\r\n\r\n", 400},
      {"not HTTP at all", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket s(port_);
    s.write(c.request);
    bool closed = false;
    const std::string answer = s.read_to_end(&closed);
    EXPECT_EQ(status_of(answer), c.status) << answer.substr(0, 200);
    EXPECT_TRUE(closed);
    EXPECT_EQ(count_of(answer, "HTTP/1.1 "), 1u) << answer;  // nothing smuggled behind it
    expect_still_serving(c.name);
  }
}

TEST_F(HostileClient, AcceptsAHeadOfExactly64KiB) {
  RawSocket s(port_);
  s.write(head_of_size(64 * 1024));
  EXPECT_EQ(status_of(s.read_until("\r\n\r\n")), 200);
}

// The head goes a byte at a time too: the server runs with the production limits, so that the
// short head limit does not race the round trips of a slow build.
TEST_F(HostileClient, ReadsAChunkedBodyWrittenOneByteAtATime) {
  ASSERT_NO_FATAL_FAILURE(use_production_limits());
  const std::string request = chunked_login("X-Checksum: 1\r\n");
  RawSocket s(port_);
  for (const char c : request) ASSERT_TRUE(s.write(std::string_view(&c, 1)));
  const std::string answer = s.read_until("session_token");
  EXPECT_EQ(status_of(answer), 200) << answer;
  EXPECT_NE(answer.find("session_token"), std::string::npos) << answer;
}

// A body whose client goes away before it is whole is abandoned: nothing is answered and the
// request log has no line for it, as for an HTTP/2 stream the client resets. Only a body over
// its limit is answered and logged 413.
TEST_F(HostileClient, AnAbandonedBodyIsNotAnsweredNorLoggedWhileAnOversizedOneIs413) {
  struct BodyCase {
    const char* name;
    std::string head;  // without its closing blank line
    std::string sent;  // of the body
    int status;        // 0: the client goes away once it has been asked for the body
    bool half_close = false;  // goes away by ending its side only, and reads on
  };
  const std::string upload = "PUT /api/v1/sync/bundles/config HTTP/1.1\r\nHost: t\r\n"
                             "Authorization: " + bearer() + "\r\nContent-Type: application/json\r\n"
                             "If-Match: 0\r\n";
  const std::string login = "POST /api/v1/auth/login HTTP/1.1\r\nHost: t\r\n"
                            "Content-Type: application/json\r\n";
  const std::string asks = "Expect: 100-continue\r\n";
  const BodyCase cases[] = {
      {"upload closed after 64 KiB of 1 MiB", upload + "Content-Length: 1048576\r\n" + asks,
       std::string(64 * 1024, ' '), 0},
      {"login closed inside its body", login + "Content-Length: 100\r\n" + asks,
       R"({"identifier")", 0},
      {"login ended inside its body", login + "Content-Length: 100\r\n" + asks,
       R"({"identifier")", 0, true},
      {"chunked login ended inside a chunk", login + "Transfer-Encoding: chunked\r\n" + asks,
       "40\r\n{\"identifier\"", 0, true},
      {"login declared one byte over 16 KiB", login + "Content-Length: 16385\r\n", "", 413},
      {"chunked login one byte over 16 KiB", login + "Transfer-Encoding: chunked\r\n",
       "4001\r\n" + std::string(16385, ' ') + "\r\n0\r\n\r\n", 413},
  };
  std::vector<std::string> expected = {"POST /api/v1/auth/register 200"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      RawSocket s(port_);
      ASSERT_TRUE(s.write(c.head + "\r\n"));
      if (c.status == 0) {
        // The server reads the body now: it has asked for it.
        EXPECT_EQ(s.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
        ASSERT_TRUE(s.write(c.sent));
        if (c.half_close) {
          ::shutdown(s.fd(), SHUT_WR);
          bool closed = false;
          EXPECT_EQ(s.read_to_end(&closed), "");
          EXPECT_TRUE(closed);
        }
      } else {
        s.write(c.sent);
        const std::string answer = s.read_until("\r\n\r\n");
        EXPECT_EQ(status_of(answer), c.status) << answer;
        expected.push_back("POST /api/v1/auth/login " + std::to_string(c.status));
      }
    }
    expect_still_serving(c.name);
  }
  // The server's drain waits for what the closed connections' requests still do.
  ASSERT_EQ(server_.stop(), 0) << server_.err();
  std::vector<std::string> logged;
  for (const auto& e : server_.log_events()) {
    if (e["fields"]["message"] != "http" || e["fields"]["path"] == "/healthz") continue;
    logged.push_back(e["fields"]["method"].get<std::string>() + " " +
                     e["fields"]["path"].get<std::string>() + " " +
                     std::to_string(e["fields"]["status"].get<int>()));
  }
  EXPECT_EQ(logged, expected);
}

TEST_F(HostileClient, ClosesAConnectionThatTakesTooLongToSendAHead) {
  struct IdleCase {
    const char* name;
    std::string sent;
    bool goaway = false;  // an HTTP/2 connection told to go before it closes
  };
  const std::string h2_open = std::string(h2::kPreface) + h2::settings();
  const IdleCase cases[] = {
      {"nothing sent", ""},
      {"a partial head", "GET /healthz HTTP/1.1\r\nHost: t\r\nX-A: "},
      {"idle after an answer", "GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n"},
      {"HTTP/2 preface without SETTINGS", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"},
      {"HTTP/2 partial preface", "PRI * HTTP/2.0\r\n"},
      {"HTTP/2 idle after SETTINGS", h2_open, true},
      {"HTTP/2 idle after its last stream",
       h2_open + h2::headers(1, h2::get("/healthz"), h2::kEndHeaders | h2::kEndStream), true},
      {"HTTP/2 header block without its end",
       h2_open + h2::headers(1, h2::get("/healthz"), h2::kEndStream)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket s(port_);
    const auto start = Clock::now();
    s.write(c.sent);
    bool closed = false;
    const std::string answer = s.read_to_end(&closed);
    EXPECT_TRUE(closed);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(kHeadTimeoutMs - 100));
    if (c.sent.ends_with("\r\n\r\n") && c.sent.starts_with("GET")) {
      EXPECT_EQ(status_of(answer), 200) << answer;
    }
    if (c.goaway) {
      EXPECT_EQ(h2::goaway_code(h2::parse(answer)), 0u);
    }
    expect_still_serving(c.name);
  }
}

// An HTTP/2 client over one raw connection, driven by nghttp2's client session.
class H2Client {
 public:
  explicit H2Client(unsigned short port) : socket_(port) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_send_callback(callbacks, on_send);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // The requests here are meant to be too large; the client must send them all the same (it
    // estimates a block by its decoded size).
    nghttp2_option_set_max_send_header_block_length(option, std::size_t{1} << 30);
    nghttp2_session_client_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Client() { nghttp2_session_del(session_); }

  using Fields = std::vector<std::pair<std::string_view, std::string_view>>;

  // Submits GET `path` with `extra` fields (copied by nghttp2); returns the stream id.
  int32_t get(std::string_view path, const Fields& extra) { return submit("GET", path, extra, nullptr); }

  // Submits PUT `path` with `body`, which must outlive the exchange; returns the stream id.
  int32_t put(std::string_view path, const Fields& extra, const std::string& body) {
    auto& source = bodies_.emplace_back(Body{body, 0});
    nghttp2_data_provider provider{};
    provider.source.ptr = &source;
    provider.read_callback = read_body;
    return submit("PUT", path, extra, &provider);
  }

  // Exchanges frames until `stream` has closed, the connection ends, or kWait passes.
  void run_until_closed(int32_t stream) {
    const auto end = Clock::now() + kWait;
    while (!closed_.contains(stream) && !ended_ && Clock::now() < end) {
      if (nghttp2_session_send(session_) != 0) break;
      pollfd p{socket_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      uint8_t buf[65536];
      const ssize_t n = ::recv(socket_.fd(), buf, sizeof buf, 0);
      if (n <= 0 || nghttp2_session_mem_recv(session_, buf, static_cast<size_t>(n)) < 0) {
        ended_ = true;
      }
    }
  }

  std::map<int32_t, std::string> status;       // ":status" per stream
  std::map<int32_t, uint32_t> close_code;      // error code each stream closed with
  std::optional<uint32_t> max_header_list_size;  // as the server's SETTINGS advertise it
  bool goaway = false;

 private:
  struct Body {
    const std::string& bytes;
    std::size_t offset;
  };

  int32_t submit(std::string_view method, std::string_view path, const Fields& extra,
                 const nghttp2_data_provider* body) {
    Fields fields = {{":method", method}, {":scheme", "http"}, {":path", path}, {":authority", "t"}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    std::vector<nghttp2_nv> nva;
    for (const auto& [name, value] : fields) {
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                     value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    return nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), body, nullptr);
  }

  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                           uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& body = *static_cast<Body*>(source->ptr);
    const std::size_t n = std::min(length, body.bytes.size() - body.offset);
    std::memcpy(buf, body.bytes.data() + body.offset, n);
    body.offset += n;
    if (body.offset == body.bytes.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  static ssize_t on_send(nghttp2_session*, const uint8_t* data, size_t length, int, void* ud) {
    auto& self = *static_cast<H2Client*>(ud);
    if (!self.socket_.write(std::string_view(reinterpret_cast<const char*>(data), length))) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return static_cast<ssize_t>(length);
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
    auto& self = *static_cast<H2Client*>(ud);
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      self.status[frame->hd.stream_id] = std::string(reinterpret_cast<const char*>(value), valuelen);
    }
    return 0;
  }
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    auto& self = *static_cast<H2Client*>(ud);
    if (frame->hd.type == NGHTTP2_GOAWAY) self.goaway = true;
    if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
      for (size_t i = 0; i < frame->settings.niv; ++i) {
        if (frame->settings.iv[i].settings_id == NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE) {
          self.max_header_list_size = frame->settings.iv[i].value;
        }
      }
    }
    return 0;
  }
  static int on_stream_close(nghttp2_session*, int32_t stream, uint32_t code, void* ud) {
    auto& self = *static_cast<H2Client*>(ud);
    self.closed_.insert(stream);
    self.close_code[stream] = code;
    return 0;
  }

  RawSocket socket_;
  nghttp2_session* session_ = nullptr;
  std::deque<Body> bodies_;
  std::set<int32_t> closed_;
  bool ended_ = false;
};

// The header block must be whole within the head limit, which decoding 60 MB takes longer
// than the short one under a sanitizer: the server runs with the production limits.
TEST_F(HostileClient, Http2HeaderListsAreBoundedAfterDecoding) {
  ASSERT_NO_FATAL_FAILURE(use_production_limits());
  H2Client client(port_);
  // One 3000-byte field enters the HPACK table once and is then sent as 20000 one-byte
  // references: some 23 KB on the wire, 60 MB decoded.
  const std::string big(3000, 'v');
  const int32_t bomb = client.get("/healthz", H2Client::Fields(20000, {"x-big", big}));
  client.run_until_closed(bomb);
  EXPECT_EQ(client.max_header_list_size, 64u * 1024);
  EXPECT_EQ(client.status[bomb], "431") << "closed with " << client.close_code[bomb] << ", goaway "
                                        << client.goaway;

  // The connection goes on: a head just under the limit is served, one just over refused.
  std::vector<std::string> names;
  std::vector<std::string> values;
  for (int i = 0; i < 16; ++i) {
    names.push_back("x-f" + std::to_string(i));
    values.emplace_back(i < 15 ? 4000 : 8000, static_cast<char>('a' + i));
  }
  H2Client::Fields near;
  for (int i = 0; i < 15; ++i) near.emplace_back(names[i], values[i]);  // some 60 KB
  const int32_t under = client.get("/healthz", near);
  client.run_until_closed(under);
  EXPECT_EQ(client.status[under], "200");
  near.emplace_back(names[15], values[15]);  // some 68 KB
  const int32_t over = client.get("/healthz", near);
  client.run_until_closed(over);
  EXPECT_EQ(client.status[over], "431");
  EXPECT_FALSE(client.goaway);
  expect_still_serving("HTTP/2 header lists");
}

// Streams reset as soon as they are opened end their handlers, with the bundle permits those
// hold or wait for: another client's bundle request is then served, not left waiting for the
// request limit (408). A burst past 128 live handlers is told to calm down and closed.
TEST_F(HostileClient, Http2ResetStreamsEndTheirHandlers) {
  const std::string upload = upload_block(bearer(), "config", 100);
  RawSocket s(port_);
  // Two uploads take both bundle permits and wait for their bodies ("100 Continue" says so).
  s.write(std::string(h2::kPreface) + h2::settings() + h2::headers(1, upload, h2::kEndHeaders) +
          h2::headers(3, upload, h2::kEndHeaders));
  std::set<uint32_t> continued;
  for (const auto end = Clock::now() + kWait; continued.size() < 2 && Clock::now() < end;) {
    for (const auto& f : h2::parse(s.read_more(std::chrono::milliseconds(100)))) {
      if (f.type == h2::kHeaders) continued.insert(f.stream);
    }
  }
  ASSERT_EQ(continued, (std::set<uint32_t>{1, 3}));

  std::string burst = h2::rst_stream(1, h2::kCancel) + h2::rst_stream(3, h2::kCancel);
  for (uint32_t stream = 5; stream < 5 + 2 * 2000; stream += 2) {
    burst += h2::headers(stream, upload, h2::kEndHeaders) + h2::rst_stream(stream, h2::kCancel);
  }
  s.write(burst);
  bool closed = false;
  const auto frames = h2::parse(s.read_to_end(&closed));
  EXPECT_TRUE(closed);
  EXPECT_EQ(h2::goaway_code(frames), h2::kEnhanceYourCalm);

  const Reply r = server_.send({.target = "/api/v1/sync/bundles/config",
                                .headers = {"Authorization: " + bearer()}});
  EXPECT_EQ(r.status, 404) << r.body;
  expect_still_serving("reset streams");

  // Nothing was answered and nothing timed out: the request log has only the answered requests.
  ASSERT_EQ(server_.stop(), 0) << server_.err();
  std::vector<std::string> logged;
  for (const auto& e : server_.log_events()) {
    if (e["fields"]["message"] == "http") {
      logged.push_back(e["fields"]["method"].get<std::string>() + " " +
                       e["fields"]["path"].get<std::string>() + " " +
                       std::to_string(e["fields"]["status"].get<int>()));
    }
  }
  EXPECT_EQ(logged, (std::vector<std::string>{"POST /api/v1/auth/register 200",
                                              "GET /api/v1/sync/bundles/config 404",
                                              "GET /healthz 200"}));
}

// An HTTP/2 answer (the 19 KB /app.js) that the client gives no credit for, or a byte of credit
// at a time, is closed at the write limit, however busy the client keeps the connection
// otherwise: what moves less than 16 KiB within the limit does not count as moving.
TEST_F(HostileClient, Http2AnswerWithoutCreditIsClosedAtTheWriteLimit) {
  struct StarvedCase {
    const char* name;
    std::string every_100_ms;
    bool trickles;  // DATA comes out, a byte at a time
  };
  const StarvedCase cases[] = {
      {"no credit, PINGs", h2::frame(h2::kPing, 0, 0, std::string(8, 'p')), false},
      {"1-byte WINDOW_UPDATEs", h2::window_update(1, 1), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket s(port_);
    h2::Reader r(s);
    s.write(std::string(h2::kPreface) + h2::settings({{h2::kInitialWindowSize, 0}}) +
            h2::headers(1, h2::get("/app.js"), h2::kEndHeaders | h2::kEndStream));
    const auto start = Clock::now();
    while (!r.closed() && Clock::now() - start < kWait) {
      if (!s.write(c.every_100_ms)) break;
      for (const auto until = Clock::now() + std::chrono::milliseconds(100);
           !r.closed() && Clock::now() < until;) {
        r.read(std::chrono::milliseconds(20));
      }
    }
    EXPECT_TRUE(r.closed());
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(kWriteLimitMs - 100));
    EXPECT_TRUE(r.answered.contains(1));
    EXPECT_EQ(r.data_bytes[1] > 0, c.trickles) << r.data_bytes[1];
    expect_still_serving(c.name);
  }
}

// A plain-HTTP shutdown waits for the answers still to be sent, but not for one that a client
// keeps alive with a byte of credit now and then.
TEST_F(HostileClient, AnInterruptEndsTheServerBesideAClientThatTricklesCredit) {
  RawSocket s(port_);
  h2::Reader r(s);
  s.write(std::string(h2::kPreface) + h2::settings({{h2::kInitialWindowSize, 0}}) +
          h2::headers(1, h2::get("/app.js"), h2::kEndHeaders | h2::kEndStream));
  ASSERT_TRUE(r.read_until([&] { return r.answered.contains(1); }));
  server_.interrupt();
  for (const auto end = Clock::now() + kWait; server_.running() && Clock::now() < end;) {
    s.write(h2::window_update(1, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    r.read(std::chrono::milliseconds(0));
  }
  EXPECT_FALSE(server_.running());
  EXPECT_LT(r.data_bytes[1], 19000u);  // the answer was still being trickled
  EXPECT_EQ(server_.stop(), 0) << server_.err();
}

// Before its handler reads the body, a stream may send the 64 KiB the server grants it (streams
// open without credit) and no more: nothing it sends is credited back, and DATA past the
// window ends the connection.
TEST_F(HostileClient, Http2BodyNotYetReadIsHeldToItsWindow) {
  RawSocket s(port_);
  h2::Reader r(s);
  open_h2(s, r);
  ASSERT_EQ(r.settings[h2::kInitialWindowSize], 0u);
  // Two uploads take both bundle permits and read their bodies; the third waits for a permit.
  const std::string upload = upload_block(bearer(), "config", 1 << 20);
  s.write(h2::headers(1, upload, h2::kEndHeaders) + h2::headers(3, upload, h2::kEndHeaders));
  ASSERT_TRUE(r.read_until([&] { return r.answered.size() == 2; }));
  s.write(h2::headers(5, upload, h2::kEndHeaders));
  ASSERT_TRUE(r.read_until([&] { return r.credit[5] > 0; }));
  EXPECT_EQ(r.credit[5], 64u * 1024);
  for (int i = 0; i < 4; ++i) s.write(h2::data(5, std::string(16 * 1024, 'x')));
  // The PING's answer comes after what the DATA before it made the server send.
  s.write(h2::frame(h2::kPing, 0, 0, std::string(8, 'p')));
  ASSERT_TRUE(r.read_until([&] { return r.pongs == 1; }));
  EXPECT_EQ(r.credit[5], 64u * 1024);
  EXPECT_GT(r.credit[1], 0u);  // a body being read has its window widened

  s.write(h2::data(5, "x"));
  r.read_until([] { return false; });
  EXPECT_TRUE(r.closed());
  EXPECT_EQ(r.goaway, h2::kFlowControlError);
  expect_still_serving("a body past its window");
}

// What a client may send on one HTTP/2 connection within the credit the server has given.
class CreditedSender {
 public:
  CreditedSender(RawSocket& socket, h2::Reader& reader) : socket_(socket), reader_(reader) {}

  // The DATA bytes `stream` may send now.
  std::uint64_t room(uint32_t stream) {
    const std::uint64_t stream_credit = granted(stream);
    const std::uint64_t connection_credit = 65535 + reader_.credit[0];
    if (stream_credit <= sent_[stream] || connection_credit <= connection_sent_) return 0;
    return std::min(stream_credit - sent_[stream], connection_credit - connection_sent_);
  }
  std::uint64_t sent(uint32_t stream) { return sent_[stream]; }
  // The credit the server has given `stream` so far, its initial window included.
  std::uint64_t granted(uint32_t stream) {
    const auto initial = reader_.settings.find(h2::kInitialWindowSize);
    return (initial == reader_.settings.end() ? 65535 : initial->second) + reader_.credit[stream];
  }

  // Sends as much of `bytes` on `stream` as the credit allows now; returns how much.
  std::size_t send_now(uint32_t stream, std::string_view bytes, bool end) {
    std::size_t done = 0;
    std::string out;
    while (done < bytes.size()) {
      const std::size_t n = std::min<std::uint64_t>({room(stream), bytes.size() - done, 16 * 1024});
      if (n == 0) break;
      const bool last = end && done + n == bytes.size();
      out += h2::frame(h2::kData, last ? h2::kEndStream : 0, stream, bytes.substr(done, n));
      sent_[stream] += n;
      connection_sent_ += n;
      done += n;
    }
    socket_.write(out);
    return done;
  }

  // Sends all of `bytes`, waiting for credit as needed; false if it stops coming.
  bool send(uint32_t stream, std::string_view bytes, bool end) {
    while (!bytes.empty()) {
      if (room(stream) == 0 && !reader_.read_until([&] { return room(stream) > 0; })) return false;
      bytes.remove_prefix(send_now(stream, bytes, end));
      reader_.read(std::chrono::milliseconds(0));
    }
    return true;
  }

  // Waits until the server has handled everything sent before.
  bool sync() {
    const std::size_t pongs = reader_.pongs;
    socket_.write(h2::frame(h2::kPing, 0, 0, std::string(8, 'p')));
    return reader_.read_until([&] { return reader_.pongs > pongs; });
  }

 private:
  RawSocket& socket_;
  h2::Reader& reader_;
  std::map<uint32_t, std::uint64_t> sent_;
  std::uint64_t connection_sent_ = 0;
};

// The bodies a connection holds for handlers that have not read them stay within the
// connection's pre-read budget, however many streams wait; a stream whose handler starts to
// read is given the large window all the same, and its upload completes.
TEST_F(HostileClient, Http2UnreadBodiesOfAConnectionStayWithinItsBudget) {
  constexpr std::uint64_t kConnectionBudget = 1024 * 1024;
  put_key_envelope();
  const std::string body = bundle_body(std::string(2 * 1024 * 1024, 'u'));
  const std::string upload = upload_block(bearer(), "config", body.size());
  RawSocket s(port_);
  h2::Reader r(s);
  open_h2(s, r);
  CreditedSender out(s, r);
  // Two uploads take both bundle permits and read their bodies; 60 more wait for a permit.
  s.write(h2::headers(1, upload, h2::kEndHeaders) + h2::headers(3, upload, h2::kEndHeaders));
  ASSERT_TRUE(r.read_until([&] { return r.answered.size() == 2; }));
  std::string waiting;
  for (uint32_t stream = 5; stream < 125; stream += 2) waiting += h2::headers(stream, upload, h2::kEndHeaders);
  s.write(waiting);
  ASSERT_TRUE(out.sync());
  // Every waiting stream sends what it may; the server grants nothing more meanwhile.
  std::uint64_t held = 0;
  for (uint32_t stream = 5; stream < 125; stream += 2) {
    held += out.send_now(stream, body, false);
  }
  ASSERT_TRUE(out.sync());
  std::uint64_t granted = 0;
  for (uint32_t stream = 5; stream < 125; stream += 2) granted += out.granted(stream);
  EXPECT_EQ(held, granted);
  EXPECT_EQ(granted, kConnectionBudget);
  EXPECT_FALSE(r.closed());

  // The first upload completes and gives its permit to the first waiting stream, whose handler
  // reads: it gets the large window, and its upload is answered.
  ASSERT_TRUE(out.send(1, body, true));
  ASSERT_TRUE(r.read_until([&] { return r.ended.contains(1); }));
  ASSERT_TRUE(r.read_until([&] { return r.credit[5] >= 16u * 1024 * 1024 - 64 * 1024; }))
      << r.credit[5];
  ASSERT_TRUE(out.send(5, std::string_view(body).substr(out.sent(5)), true));
  EXPECT_TRUE(r.read_until([&] { return r.ended.contains(5); }));
  EXPECT_FALSE(r.reset.contains(5));
  EXPECT_EQ(r.goaway, std::nullopt);
}

// One HTTP/2 connection of the test with streams whose handlers wait.
// Two uploads on one connection that hold both bundle permits and read bodies that never
// come: further uploads wait for a permit.
struct PermitHolder {
  PermitHolder(unsigned short port, const std::string& upload) : socket(port), reader(socket) {
    open_h2(socket, reader);
    socket.write(h2::headers(1, upload, h2::kEndHeaders) + h2::headers(3, upload, h2::kEndHeaders));
    EXPECT_TRUE(reader.read_until([&] { return reader.answered.size() == 2; }));
  }

  RawSocket socket;
  h2::Reader reader;
};

struct WaitingConnection {
  explicit WaitingConnection(unsigned short port) : socket(port), reader(socket), out(socket, reader) {}

  RawSocket socket;
  h2::Reader reader;
  CreditedSender out;
};

// The pre-read credit of the whole server is bounded: connections past it get none, whatever
// their own budgets allow. It comes back however its streams end (reset, their connection
// closed, their handler done without reading, or reading), so that later connections are
// granted all of it again.
TEST_F(HostileClient, Http2PrereadCreditIsBoundedForTheServerAndComesBackOnEveryPath) {
  constexpr std::uint64_t kServerBudget = 32 * 1024 * 1024;
  constexpr int kStreams = 20;
  const std::string upload = upload_block(bearer(), "config", 1 << 20);
  const PermitHolder holder(port_, upload);
  ASSERT_FALSE(HasFailure());

  // Connections of kStreams streams each: PUTs that wait for a bundle permit, GETs of
  // /healthz whose bodies the handler never reads, or PUTs with a token nobody has.
  const std::string healthz = h2::get("/healthz");
  const std::string unknown = upload_block("Bearer " + std::string(43, 'b'), "config", 1 << 20);
  const auto open = [&](int count, const std::string& block) {
    std::vector<std::unique_ptr<WaitingConnection>> group;
    for (int i = 0; i < count; ++i) {
      auto& c = *group.emplace_back(std::make_unique<WaitingConnection>(port_));
      open_h2(c.socket, c.reader);
      std::string heads;
      for (int k = 0; k < kStreams; ++k) heads += h2::headers(1 + 2 * k, block, h2::kEndHeaders);
      c.socket.write(heads);
    }
    for (auto& c : group) EXPECT_TRUE(c->out.sync());
    return group;
  };
  const auto granted = [&](std::vector<std::unique_ptr<WaitingConnection>>& group) {
    std::uint64_t total = 0;
    for (auto& c : group) {
      for (int k = 0; k < kStreams; ++k) total += c->out.granted(1 + 2 * k);
    }
    return total;
  };

  // Handlers that end without reading hold credit for a while; the holder's, which read,
  // held it until they began.
  auto unread = open(4, healthz);
  auto refused = open(4, unknown);
  for (auto* group : {&unread, &refused}) {
    for (auto& c : *group) {
      EXPECT_TRUE(c->reader.read_until([&] { return c->reader.ended.size() == kStreams; }));
    }
  }
  auto reset = open(20, upload);
  auto closed = open(20, upload);
  EXPECT_EQ(granted(reset) + granted(closed), kServerBudget);
  for (auto& c : reset) {
    std::string resets;
    for (int k = 0; k < kStreams; ++k) resets += h2::rst_stream(1 + 2 * k, h2::kCancel);
    c->socket.write(resets);
    EXPECT_TRUE(c->out.sync());
  }
  closed.clear();

  // Everything has come back: fresh connections are granted the whole budget again, once the
  // handlers of the closed connections have unwound.
  std::uint64_t again = 0;
  for (const auto end = Clock::now() + kWait; again < kServerBudget && Clock::now() < end;) {
    reset.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    reset = open(33, upload);
    again = granted(reset);
  }
  EXPECT_EQ(again, kServerBudget);
  expect_still_serving("pre-read credit");
}

// The server runs a bounded number of HTTP/2 handlers: past the bound a connection still runs
// a few of its own, and its further streams are refused (REFUSED_STREAM), not the connection.
// The places come back however their streams end, so that a later connection is served in
// full.
TEST_F(HostileClient, Http2HandlersAreBoundedForTheServerAndComeBack) {
  constexpr int kServerHandlers = 2048;
  constexpr int kConnectionHandlers = 10;
  constexpr int kStreams = 128;
  const std::string upload = upload_block(bearer(), "config", 1 << 20);
  // Two uploads hold the bundle permits and wait for bodies that never come; the others wait
  // for a permit.
  const PermitHolder holder(port_, upload);
  ASSERT_FALSE(HasFailure());

  const auto open = [&] {
    auto c = std::make_unique<WaitingConnection>(port_);
    open_h2(c->socket, c->reader);
    std::string heads;
    for (int k = 0; k < kStreams; ++k) heads += h2::headers(1 + 2 * k, upload, h2::kEndHeaders);
    c->socket.write(heads);
    EXPECT_TRUE(c->out.sync());
    c->reader.read(std::chrono::milliseconds(100));
    return c;
  };
  const auto refused = [](WaitingConnection& c) {
    return std::count_if(c.reader.reset.begin(), c.reader.reset.end(),
                         [](const auto& entry) { return entry.second == 7; });  // REFUSED_STREAM
  };

  // One by one, so that the last one alone is past the bound.
  constexpr int kConnections = (kServerHandlers - 2) / kStreams + 2;
  std::vector<std::unique_ptr<WaitingConnection>> waiting;
  std::ptrdiff_t total = 0;
  for (int i = 0; i < kConnections; ++i) total += refused(*waiting.emplace_back(open()));
  EXPECT_EQ(total, kConnections * kStreams + 2 - kServerHandlers - kConnectionHandlers);
  EXPECT_EQ(refused(*waiting.back()), kStreams - kConnectionHandlers);
  for (auto& c : waiting) {
    EXPECT_EQ(c->reader.goaway, std::nullopt);
    EXPECT_FALSE(c->reader.closed());
  }
  // A fresh client is served all the same.
  {
    RawSocket s(port_);
    h2::Reader r(s);
    open_h2(s, r);
    s.write(h2::headers(1, h2::get("/healthz"), h2::kEndHeaders | h2::kEndStream));
    EXPECT_TRUE(r.read_until([&] { return r.ended.contains(1); }));
    EXPECT_FALSE(r.reset.contains(1));
  }

  waiting.clear();
  std::ptrdiff_t again = -1;
  for (const auto end = Clock::now() + kWait; again != 0 && Clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<std::unique_ptr<WaitingConnection>> fresh;
    again = 0;
    for (int i = 0; i < kConnections - 2; ++i) again += refused(*fresh.emplace_back(open()));
  }
  EXPECT_EQ(again, 0);
  expect_still_serving("bounded handlers");
}

// A client that never acknowledges the server's SETTINGS keeps the protocol's default window
// on every stream it opens; together they may send no more than the protocol's connection
// window, which the server opens only once its SETTINGS apply.
TEST_F(HostileClient, Http2StreamsBeforeTheSettingsAckShareTheProtocolsWindow) {
  const std::string upload = upload_block(bearer(), "config", 1 << 20);
  const PermitHolder holder(port_, upload);
  ASSERT_FALSE(HasFailure());

  RawSocket s(port_);
  h2::Reader r(s);
  s.write(std::string(h2::kPreface) + h2::settings());
  ASSERT_TRUE(r.read_until([&] { return !r.settings.empty(); }));
  std::string heads;
  for (uint32_t stream = 1; stream < 40; stream += 2) heads += h2::headers(stream, upload, h2::kEndHeaders);
  s.write(heads + h2::frame(h2::kPing, 0, 0, std::string(8, 'p')));
  ASSERT_TRUE(r.read_until([&] { return r.pongs == 1; }));
  EXPECT_EQ(r.credit[0], 0u);
  // Four streams fill the protocol's 65535 bytes of connection window; a byte more on a fifth
  // is past it.
  const std::string chunk(16 * 1024, 'x');
  for (uint32_t stream = 1; stream < 8; stream += 2) {
    s.write(h2::data(stream, stream < 7 ? std::string_view(chunk) : std::string_view(chunk).substr(1)));
  }
  s.write(h2::frame(h2::kPing, 0, 0, std::string(8, 'p')));
  ASSERT_TRUE(r.read_until([&] { return r.pongs == 2; }));
  EXPECT_FALSE(r.closed());
  s.write(h2::data(9, "x"));
  r.read_until([] { return false; });
  EXPECT_TRUE(r.closed());
  EXPECT_EQ(r.goaway, h2::kFlowControlError);
  expect_still_serving("streams before the SETTINGS acknowledgement");
}

// DATA for a stream already answered is credited back as it comes and dropped: a client that
// keeps the answer in (no credit) cannot make the server hold what it sends. The answer that
// gets no credit would meet the short write limit before 4 MiB went through a slow build.
TEST_F(HostileClient, Http2DataNobodyReadsIsCreditedBackAndDropped) {
  ASSERT_NO_FATAL_FAILURE(use_production_limits());
  RawSocket s(port_);
  h2::Reader r(s);
  open_h2(s, r, h2::settings({{h2::kInitialWindowSize, 0}}));
  s.write(h2::headers(1, h2::get("/app.js"), h2::kEndHeaders));
  ASSERT_TRUE(r.read_until([&] { return r.answered.contains(1); }));
  // Many times the window, in what the server's credit allows (its connection window starts
  // at the protocol's 65535).
  const std::uint64_t initial = r.settings[h2::kInitialWindowSize];
  constexpr std::uint64_t kTotal = 4 << 20;
  const std::string chunk(16 * 1024, 'x');
  std::uint64_t sent = 0;
  const auto room = [&] { return std::min(initial + r.credit[1], 65535 + r.credit[0]) - sent; };
  while (sent < kTotal) {
    if (room() == 0) {
      ASSERT_TRUE(r.read_until([&] { return room() > 0; })) << sent << " bytes sent";
      continue;
    }
    const std::uint64_t n = std::min<std::uint64_t>({room(), chunk.size(), kTotal - sent});
    ASSERT_TRUE(s.write(h2::data(1, std::string_view(chunk).substr(0, n))));
    sent += n;
    r.read(std::chrono::milliseconds(0));
  }
  EXPECT_TRUE(r.read_until([&] { return r.credit[1] + initial >= kTotal; })) << r.credit[1];
  EXPECT_FALSE(r.closed());
  expect_still_serving("DATA nobody reads");
}

// Sends `batch` again and again, `limit` bytes at most, from another thread while `r` reads
// until the server closes: a flood that the server must end with GOAWAY (ENHANCE_YOUR_CALM).
void expect_flood_ended(RawSocket& s, h2::Reader& r, const std::string& batch, std::size_t limit) {
  auto flood = std::async(std::launch::async, [&s, &batch, limit] {
    for (std::size_t sent = 0; sent < limit; sent += batch.size()) {
      if (!s.write(batch)) return;
    }
  });
  r.read_until([] { return false; });
  EXPECT_TRUE(r.closed());
  EXPECT_EQ(r.goaway, h2::kEnhanceYourCalm);
  ::shutdown(s.fd(), SHUT_RDWR);
  flood.get();
}

// A client whose frames carry no request data is told to calm down and closed, whatever the
// frames are; it has an upload open that waits for its body meanwhile.
TEST_F(HostileClient, Http2FramesThatDoNoWorkEndTheConnection) {
  struct FloodCase {
    const char* name;
    std::string frame;
  };
  const FloodCase cases[] = {
      {"empty DATA", h2::data(1, "")},
      {"connection WINDOW_UPDATE +1", h2::window_update(0, 1)},
      {"PRIORITY", h2::frame(h2::kPriority, 0, 3, h2::u32(1) + std::string(1, '\x10'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket s(port_);
    h2::Reader r(s);
    open_h2(s, r);
    s.write(h2::headers(1, upload_block(bearer(), "config", 100), h2::kEndHeaders));
    ASSERT_TRUE(r.read_until([&] { return r.answered.contains(1); }));
    std::string batch;
    while (batch.size() < 64 * 1024) batch += c.frame;
    expect_flood_ended(s, r, batch, std::size_t{64} << 20);
    expect_still_serving(c.name);
  }
}

// Uploads on one connection, ten times more than there are bundle permits and together larger
// than the connection's window, all complete: those waiting for a permit hold no credit the
// others need. The first to commit wins; the rest find the generation moved on.
// They run two at a time, and on a slow build the last wait for a permit past the request
// limit: the server runs with the production head and write limits and an hour's request
// limit, so that only the permits decide.
TEST_F(HostileClient, Http2UploadsOnOneConnectionAllComplete) {
  ASSERT_EQ(server_.stop(), 0) << server_.err();
  server_.start_ready({.env = {{"VELNOR_TEST_REQUEST_LIMIT_MS", "3600000"}}});
  put_key_envelope();
  const std::string body = bundle_body(std::string(2 * 1024 * 1024, 'u'));
  const std::string auth = bearer();
  const std::string length = std::to_string(body.size());
  H2Client client(port_);
  std::vector<int32_t> streams;
  for (int i = 0; i < 20; ++i) {
    streams.push_back(client.put("/api/v1/sync/bundles/lexicon",
                                 {{"authorization", auth},
                                  {"content-type", "application/json"},
                                  {"content-length", length},
                                  {"if-match", "0"}},
                                 body));
  }
  for (const int32_t stream : streams) client.run_until_closed(stream);
  std::map<std::string, int> statuses;
  for (const int32_t stream : streams) ++statuses[client.status[stream]];
  EXPECT_EQ(statuses, (std::map<std::string, int>{{"200", 1}, {"409", 19}}));
  EXPECT_FALSE(client.goaway);
}

// DATA a client sent before it learned that its upload was refused and the stream closed is
// request data all the same: 200 refusals with 64 KiB behind each (13 MB) are no flood.
TEST_F(HostileClient, Http2BodiesSentAfterARefusalAreNoFlood) {
  RawSocket s(port_);
  h2::Reader r(s);
  open_h2(s, r);
  const std::string refused = h2::block({{":method", "PUT"},
                                         {":scheme", "http"},
                                         {":path", "/api/v1/sync/bundles/lexicon"},
                                         {":authority", "t"},
                                         {"authorization", bearer()},
                                         {"content-length", std::to_string(1 << 20)}});
  const std::string chunk(16 * 1024, 'x');
  for (uint32_t stream = 1; stream < 400; stream += 2) {
    SCOPED_TRACE(stream);
    s.write(h2::headers(stream, refused, h2::kEndHeaders));
    // Answered (428: no If-Match) before its body is read, and closed.
    ASSERT_TRUE(r.read_until([&] { return r.reset.contains(stream); }));
    std::string late;
    for (int i = 0; i < 4; ++i) late += h2::data(stream, chunk);
    ASSERT_TRUE(s.write(late));
  }
  s.write(h2::frame(h2::kPing, 0, 0, std::string(8, 'p')));
  EXPECT_TRUE(r.read_until([&] { return r.pongs == 1; }));
  EXPECT_EQ(r.goaway, std::nullopt);
  EXPECT_FALSE(r.closed());
}

// A key-envelope PUT of `length` bytes with the session `bearer`: its handler reads the body at
// once and waits for it.
std::string envelope_block(const std::string& bearer, std::size_t length) {
  return h2::block({{":method", "PUT"},
                    {":scheme", "http"},
                    {":path", "/api/v1/sync/key-envelope"},
                    {":authority", "t"},
                    {"authorization", bearer},
                    {"content-type", "application/json"},
                    {"content-length", std::to_string(length)},
                    {"if-match", "0"}});
}

std::string envelope_body() {
  return nlohmann::json{{"kdf", {{"name", "argon2id"}}},
                        {"nonce", security::encode_base64(std::string(12, 'k'))},
                        {"wrapped_key", security::encode_base64(std::string(32, 'w'))}}
      .dump();
}

// A header block that HPACK decodes past the head limit: one 3000-byte field entered in the
// table, then referred to 30 times.
std::string oversized_head_block() {
  std::string out = h2::get("/healthz");
  out += '\x40';  // literal with incremental indexing, new name
  out += h2::hpack_int(5, 7, 0) + "x-big";
  out += h2::hpack_int(3000, 7, 0) + std::string(3000, 'v');
  for (int i = 0; i < 30; ++i) out += h2::hpack_int(62, 7, 0x80);  // the entry just added
  return out;
}

// After a refusal on the connection of `c`: waits well past the head limit, then sends the
// body of each of `streams`; true if all are answered on the open connection.
bool answered_after_the_head_limit(WaitingConnection& c, const std::vector<uint32_t>& streams,
                                   const std::string& body) {
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * kHeadTimeoutMs));
  c.reader.read(std::chrono::milliseconds(0));
  EXPECT_FALSE(c.reader.closed());
  EXPECT_EQ(c.reader.goaway, std::nullopt);
  return c.reader.read_until([&] {
    bool done = true;
    for (const uint32_t stream : streams) {
      if (c.out.sent(stream) < body.size()) {
        c.out.send_now(stream, std::string_view(body).substr(c.out.sent(stream)), true);
      }
      if (!c.reader.ended.contains(stream)) done = false;
    }
    return done;
  });
}

// A refusal leaves nothing armed behind it: a connection whose new stream was refused at the
// stream limit is still open well past the head limit, and the streams it has running are
// answered.
TEST_F(HostileClient, Http2StreamRefusedAtTheStreamLimitLeavesItsConnectionServing) {
  const std::string body = envelope_body();
  WaitingConnection c(port_);
  open_h2(c.socket, c.reader);
  std::string all;
  std::vector<uint32_t> live;
  for (uint32_t stream = 1; stream < 256; stream += 2) {
    all += h2::headers(stream, envelope_block(bearer(), body.size()), h2::kEndHeaders);
    if (stream > 1) live.push_back(stream);
  }
  c.socket.write(all);
  ASSERT_TRUE(c.out.sync());
  // Stream 1's handler has not unwound when the new stream comes: 128 handlers are alive.
  c.socket.write(h2::rst_stream(1, h2::kCancel) +
                 h2::headers(257, h2::get("/api/v1/account"), h2::kEndHeaders | h2::kEndStream));
  ASSERT_TRUE(c.reader.read_until([&] { return c.reader.reset.contains(257); }));
  EXPECT_EQ(c.reader.reset[257], 7u);  // REFUSED_STREAM
  EXPECT_TRUE(answered_after_the_head_limit(c, live, body)) << c.reader.ended.size() << " answered";
  EXPECT_FALSE(c.reader.closed());
  EXPECT_EQ(c.reader.goaway, std::nullopt);
}

// The same at the server's handler bound. There, too, a stream answered 431 holds its handler
// place until it closes, counted among the connection's own.
TEST_F(HostileClient, Http2StreamRefusedAtTheHandlerBoundLeavesItsConnectionServing) {
  constexpr int kStreams = 128;
  constexpr uint32_t kConnectionHandlers = 10;
  const std::string upload = upload_block(bearer(), "config", 1 << 20);
  const PermitHolder holder(port_, upload);
  ASSERT_FALSE(HasFailure());
  // 2048 handlers waiting for a bundle permit besides the holder's two: the server is full.
  std::vector<std::unique_ptr<WaitingConnection>> full;
  for (int i = 0; i < 16; ++i) {
    auto& c = *full.emplace_back(std::make_unique<WaitingConnection>(port_));
    open_h2(c.socket, c.reader);
    std::string heads;
    for (int k = 0; k < kStreams; ++k) heads += h2::headers(1 + 2 * k, upload, h2::kEndHeaders);
    c.socket.write(heads);
    ASSERT_TRUE(c.out.sync());
  }

  const std::string body = envelope_body();
  const std::string put = envelope_block(bearer(), body.size());
  const auto open = [&](uint32_t count) {
    auto c = std::make_unique<WaitingConnection>(port_);
    open_h2(c->socket, c->reader);
    std::string heads;
    for (uint32_t k = 0; k < count; ++k) heads += h2::headers(1 + 2 * k, put, h2::kEndHeaders);
    c->socket.write(heads);
    EXPECT_TRUE(c->out.sync());
    return c;
  };
  std::vector<uint32_t> live;
  for (uint32_t k = 0; k < kConnectionHandlers; ++k) live.push_back(1 + 2 * k);

  // Ten of its own run; the eleventh is refused.
  auto ten = open(kConnectionHandlers);
  ten->socket.write(h2::headers(21, h2::get("/api/v1/account"), h2::kEndHeaders | h2::kEndStream));
  ASSERT_TRUE(ten->reader.read_until([&] { return ten->reader.reset.contains(21); }));
  EXPECT_EQ(ten->reader.reset[21], 7u);  // REFUSED_STREAM
  EXPECT_TRUE(ten->reader.reset.size() == 1 && !ten->reader.answered.contains(21));

  // Nine run and a tenth is answered 431: in the same write, the next one is refused.
  auto nine = open(kConnectionHandlers - 1);
  nine->socket.write(h2::headers(19, oversized_head_block(), h2::kEndHeaders | h2::kEndStream) +
                     h2::headers(21, h2::get("/api/v1/account"), h2::kEndHeaders | h2::kEndStream));
  ASSERT_TRUE(nine->reader.read_until([&] { return nine->reader.reset.contains(21); }))
      << "stream 21 answered: " << nine->reader.answered.contains(21);
  EXPECT_EQ(nine->reader.reset[21], 7u);  // REFUSED_STREAM
  EXPECT_TRUE(nine->reader.ended.contains(19));

  EXPECT_TRUE(answered_after_the_head_limit(*ten, live, body)) << ten->reader.ended.size();
  live.pop_back();
  EXPECT_TRUE(answered_after_the_head_limit(*nine, live, body)) << nine->reader.ended.size();
  for (const auto* c : {ten.get(), nine.get()}) {
    EXPECT_FALSE(c->reader.closed());
    EXPECT_EQ(c->reader.goaway, std::nullopt);
  }
}

// DATA the server drops, for a stream it has answered and reset, does no work past what the
// stream's credit allowed: a flood padded with it is told to calm down all the same.
TEST_F(HostileClient, Http2DataForAResetStreamIsNoWork) {
  RawSocket s(port_);
  h2::Reader r(s);
  open_h2(s, r);
  // Answered (428: no If-Match) before its body is read, and reset.
  s.write(h2::headers(1,
                      h2::block({{":method", "PUT"},
                                 {":scheme", "http"},
                                 {":path", "/api/v1/sync/bundles/lexicon"},
                                 {":authority", "t"},
                                 {"authorization", bearer()},
                                 {"content-length", "100"}}),
                      h2::kEndHeaders));
  ASSERT_TRUE(r.read_until([&] { return r.reset.contains(1); }));
  // An upload that waits for its body keeps the connection from the idle limit.
  s.write(h2::headers(3, upload_block(bearer(), "config", 100), h2::kEndHeaders));
  ASSERT_TRUE(r.read_until([&] { return r.answered.contains(3); }));
  // Seven parts of frames that do no work to one of DATA: counted as work, the DATA would
  // keep the flood within its budget for ever.
  std::string batch;
  while (batch.size() < 112 * 1024) batch += h2::window_update(0, 1);
  batch += h2::data(1, std::string(16 * 1024, 'j'));
  expect_flood_ended(s, r, batch, std::size_t{24} << 20);
  expect_still_serving("DATA for a reset stream");
}

// PINGs in one write whose acknowledgements pile up past nghttp2's own guard end the
// connection as a flood: GOAWAY, and one event.
TEST_F(HostileClient, Http2PingsPastNghttp2sGuardGetGoawayAndAreLogged) {
  RawSocket s(port_);
  h2::Reader r(s);
  open_h2(s, r);
  std::string pings;
  for (int i = 0; i < 4096; ++i) pings += h2::frame(h2::kPing, 0, 0, std::string(8, 'p'));
  s.write(pings);
  r.read_until([] { return false; });
  EXPECT_TRUE(r.closed());
  EXPECT_EQ(r.goaway, h2::kEnhanceYourCalm);
  EXPECT_LT(r.pongs, 4096u);
  expect_still_serving("PINGs past nghttp2's guard");
  ASSERT_EQ(server_.stop(), 0) << server_.err();
  std::multiset<std::string> logged;
  for (const auto& e : server_.log_events()) {
    if (e["fields"]["message"] == "connection ended at a limit") {
      logged.insert(e["fields"]["limit"].get<std::string>());
    }
  }
  EXPECT_EQ(logged, std::multiset<std::string>{"flood"});
}

// Small bodies of declared length are granted what they need and no more before their
// handlers read: forty waiting uploads on one connection all have their credit at once.
TEST_F(HostileClient, Http2SmallDeclaredBodiesAreGrantedTheirLength) {
  const PermitHolder holder(port_, upload_block(bearer(), "config", 1 << 20));
  ASSERT_FALSE(HasFailure());
  RawSocket s(port_);
  h2::Reader r(s);
  open_h2(s, r);
  CreditedSender out(s, r);
  const std::string body = bundle_body(std::string(300, 's'));
  const std::string upload = upload_block(bearer(), "config", body.size());
  std::string heads;
  for (uint32_t stream = 1; stream < 80; stream += 2) {
    heads += h2::headers(stream, upload, h2::kEndHeaders);
  }
  s.write(heads);
  ASSERT_TRUE(out.sync());
  for (uint32_t stream = 1; stream < 80; stream += 2) {
    EXPECT_EQ(out.granted(stream), body.size()) << "stream " << stream;
  }
  // Each body goes whole, and is held for its handler.
  std::uint64_t sent = 0;
  for (uint32_t stream = 1; stream < 80; stream += 2) sent += out.send_now(stream, body, true);
  EXPECT_EQ(sent, 40 * body.size());
  ASSERT_TRUE(out.sync());
  EXPECT_FALSE(r.closed());
  EXPECT_EQ(r.goaway, std::nullopt);
}

// Downloads of a 50 MiB bundle that are never read hold the download room only until the write
// limit closes them: the ninth client is served, not left waiting (its client gives up on a
// stalled exchange). The request limit is an hour's: a slow build took longer than 60 s over
// the upload.
TEST_F(HostileClient, UnreadDownloadsGiveTheirRoomBackAtTheWriteLimit) {
  ASSERT_EQ(server_.stop(), 0) << server_.err();
  server_.start_ready({.env = {{"VELNOR_TEST_HEAD_TIMEOUT_MS", std::to_string(kHeadTimeoutMs)},
                               {"VELNOR_TEST_WRITE_LIMIT_MS", std::to_string(kWriteLimitMs)},
                               {"VELNOR_TEST_REQUEST_LIMIT_MS", "3600000"}}});
  const std::string plain(50 * 1024 * 1024, 'z');
  const std::string body = bundle_body(plain);
  const std::vector<std::string> auth = {"Authorization: " + bearer()};
  put_key_envelope();
  Reply r = server_.send({.method = "PUT",
                    .target = "/api/v1/sync/bundles/lexicon",
                    .headers = {auth[0], "Content-Type: application/json", "If-Match: 0"},
                    .body = body});
  ASSERT_EQ(r.status, 200) << r.body;

  std::vector<std::unique_ptr<RawSocket>> unread;
  for (int i = 0; i < 8; ++i) {
    unread.push_back(std::make_unique<RawSocket>(port_, 4096));
    unread.back()->write("GET /api/v1/sync/bundles/lexicon HTTP/1.1\r\nHost: t\r\nAuthorization: " +
                         bearer() + "\r\n\r\n");
  }
  r = server_.send({.target = "/api/v1/sync/bundles/lexicon", .headers = auth});
  // Served: its answer began. Whether all 50 MiB of it then arrive is the test client's race
  // with the short write limit (a busy machine's client read too little within 1.5 s), not
  // what is tested here.
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
  EXPECT_FALSE(r.body.empty());
  expect_still_serving("unread downloads");
}

// A GET of `path` with the session `bearer`.
std::string download_block(const std::string& bearer, std::string_view path) {
  return h2::block({{":method", "GET"},
                    {":scheme", "http"},
                    {":path", std::string(path)},
                    {":authority", "t"},
                    {"authorization", bearer}});
}

// Downloads on one connection whose client gives credit back in small steps send the server
// almost nothing but WINDOW_UPDATE frames: the answers they ask for are the work, and no amount
// of them is a flood. Each case goes well past where counting only the client's frames cut the
// connection (some 8 MiB of WINDOW_UPDATE frames: 165 MB of answers for the first case, 83 MB
// for the second). A step is one round trip: under the short write limit a slow build's
// answers would not move 16 KiB within it, so the server runs with the production limits,
// and a case ends by the bytes it has downloaded, however long that takes.
TEST_F(HostileClient, Http2DownloadsThatGiveCreditInSmallStepsAreNeverCut) {
  ASSERT_NO_FATAL_FAILURE(use_production_limits());
  struct CreditCase {
    const char* name;
    uint32_t window;      // the client's SETTINGS_INITIAL_WINDOW_SIZE
    std::size_t step;     // credit goes back per this many DATA bytes; 0: per DATA frame
    uint32_t streams;     // downloads at a time
    std::uint64_t total;  // answer bytes to download in all
  };
  const CreditCase cases[] = {
      {"a WINDOW_UPDATE per DATA frame, 512-byte windows", 512, 0, 32, std::uint64_t{400} << 20},
      {"credit per 256 bytes read, 16 KiB windows", 16384, 256, 4, std::uint64_t{250} << 20},
  };
  put_key_envelope();
  const std::vector<std::string> auth = {"Authorization: " + bearer()};
  const Reply stored = server_.send({.method = "PUT",
                                     .target = "/api/v1/sync/bundles/config",
                                     .headers = {auth[0], "Content-Type: application/json",
                                                 "If-Match: 0"},
                                     .body = bundle_body(std::string(2 * 1024 * 1024, 'd'))});
  ASSERT_EQ(stored.status, 200) << stored.body;
  const Reply answer = server_.send({.target = "/api/v1/sync/bundles/config", .headers = auth});
  ASSERT_EQ(answer.status, 200);
  const std::size_t size = answer.body.size();
  const std::string request = download_block(bearer(), "/api/v1/sync/bundles/config");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket s(port_);
    h2::Reader r(s);
    open_h2(s, r, h2::settings({{h2::kInitialWindowSize, c.window}}));
    uint32_t next = 1;
    std::uint64_t requested = 0, received = 0;
    std::map<uint32_t, std::size_t> owed;  // DATA bytes not credited back yet
    std::size_t complete = 0, incomplete = 0, failed = 0;
    const auto open_one = [&] {
      requested += size;
      s.write(h2::headers(next, request, h2::kEndHeaders | h2::kEndStream));
      next += 2;
    };
    for (uint32_t i = 0; i < c.streams; ++i) open_one();
    // A server that stops sending meets its write limit and closes.
    while (!r.closed() && !r.goaway && (received < c.total || !owed.empty())) {
      std::string out;
      for (const auto& f : r.read(std::chrono::milliseconds(100))) {
        if (f.type == h2::kHeaders && !f.payload.empty() && uint8_t(f.payload[0]) != 0x88) ++failed;
        if (f.type == h2::kRstStream) ++failed;
        if (f.type != h2::kData) continue;
        received += f.payload.size();
        auto& due = owed[f.stream];
        due += f.payload.size();
        const std::size_t step = c.step ? c.step : due;
        while (due >= step && due > 0) {
          out += h2::window_update(f.stream, static_cast<uint32_t>(step)) +
                 h2::window_update(0, static_cast<uint32_t>(step));
          due -= step;
        }
        if (f.flags & h2::kEndStream) {
          (r.data_bytes[f.stream] == size ? complete : incomplete) += 1;
          owed.erase(f.stream);
          if (requested < c.total) {
            requested += size;
            out += h2::headers(next, request, h2::kEndHeaders | h2::kEndStream);
            next += 2;
          }
        }
      }
      if (!out.empty()) {
        ASSERT_TRUE(s.write(out)) << received << " bytes received";
      }
    }
    EXPECT_EQ(r.goaway, std::nullopt) << "after " << received << " bytes";
    EXPECT_FALSE(r.closed());
    EXPECT_GE(received, c.total);
    EXPECT_EQ(complete * size, requested);
    EXPECT_EQ(incomplete, 0u);
    EXPECT_EQ(failed, 0u);
  }
  expect_still_serving("downloads with small credit steps");
}

// Credit given back a byte at a time, as fast as the server sends, makes it send DATA a byte a
// frame: that is no work, and the connection is told to calm down long before the client has
// sent 8 MiB of WINDOW_UPDATE frames, where counting only the client's frames would end it.
// The answers move far less than the write limit asks for: only the production limit leaves
// the flood rule to end the connection however slowly the round trips go.
TEST_F(HostileClient, Http2DataDribbleEndsTheConnection) {
  ASSERT_NO_FATAL_FAILURE(use_production_limits());
  RawSocket s(port_);
  h2::Reader r(s);
  open_h2(s, r, h2::settings({{h2::kInitialWindowSize, 0}}));
  std::string open;
  for (uint32_t stream = 1; stream < 64; stream += 2) {
    open += h2::headers(stream, h2::get("/app.js"), h2::kEndHeaders | h2::kEndStream) +
            h2::window_update(stream, 1);
  }
  s.write(open);
  std::uint64_t sent = open.size();
  std::optional<std::uint64_t> sent_at_goaway;
  while (!r.closed() && sent < (std::uint64_t{4} << 20)) {
    std::string out;
    for (const auto& f : r.read(std::chrono::milliseconds(100))) {
      if (f.type == h2::kGoaway && !sent_at_goaway) sent_at_goaway = sent;
      if (f.type == h2::kData && !f.payload.empty() && !(f.flags & h2::kEndStream)) {
        out += h2::window_update(f.stream, 1) + h2::window_update(0, 1);
      }
    }
    if (!out.empty() && !s.write(out)) break;
    sent += out.size();
  }
  EXPECT_EQ(r.goaway, h2::kEnhanceYourCalm);
  ASSERT_TRUE(sent_at_goaway.has_value()) << sent << " bytes of credit sent";
  EXPECT_LT(*sent_at_goaway, std::uint64_t{2} << 20);
  expect_still_serving("data dribble");
}

// A client with 128 uploads open (the advertised limit) that resets one and opens another in
// the same write keeps its connection: the new stream is refused (REFUSED_STREAM, which a
// client may retry) while the reset one's handler ends, or served, and the others are answered.
TEST_F(HostileClient, Http2StreamOpenedAtTheLimitAfterAResetIsRefusedNotTheConnection) {
  put_key_envelope();
  RawSocket s(port_);
  h2::Reader r(s);
  open_h2(s, r);
  ASSERT_EQ(r.settings[0x3], 128u);  // SETTINGS_MAX_CONCURRENT_STREAMS
  const std::string body = bundle_body("one of many");
  const std::string upload = upload_block(bearer(), "config", body.size());
  std::string all;
  for (uint32_t stream = 1; stream < 256; stream += 2) all += h2::headers(stream, upload, h2::kEndHeaders);
  s.write(all);
  // Two hold the bundle permits and ask for their bodies; the others wait for a permit.
  ASSERT_TRUE(r.read_until([&] { return r.answered.size() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  s.write(h2::rst_stream(1, h2::kCancel) +
          h2::headers(257, h2::get("/healthz"), h2::kEndHeaders | h2::kEndStream));
  ASSERT_TRUE(r.read_until([&] { return r.answered.contains(257) || r.reset.contains(257); }));
  // Refused (REFUSED_STREAM) while the reset stream's handler has not ended; retried a moment
  // later until it has, however long a slow build takes to unwind it: then served.
  uint32_t retry = 257;
  for (const auto end = Clock::now() + kWait; r.reset.contains(retry) && Clock::now() < end;) {
    EXPECT_EQ(r.reset[retry], 7u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    retry += 2;
    s.write(h2::headers(retry, h2::get("/healthz"), h2::kEndHeaders | h2::kEndStream));
    ASSERT_TRUE(r.read_until([&] { return r.answered.contains(retry) || r.reset.contains(retry); }));
  }
  EXPECT_TRUE(r.answered.contains(retry)) << retry;
  // Each body goes as its stream gets credit: a few at once, the rest when their handler has
  // a permit and reads.
  CreditedSender out(s, r);
  const std::string_view all_of(body);
  EXPECT_TRUE(r.read_until([&] {
    bool done = true;
    for (uint32_t stream = 3; stream < 256; stream += 2) {
      if (out.sent(stream) < body.size()) out.send_now(stream, all_of.substr(out.sent(stream)), true);
      if (!r.answered.contains(stream) || r.data_bytes[stream] == 0) done = false;
    }
    return done;
  })) << r.answered.size() << " streams answered";
  EXPECT_EQ(r.goaway, std::nullopt);
  EXPECT_FALSE(r.closed());
}

// HEADERS past the stream limit are refused (REFUSED_STREAM) and do no work: a client that
// keeps sending them, with 128 uploads open, is told to calm down and closed.
TEST_F(HostileClient, Http2HeadersRefusedAtTheLimitEndTheConnection) {
  RawSocket s(port_);
  h2::Reader r(s);
  // The server's SETTINGS are not acknowledged: nghttp2 then refuses past the limit rather than
  // ending the connection for a protocol error.
  s.write(std::string(h2::kPreface) + h2::settings());
  ASSERT_TRUE(r.read_until([&] { return !r.settings.empty(); }));
  const std::string upload = upload_block(bearer(), "config", 100);
  std::string all;
  for (uint32_t stream = 1; stream < 256; stream += 2) all += h2::headers(stream, upload, h2::kEndHeaders);
  s.write(all);
  ASSERT_TRUE(r.read_until([&] { return r.answered.size() == 2; }));
  const std::string refused = h2::block({{":method", "GET"},
                                         {":scheme", "http"},
                                         {":path", "/healthz"},
                                         {":authority", "t"},
                                         {"x-pad", std::string(1000, 'p')}});
  uint32_t stream = 257;
  std::uint64_t sent = 0;
  while (!r.closed() && sent < (std::uint64_t{64} << 20)) {
    std::string batch;
    for (int i = 0; i < 64; ++i, stream += 2) {
      batch += h2::headers(stream, refused, h2::kEndHeaders | h2::kEndStream);
    }
    if (!s.write(batch)) break;
    sent += batch.size();
    r.read(std::chrono::milliseconds(0));
  }
  r.read_until([] { return false; });
  EXPECT_TRUE(r.closed()) << sent << " bytes sent";
  EXPECT_EQ(r.goaway, h2::kEnhanceYourCalm);
  EXPECT_FALSE(r.answered.contains(257));
  EXPECT_EQ(r.reset[257], 7u);  // REFUSED_STREAM
  expect_still_serving("refused HEADERS");
}

// A connection ended by a limit leaves one INFO event with the peer and the limit; one that
// ends as an idle connection does between requests leaves none.
TEST_F(HostileClient, AConnectionEndedByALimitIsLoggedOnce) {
  struct LimitCase {
    const char* name;
    std::string sent;
    std::string then;  // sent without pause until the server closes, if not empty
    const char* limit;  // nullptr: nothing logged
    bool reads = true;  // false: nothing is read until the server has logged its write limit
  };
  const std::string h2_open = std::string(h2::kPreface) + h2::settings();
  const LimitCase cases[] = {
      {"HTTP/1.1 partial head", "GET /healthz HTTP/1.1\r\nHost: t\r\nX-A: ", "", "head_limit"},
      {"HTTP/1.1 idle after an answer", "GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n", "", nullptr},
      {"HTTP/1.1 answers never read", [] {
         std::string pipelined;
         for (int i = 0; i < 1000; ++i) pipelined += "GET /app.js HTTP/1.1\r\nHost: t\r\n\r\n";
         return pipelined;
       }(), "", "write_limit", false},
      {"HTTP/2 header block without its end",
       h2_open + h2::headers(1, h2::get("/healthz"), h2::kEndStream), "", "head_limit"},
      {"HTTP/2 idle after SETTINGS", h2_open, "", nullptr},
      {"HTTP/2 answer without credit",
       std::string(h2::kPreface) + h2::settings({{h2::kInitialWindowSize, 0}}) +
           h2::headers(1, h2::get("/app.js"), h2::kEndHeaders | h2::kEndStream),
       "", "write_limit"},
      // An upload waiting for its body keeps the connection from the idle limit, however
      // slowly the server gets through the flood.
      {"HTTP/2 WINDOW_UPDATE flood",
       h2_open + h2::headers(1, upload_block(bearer(), "config", 100), h2::kEndHeaders), [] {
         std::string batch;
         while (batch.size() < 64 * 1024) batch += h2::window_update(0, 1);
         return batch;
       }(), "flood"},
  };
  // Connections the server has logged as ended at `limit`. A line being written may not be
  // whole yet: it is read again.
  const auto ended_at = [&](const std::string& limit) {
    for (;;) {
      try {
        std::size_t n = 0;
        for (const auto& e : server_.log_events()) {
          n += e["fields"]["message"] == "connection ended at a limit" && e["fields"]["limit"] == limit;
        }
        return n;
      } catch (const nlohmann::json::parse_error&) {
      }
    }
  };
  std::multiset<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket s(port_, c.reads ? 0 : 4096);
    const std::size_t before = ended_at("write_limit");
    s.write(c.sent);
    // Read before the limit has ended it, the connection makes progress and is never cut,
    // however late a busy machine runs the limit's timer.
    for (const auto end = Clock::now() + kWait; !c.reads && ended_at("write_limit") == before &&
                                               Clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!c.then.empty()) {
      for (int i = 0; i < 1024 && s.write(c.then); ++i) {
      }
    }
    bool closed = false;
    s.read_to_end(&closed);
    EXPECT_TRUE(closed);
    if (c.limit) expected.insert(c.limit);
  }
  ASSERT_EQ(server_.stop(), 0) << server_.err();
  std::multiset<std::string> logged;
  for (const auto& e : server_.log_events()) {
    if (e["fields"]["message"] != "connection ended at a limit") continue;
    EXPECT_EQ(e["level"], "INFO");
    EXPECT_EQ(e["fields"]["peer"].get<std::string>().rfind("127.0.0.1:", 0), 0u) << e.dump();
    logged.insert(e["fields"]["limit"].get<std::string>());
  }
  EXPECT_EQ(logged, expected);
}

}  // namespace
}  // namespace velnor::test
