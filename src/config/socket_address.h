// Parsing of the `listen` setting: a socket address in its standard textual form.
//
// Accepted: an IPv4 address in dotted-decimal notation (no leading zeros in a part), a colon
// and a decimal port ("127.0.0.1:8787"); or an IPv6 address in square brackets, optionally
// followed inside them by "%" and a decimal scope, then a colon and a port ("[::1]:8787",
// "[fe80::1%2]:80"). Host names, missing ports and surrounding blanks are refused; the whole
// text must match. Thread-safe.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string_view>

namespace velnor::config {

// Throws common::Error "invalid socket address syntax" when `text` is not such an address.
boost::asio::ip::tcp::endpoint parse_socket_address(std::string_view text);

}  // namespace velnor::config
