// Socket address texts: the canonical forms written in logs and handed to request handlers as
// the client address (the listen address itself is parsed by config/socket_address.h).
// All functions are thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace velnor::http {

namespace asio = boost::asio;

// "127.0.0.1:8787", "[::1]:8787": the form the listen address is written in.
std::string socket_address_text(const asio::ip::tcp::endpoint& endpoint);

// Dotted decimal for IPv4; RFC 5952 for IPv6: lower case, leading zeros dropped, the longest run
// (first on a tie) of two or more zero groups written "::", an IPv4-mapped address as
// "::ffff:a.b.c.d". No brackets, no zone.
std::string ip_address_text(const asio::ip::address& address);

// The client address text of a request: `ip_address_text` of the peer without its port, or
// "local" when the request carries no peer address.
std::string client_address_text(const std::optional<asio::ip::tcp::endpoint>& peer);

}  // namespace velnor::http
