// The server over real loopback sockets: the same handler over HTTP/1.1, h2c and TLS.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include <curl/curl.h>

#include "handler.h"
#include "http/tls.h"
#include "support.h"

namespace velnor::http::test {
namespace {

// The key pair is made once per process, on the first call. The PEM text is kept in strings, so
// the temporary directory can go when the lambda returns; each call still builds its own context
// from that text.
std::shared_ptr<asio::ssl::context> test_tls() {
  static const auto files = [] {
    TempDir dir;
    return make_self_signed(dir);
  }();
  return make_tls_context(files.cert, files.key);
}

using velnor::test::curl_version_of;
using velnor::test::is_h2;
using velnor::test::is_tls;
using velnor::test::protocol_name;

// Gives each test a fresh server and client for one protocol. The members depend on their order:
// the handler shares state_, and the client needs the port the server has bound. They are
// destroyed in reverse, so the client goes before the server shuts down.
class EveryProtocol : public ::testing::TestWithParam<Protocol> {
 protected:
  std::shared_ptr<HandlerState> state_ = std::make_shared<HandlerState>();
  TestServer server_{make_test_handler(state_), is_tls(GetParam()) ? test_tls() : nullptr};
  Client client_{server_.port(), GetParam()};
};

TEST_P(EveryProtocol, EchoesABodyWithinTheLimit) {
  // The number in the query is the limit the handler reads the body with: five bytes against 5
  // just fit, and the six of the next test do not.
  auto reply = client_.send({"POST", "/echo?5", {}, "12345"});
  EXPECT_EQ(reply.error, "");
  EXPECT_EQ(reply.version, curl_version_of(GetParam()));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "12345");
}

TEST_P(EveryProtocol, RefusesABodyOverTheLimit) {
  auto reply = client_.send({"POST", "/echo?5", {}, "123456"});
  EXPECT_EQ(reply.status, 413);
  EXPECT_EQ(reply.body, "too_large");
  EXPECT_EQ(state_->body_errors_too_large, 1);
}

// HTTP/2 has its own test below (Http2).
class Http1Family : public EveryProtocol {};

TEST_P(Http1Family, RefusesALargeUploadOverTheLimitWithoutReadingIt) {
  const std::string big(8 << 20, 'x');
  auto reply = client_.send({"PUT", "/echo?1000", {}, big});
  EXPECT_EQ(reply.status, 413) << reply.error;
  EXPECT_EQ(reply.body, "too_large");
  // The connection (or stream) is still good for the next request.
  auto next = client_.send({"GET", "/noread", {}, std::nullopt});
  EXPECT_EQ(next.status, 200);
}

TEST_P(EveryProtocol, SeesTheRequestAsSent) {
  auto reply = client_.send({"GET", "/info?a=1&b=%20", {"X-Test: one", "x-test: two", "X-Other: \xe4\xb8\xad"}, std::nullopt});
  ASSERT_EQ(reply.status, 200);
  const bool h2 = is_h2(GetParam());
  // The expected answer has a line each for method, path, query, client address and authority,
  // then the fields. The fifth line is "(none)" over HTTP/1.1 and address with port over HTTP/2.
  // Comparing a prefix keeps the later field lines out of this check.
  std::string expected_head = "GET\n/info\na=1&b=%20\n127.0.0.1\n" +
                              (h2 ? "127.0.0.1:" + std::to_string(server_.port()) : std::string("(none)")) + "\n";
  EXPECT_EQ(reply.body.substr(0, expected_head.size()), expected_head);
  // Repeated fields in order, values as bytes; HTTP/2 names arrive in lower case.
  const std::string fields = h2 ? "x-test: one\nx-test: two\nx-other: \xe4\xb8\xad\n"
                                : "X-Test: one\nx-test: two\nX-Other: \xe4\xb8\xad\n";
  EXPECT_NE(reply.body.find(fields), std::string::npos) << reply.body;
}

TEST_P(EveryProtocol, WritesRepeatedAndReplacedResponseFields) {
  auto reply = client_.send({"GET", "/headers", {}, std::nullopt});
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.body, "made");
  EXPECT_EQ(reply.values("cache-control"), std::vector<std::string>{"no-store"});
  EXPECT_EQ(reply.values("x-multi"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(reply.values("content-length"), std::vector<std::string>{"4"});
}

TEST_P(EveryProtocol, AnswersAThrowingHandlerWith500AndNoBody) {
  auto reply = client_.send({"GET", "/throw", {}, std::nullopt});
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "");
}

TEST_P(EveryProtocol, HeadGetsTheLengthButNoBody) {
  auto reply = client_.send({"HEAD", "/headers", {}, std::nullopt});
  EXPECT_EQ(reply.error, "");
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(reply.values("content-length"), std::vector<std::string>{"4"});
}

TEST_P(EveryProtocol, KeepsTheConnectionAcrossRequests) {
  // connects counts the connections opened for one call, so 1 followed by zeros means that all
  // three requests went over the same one, including the POST with a body.
  EXPECT_EQ(client_.send({"GET", "/noread", {}, std::nullopt}).connects, 1);
  EXPECT_EQ(client_.send({"POST", "/echo", {}, "abc"}).connects, 0);
  EXPECT_EQ(client_.send({"GET", "/noread", {}, std::nullopt}).connects, 0);
}

TEST_P(EveryProtocol, UploadsSeventyMegabytes) {
  std::string big(70 << 20, '\0');
  // One byte in each 4096 gets a running number, so the body is not all zeros: 73400320 bytes get
  // 17920 marks, whose values wrap after 256. Only the size comes back, so the marks are not
  // compared.
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i / 4096);
  auto reply = client_.send({"PUT", "/size", {}, big});
  EXPECT_EQ(reply.error, "");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, std::to_string(big.size()));
}

INSTANTIATE_TEST_SUITE_P(Http, EveryProtocol,
                         ::testing::Values(Protocol::http1, Protocol::h2c, Protocol::tls_http1,
                                           Protocol::tls_h2),
                         [](const auto& info) { return std::string(protocol_name(info.param)); });

INSTANTIATE_TEST_SUITE_P(Http, Http1Family, ::testing::Values(Protocol::http1, Protocol::tls_http1),
                         [](const auto& info) { return std::string(protocol_name(info.param)); });

class Http1 : public ::testing::Test {
 protected:
  std::shared_ptr<HandlerState> state_ = std::make_shared<HandlerState>();
  TestServer server_{make_test_handler(state_)};
};

// Requests written byte by byte, and what the server answers.
struct RawCase {
  const char* name;
  std::string request;
  std::string starts;  // the answer begins with this ("" checks nothing)
  std::vector<std::string> contains = {};
  std::string ends = {};
  // Both counts are compared exactly, so a row that leaves them at 0 also asserts that the handler
  // saw no such error.
  int too_large = 0;  // body errors the handler saw
  int broken = 0;
  // Needed where the answer leaves the connection open: reading to the end would then wait for a
  // close that does not come.
  const char* until = nullptr;  // read until this arrives, else until the server closes
  bool half_close = false;  // end the request stream after the bytes
};

// The rows lean on exact sizes. Two chunks of 6 make 12 bytes, refused under a limit of 10 and
// read under one of 12. The first row sends 10 of its 50000000 bytes and still expects the 413, so
// the declared length has to decide. The half-closed row sends 10 of 100, which the handler must
// see as a broken body. A final status in `starts` also shows that no 100 Continue went out before
// it.
const RawCase kRawCases[] = {
    {.name = "DeclaredLengthOverTheLimitIsRefusedBeforeTheBodyIsSent",
     .request = "POST /echo?1000 HTTP/1.1\r\nHost: t\r\nContent-Length: 50000000\r\n\r\n0123456789",
     .starts = "HTTP/1.1 413 Payload Too Large\r\n",
     .contains = {"Connection: close\r\n"},
     .ends = "too_large",
     .too_large = 1},
    {.name = "ChunkedBodyOverTheLimitIsRefused",
     .request = "POST /echo?10 HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                "6\r\n012345\r\n6\r\n678901\r\n",
     .starts = "HTTP/1.1 413 ",
     .too_large = 1},
    {.name = "ChunkedBodyOfExactlyTheLimitIsRead",
     .request = "POST /echo?12 HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                "6\r\n012345\r\n6\r\n678901\r\n0\r\n\r\n",
     .starts = "HTTP/1.1 200 OK\r\n",
     .until = "012345678901"},
    {.name = "BrokenBodyStreamIsReported",
     .request = "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n0123456789",
     .starts = "",
     .broken = 1,
     .half_close = true},
    {.name = "NoContinueWhenTheDeclaredLengthIsOverTheLimit",
     .request = "POST /echo?4 HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n",
     .starts = "HTTP/1.1 413 ",
     .too_large = 1},
    {.name = "NoContinueWhenTheHandlerDoesNotRead",
     .request = "POST /noread HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n",
     .starts = "HTTP/1.1 200 OK\r\n",
     .contains = {"Connection: close\r\n"}},
    // Whole answers, byte for byte: the handler's fields in order, those of one name together,
    // then the connection field the version and keep-alive choice need, then the length.
    {.name = "Http11AnswerThatClosesIsWrittenWhole",
     .request = "GET /headers HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
     .starts = "HTTP/1.1 201 Created\r\nx-multi: 1\r\nX-Multi: 2\r\ncache-control: no-store\r\n"
               "Connection: close\r\nContent-Length: 4\r\n\r\nmade",
     .ends = "made"},
    {.name = "Http10KeepAliveAnswerIsWrittenWhole",
     .request = "GET /noread HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
     .starts = "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 7\r\n\r\nignored",
     .until = "ignored"},
    {.name = "HeadAnswerHasTheLengthAndNoBody",
     .request = "HEAD /noread HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
     .starts = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 7\r\n\r\n",
     .ends = "Content-Length: 7\r\n\r\n"},
    {.name = "UnreadBodyClosesTheConnectionAfterTheResponse",
     .request = "POST /noread HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n0123456789",
     .starts = "HTTP/1.1 200 OK\r\n",
     .ends = "ignored"},
};

class Http1Raw : public Http1, public ::testing::WithParamInterface<RawCase> {};

TEST_P(Http1Raw, Answers) {
  const RawCase& c = GetParam();
  RawConnection connection(server_.port());
  connection.write(c.request);
  // Only the sending side ends, and only after the bytes are written, so the server meets the end
  // of the stream inside the body while an answer could still be read.
  if (c.half_close) connection.shutdown_send();
  std::string all;
  if (c.until != nullptr) {
    all = connection.read_until(c.until);
  } else {
    const bool closed = connection.read_to_end(all);
    // read_to_end fills `all` either way and is false when the read ended in an error other than a
    // reset. A half-closed case does not insist on how the connection ends.
    if (!c.half_close) {
      EXPECT_TRUE(closed) << all;
    }
  }
  EXPECT_TRUE(all.starts_with(c.starts)) << all;
  for (const auto& part : c.contains) {
    EXPECT_NE(all.find(part), std::string::npos) << all;
  }
  EXPECT_TRUE(all.ends_with(c.ends)) << all;
  EXPECT_EQ(state_->body_errors_too_large, c.too_large);
  EXPECT_EQ(state_->body_errors_broken, c.broken);
}

INSTANTIATE_TEST_SUITE_P(Cases, Http1Raw, ::testing::ValuesIn(kRawCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Http1, ContinueIsSentWhenTheHandlerReads) {
  RawConnection c(server_.port());
  c.write("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  // The whole text is compared, so a final answer sent before the body has arrived would show up
  // here. The client sends "hello" only once it has the interim answer.
  EXPECT_EQ(c.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  c.write("hello");
  auto got = c.read_until("hello");
  // read_until keeps what it has read, so `got` still begins with the 100 Continue; the final
  // status has to be searched for.
  EXPECT_NE(got.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << got;
}

TEST_F(Http1, PipelinedRequestsAreAnsweredInOrder) {
  RawConnection c(server_.port());
  // Both requests go in one write, the second starting right after the three bytes of "one".
  // Connection: close on the last one is what lets read_to_end return.
  c.write("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nonePOST /echo HTTP/1.1\r\n"
          "Host: t\r\nContent-Length: 3\r\nConnection: close\r\n\r\ntwo");
  std::string all;
  ASSERT_TRUE(c.read_to_end(all));
  auto one = all.find("\r\n\r\none");
  auto two = all.find("\r\n\r\ntwo");
  EXPECT_NE(one, std::string::npos) << all;
  EXPECT_NE(two, std::string::npos) << all;
  EXPECT_LT(one, two);
}

// Answers held back for pipelined requests go out before the server waits on the client,
// who may wait for them before sending more.
TEST_F(Http1, HeldAnswersGoOutBeforeAContinue) {
  RawConnection c(server_.port());
  c.write("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\none"
          "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  const std::string first = c.read_until("100 Continue\r\n\r\n");
  const auto one = first.find("\r\n\r\none");
  ASSERT_NE(one, std::string::npos) << first;
  EXPECT_LT(one, first.find("HTTP/1.1 100 Continue\r\n")) << first;
  c.write("two");
  EXPECT_NE(c.read_until("\r\n\r\ntwo").find("\r\n\r\ntwo"), std::string::npos);
}

// The second request's head arrives without its three body bytes, and the client sends those only
// after it has read the first answer. A server that held that answer while awaiting the body would
// leave each side waiting for the other.
TEST_F(Http1, HeldAnswersGoOutBeforeTheRestOfABodyIsAwaited) {
  RawConnection c(server_.port());
  c.write("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\none"
          "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\n");
  EXPECT_NE(c.read_until("\r\n\r\none").find("\r\n\r\none"), std::string::npos);
  c.write("two");
  EXPECT_NE(c.read_until("\r\n\r\ntwo").find("\r\n\r\ntwo"), std::string::npos);
}

TEST_F(Http1, ManyPipelinedAnswersArriveWhole) {
  // More than the held bound, so some answers are held and some written at once.
  std::string requests;
  constexpr int kCount = 2000;
  for (int i = 0; i < kCount; ++i) {
    // Starting at 100000 keeps each body at six digits, 100000 to 101999, so the fixed
    // Content-Length of 6 fits them and each answer can be told apart.
    requests += "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 6\r\n\r\n" +
                std::to_string(100000 + i);
  }
  RawConnection c(server_.port());
  c.write(requests);
  const std::string all = c.read_until("\r\n\r\n" + std::to_string(100000 + kCount - 1));
  std::size_t at = 0;
  for (int i = 0; i < kCount; ++i) {
    // The search goes on from the previous hit, so an answer that is missing or out of order gives
    // npos, and the test stops at its number.
    at = all.find("\r\n\r\n" + std::to_string(100000 + i), at);
    ASSERT_NE(at, std::string::npos) << "answer " << i;
  }
}

// libcurl 7.88 fails to multiplex h2c prior-knowledge connections and treats a RST_STREAM
// NO_ERROR after a complete response as an error, so these use nghttp (one connection for
// every URI of a command).
class Http2 : public ::testing::TestWithParam<bool> {
 protected:
  std::string url(const std::string& path) {
    return std::string(GetParam() ? "https" : "http") + "://127.0.0.1:" + std::to_string(server_.port()) + path;
  }
  // Moves on by one character after each hit, so overlapping matches count too: "aa" is found
  // twice in "aaa".
  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  std::shared_ptr<HandlerState> state_ = std::make_shared<HandlerState>();
  TestServer server_{make_test_handler(state_), GetParam() ? test_tls() : nullptr};
};

TEST_P(Http2, StreamsOfOneConnectionAreServedConcurrently) {
  // Distinct URIs: nghttp requests a repeated one only once.
  auto [rc, out] = run_command("nghttp -v " + url("/wait?3a") + " " + url("/wait?3b") + " " + url("/wait?3c"));
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(count(out, ":status: 200"), 3u) << out;
  std::lock_guard lock(state_->mutex);
  EXPECT_EQ(state_->wait_ports.size(), 1u);  // one connection carried all three
}

TEST_P(Http2, LargeUploadOverTheLimitIsRefusedAndTheStreamReset) {
  TempDir dir;
  const auto file = dir.file("upload");
  velnor::test::write_file(file, std::string(8 << 20, 'x'));
  auto [rc, out] = run_command("nghttp -v -d " + file + " " + url("/echo?1000"));
  EXPECT_NE(out.find(":status: 413"), std::string::npos) << out;
  EXPECT_NE(out.find("too_large"), std::string::npos) << out;
  // A reset with NO_ERROR asks the client to stop sending the body while keeping the answer it
  // already has.
  EXPECT_NE(out.find("recv RST_STREAM frame"), std::string::npos) << out;
  EXPECT_NE(out.find("(error_code=NO_ERROR(0x00))"), std::string::npos) << out;
  EXPECT_EQ(state_->body_errors_too_large, 1);
}

// A stream opens without credit and is granted 64 KiB before its handler reads; one being read
// gets a 16 MiB window, in a connection window of 32 MiB.
TEST_P(Http2, WindowsGrowWhenTheHandlerReads) {
  TempDir dir;
  const auto file = dir.file("upload");
  velnor::test::write_file(file, std::string(1 << 20, 'x'));
  // The file is 1048576 bytes, under the limit of 2000000, so the handler can read it to the end
  // and answer 200.
  auto [rc, out] = run_command("nghttp -v -d " + file + " " + url("/echo?2000000"));
  EXPECT_NE(out.find("[SETTINGS_INITIAL_WINDOW_SIZE(0x04):0]"), std::string::npos) << out;
  // A connection window starts at the protocol's 65535, so reaching 32 MiB takes 33554432 - 65535
  // = 33488897. The next check leaves off the last digit and the bracket, because 16777216 less
  // 65536 or 65535 gives 16711680 or 16711681.
  EXPECT_NE(out.find("(window_size_increment=33488897)"), std::string::npos) << out;
  // To 16 MiB from 64 KiB, or from the protocol's 65535 when the stream opened before the
  // server's SETTINGS were acknowledged.
  EXPECT_NE(out.find("(window_size_increment=1671168"), std::string::npos) << out;
  EXPECT_NE(out.find(":status: 200"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, Http2, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tls" : "h2c"; });

TEST(PeerAddress, ClientTextOverIpv4AndIpv6Loopback) {
  struct Case {
    const char* bind;
    const char* text;
  };
  for (const auto& c : {Case{"127.0.0.1", "127.0.0.1"}, Case{"::1", "::1"}}) {
    auto state = std::make_shared<HandlerState>();
    TestServer server(make_test_handler(state), nullptr, c.bind);
    for (auto protocol : {Protocol::http1, Protocol::h2c}) {
      Client client(server.port(), protocol, c.bind);
      auto reply = client.send({"GET", "/info", {}, std::nullopt});
      ASSERT_EQ(reply.status, 200) << reply.error;
      auto lines = reply.body;
      // Each inner find steps past one more line end, three in all, so `start` is the first
      // character of the fourth line, which holds the client address after method, path and query.
      auto start = lines.find('\n', lines.find('\n', lines.find('\n') + 1) + 1) + 1;
      EXPECT_EQ(lines.substr(start, lines.find('\n', start) - start), c.text);
    }
  }
}

}  // namespace
}  // namespace velnor::http::test
