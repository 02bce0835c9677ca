/*
 * Pins which listen addresses parse_socket_address takes and how it fails. Accepted text is turned
 * into an endpoint and printed again, so the comparison covers the parsed value; refused text must
 * throw common::Error with one fixed message.
 */
#include "config/socket_address.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/error.h"

namespace velnor::config {
namespace {

std::string text_of(const boost::asio::ip::tcp::endpoint& e) {
  std::ostringstream out;
  out << e;
  return out.str();
}

TEST(ParseSocketAddress, Accepts) {
  const struct {
    const char* input;
    const char* canonical;
  } cases[] = {
      {"127.0.0.1:8787", "127.0.0.1:8787"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"10.0.0.1:008080", "10.0.0.1:8080"},
      {"[::]:8787", "[::]:8787"},
      {"[::1]:8787", "[::1]:8787"},
      {"[2001:DB8::0001]:443", "[2001:db8::1]:443"},
      {"[1:2:3:4:5:6:7:8]:1", "[1:2:3:4:5:6:7:8]:1"},
      {"[::ffff:1.2.3.4]:80", "[::ffff:1.2.3.4]:80"},
      {"[1:2:3:4:5:6:1.2.3.4]:80", "[1:2:3:4:5:6:102:304]:80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(parse_socket_address(c.input)), c.canonical) << c.input;
  }
}

TEST(ParseSocketAddress, KeepsTheScope) {
  EXPECT_EQ(parse_socket_address("[fe80::1%2]:80").address().to_v6().scope_id(), 2u);
}

TEST(ParseSocketAddress, Refuses) {
  // The scope 4294967296 is 2^32, one more than 32 bits can hold.
  const char* cases[] = {
      "localhost:8787", "127.0.0.1",        "127.0.0.1:65536",  " 127.0.0.1:8787",
      "127.0.0.1:8787 ", "127.0.0.1:",      "01.2.3.4:80",      "1.2.3.256:80",
      "1.2.3:80",       "1.2.3.4.5:80",     "::1:80",           "[::1]",
      "[::1]:",         "[1:2:3:4:5:6:7:8:9]:1", "[1::2::3]:1", "[12345::]:1",
      "[1.2.3.4::]:1",  "[::1%]:80",        "[::1]%2:80",       "127.0.0.1:-1",
      "127.0.0.1:+80",  "",                 "[::1%4294967296]:1", "1.2.3.0x4:80",
  };
  for (const char* input : cases) {
    try {
      parse_socket_address(input);
      // Records the failure without leaving the loop, so the remaining inputs still run.
      ADD_FAILURE() << "accepted: \"" << input << "\"";
    } catch (const common::Error& e) {
      EXPECT_STREQ(e.what(), "invalid socket address syntax") << input;
    }
  }
}

}  // namespace
}  // namespace velnor::config
