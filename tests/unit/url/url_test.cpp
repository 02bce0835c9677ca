/*
 * Pins down how absolute URLs are normalized, split into components and rejected, and what the
 * protocol setter changes or refuses. The tests feed text to Url::parse and read the result back
 * through the accessors, with href() standing for the whole serialized URL. Cases that differ only
 * in data sit in tables whose rows name themselves in the failure message. Rejected input goes
 * through both the throwing parse and try_parse, which have to agree.
 */
#include "url/url.h"

#include <gtest/gtest.h>

#include <string>

namespace velnor::url {
namespace {

TEST(Url, EmptyPathOfHttpReadsAsSlash) {
  // Port 80 is the default for http, so it is dropped: port() is empty, port_number() holds
  // nothing, and host() and origin() end without a colon.
  const auto url = Url::parse("HTTP://Example.COM:80");
  EXPECT_EQ(url.href(), "http://example.com/");
  EXPECT_EQ(url.scheme(), "http");
  EXPECT_EQ(url.protocol(), "http:");
  EXPECT_EQ(url.host(), "example.com");
  EXPECT_EQ(url.port(), "");
  EXPECT_FALSE(url.port_number().has_value());
  EXPECT_EQ(url.pathname(), "/");
  EXPECT_EQ(url.origin(), "http://example.com");
}

TEST(Url, BlanksAroundTheInputAreIgnored) {
  EXPECT_EQ(Url::parse("  http://127.0.0.1:8787/ \n").href(), "http://127.0.0.1:8787/");
}

TEST(Url, ComponentsOfAFullUrl) {
  // The ".." removes "a", so /a/../b becomes /b. The run of zero groups shrinks to "::" and hex
  // digits turn lower case, while 8443 stays because the https default is 443. The password keeps
  // its %20 undecoded.
  const auto url = Url::parse("https://user:pa%20ss@[2001:DB8:0:0:0:0:0:1]:8443/a/../b?q=1#frag");
  EXPECT_EQ(url.href(), "https://user:pa%20ss@[2001:db8::1]:8443/b?q=1#frag");
  EXPECT_EQ(url.username(), "user");
  EXPECT_EQ(url.password(), "pa%20ss");
  EXPECT_EQ(url.hostname(), "[2001:db8::1]");
  EXPECT_EQ(url.host(), "[2001:db8::1]:8443");
  EXPECT_EQ(url.port_number(), 8443);
  EXPECT_EQ(url.pathname(), "/b");
  EXPECT_EQ(url.search(), "?q=1");
  EXPECT_EQ(url.hash(), "#frag");
  EXPECT_EQ(url.origin(), "https://[2001:db8::1]:8443");
}

TEST(Url, LoneQueryAndFragmentMarksArePresentButEmpty) {
  // query() and fragment() tell an empty part from an absent one, but search() and hash() return
  // "" for an empty part. href() has to keep both marks.
  const auto url = Url::parse("http://h/?#");
  EXPECT_EQ(url.query(), "");
  EXPECT_EQ(url.fragment(), "");
  EXPECT_EQ(url.search(), "");
  EXPECT_EQ(url.hash(), "");
  EXPECT_EQ(url.href(), "http://h/?#");
  const auto bare = Url::parse("http://h/");
  EXPECT_FALSE(bare.query().has_value());
  EXPECT_FALSE(bare.fragment().has_value());
}

TEST(Url, HostForms) {
  struct Case {
    const char* input;
    const char* hostname;
  };
  // A last IPv4 part fills all remaining bytes, so 0x7f.1 is 127 followed by 1 spread over three
  // bytes; 2130706433 is 0x7F000001, and octal 0300 is 192. With zero runs of two and five groups,
  // the longer becomes "::". The sc host is neither decoded nor lowercased, as that scheme is not
  // one of the special ones.
  const Case cases[] = {
      {"http://0x7f.1/", "127.0.0.1"},
      {"http://2130706433/", "127.0.0.1"},
      {"http://0300.0250.0.01/", "192.168.0.1"},
      {"http://[::ffff:192.168.0.1]/", "[::ffff:c0a8:1]"},
      {"http://[0:0:1:0:0:0:0:0]/", "[0:0:1::]"},
      {"http://M%C3%BCnchen.DE/", "xn--mnchen-3ya.de"},
      {"http://XN--a.b/", "xn--a.b"},
      {"http://faß.de/", "xn--fa-hia.de"},
      {"sc://Op%61que.Host/", "Op%61que.Host"},
      {"file://localhost/etc", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Url::parse(c.input).hostname(), c.hostname) << c.input;
  }
}

TEST(Url, NonSpecialSchemesKeepOpaquePaths) {
  const auto url = Url::parse("mailto:Me@Example.net?subject=hi");
  EXPECT_TRUE(url.has_opaque_path());
  EXPECT_FALSE(url.has_host());
  EXPECT_EQ(url.pathname(), "Me@Example.net");
  EXPECT_EQ(url.search(), "?subject=hi");
  EXPECT_EQ(url.origin(), "null");
}

TEST(Url, FailuresCarryTheirReason) {
  struct Case {
    const char* input;
    const char* reason;
  };
  // The limits are probed just past the edge: 65536 exceeds a 16-bit port, 256 a byte, and
  // 0x100000000 is 2^32. %25 decodes to a percent sign, which a domain may not contain. The bytes
  // C2 AD are a soft hyphen, which mapping removes, leaving an empty host.
  const Case cases[] = {
      {"127.0.0.1:8787", "relative URL without a base"},
      {"/admin", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"http://", "empty host"},
      {"https://user@/", "empty host"},
      {"http://:80/", "empty host"},
      {"http://h:65536/", "invalid port number"},
      {"http://h:8a/", "invalid port number"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://0x100000000/", "invalid IPv4 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"http://[::1.2.3]/", "invalid IPv6 address"},
      {"http://a b/", "invalid domain character"},
      {"http://a%25b/", "invalid domain character"},
      {"sc://a<b/", "invalid domain character"},
      {"http://a\xEF\xBF\xBD.com/", "invalid international domain name"},
      {"http://xn--a.\xC3\x9F/", "invalid international domain name"},
      {"http://\xC2\xAD/", "empty host"},
      {"http://\xE2\x80\x8D.com/", "invalid international domain name"},
  };
  for (const auto& c : cases) {
    try {
      Url::parse(c.input);
      // Reached only when parse did not throw. The failure is non-fatal, so the remaining rows
      // still run.
      ADD_FAILURE() << c.input << " parsed";
    } catch (const ParseError& e) {
      EXPECT_STREQ(e.what(), c.reason) << c.input;
    }
    EXPECT_FALSE(Url::try_parse(c.input).has_value()) << c.input;
  }
}

TEST(Url, IllFormedUtf8ReadsAsReplacementCharacter) {
  // The byte FF never occurs in UTF-8, so it is read as U+FFFD, whose three bytes EF BF BD are
  // then percent-encoded.
  EXPECT_EQ(Url::parse("http://h/\xFF").pathname(), "/%EF%BF%BD");
}

TEST(Url, ProtocolSetterSwitchesToHttpsAndDropsTheDefaultPort) {
  auto url = Url::parse("http://example.com:443/x?y");
  // Port 443 is explicit under http but becomes the default under https and is dropped. Switching
  // back to http does not restore it.
  url.set_protocol("https");
  EXPECT_EQ(url.href(), "https://example.com/x?y");
  url.set_protocol("http:");
  EXPECT_EQ(url.href(), "http://example.com/x?y");
  url.set_protocol("wss");
  EXPECT_EQ(url.href(), "wss://example.com/x?y");
}

TEST(Url, ProtocolSetterRefusesWhatTheRulesForbid) {
  struct Case {
    const char* href;
    const char* value;
  };
  // The refusals cover a change between special and non-special schemes in both directions, file
  // for a URL with credentials, a scheme starting with a digit, and an empty value. The setter
  // reports nothing, so the unchanged href is the only evidence.
  const Case cases[] = {
      {"mailto:me@example.net", "https"},
      {"https://example.net/", "mailto"},
      {"https://u@example.net/", "file"},
      {"https://example.net/", "1http"},
      {"https://example.net/", ""},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.href);
    url.set_protocol(c.value);
    EXPECT_EQ(url.href(), Url::parse(c.href).href()) << c.href << " " << c.value;
  }
}

}  // namespace
}  // namespace velnor::url
