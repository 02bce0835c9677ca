// Http1Session: HTTP/1.1 on one connection (internal to the server).
//
// One request at a time: read the head, run the handler, write the response, then read the
// next request on a keep-alive connection. Answers to pipelined requests that are already
// buffered are held back (up to a bound) and written together with a later one; they go out
// before anything waits on the peer. The body is read only when the handler asks for it; a
// connection whose body was not read to its end is closed after the response, and one that
// broke under the read (the client went away) cancels the handler and is closed unanswered. A head over
// kHeadLimit is answered 431, a malformed one or a transfer coding other than a final
// "chunked" 400 (501 for a coding before it that is not implemented), and the connection is
// closed; the trailers of a chunked body count against what the head left of kHeadLimit.
// Every write of an answer runs under the connection's write limit. The connection's coroutine
// runs under `cancel`; every request carries the connection's one
// request deadline, which emits there. Strand-confined. Instantiated for a plain socket and a TLS stream over it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "http/connection.h"
#include "http/deadline.h"

namespace velnor::http {

template <class Stream>
class Http1Session final : public Session {
 public:
  // `socket` is the TCP layer under `stream`; `buffer` holds bytes already read.
  Http1Session(Stream& stream, asio::ip::tcp::socket& socket, ConnectionInfo& info,
               PhaseDeadline& deadline, PhaseDeadline& write_limit,
               asio::cancellation_signal& cancel, boost::beast::flat_buffer buffer,
               bool stopping);
  ~Http1Session() override;

  Http1Session(const Http1Session&) = delete;
  Http1Session& operator=(const Http1Session&) = delete;

  asio::awaitable<void> run();
  void stop() override;

 private:
  asio::awaitable<bool> wait_for_request();
  // 0 when a head has been read into `parser`, else the status to refuse the request with,
  // or -1 when the connection ended first.
  using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;
  asio::awaitable<int> read_head(Parser& parser, std::size_t& head_size);
  asio::awaitable<void> refuse(unsigned status);
  asio::awaitable<void> close(bool unread_input);

  Stream& stream_;
  asio::ip::tcp::socket& socket_;
  ConnectionInfo& info_;
  PhaseDeadline& deadline_;
  PhaseDeadline& write_limit_;
  asio::cancellation_signal& cancel_;  // the connection's coroutine runs under it
  std::shared_ptr<Deadline> limit_;  // the request's time limit, armed by the handler
  boost::beast::flat_buffer buffer_;
  std::string held_;  // answers not sent yet
  std::string head_;  // the head of the answer being written, reused
  std::vector<asio::const_buffer> buffers_;  // what the answer's write gathers, reused
  bool stopping_;
  bool idle_ = false;
};

}  // namespace velnor::http
