#include "http/http1.h"

#include <algorithm>
#include <limits>
#include <tuple>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace velnor::http {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::as_tuple;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;
using Parser = bhttp::request_parser<bhttp::buffer_body>;

constexpr std::size_t kReadSize = 16 * 1024;
constexpr std::size_t kBodyChunk = 256 * 1024;
// How long unread request bytes are discarded before a close, so that the client sees the
// response rather than a reset.
constexpr auto kLingerLimit = std::chrono::seconds(2);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

bool expects_continue(const Parser& parser) {
  auto& req = parser.get();
  auto it = req.find(bhttp::field::expect);
  return req.version() >= 11 && it != req.end() && beast::iequals(it->value(), "100-continue");
}

// The body of the request whose head `parser` has read, on demand.
template <class Stream>
class Http1Body final : public BodySource {
 public:
  Http1Body(Stream& stream, beast::flat_buffer& buffer, Parser& parser, bool& failed)
      : stream_(stream), buffer_(buffer), parser_(parser), failed_(failed) {}

  asio::awaitable<BodyResult> read(std::size_t limit) override {
    if (taken_) co_return BodyResult{BodyError::broken, {}};
    taken_ = true;
    if (parser_.is_done()) co_return BodyResult{};
    const auto declared = parser_.content_length();
    if (declared && *declared > limit) co_return fail(BodyError::too_large);
    if (expects_continue(parser_)) {
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue),
                                                as_tuple(use_awaitable));
      if (ec) co_return fail(BodyError::broken);
    }
    std::string bytes;
    std::size_t got = 0;
    while (!parser_.is_done()) {
      // With a declared length read straight into the final string; otherwise in chunks, up
      // to one byte past the limit.
      std::size_t room = declared ? static_cast<std::size_t>(*declared) - got
                                  : std::min(kBodyChunk, limit - got) + (limit - got < kBodyChunk);
      bytes.resize(got + room);
      auto& body = parser_.get().body();
      body.data = bytes.data() + got;
      body.size = room;
      body.more = true;
      auto [ec, n] = co_await bhttp::async_read(stream_, buffer_, parser_, as_tuple(use_awaitable));
      got += room - body.size;
      if (ec && ec != bhttp::error::need_buffer) co_return fail(BodyError::broken);
      if (got > limit) co_return fail(BodyError::too_large);
    }
    bytes.resize(got);
    co_return BodyResult{std::nullopt, std::move(bytes)};
  }

 private:
  BodyResult fail(BodyError error) {
    failed_ = true;
    return BodyResult{error, {}};
  }

  Stream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  bool& failed_;
  bool taken_ = false;
};

bool has_no_body(unsigned status) { return status < 200 || status == 204 || status == 304; }

bool is_framing(std::string_view name) {
  return name_equals(name, "content-length") || name_equals(name, "transfer-encoding") ||
         name_equals(name, "connection");
}

}  // namespace

template <class Stream>
Http1Session<Stream>::Http1Session(Stream& stream, asio::ip::tcp::socket& socket,
                                   const ConnectionInfo& info, beast::flat_buffer buffer,
                                   bool stopping)
    : stream_(stream), socket_(socket), info_(info), buffer_(std::move(buffer)), stopping_(stopping) {}

template <class Stream>
void Http1Session<Stream>::stop() {
  stopping_ = true;
  if (idle_) {
    boost::system::error_code ec;
    socket_.cancel(ec);
  }
}

template <class Stream>
asio::awaitable<bool> Http1Session<Stream>::wait_for_request() {
  if (buffer_.size() > 0) co_return true;
  if (stopping_) co_return false;
  idle_ = true;
  auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kReadSize), as_tuple(use_awaitable));
  idle_ = false;
  if (ec) co_return false;
  buffer_.commit(n);
  co_return true;
}

template <class Stream>
asio::awaitable<void> Http1Session<Stream>::run() {
  for (;;) {
    if (!co_await wait_for_request()) co_return;
    Parser parser;
    parser.body_limit(boost::none);  // the handler sets its own limit
    // A head already buffered in full is parsed here: the asynchronous read would complete
    // through one more trip around the scheduler.
    boost::system::error_code ec;
    buffer_.consume(parser.put(buffer_.data(), ec));
    std::size_t n = 0;
    if (ec == bhttp::error::need_more) {
      std::tie(ec, n) = co_await bhttp::async_read_header(stream_, buffer_, parser, as_tuple(use_awaitable));
    }
    if (ec) co_return;

    bool body_failed = false;
    const auto& head = parser.get();
    Headers headers;
    for (const auto& field : head) {
      headers.append(std::string(field.name_string()), std::string(field.value()));
    }
    const bool is_head = head.method() == bhttp::verb::head;
    const unsigned version = head.version();
    const bool client_keep_alive = head.keep_alive();
    Request request(std::string(head.method_string()), std::string(head.target()),
                    std::move(headers), info_.peer,
                    std::make_unique<Http1Body<Stream>>(stream_, buffer_, parser, body_failed));
    Response response = co_await call_handler(*info_.handler, request);

    const bool body_done = parser.is_done() && !body_failed;
    const bool keep_alive = client_keep_alive && body_done && !stopping_;

    bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(response.status), version};
    for (const auto& field : response.headers) {
      if (!is_framing(field.name)) out.insert(field.name, field.value);
    }
    out.keep_alive(keep_alive);
    boost::system::error_code write_ec;
    if (is_head) {
      if (!has_no_body(response.status)) out.content_length(response.body.size());
      bhttp::response_serializer<bhttp::string_body> serializer(out);
      std::tie(write_ec, n) = co_await bhttp::async_write_header(stream_, serializer, as_tuple(use_awaitable));
    } else {
      if (!has_no_body(response.status)) out.body() = std::move(response.body);
      out.prepare_payload();
      std::tie(write_ec, n) = co_await bhttp::async_write(stream_, out, as_tuple(use_awaitable));
    }
    if (write_ec) co_return;
    if (!keep_alive) {
      co_await close(!body_done);
      co_return;
    }
  }
}

template <class Stream>
asio::awaitable<void> Http1Session<Stream>::close(bool unread_input) {
  boost::system::error_code ec;
  asio::steady_timer limit(socket_.get_executor(), kLingerLimit);
  if constexpr (!std::is_same_v<Stream, asio::ip::tcp::socket>) {
    if (!unread_input) {
      // close_notify; the peer's answer is not awaited for long.
      co_await (stream_.async_shutdown(as_tuple(use_awaitable)) ||
                limit.async_wait(as_tuple(use_awaitable)));
    }
  }
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (unread_input) {
    auto discard = [this]() -> asio::awaitable<void> {
      std::vector<char> sink(64 * 1024);
      for (;;) {
        auto [read_ec, n] = co_await socket_.async_read_some(asio::buffer(sink), as_tuple(use_awaitable));
        if (read_ec) co_return;
      }
    };
    limit.expires_after(kLingerLimit);
    co_await (discard() || limit.async_wait(as_tuple(use_awaitable)));
  }
  socket_.close(ec);
}

template class Http1Session<asio::ip::tcp::socket>;
template class Http1Session<asio::ssl::stream<asio::ip::tcp::socket&>>;

}  // namespace velnor::http
