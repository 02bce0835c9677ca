/*
 * Checks how a raw request becomes the view that handlers read: which header values count as text,
 * how a query string is decoded, and which path, method and client the view reports. The cases fix
 * what is left as received as much as what is changed.
 */
#include "api/request_view.h"

#include <gtest/gtest.h>

#include "support.h"

namespace velnor::api {
namespace {

TEST(HeaderText, AcceptsTabAndPrintableAsciiOnly) {
  // The value with a NUL is built with an explicit length of 3; as a plain literal it would end
  // after `a` and pass as text.
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"Bearer abc", true},
      {"a\tb", true},
      {"~ !", true},
      {"a\x7f", false},
      {"a\x1f", false},
      {"caf\xC3\xA9", false},
      {std::string("a\0b", 3), false},
      {"\x80", false},
  };
  for (const auto& [value, text] : cases) {
    const auto got = header_text(std::optional<std::string_view>(value));
    EXPECT_EQ(got.has_value(), text) << value;
    // The value is compared just for accepted cases, since reading an empty optional is undefined.
    if (text) {
      EXPECT_EQ(*got, value);
    }
  }
  EXPECT_FALSE(header_text(std::nullopt));
}

TEST(HeaderText, LooksAtTheFirstFieldOnly) {
  http::Headers headers;
  headers.append("Cookie", "caf\xC3\xA9");
  headers.append("cookie", "vnadmin=x");
  // The second cookie is valid text, yet the first field decides, so the result is empty.
  EXPECT_FALSE(header_text(headers, "cookie"));
  // Erasing ignores case and removes both fields; otherwise the unreadable first one would still
  // hide the one appended next.
  headers.erase("cookie");
  headers.append("COOKIE", "a=1");
  EXPECT_EQ(header_text(headers, "cookie"), "a=1");
  EXPECT_FALSE(header_text(headers, "origin"));
}

TEST(ParseQuery, DecodesFormData) {
  using Map = std::map<std::string, std::string>;
  // A repeated key keeps its last value and empty pairs are skipped. Broken percent escapes stay
  // as written. A pair is split at its first `=` before decoding, so `k%3D=v=w` gives the key `k=`
  // and the value `v=w`.
  const std::pair<std::optional<std::string_view>, Map> cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {"offset=50&q=a+b", {{"offset", "50"}, {"q", "a b"}}},
      {"q=%E5%B2%9A&q=x", {{"q", "x"}}},
      {"a&&b=", {{"a", ""}, {"b", ""}}},
      {"p=%zz%4", {{"p", "%zz%4"}}},
      {"k%3D=v=w", {{"k=", "v=w"}}},
  };
  for (const auto& [query, expected] : cases) {
    EXPECT_EQ(parse_query(query), expected) << query.value_or("<none>");
  }
}

TEST(MakeRequestView, KeepsThePathAsReceived) {
  // Escapes, letter case and a trailing slash stay as they came. An absolute target without a path
  // and a bare authority both give `/`.
  const std::pair<std::string, std::string> cases[] = {
      {"/api/v1/account/?x=1", "/api/v1/account/"},
      {"/a%2Fb", "/a%2Fb"},
      {"/Admin", "/Admin"},
      {"http://h?x", "/"},
      {"example.com:443", "/"},
  };
  for (const auto& [target, path] : cases) {
    const http::Request request = test::make_request("GET", target);
    EXPECT_EQ(make_request_view(request, "local").path, path) << target;
  }
  const http::Request request = test::make_request("delete", "/x?offset=1", {{"Host", "h"}});
  const RequestView view = make_request_view(request, "::1");
  // The method is not upper-cased.
  EXPECT_EQ(view.method, "delete");
  EXPECT_EQ(view.client, "::1");
  EXPECT_EQ(view.query.at("offset"), "1");
  EXPECT_EQ(view.headers.get("host"), "h");
}

}  // namespace
}  // namespace velnor::api
