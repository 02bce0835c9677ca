#include "http/http1.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <limits>
#include <tuple>
#include <type_traits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/status.hpp>

namespace velnor::http {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::as_tuple;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;
using Parser = bhttp::request_parser<bhttp::buffer_body>;

constexpr std::size_t kReadSize = 16 * 1024;
constexpr std::size_t kBodyRead = 64 * 1024;
constexpr std::size_t kBodyChunk = 256 * 1024;
// How long unread request bytes are discarded before a close, so that the client sees the
// response rather than a reset.
constexpr auto kLingerLimit = std::chrono::seconds(2);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// Answers to pipelined requests are held back up to this size while the next request is
// already buffered, and go out in one write with a later answer.
constexpr std::size_t kHoldLimit = 64 * 1024;

// Sends the answers held back, before anything that waits on the peer: a client may wait for
// them before it sends more. False when the write failed.
// `buffers` must be an lvalue of the caller: g++ 12 mishandles temporaries bound to the
// reference parameters of a coroutine awaited in the same expression.
template <class Stream, class Buffers>
asio::awaitable<bool> send(Stream& stream, const Buffers& buffers, PhaseDeadline& limit) {
  const auto ec = co_await write_watched(stream, buffers, limit);
  limit.disarm();
  co_return !ec;
}

template <class Stream>
asio::awaitable<bool> send_held(Stream& stream, std::string& held, PhaseDeadline& limit) {
  if (held.empty()) co_return true;
  const auto bytes = asio::buffer(held);
  const bool sent = co_await send(stream, bytes, limit);
  held.clear();
  co_return sent;
}

bool expects_continue(const Parser& parser) {
  auto& req = parser.get();
  auto it = req.find(bhttp::field::expect);
  return req.version() >= 11 && it != req.end() && beast::iequals(it->value(), "100-continue");
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// 0 when the body's framing can be read, else the status that refuses the request. Only
// "chunked" is implemented, and only as the last and single chunked coding; the body of
// anything else has no length we could trust (RFC 9112 section 6.3).
unsigned check_framing(const Parser& parser) {
  const auto& head = parser.get();
  std::vector<std::string_view> codings;
  bool present = false;
  for (const auto& field : head) {
    if (field.name() != bhttp::field::transfer_encoding) continue;
    present = true;
    std::string_view list = field.value();
    while (!list.empty()) {
      const auto comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      item = trim_blanks(item.substr(0, item.find(';')));
      if (!item.empty()) codings.push_back(item);
    }
  }
  if (!present) return 0;
  if (head.version() < 11 || codings.empty()) return 400;
  const auto chunked = std::count_if(codings.begin(), codings.end(), [](std::string_view c) {
    return beast::iequals(c, "chunked");
  });
  if (chunked != 1 || !beast::iequals(codings.back(), "chunked") || !parser.chunked()) return 400;
  if (codings.size() > 1) return 501;
  return 0;
}

// The body of the request whose head `parser` has read, on demand. Chunk framing and
// trailers that have not been parsed yet wait in `buffer`; they may take at most
// `framing_room` bytes there (what the head left of kHeadLimit). When the connection breaks
// under the read but for the request's time limit `limit`, the client has gone: `gone` is set
// and the handler is cancelled through `cancel`, as an HTTP/2 stream's is when its client
// resets it.
template <class Stream>
class Http1Body final : public BodySource {
 public:
  Http1Body(Stream& stream, PhaseDeadline& write_limit, std::string& held,
            beast::flat_buffer& buffer, Parser& parser, std::size_t framing_room, bool& failed,
            bool& gone, asio::cancellation_signal& cancel, const Deadline& limit)
      : stream_(stream),
        write_limit_(write_limit),
        held_(held),
        buffer_(buffer),
        parser_(parser),
        framing_room_(framing_room),
        failed_(failed),
        gone_(gone),
        cancel_(cancel),
        limit_(limit) {}

  asio::awaitable<BodyResult> read(std::size_t limit) override {
    if (taken_) co_return BodyResult{BodyError::broken, {}};
    taken_ = true;
    if (parser_.is_done()) co_return BodyResult{};
    const auto declared = parser_.content_length();
    if (declared && *declared > limit) co_return fail(BodyError::too_large);
    if (!co_await send_held(stream_, held_, write_limit_)) co_return lost();
    if (expects_continue(parser_)) {
      const auto interim = asio::buffer(kContinue);
      if (!co_await send(stream_, interim, write_limit_)) co_return lost();
    }
    parser_.eager(true);
    const bool chunked = parser_.chunked();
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
      boost::system::error_code ec = bhttp::error::need_more;
      std::size_t used = 0;
      if (buffer_.size() > 0) {
        used = parser_.put(buffer_.data(), ec);
        buffer_.consume(used);
      }
      got += room - body.size;
      if (got > limit) co_return fail(BodyError::too_large);
      if (ec == bhttp::error::need_buffer || (!ec && used > 0)) continue;
      if (ec && ec != bhttp::error::need_more) co_return fail(BodyError::broken);
      std::size_t want = kBodyRead;
      if (chunked) {
        // What is left in the buffer now is an unfinished chunk line or trailer section.
        if (buffer_.size() >= framing_room_) co_return fail(BodyError::too_large);
        want = std::min(want, framing_room_ - buffer_.size());
      }
      auto [read_ec, n] = co_await stream_.async_read_some(buffer_.prepare(want),
                                                           as_tuple(use_awaitable));
      if (read_ec) co_return lost();
      buffer_.commit(n);
    }
    bytes.resize(got);
    co_return BodyResult{std::nullopt, std::move(bytes)};
  }

 private:
  BodyResult fail(BodyError error) {
    failed_ = true;
    return BodyResult{error, {}};
  }
  // The connection broke (or the write limit closed it, which has cancelled the handler
  // already): no answer can reach the client, and the request is abandoned, not answered 413
  // and logged. A read the request's time limit cut is that limit's 408.
  BodyResult lost() {
    if (!limit_.passed()) {
      gone_ = true;
      cancel_.emit(asio::cancellation_type::terminal);
    }
    return fail(BodyError::broken);
  }

  Stream& stream_;
  PhaseDeadline& write_limit_;
  std::string& held_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  std::size_t framing_room_;
  bool& failed_;
  bool& gone_;
  asio::cancellation_signal& cancel_;
  const Deadline& limit_;
  bool taken_ = false;
};

bool is_framing(std::string_view name) {
  return name_equals(name, "content-length") || name_equals(name, "transfer-encoding") ||
         name_equals(name, "connection");
}

bool has_no_body(unsigned status) { return status < 200 || status == 204 || status == 304; }

// The head of an answer, byte for byte as Beast's serializer wrote it: the status line, the
// handler's fields in order (a field whose name came before goes right after the last of that
// name), then the connection field the keep-alive choice needs and the length (nullopt: none,
// for an answer that has no body).
void append_head(std::string& out, unsigned version, unsigned status, const Headers& headers,
                 bool keep_alive, std::optional<std::size_t> length) {
  char number[24];
  out += "HTTP/";
  out.push_back(static_cast<char>('0' + version / 10));
  out.push_back('.');
  out.push_back(static_cast<char>('0' + version % 10));
  out.push_back(' ');
  out.append(number, std::to_chars(number, number + sizeof number, status).ptr);
  out.push_back(' ');
  out += bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  out += "\r\n";
  const auto& fields = headers.fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto named = [&](std::size_t j) { return name_equals(fields[j].name, fields[i].name); };
    bool earlier = false;
    for (std::size_t j = 0; j < i && !earlier; ++j) earlier = named(j);
    if (earlier || is_framing(fields[i].name)) continue;
    for (std::size_t j = i; j < fields.size(); ++j) {
      if (j != i && !named(j)) continue;
      out += fields[j].name;
      out += ": ";
      out += fields[j].value;
      out += "\r\n";
    }
  }
  if (version < 11 && keep_alive) out += "Connection: keep-alive\r\n";
  if (version >= 11 && !keep_alive) out += "Connection: close\r\n";
  if (length) {
    out += "Content-Length: ";
    out.append(number, std::to_chars(number, number + sizeof number, *length).ptr);
    out += "\r\n";
  }
  out += "\r\n";
}

// The answer that refuses a request and closes: no body, as Beast's serializer wrote it.
void append_refusal(std::string& out, unsigned status) {
  char number[8];
  out += "HTTP/1.1 ";
  out.append(number, std::to_chars(number, number + sizeof number, status).ptr);
  out.push_back(' ');
  out += bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  out += "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

}  // namespace

template <class Stream>
Http1Session<Stream>::Http1Session(Stream& stream, asio::ip::tcp::socket& socket,
                                   ConnectionInfo& info, PhaseDeadline& deadline,
                                   PhaseDeadline& write_limit, asio::cancellation_signal& cancel,
                                   beast::flat_buffer buffer, bool stopping)
    : stream_(stream),
      socket_(socket),
      info_(info),
      deadline_(deadline),
      write_limit_(write_limit),
      cancel_(cancel),
      limit_(Deadline::create(socket.get_executor(), cancel)),
      buffer_(std::move(buffer)),
      stopping_(stopping) {}

template <class Stream>
Http1Session<Stream>::~Http1Session() {
  limit_->close();
}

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
  if (!co_await send_held(stream_, held_, write_limit_)) co_return false;
  if (stopping_) co_return false;
  idle_ = true;
  auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kReadSize), as_tuple(use_awaitable));
  idle_ = false;
  if (ec) co_return false;
  buffer_.commit(n);
  co_return true;
}

template <class Stream>
asio::awaitable<int> Http1Session<Stream>::read_head(Parser& parser, std::size_t& head_size) {
  // A head already buffered in full is parsed without a read: the asynchronous read would
  // complete through one more trip around the scheduler.
  std::size_t used = 0;
  for (;;) {
    boost::system::error_code ec = bhttp::error::need_more;
    if (buffer_.size() > 0) {
      const std::size_t n = parser.put(buffer_.data(), ec);
      buffer_.consume(n);
      used += n;
    }
    if (!ec && parser.is_header_done()) {
      // Beast's own limit lets a head a few bytes over through when it arrives in one piece.
      if (used > kHeadLimit) co_return 431;
      head_size = used;
      co_return 0;
    }
    if (ec == bhttp::error::header_limit) co_return 431;
    if (ec && ec != bhttp::error::need_more) co_return 400;
    if (used + buffer_.size() >= kHeadLimit) co_return 431;
    if (!co_await send_held(stream_, held_, write_limit_)) co_return -1;
    auto [read_ec, n] = co_await stream_.async_read_some(buffer_.prepare(kReadSize),
                                                         as_tuple(use_awaitable));
    if (read_ec) {
      // A head has begun here (waiting for one that has not is the idle connection's wait).
      if (deadline_.passed()) log_limit_end(info_, "head_limit");
      co_return -1;
    }
    buffer_.commit(n);
  }
}

template <class Stream>
asio::awaitable<void> Http1Session<Stream>::refuse(unsigned status) {
  if (!co_await send_held(stream_, held_, write_limit_)) co_return;
  head_.clear();
  append_refusal(head_, status);
  const auto answer = asio::buffer(head_);
  const bool sent = co_await send(stream_, answer, write_limit_);
  if (sent) co_await close(true);
}

template <class Stream>
asio::awaitable<void> Http1Session<Stream>::run() {
  for (;;) {
    if (!co_await wait_for_request()) co_return;
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(kHeadLimit));
    parser.body_limit(boost::none);  // the handler sets its own limit
    std::size_t head_size = 0;
    const int refused = co_await read_head(parser, head_size);
    if (refused < 0) co_return;
    if (refused > 0) {
      co_await refuse(static_cast<unsigned>(refused));
      co_return;
    }
    deadline_.disarm();
    if (const unsigned status = check_framing(parser)) {
      co_await refuse(status);
      co_return;
    }

    bool body_failed = false;
    bool client_gone = false;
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
                    std::make_unique<Http1Body<Stream>>(stream_, write_limit_, held_, buffer_,
                                                        parser, kHeadLimit - head_size,
                                                        body_failed, client_gone, cancel_, *limit_));
    request.set_deadline(limit_.get());
    Response response = co_await call_handler(*info_.handler, request);
    // Nobody is left to answer.
    if (client_gone) co_return;

    const bool body_done = parser.is_done() && !body_failed;
    const bool keep_alive = client_keep_alive && body_done && !stopping_;

    const bool send_body = !has_no_body(response.status) && !is_head;
    // One gathered write of the head and every piece of the body; only the head is copied.
    head_.clear();
    append_head(head_, version, response.status, response.headers, keep_alive,
                has_no_body(response.status) ? std::nullopt
                                             : std::optional<std::size_t>(response.body_size()));
    auto& buffers = buffers_;
    buffers.clear();
    buffers.push_back(asio::buffer(head_));
    if (send_body) {
      if (!response.body.empty()) buffers.push_back(asio::buffer(response.body));
      for (const auto& part : response.parts) {
        const auto text = part.view();
        if (!text.empty()) buffers.push_back(asio::buffer(text.data(), text.size()));
      }
    }
    std::size_t size = 0;
    for (const auto& b : buffers) size += b.size();
    if (keep_alive && buffer_.size() > 0 && held_.size() + size <= kHoldLimit) {
      // The next request is here already: this answer goes out with a later one.
      for (const auto& b : buffers) held_.append(static_cast<const char*>(b.data()), b.size());
    } else {
      if (!held_.empty()) buffers.insert(buffers.begin(), asio::buffer(held_));
      const bool sent = co_await send(stream_, buffers, write_limit_);
      held_.clear();
      if (!sent) co_return;
    }
    response = Response();  // the body and what it holds go before the next request
    if (!keep_alive) {
      co_await close(!body_done);
      co_return;
    }
    deadline_.arm();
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
