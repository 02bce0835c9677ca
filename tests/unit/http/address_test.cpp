#include "http/address.h"

#include <gtest/gtest.h>

#include "config/socket_address.h"

namespace velnor::http {
namespace {

TEST(IpAddressText, Rfc5952Forms) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"::", "::"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},                   // the longest run
      {"1:0:0:1:0:0:1:1", "1::1:0:0:1:1"},                 // the first of equal runs
      {"fe80:0000:0000:0000:0202:b3ff:fe1e:8329", "fe80::202:b3ff:fe1e:8329"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::ffff:c000:0201", "::ffff:192.0.2.1"},
      {"::192.0.2.1", "::c000:201"},  // IPv4-compatible: not mixed
      {"1::", "1::"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ip_address_text(asio::ip::make_address(c.in)), c.out) << c.in;
  }
}

TEST(IpAddressText, NoZone) {
  auto v6 = asio::ip::make_address_v6("fe80::1");
  v6.scope_id(3);
  EXPECT_EQ(ip_address_text(v6), "fe80::1");
}

TEST(ClientAddressText, PeerOrLocal) {
  EXPECT_EQ(client_address_text(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 5000)),
            "127.0.0.1");
  EXPECT_EQ(client_address_text(asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 5000)), "::1");
  EXPECT_EQ(client_address_text(std::nullopt), "local");
}

TEST(SocketAddressText, PrintsTheListenFormCanonically) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"127.0.0.1:8787", "127.0.0.1:8787"},
      {"0.0.0.0:443", "0.0.0.0:443"},
      {"[::1]:8787", "[::1]:8787"},
      {"[::]:80", "[::]:80"},
      {"[2001:DB8::0:1]:8080", "[2001:db8::1]:8080"},
      {"[fe80::1%2]:80", "[fe80::1%2]:80"},
      {"127.0.0.1:08787", "127.0.0.1:8787"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(socket_address_text(config::parse_socket_address(c.in)), c.out) << c.in;
  }
}

}  // namespace
}  // namespace velnor::http
