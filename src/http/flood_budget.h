// FloodBudget: what tells an HTTP/2 client that keeps its connection busy doing nothing from
// one that asks for work, in bytes over the connection's life.
//
// Work: the request data received (header blocks, and DATA but for empty DATA that does not
// end its stream) and the header blocks and DATA payload the server sends. DATA that is dropped
// (nobody reads it, or its stream has closed) is work only as far as its stream's credit
// allowed when its DATA began to be dropped (and within the length it declared): a client may
// have sent that before it learned. No work: the rest of dropped DATA (nghttp2 drops DATA for a
// closed stream unreported, and so frames of an unknown type: the bytes it never reports count
// so), every other frame the client sends (WINDOW_UPDATE, PRIORITY, PING, SETTINGS, RST_STREAM,
// empty DATA) and HEADERS refused at the stream limit, by their size, and kDataFrameCost bytes
// for each DATA frame the server sends that does not end its stream, so that DATA sent a few
// bytes a frame (credit given back a byte at a time) is no work while a WINDOW_UPDATE per DATA
// frame of 64 bytes or more is work. The server's acknowledgements of PING and SETTINGS, its
// WINDOW_UPDATE and RST_STREAM count on neither side. The budget is spent once the no-work
// bytes pass kShare times the work plus kAllowance: the connection is a flood.
//
// FloodBudget belongs to one connection's session, told what happens as nghttp2 reports it on
// that session's executor (not thread-safe).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <nghttp2/nghttp2.h>

namespace velnor::http {

class FloodBudget {
 public:
  static constexpr std::uint64_t kShare = 7;
  static constexpr std::uint64_t kAllowance = 8 * 1024 * 1024;
  // A frame's overhead (its header, a read of the answer, a credit update) is the same for a
  // byte of payload as for 16 KiB.
  static constexpr std::uint64_t kDataFrameCost = 256;

  // `n` bytes from the client were fed to nghttp2.
  void received(std::size_t n) { received_ += n; }
  // nghttp2 began a frame from the client (its header has come) and goes on with it.
  void reported(const nghttp2_frame_hd& frame);
  // nghttp2 began DATA for a stream whose DATA is dropped (instead of reported()).
  void dropped(const nghttp2_frame_hd& frame);
  // HEADERS already reported are refused (past the stream limit): they do no work.
  void refused(const nghttp2_frame_hd& frame);
  // A stream's DATA is dropped from now on, while it still has `window` of credit and `left`
  // of the length it declared, if it declared one.
  void began_dropping(std::int32_t window, std::optional<std::size_t> left);
  // nghttp2 sent a frame to the client.
  void sent(const nghttp2_frame_hd& frame);

  bool spent() const;

 private:
  std::uint64_t received_ = 0;
  std::uint64_t reported_ = 0;  // the frames nghttp2 reported, dropped DATA among them
  std::uint64_t idle_ = 0;      // those of them that do no work, but for dropped DATA
  std::uint64_t dropped_ = 0;
  std::uint64_t dropped_credit_ = 0;  // what the dropped streams could send when they began
  std::uint64_t sent_work_ = 0;
  std::uint64_t sent_idle_ = 0;
};

}  // namespace velnor::http
