#include "http/http2.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/error.h"
#include "http/deadline.h"

namespace velnor::http {

// A stream's request head and what its handler needs while it runs: made when the head begins
// and given up once the handler has ended, so that a stream only waiting to send its answer
// (no flow-control credit) holds none of it.
struct Http2Request {
  // `cancel` is the stream's, where the request deadline emits; `handlers` the server's budget
  // of running handlers, of which this request holds one place until it goes.
  Http2Request(const asio::any_io_executor& executor, asio::cancellation_signal& cancel,
               ServerBudget& handlers)
      : data_ready(executor), limit(executor, cancel), handlers_(handlers) {}
  ~Http2Request() { handlers_.give(1); }

  Http2Request(const Http2Request&) = delete;
  Http2Request& operator=(const Http2Request&) = delete;

  std::string method;
  std::string target;
  std::optional<std::string> authority;
  Headers headers;
  Notifier data_ready;
  Deadline limit;

 private:
  ServerBudget& handlers_;
};

// One request stream: its head, the body received so far, and the response being sent.
struct Http2Stream {
  explicit Http2Stream(int32_t stream_id) : id(stream_id) {}

  // Wakes the handler's body reader, if the handler still runs.
  void notify_reader() {
    if (request) request->data_ready.notify();
  }

  int32_t id;
  std::shared_ptr<Http2Request> request;  // until the handler has ended
  std::size_t header_list_size = 0;  // as HPACK counts it: name, value and 32 per field
  bool head_too_large = false;       // over kHeadLimit: the fields are dropped, the answer is 431

  bool expects_continue = false;  // the request asked for "100 Continue"
  std::optional<std::size_t> declared;  // the body's content-length, if the request gave one
  std::size_t received = 0;             // the body bytes received
  std::string body;           // received, not yet taken by the handler
  std::size_t unconsumed = 0; // received bytes whose flow-control credit is still held back
  // What the stream holds of the connection's and the server's pre-read budgets until its
  // handler reads: the credit granted, or the bytes held if more came without a grant.
  std::size_t preread = 0;
  bool reading = false;       // the handler is reading: credit is returned on arrival
  // Nobody will read the body (refused, over the limit, or the handler has ended): DATA is
  // credited back at once and dropped.
  bool discard = false;
  bool head_refused = false;  // answered 431: holds its handler place until it closes
  bool remote_done = false;   // END_STREAM received
  bool closed = false;        // nghttp2 has closed the stream
  // The stream's coroutine runs under `cancel`, where its request deadline emits.
  asio::cancellation_signal cancel;

  // The response being sent: its body pieces in order, the one being read and how far.
  Response response;
  std::vector<std::string_view> pieces;
  std::size_t piece = 0;
  std::size_t offset = 0;
  bool sending = false;                     // DATA is still to be handed to nghttp2
  // When the answer's current write-limit window began, and the DATA it has sent since: it
  // must send kProgressFloor within the window, or finish.
  std::chrono::steady_clock::time_point moved{};
  std::size_t progress = 0;

  void mark_moved(std::chrono::steady_clock::time_point now) {
    moved = now;
    progress = 0;
  }
};

namespace {

using asio::as_tuple;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::size_t kWriteBatch = 256 * 1024;
// A stream opens with no credit: before its handler reads the body it is granted
// kPrereadWindow while the connection's and the server's pre-read budgets have room, and
// once the handler reads, the larger window. A connection's budget is a thirty-second of the
// connection window, so the streams being read always have credit; the connection window
// opens once the client has acknowledged the initial window, so that streams opened before
// then (with the protocol's default window) hold at most the protocol's 64 KiB together.
constexpr int32_t kInitialWindow = 0;
constexpr int32_t kPrereadWindow = 64 * 1024;
constexpr int32_t kStreamWindow = 16 * 1024 * 1024;
constexpr int32_t kConnectionWindow = 32 * 1024 * 1024;
constexpr std::size_t kConnectionPreread = 1024 * 1024;
constexpr std::size_t kServerPreread = 32 * 1024 * 1024;
constexpr uint32_t kMaxConcurrentStreams = 128;
// The HTTP/2 handlers that may run in the whole server, each from its request head to its
// end, and those a connection may run past that. A handler that waits (for the database, a
// bundle permit) holds some 20 KiB; without a bound, a thousand connections of 128 waiting
// streams each would hold gigabytes. Past the bound a stream is refused (REFUSED_STREAM), which
// a client may retry, unless its connection runs fewer than ten: a busy server has thousands
// of quick handlers not yet run, and a client asking for ten things at a time is never refused.
constexpr std::size_t kServerHandlers = 2048;
constexpr std::size_t kConnectionHandlers = 10;
// What is parsed before the handlers it started may run, and how many make that wait.
constexpr std::size_t kReceiveSlice = 2048;
constexpr std::size_t kStartBatch = 16;

bool expects_continue(const Headers& headers) {
  auto value = headers.get("expect");
  return value && value->size() == 12 && name_equals(*value, "100-continue");
}

// Fields that HTTP/2 forbids or that the session writes itself.
bool is_connection_specific(std::string_view name) {
  for (std::string_view forbidden : {"connection", "keep-alive", "proxy-connection",
                                     "transfer-encoding", "upgrade", "content-length"}) {
    if (name_equals(name, forbidden)) return true;
  }
  return false;
}

// Shared by the connections of every thread.
ServerBudget& server_preread() {
  static ServerBudget budget(kServerPreread);
  return budget;
}

ServerBudget& server_handlers() {
  static ServerBudget budget(kServerHandlers);
  return budget;
}

bool has_no_body(unsigned status) { return status < 200 || status == 204 || status == 304; }

std::string lower_name(std::string_view name) {
  std::string out(name);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

nghttp2_nv make_nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

template <class Session>
Session& self_of(void* user_data) {
  return *static_cast<Session*>(user_data);
}

// The stream can send DATA now: the client has given it and the connection credit.
bool has_credit(nghttp2_session* session, int32_t stream) {
  return nghttp2_session_get_stream_remote_window_size(session, stream) > 0 &&
         nghttp2_session_get_remote_window_size(session) > 0;
}

}  // namespace

// Copies the next bytes of the body pieces into the frame nghttp2 is building; at the end the
// response and what it holds are released.
template <class Stream>
ssize_t Http2Session<Stream>::read_response_body(nghttp2_session*, int32_t, uint8_t* buf,
                                                 size_t length, uint32_t* data_flags,
                                                 nghttp2_data_source* source, void* ud) {
  auto* stream = static_cast<Http2Stream*>(source->ptr);
  std::size_t n = 0;
  while (n < length && stream->piece < stream->pieces.size()) {
    const std::string_view piece = stream->pieces[stream->piece];
    const std::size_t take = std::min(length - n, piece.size() - stream->offset);
    std::memcpy(buf + n, piece.data() + stream->offset, take);
    n += take;
    stream->offset += take;
    if (stream->offset == piece.size()) {
      ++stream->piece;
      stream->offset = 0;
    }
  }
  if (stream->piece == stream->pieces.size()) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    stream->pieces.clear();
    stream->response = Response();
    stream->sending = false;
    --self_of<Http2Session>(ud).answers_waiting_;
  }
  return static_cast<ssize_t>(n);
}

namespace {

// The body of one stream, on demand.
template <class Stream>
class Http2Body final : public BodySource {
 public:
  Http2Body(std::shared_ptr<Http2Session<Stream>> session, std::shared_ptr<Http2Stream> stream)
      : session_(std::move(session)), stream_(std::move(stream)) {}

  asio::awaitable<BodyResult> read(std::size_t limit) override {
    if (taken_) co_return BodyResult{BodyError::broken, {}};
    taken_ = true;
    auto& st = *stream_;
    if (st.expects_continue && !st.remote_done) session_->send_continue(st);
    session_->start_reading(st);
    for (;;) {
      if (st.body.size() > limit) co_return refuse();
      if (st.remote_done) co_return BodyResult{std::nullopt, std::move(st.body)};
      if (st.closed || session_->closed()) co_return BodyResult{BodyError::broken, {}};
      co_await st.request->data_ready.wait();
    }
  }

 private:
  BodyResult refuse() {
    session_->discard_body(*stream_);
    return BodyResult{BodyError::too_large, {}};
  }

  std::shared_ptr<Http2Session<Stream>> session_;
  std::shared_ptr<Http2Stream> stream_;
  bool taken_ = false;
};

}  // namespace

template <class Stream>
Http2Session<Stream>::Http2Session(Stream& stream, asio::ip::tcp::socket& socket,
                                   ConnectionInfo& info, PhaseDeadline& deadline,
                                   PhaseDeadline& write_limit, std::string_view received)
    : stream_(stream),
      socket_(socket),
      info_(info),
      deadline_(deadline),
      write_limit_(write_limit),
      received_(received),
      preread_(server_preread(), kConnectionPreread),
      writable_(socket.get_executor()),
      tasks_done_(socket.get_executor()),
      answering_(socket.get_executor()),
      idle_(Deadline::create(socket.get_executor(), idle_signal_)) {
  idle_signal_.slot().assign([this](asio::cancellation_type) { stop(); });
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* option = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0 || nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    throw common::Error("out of memory");
  }
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, on_begin_frame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
  nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(callbacks, on_invalid_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_option_set_no_auto_window_update(option, 1);
  const int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_option_del(option);
  if (rv != 0) throw common::Error(nghttp2_strerror(rv));
}

template <class Stream>
Http2Session<Stream>::~Http2Session() {
  idle_->close();
  nghttp2_session_del(session_);
}

template <class Stream>
void Http2Session<Stream>::stop() {
  if (stopping_ || closed_) return;
  stopping_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  wake_writer();
}

template <class Stream>
asio::awaitable<void> Http2Session<Stream>::run() {
  auto self = this->shared_from_this();
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kInitialWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kHeadLimit)},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  try {
    if (!received_.empty()) {
      const std::string received = std::move(received_);
      const bool ok = co_await receive(reinterpret_cast<const uint8_t*>(received.data()),
                                       received.size());
      if (!ok) closed_ = true;
    }
    if (!closed_) co_await ((read_loop() && write_loop()) || watch_answers());
  } catch (...) {
    // Aborted: the socket is closed and the handlers drained below all the same.
  }
  // The preface and SETTINGS, or a header block, did not come in time (a TLS connection that
  // sent nothing is as idle as one between requests).
  if (deadline_.passed() && heard_) log_limit_end(info_, "head_limit");
  closed_ = true;
  idle_->close();
  idle_signal_.slot().clear();
  boost::system::error_code ec;
  socket_.close(ec);

  // Handlers still running lose their connection: cancel them at their current wait and let
  // them unwind before the session goes away.
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await asio::this_coro::reset_cancellation_state();
  while (!active_.empty()) {
    for (const auto& stream : active_) {
      stream->notify_reader();
      stream->cancel.emit(asio::cancellation_type::terminal);
    }
    co_await tasks_done_.wait();
  }
}

template <class Stream>
asio::awaitable<void> Http2Session<Stream>::read_loop() {
  // Not zeroed: the pages of an idle connection's buffer stay untouched.
  const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kReadSize);
  while (!closed_) {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buffer.get(), kReadSize),
                                                    as_tuple(use_awaitable));
    if (ec) break;
    const bool ok = co_await receive(buffer.get(), n);
    if (!ok) break;
    wake_writer();
  }
  closed_ = true;
  wake_writer();
}

template <class Stream>
asio::awaitable<bool> Http2Session<Stream>::receive(const uint8_t* data, std::size_t size) {
  // Fed a slice at a time: the handlers that one slice starts begin before the next is parsed,
  // so a read full of new streams, on every connection at once, does not have them all
  // waiting to begin together.
  while (size > 0) {
    const std::size_t n = std::min(size, kReceiveSlice);
    started_ = 0;
    const ssize_t rv =
        failed_ ? static_cast<ssize_t>(n) : nghttp2_session_mem_recv(session_, data, n);
    cancel_reset_streams();
    if (rv < 0 && !refuse_input(static_cast<int>(rv))) co_return false;
    flood_.received(n);
    heard_ = true;
    if (!flooded_ && flood_.spent()) {
      // What is queued goes out with the GOAWAY; nothing more is parsed.
      flooded_ = true;
      calm_limit_ = "flood";
      nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
    }
    data += n;
    size -= n;
    if (started_ >= kStartBatch && size > 0) {
      co_await asio::post(socket_.get_executor(), use_awaitable);
      if (closed_) co_return false;
    }
  }
  co_return true;
}

template <class Stream>
bool Http2Session<Stream>::refuse_input(int error) {
  // nghttp2's own guard (ACKs the client does not read piling up) or input it cannot go on
  // from: nothing more is parsed, and GOAWAY goes after what is queued if the session can
  // still send it.
  failed_ = true;
  const bool flood = error == NGHTTP2_ERR_FLOODED;
  log_limit_end(info_, flood ? "flood" : "protocol_error");
  return nghttp2_session_terminate_session(
             session_, flood ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR) == 0;
}

template <class Stream>
void Http2Session<Stream>::cancel_reset_streams() {
  // After nghttp2 has returned: the cancellation runs the handlers' slot handlers at once.
  if (reset_.empty()) return;
  const auto streams = std::move(reset_);
  reset_.clear();
  for (const auto& stream : streams) {
    if (active_.contains(stream)) stream->cancel.emit(asio::cancellation_type::terminal);
  }
}

template <class Stream>
void Http2Session<Stream>::update_idle() {
  if (!settled_ || closed_ || stopping_) return;
  if (streams_.empty() && active_.empty()) {
    idle_->arm(deadline_.limit());
  } else {
    idle_->disarm();
  }
}

template <class Stream>
asio::awaitable<void> Http2Session<Stream>::watch_answers() {
  const auto limit = write_limit_.limit();
  asio::steady_timer timer(socket_.get_executor());
  for (;;) {
    std::optional<std::chrono::steady_clock::time_point> oldest;
    for (const auto& [id, stream] : streams_) {
      if (stream->sending && (!oldest || stream->moved < *oldest)) oldest = stream->moved;
    }
    if (!oldest) {
      watching_ = false;
      co_await answering_.wait();
      continue;
    }
    if (std::chrono::steady_clock::now() - *oldest >= limit) break;
    watching_ = true;
    timer.expires_at(*oldest + limit);
    co_await timer.async_wait(as_tuple(use_awaitable));
  }
  log_limit_end(info_, "write_limit");
  closed_ = true;
}

template <class Stream>
asio::awaitable<void> Http2Session<Stream>::write_loop() {
  std::string out;
  // The socket has taken kProgressFloor more bytes of a write: that moves the answers in it,
  // and those that have credit but wait for the socket.
  const auto moved = [this] {
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [id, bytes] : batch_data_) {
      if (auto it = streams_.find(id); it != streams_.end()) it->second->mark_moved(now);
    }
    if (answers_waiting_ == 0) return;
    for (const auto& [id, stream] : streams_) {
      if (stream->sending && has_credit(session_, id)) stream->mark_moved(now);
    }
  };
  // The write is out: each answer in it has moved by its DATA.
  const auto sent = [this] {
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [id, bytes] : batch_data_) {
      auto it = streams_.find(id);
      if (it == streams_.end()) continue;
      auto& stream = *it->second;
      stream.progress += bytes;
      if (stream.progress >= kProgressFloor) stream.mark_moved(now);
    }
  };
  while (!closed_) {
    out.clear();
    batch_data_.clear();
    while (out.size() < kWriteBatch) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        closed_ = true;
        break;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    cancel_reset_streams();
    // An answer left with DATA to send (no credit, or a full batch) is watched from now on.
    if (answers_waiting_ > 0 && !watching_) answering_.notify();
    if (!out.empty()) {
      const auto bytes = asio::buffer(out);
      const auto ec = co_await write_watched(stream_, bytes, write_limit_, moved);
      write_limit_.disarm();
      if (ec) break;
      sent();
      continue;
    }
    if (closed_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) {
      break;
    }
    co_await writable_.wait();
  }
  // Ends the reader as well.
  closed_ = true;
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.cancel(ec);
}

template <class Stream>
void Http2Session<Stream>::start_stream(const std::shared_ptr<Http2Stream>& stream) {
  // nghttp2 has checked the field, if there is one (a single number).
  if (const auto length = stream->request->headers.get("content-length")) {
    std::size_t declared = 0;
    const char* end = length->data() + length->size();
    const auto result = std::from_chars(length->data(), end, declared);
    if (result.ec == std::errc() && result.ptr == end) stream->declared = declared;
  }
  active_.insert(stream);
  ++started_;
  grant_preread(*stream);
  asio::co_spawn(socket_.get_executor(), serve_stream(stream),
                 asio::bind_cancellation_slot(
                     stream->cancel.slot(),
                     [self = this->shared_from_this(), stream](std::exception_ptr) {
                       self->active_.erase(stream);
                       self->refused_ = 0;
                       stream->request.reset();
                       // Answered or not, nobody reads the rest of the body now.
                       self->discard_body(*stream);
                       if (self->active_.empty()) self->tasks_done_.notify();
                       self->update_idle();
                     }));
}

template <class Stream>
asio::awaitable<void> Http2Session<Stream>::serve_stream(std::shared_ptr<Http2Stream> stream) {
  auto self = this->shared_from_this();
  const std::shared_ptr<Http2Request> head = stream->request;
  head->limit.share(std::shared_ptr<Deadline>(head, &head->limit));
  try {
    // What the body reader needs of the head, before the fields go to the request.
    stream->expects_continue = expects_continue(head->headers);
    Request request(std::move(head->method), std::move(head->target), std::move(head->headers),
                    info_.peer, std::make_unique<Http2Body<Stream>>(self, stream),
                    std::move(head->authority));
    request.set_deadline(&head->limit);
    Response response = co_await call_handler(*info_.handler, request);
    if (!closed_ && !stream->closed) {
      submit_response(*stream, std::move(response), request.method() == "HEAD");
    }
  } catch (...) {
    log_connection_failure(std::current_exception());
    if (!closed_ && !stream->closed) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_INTERNAL_ERROR);
    }
  }
  head->limit.close();
  wake_writer();
}

template <class Stream>
void Http2Session<Stream>::submit_response(Http2Stream& stream, Response response, bool head) {
  const bool no_body = has_no_body(response.status);
  // For HEAD: the length of the body, which is not sent.
  const std::size_t body_size = response.body_size();
  if (no_body || head) response.clear_body();
  stream.response = std::move(response);
  const Response& answer = stream.response;

  // nghttp2 copies the fields when the response is submitted: they point into the answer,
  // and only a name with upper-case letters is copied here.
  char status[8];
  char length[24];
  const auto status_end = std::to_chars(status, status + sizeof status, answer.status).ptr;
  const auto length_end = std::to_chars(length, length + sizeof length, body_size).ptr;
  std::vector<std::string> lowered;
  std::vector<nghttp2_nv> nva;
  nva.reserve(answer.headers.size() + 2);
  const auto add = [&nva](std::string_view name, std::string_view value) {
    nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                             reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())),
                             name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  };
  add(":status", std::string_view(status, static_cast<std::size_t>(status_end - status)));
  for (const auto& field : answer.headers) {
    if (is_connection_specific(field.name)) continue;
    if (std::any_of(field.name.begin(), field.name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
      if (lowered.empty()) lowered.reserve(answer.headers.size());  // no reallocation below
      add(lowered.emplace_back(lower_name(field.name)), field.value);
    } else {
      add(field.name, field.value);
    }
  }
  if (!no_body) {
    add("content-length", std::string_view(length, static_cast<std::size_t>(length_end - length)));
  }

  stream.pieces.clear();
  if (!answer.body.empty()) stream.pieces.emplace_back(answer.body);
  for (const auto& part : answer.parts) {
    if (!part.view().empty()) stream.pieces.push_back(part.view());
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = read_response_body;
  nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(),
                          stream.pieces.empty() ? nullptr : &provider);
  // nghttp2 has copied the fields: a stream waiting for credit keeps only its body.
  stream.response.headers = Headers();
  if (!stream.pieces.empty()) {
    stream.sending = true;
    stream.mark_moved(std::chrono::steady_clock::now());
    ++answers_waiting_;
  }
}

template <class Stream>
void Http2Session<Stream>::refuse_head(Http2Stream& stream) {
  static const std::string status = ":status", value = "431", length = "content-length",
                           zero = "0";
  const nghttp2_nv nva[] = {make_nv(status, value), make_nv(length, zero)};
  nghttp2_submit_response(session_, stream.id, nva, std::size(nva), nullptr);
}

template <class Stream>
void Http2Session<Stream>::consume(Http2Stream& stream) {
  if (stream.closed || closed_ || stream.unconsumed == 0) return;
  nghttp2_session_consume(session_, stream.id, stream.unconsumed);
  stream.unconsumed = 0;
  wake_writer();
}

template <class Stream>
void Http2Session<Stream>::grant_preread(Http2Stream& stream) {
  // Until the client has acknowledged the initial window, the stream has the protocol's
  // default window instead.
  if (stream.remote_done || stream.reading || stream.discard || stream.closed || closed_ ||
      nghttp2_session_get_local_settings(session_, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE) !=
          static_cast<uint32_t>(kInitialWindow)) {
    return;
  }
  // A body of declared length gets no more than it needs (nghttp2 holds the client to the
  // length), so that the connection's budget covers dozens of small bodies at once.
  int32_t grant = kPrereadWindow;
  if (stream.declared && *stream.declared < static_cast<std::size_t>(grant)) {
    grant = static_cast<int32_t>(*stream.declared);
  }
  if (grant == 0) return;
  // Past the budgets the stream waits without credit until its handler reads.
  if (!preread_.try_take(static_cast<std::size_t>(grant))) return;
  stream.preread += static_cast<std::size_t>(grant);
  const int32_t window = nghttp2_session_get_stream_effective_local_window_size(session_, stream.id);
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, stream.id, window + grant);
  wake_writer();
}

template <class Stream>
void Http2Session<Stream>::release_preread(Http2Stream& stream) {
  preread_.give(stream.preread);
  stream.preread = 0;
}

template <class Stream>
void Http2Session<Stream>::start_reading(Http2Stream& stream) {
  stream.reading = true;
  // What has arrived is the handler's now, and what arrives goes to it as it comes.
  release_preread(stream);
  if (stream.closed || closed_) return;
  // Past the preread window: credit now follows what the handler takes.
  if (!stream.remote_done && !stream.discard) {
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, stream.id, kStreamWindow);
    wake_writer();
  }
  consume(stream);
}

template <class Stream>
void Http2Session<Stream>::discard_body(Http2Stream& stream) {
  drop_data(stream);
  std::string().swap(stream.body);
  release_preread(stream);
  consume(stream);
}

template <class Stream>
void Http2Session<Stream>::note_dropped_credit(int32_t stream_id, std::optional<std::size_t> left) {
  flood_.began_dropping(nghttp2_session_get_stream_local_window_size(session_, stream_id), left);
}

template <class Stream>
std::optional<std::size_t> Http2Session<Stream>::body_left(const Http2Stream& stream) {
  if (!stream.declared) return std::nullopt;
  return *stream.declared - std::min(*stream.declared, stream.received);
}

template <class Stream>
void Http2Session<Stream>::drop_data(Http2Stream& stream) {
  // What the client may still send within the stream's credit it may have sent before it
  // learned that nobody reads it: request data all the same, and no more than that.
  if (!stream.discard && !stream.remote_done && !stream.closed && !closed_) {
    note_dropped_credit(stream.id, body_left(stream));
  }
  stream.discard = true;
}

template <class Stream>
void Http2Session<Stream>::send_continue(Http2Stream& stream) {
  if (stream.closed || closed_) return;
  static const std::string status = ":status", value = "100";
  const nghttp2_nv nv = make_nv(status, value);
  nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, stream.id, nullptr, &nv, 1, nullptr);
  wake_writer();
}

template <class Stream>
int Http2Session<Stream>::on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* ud) {
  auto& self = self_of<Http2Session>(ud);
  // DATA nobody reads: its handler has ended or refused the body, or its stream has closed.
  if (hd->type == NGHTTP2_DATA) {
    const auto it = self.streams_.find(hd->stream_id);
    if (it == self.streams_.end() || it->second->discard) {
      self.flood_.dropped(*hd);
      return 0;
    }
  }
  self.flood_.reported(*hd);
  return 0;
}

template <class Stream>
void Http2Session<Stream>::refuse_stream(const nghttp2_frame_hd& head) {
  // Its HEADERS do no work. Its header block is still decoded, and must end within the head
  // limit like any other; RST_STREAM goes once it has ended, since nghttp2 reports nothing more
  // of a block whose stream it is already closing.
  flood_.refused(head);
  refused_block_ = head.stream_id;
  open_block_ = head.stream_id;
  deadline_.arm();
}

template <class Stream>
int Http2Session<Stream>::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame,
                                           void* ud) {
  auto& self = self_of<Http2Session>(ud);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    // Reset streams whose handlers have not unwound yet still count: the stream is refused,
    // and does no work. A client that cancels all it has open and opens as many again meets
    // at most 128 refusals before a handler ends; one past that resets faster than handlers
    // end, and is told to stop.
    if (self.handlers_held() >= kMaxConcurrentStreams) {
      if (++self.refused_ > kMaxConcurrentStreams) {
        self.flood_.refused(frame->hd);
        self.calm_limit_ = "rapid_reset";
        nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
        return 0;
      }
      self.refuse_stream(frame->hd);
      return 0;
    }
    // Past the server's bound on handlers, a connection runs kConnectionHandlers of its own and
    // its further streams are refused; that is the server's load, not the client's doing.
    auto& handlers = server_handlers();
    if (!handlers.try_take(1)) {
      if (self.handlers_held() >= kConnectionHandlers) {
        self.refuse_stream(frame->hd);
        return 0;
      }
      handlers.charge(1);
    }
    auto stream = std::make_shared<Http2Stream>(frame->hd.stream_id);
    stream->request =
        std::make_shared<Http2Request>(self.socket_.get_executor(), stream->cancel, handlers);
    self.streams_[frame->hd.stream_id] = std::move(stream);
    self.update_idle();
  }
  // The block must be complete within the head limit.
  self.open_block_ = frame->hd.stream_id;
  self.deadline_.arm();
  return 0;
}

template <class Stream>
int Http2Session<Stream>::on_header(nghttp2_session*, const nghttp2_frame* frame,
                                    const uint8_t* name, size_t namelen, const uint8_t* value,
                                    size_t valuelen, uint8_t, void* ud) {
  auto& self = self_of<Http2Session>(ud);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto it = self.streams_.find(frame->hd.stream_id);
  if (it == self.streams_.end()) return 0;
  auto& stream = *it->second;
  if (stream.head_too_large || !stream.request) return 0;
  auto& head = *stream.request;
  stream.header_list_size += namelen + valuelen + 32;
  if (stream.header_list_size > kHeadLimit) {
    // Nothing more of this head is kept; the stream is answered 431 once it is complete.
    stream.head_too_large = true;
    self.drop_data(stream);
    head.method = std::string();
    head.target = std::string();
    head.authority.reset();
    head.headers = Headers();
    return 0;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") {
    head.method = std::move(v);
  } else if (n == ":path") {
    head.target = std::move(v);
  } else if (n == ":authority") {
    head.authority = std::move(v);
  } else if (!n.empty() && n.front() == ':') {
    // ":scheme" and the like: not part of the request's fields.
  } else if (n == "cookie" && head.headers.contains("cookie")) {
    // HTTP/2 clients may split one cookie header into several fields; they are joined again.
    std::string joined(*head.headers.get("cookie"));
    joined += "; ";
    joined += v;
    head.headers.insert("cookie", std::move(joined));
  } else {
    head.headers.append(std::string(n), std::move(v));
  }
  return 0;
}

template <class Stream>
int Http2Session<Stream>::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  auto& self = self_of<Http2Session>(ud);
  // The client's first SETTINGS completes its preface; from then on the idle limit applies.
  if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK) &&
      !self.settled_) {
    self.deadline_.disarm();
    self.settled_ = true;
    self.update_idle();
  }
  // Our initial window applies now: the connection window opens.
  if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) &&
      nghttp2_session_get_effective_local_window_size(self.session_) < kConnectionWindow) {
    nghttp2_session_set_local_window_size(self.session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  }
  if (frame->hd.type == NGHTTP2_HEADERS && frame->hd.stream_id == self.open_block_) {
    self.open_block_ = 0;
    self.deadline_.disarm();
  }
  // A refused stream's block has ended: it is refused now, and leaves nothing behind.
  if (frame->hd.type == NGHTTP2_HEADERS && frame->hd.stream_id == self.refused_block_) {
    self.refused_block_ = 0;
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      self.note_dropped_credit(frame->hd.stream_id, std::nullopt);
    }
    nghttp2_submit_rst_stream(self.session_, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                              NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto it = self.streams_.find(frame->hd.stream_id);
  if (it == self.streams_.end()) return 0;
  auto stream = it->second;
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
    stream->remote_done = true;
    stream->notify_reader();
  }
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    if (stream->head_too_large) {
      self.refuse_head(*stream);
      stream->head_refused = true;
      ++self.heads_refused_;
    } else {
      self.start_stream(stream);
    }
  }
  return 0;
}

template <class Stream>
int Http2Session<Stream>::on_data_chunk_recv(nghttp2_session* session, uint8_t, int32_t stream_id,
                                             const uint8_t* data, size_t len, void* ud) {
  auto& self = self_of<Http2Session>(ud);
  auto it = self.streams_.find(stream_id);
  if (it == self.streams_.end()) {
    nghttp2_session_consume_connection(session, len);
    return 0;
  }
  auto& stream = *it->second;
  stream.received += len;
  if (stream.discard) {
    nghttp2_session_consume(session, stream_id, len);
    return 0;
  }
  if (stream.reading) {
    stream.body.append(reinterpret_cast<const char*>(data), len);
    nghttp2_session_consume(session, stream_id, len);
    stream.notify_reader();
    return 0;
  }
  // A held body takes the room of its grant once, rather than doubling as it grows.
  if (stream.body.empty() && stream.preread > 0) stream.body.reserve(stream.preread);
  stream.body.append(reinterpret_cast<const char*>(data), len);
  stream.unconsumed += len;
  // Bytes past the grant (the default window of a stream opened before the client
  // acknowledged ours) count all the same.
  if (stream.unconsumed > stream.preread) {
    self.preread_.charge(stream.unconsumed - stream.preread);
    stream.preread = stream.unconsumed;
  }
  return 0;
}

template <class Stream>
int Http2Session<Stream>::on_invalid_frame_recv(nghttp2_session*, const nghttp2_frame* frame,
                                                int error, void* ud) {
  // nghttp2 refuses a stream past the limit it counts itself: HEADERS that do no work.
  if (frame->hd.type == NGHTTP2_HEADERS && error == NGHTTP2_ERR_REFUSED_STREAM) {
    self_of<Http2Session>(ud).flood_.refused(frame->hd);
  }
  return 0;
}

template <class Stream>
int Http2Session<Stream>::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* ud) {
  auto& self = self_of<Http2Session>(ud);
  self.flood_.sent(frame->hd);
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    switch (frame->goaway.error_code) {
      case NGHTTP2_ENHANCE_YOUR_CALM: log_limit_end(self.info_, self.calm_limit_); break;
      case NGHTTP2_FLOW_CONTROL_ERROR: log_limit_end(self.info_, "flow_control"); break;
      // nghttp2's own limit of stream resets.
      case NGHTTP2_INTERNAL_ERROR: log_limit_end(self.info_, "rapid_reset"); break;
      default: break;
    }
  }
  // nghttp2 resets a stream whose client sent past its window; a client that ignores flow
  // control loses its connection.
  if (frame->hd.type == NGHTTP2_RST_STREAM &&
      frame->rst_stream.error_code == NGHTTP2_FLOW_CONTROL_ERROR) {
    nghttp2_session_terminate_session(session, NGHTTP2_FLOW_CONTROL_ERROR);
    return 0;
  }
  // DATA of an answer that goes on: the write that carries it is that answer's progress.
  if (frame->hd.type == NGHTTP2_DATA && !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    auto& batch = self.batch_data_;
    if (batch.empty() || batch.back().first != frame->hd.stream_id) {
      batch.emplace_back(frame->hd.stream_id, 0);
    }
    batch.back().second += frame->hd.length;
  }
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    return 0;
  }
  auto it = self.streams_.find(frame->hd.stream_id);
  // The response is complete but the client is still sending a body nobody will read.
  if (it != self.streams_.end() && !it->second->remote_done) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

template <class Stream>
int Http2Session<Stream>::on_stream_close(nghttp2_session* session, int32_t stream_id, uint32_t,
                                          void* ud) {
  auto& self = self_of<Http2Session>(ud);
  // Also for a stream that never had a handler (refused): its header block is over.
  if (stream_id == self.open_block_) {
    self.open_block_ = 0;
    self.deadline_.disarm();
  }
  if (stream_id == self.refused_block_) self.refused_block_ = 0;
  auto it = self.streams_.find(stream_id);
  if (it == self.streams_.end()) return 0;
  auto stream = it->second;
  self.streams_.erase(it);
  // What the client may still have in flight for it is request data, as for a body dropped.
  if (!stream->discard && !stream->remote_done) {
    self.note_dropped_credit(stream_id, body_left(*stream));
  }
  stream->closed = true;
  // A stream answered 431 gives up its handler place, like a handler that ends.
  if (stream->head_refused) {
    stream->head_refused = false;
    stream->request.reset();
    --self.heads_refused_;
    self.refused_ = 0;
  }
  stream->pieces.clear();
  stream->response = Response();
  if (stream->sending) {
    stream->sending = false;
    --self.answers_waiting_;
  }
  // Credit held back for a body that will never be read goes back to the connection, and
  // the bytes go with their share of the budgets.
  if (stream->unconsumed > 0) nghttp2_session_consume_connection(session, stream->unconsumed);
  stream->unconsumed = 0;
  self.release_preread(*stream);
  if (!stream->remote_done) std::string().swap(stream->body);
  stream->notify_reader();
  // Reset by the client, or ended with the connection: the handler has nobody to answer.
  if (self.active_.contains(stream)) self.reset_.push_back(stream);
  self.update_idle();
  return 0;
}

template class Http2Session<asio::ip::tcp::socket>;
template class Http2Session<asio::ssl::stream<asio::ip::tcp::socket&>>;

}  // namespace velnor::http
