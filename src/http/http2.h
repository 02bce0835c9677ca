// Http2Session: HTTP/2 on one connection, an nghttp2 server session driven by two coroutines
// (internal to the server).
//
// The reader feeds received bytes to nghttp2; the writer sends what nghttp2 has queued. Each
// request stream runs its handler in a coroutine of its own on the connection's strand, so the
// streams of a connection are served concurrently. Request bodies are buffered as they arrive,
// but flow-control credit is given back only once the handler reads, so an unread body holds
// at most one stream window. A stream whose decoded header list passes kHeadLimit is answered
// 431 without running the handler, and its fields are not kept; the limit is advertised in
// SETTINGS_MAX_HEADER_LIST_SIZE. Strand-confined; shared with the stream coroutines.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <nghttp2/nghttp2.h>

#include "http/connection.h"
#include "http/notifier.h"

namespace velnor::http {

struct Http2Stream;

template <class Stream>
class Http2Session final : public Session, public std::enable_shared_from_this<Http2Session<Stream>> {
 public:
  // `socket` is the TCP layer under `stream`; `received` the bytes already read (the preface).
  Http2Session(Stream& stream, asio::ip::tcp::socket& socket, const ConnectionInfo& info,
               HeadDeadline& deadline, std::string_view received);
  ~Http2Session() override;

  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Serves until both sides are done or the connection fails; returns once every stream
  // handler has finished.
  asio::awaitable<void> run();
  void stop() override;

  // Used by the stream coroutines and the body reader.
  bool closed() const { return closed_; }
  void consume(Http2Stream& stream);
  void send_continue(Http2Stream& stream);
  void wake_writer() { writable_.notify(); }

 private:
  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  asio::awaitable<void> serve_stream(std::shared_ptr<Http2Stream> stream);
  void start_stream(const std::shared_ptr<Http2Stream>& stream);
  void submit_response(Http2Stream& stream, Response response, bool head);
  void refuse_head(Http2Stream& stream);

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_header(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t,
                       const uint8_t*, size_t, uint8_t, void*);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_data_chunk_recv(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_stream_close(nghttp2_session*, int32_t, uint32_t, void*);

  Stream& stream_;
  asio::ip::tcp::socket& socket_;
  const ConnectionInfo& info_;
  HeadDeadline& deadline_;
  std::string received_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<Http2Stream>> streams_;  // streams nghttp2 has open
  Notifier writable_;
  Notifier tasks_done_;
  std::set<std::shared_ptr<Http2Stream>> active_;  // streams whose handler runs
  bool closed_ = false;
  bool stopping_ = false;
};

}  // namespace velnor::http
