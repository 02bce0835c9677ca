// Http1Session: HTTP/1.1 on one connection (internal to the server).
//
// One request at a time: read the head, run the handler, write the response, then read the
// next request on a keep-alive connection. The body is read only when the handler asks for
// it; a connection whose body was not read to its end is closed after the response.
// Strand-confined. Instantiated for a plain socket and a TLS stream over it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/connection.h"

namespace velnor::http {

template <class Stream>
class Http1Session final : public Session {
 public:
  // `socket` is the TCP layer under `stream`; `buffer` holds bytes already read.
  Http1Session(Stream& stream, asio::ip::tcp::socket& socket, const ConnectionInfo& info,
               boost::beast::flat_buffer buffer, bool stopping);

  asio::awaitable<void> run();
  void stop() override;

 private:
  asio::awaitable<bool> wait_for_request();
  asio::awaitable<void> close(bool unread_input);

  Stream& stream_;
  asio::ip::tcp::socket& socket_;
  const ConnectionInfo& info_;
  boost::beast::flat_buffer buffer_;
  bool stopping_;
  bool idle_ = false;
};

}  // namespace velnor::http
