/*
 * Checks the rule that decides whether a request's Origin header is acceptable. A table drives
 * `same_origin` through origins that are absent or unusable, equal to the public address, or
 * compared with the Host header. A second test covers the authority passed as a third argument,
 * which counts when there is no Host header.
 */
#include "api/origin.h"

#include <gtest/gtest.h>

namespace velnor::api {
namespace {

// An empty optional means the header is not sent at all, which differs from sending it with an
// empty value.
struct OriginCase {
  std::optional<std::string> origin;
  std::optional<std::string> host;
  bool allowed;
};

// Compared as a whole: the same address with a trailing slash is refused in the last case, because
// it then has to match the host.
constexpr std::string_view kPublic = "https://sync.example.org";

TEST(SameOrigin, FollowsTheOriginRules) {
  const OriginCase cases[] = {
      // No usable origin.
      {std::nullopt, "sync.example.org", true},
      {std::nullopt, std::nullopt, true},
      {"https://caf\xC3\xA9.example", "other.example", true},
      {"https://x.example\x7f", std::nullopt, true},
      // The public address itself, whatever the host.
      {"https://sync.example.org", "other.example", true},
      {"https://sync.example.org", std::nullopt, true},
      // Against the host header.
      {"http://127.0.0.1:8787", "127.0.0.1:8787", true},
      {"HTTP://LAN.EXAMPLE:8787", "lan.example:8787", true},
      {"http://lan.example:8787/", "lan.example:8787", true},
      {"http://lan.example:8787", "lan.example:8787/", true},
      {"http://lan.example:8787", "lan.example:8787//", true},
      {"https://lan.example:443", "lan.example", true},
      {"http://lan.example:8787/app", "lan.example:8787", false},
      {"http://lan.example:8787?x", "lan.example:8787", false},
      {"http://lan.example:8787", "LAN.example:8787", false},
      {"http://other.example", "lan.example", false},
      {"http://lan.example:80", "lan.example:80", false},
      {"ftp://lan.example", "lan.example", false},
      {"null", "lan.example", false},
      {"lan.example", "lan.example", false},
      {"http://lan.example", std::nullopt, false},
      {"http://lan.example", "lan.exampl\xC3\xA9", false},
      {"http://[::1]:8787", "[::1]:8787", true},
      {"https://sync.example.org/", "other.example", false},
  };
  for (const auto& c : cases) {
    http::Headers headers;
    if (c.origin) headers.append("Origin", *c.origin);
    if (c.host) headers.append("Host", *c.host);
    EXPECT_EQ(same_origin(headers, kPublic), c.allowed)
        << c.origin.value_or("<none>") << " / " << c.host.value_or("<none>");
  }
}

TEST(SameOrigin, TakesTheAuthorityWithoutAHostHeader) {
  http::Headers headers{{"origin", "HTTP://LAN.EXAMPLE:8787"}};
  EXPECT_TRUE(same_origin(headers, kPublic, "lan.example:8787"));
  EXPECT_FALSE(same_origin(headers, kPublic, "other.example:8787"));
  // With neither a host nor an authority there is nothing to compare with, so a readable origin
  // other than the public one is refused.
  EXPECT_FALSE(same_origin(headers, kPublic, std::nullopt));
  // A host header, even one that is not text, comes first.
  headers.append("host", "lan.example:8787\x80");
  // The authority alone would match, so the refusal shows that an unreadable host does not fall
  // back to it.
  EXPECT_FALSE(same_origin(headers, kPublic, "lan.example:8787"));
}

}  // namespace
}  // namespace velnor::api
