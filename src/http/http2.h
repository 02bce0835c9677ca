// Http2Session: HTTP/2 on one connection, an nghttp2 server session driven by two coroutines
// (internal to the server).
//
// The reader feeds received bytes to nghttp2; the writer sends what nghttp2 has queued. Each
// request stream runs its handler in a coroutine of its own on the connection's strand, so the
// streams of a connection are served concurrently. A stream opens without flow-control credit
// (SETTINGS_INITIAL_WINDOW_SIZE 0). Until its handler reads the body it is granted 64 KiB, or
// the length it declares (content-length) if that is less, held without credit given back,
// while the connection's 1 MiB and the server's 32 MiB of pre-read budget have room, and
// nothing past them; once the handler reads, credit follows
// what arrives in a 16 MiB window. DATA nobody will read (the handler has ended or refused the
// body, or the stream closed) is credited back and dropped, and its share of the budgets goes
// back. A stream whose decoded header list passes kHeadLimit is
// answered 431 without running the handler, and its fields are not kept; it holds a handler
// place, counted among the connection's, until it closes. The limit is advertised in
// SETTINGS_MAX_HEADER_LIST_SIZE.
//
// Limits: a stream the client resets, or that ends with its connection, has its handler
// cancelled, and counts against the 128 streams until the handler has unwound. A stream opened
// while 128 handlers are alive is refused (RST_STREAM REFUSED_STREAM, which a client may
// retry); a client refused more than 128 times before a handler has ended resets streams
// faster than their handlers end and gets GOAWAY (ENHANCE_YOUR_CALM). The whole server runs
// at most 2048 HTTP/2 handlers (from the request head to the handler's end), and each
// connection 10 more of its own: past that a new stream is refused too, and the refusal counts
// only as the no-work bytes of its HEADERS. A refused stream's header block is decoded to its
// end (RST_STREAM goes then), and the refusal leaves nothing behind: the connection goes on as
// if the stream had never come. A header block left
// incomplete for the head limit closes the connection; a connection with no stream open for
// the head limit (from its SETTINGS or the end of its last stream) is ended with GOAWAY. Each
// write to the socket runs under the write limit, and so does every answer: one whose DATA has
// not moved kProgressFloor within the limit (too little flow-control credit, or not read)
// closes the connection.
//
// A connection whose flood budget is spent (FloodBudget, flood_budget.h, says what counts) gets
// GOAWAY (ENHANCE_YOUR_CALM). Input nghttp2 refuses (its own guard against acknowledgements the
// client does not read, NGHTTP2_ERR_FLOODED, or another fatal error) ends the connection with
// GOAWAY (ENHANCE_YOUR_CALM, or PROTOCOL_ERROR) if the session can still send it, logged as
// `flood` or `protocol_error`. A connection ended by one of these limits is logged once.
// Strand-confined; shared with the stream coroutines.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <nghttp2/nghttp2.h>

#include "http/connection.h"
#include "http/deadline.h"
#include "http/flood_budget.h"
#include "http/notifier.h"
#include "http/preread_budget.h"

namespace velnor::http {

struct Http2Stream;

template <class Stream>
class Http2Session final : public Session, public std::enable_shared_from_this<Http2Session<Stream>> {
 public:
  // `socket` is the TCP layer under `stream`; `received` the bytes already read (the preface).
  Http2Session(Stream& stream, asio::ip::tcp::socket& socket, ConnectionInfo& info,
               PhaseDeadline& deadline, PhaseDeadline& write_limit, std::string_view received);
  ~Http2Session() override;

  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Serves until both sides are done or the connection fails; returns once every stream
  // handler has finished.
  asio::awaitable<void> run();
  void stop() override;

  // Used by the stream coroutines and the body reader.
  bool closed() const { return closed_; }
  // Gives back the credit of the bytes received and held back.
  void consume(Http2Stream& stream);
  // The handler reads the body: credit follows what arrives, in the larger stream window.
  void start_reading(Http2Stream& stream);
  // Nobody will read the body: what was received goes, and what arrives is dropped.
  void discard_body(Http2Stream& stream);
  void send_continue(Http2Stream& stream);
  void wake_writer() { writable_.notify(); }

 private:
  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  // Completes when an answer has not moved for the write limit.
  asio::awaitable<void> watch_answers();
  // Feeds received bytes to nghttp2; false when the session must end.
  asio::awaitable<bool> receive(const uint8_t* data, std::size_t size);
  // nghttp2 refused the input with `error`: ends the session; false when it cannot send GOAWAY.
  bool refuse_input(int error);
  // The streams holding handler places: those whose handler runs, and those answered 431.
  std::size_t handlers_held() const { return active_.size() + heads_refused_; }
  // Cancels the handlers of the streams that closed under them.
  void cancel_reset_streams();
  // Starts the idle limit when no stream is open, stops it otherwise.
  void update_idle();
  asio::awaitable<void> serve_stream(std::shared_ptr<Http2Stream> stream);
  void start_stream(const std::shared_ptr<Http2Stream>& stream);
  // Grants a stream whose handler starts its pre-read credit, if the budgets have room.
  void grant_preread(Http2Stream& stream);
  void release_preread(Http2Stream& stream);
  // From now on the stream's DATA is dropped.
  void drop_data(Http2Stream& stream);
  // Tells the flood budget what the client may still send on the stream, within its credit
  // and the `left` of its declared body.
  void note_dropped_credit(int32_t stream_id, std::optional<std::size_t> left);
  static std::optional<std::size_t> body_left(const Http2Stream& stream);
  // Refuses the stream whose HEADERS begin: RST_STREAM REFUSED_STREAM, which a client may retry.
  void refuse_stream(const nghttp2_frame_hd& head);
  void submit_response(Http2Stream& stream, Response response, bool head);
  void refuse_head(Http2Stream& stream);

  static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd*, void*);
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_header(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t,
                       const uint8_t*, size_t, uint8_t, void*);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_data_chunk_recv(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_invalid_frame_recv(nghttp2_session*, const nghttp2_frame*, int, void*);
  static int on_stream_close(nghttp2_session*, int32_t, uint32_t, void*);
  static ssize_t read_response_body(nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*,
                                    nghttp2_data_source*, void*);

  Stream& stream_;
  asio::ip::tcp::socket& socket_;
  ConnectionInfo& info_;
  PhaseDeadline& deadline_;
  PhaseDeadline& write_limit_;
  std::string received_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<Http2Stream>> streams_;  // streams nghttp2 has open
  PrereadBudget preread_;  // what the streams hold before their handlers read
  Notifier writable_;
  Notifier tasks_done_;
  Notifier answering_;  // an answer began to wait while the watcher had none
  std::set<std::shared_ptr<Http2Stream>> active_;  // streams whose handler runs
  std::vector<std::shared_ptr<Http2Stream>> reset_;  // closed while their handler runs
  // Streams whose DATA is in the write being sent, with its length.
  std::vector<std::pair<int32_t, std::size_t>> batch_data_;
  std::size_t answers_waiting_ = 0;  // answers with DATA still to be handed to nghttp2
  bool watching_ = false;            // the watcher sleeps until an answer's limit
  std::size_t started_ = 0;          // handlers started by the slice being parsed
  // A connection with no stream open ends with GOAWAY at the head limit: `idle_` emits on
  // `idle_signal_`, whose handler stops the session.
  asio::cancellation_signal idle_signal_;
  std::shared_ptr<Deadline> idle_;
  int32_t open_block_ = 0;  // the stream whose header block is incomplete, if any
  int32_t refused_block_ = 0;  // the refused stream whose header block is being decoded
  std::size_t heads_refused_ = 0;  // streams answered 431 that have not closed
  FloodBudget flood_;  // told every frame that comes and goes
  bool flooded_ = false;
  bool heard_ = false;   // the client has sent something
  bool failed_ = false;  // nghttp2 refused the input: nothing more is parsed
  // What ENHANCE_YOUR_CALM ends the connection for, as logged.
  std::string_view calm_limit_ = "flood";
  std::size_t refused_ = 0;  // streams refused at the limit since a handler last ended
  bool settled_ = false;    // the client's first SETTINGS has come
  bool closed_ = false;
  bool stopping_ = false;
};

}  // namespace velnor::http
