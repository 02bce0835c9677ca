/*
 * Compares the origin a request names with the address it was sent to, cheapest test first: a
 * missing origin or an exact public address settles it before any URL is parsed.
 */
#include "api/origin.h"

#include <string>

#include "api/request_view.h"
#include "security/text.h"
#include "url/url.h"

namespace velnor::api {

bool same_origin(const http::Headers& headers, std::string_view public_address,
                 std::optional<std::string_view> authority) {
  const auto origin = header_text(headers, "origin");
  if (!origin) return true;
  if (*origin == public_address) return true;
  // The authority counts only when the host header is absent; a host header that header_text
  // rejects makes the check fail.
  const auto host = headers.contains("host") ? header_text(headers, "host") : header_text(authority);
  if (!host) return false;
  const auto parsed = url::Url::try_parse(*origin);
  if (!parsed) return false;
  if (parsed->scheme() != "http" && parsed->scheme() != "https") return false;
  if (parsed->pathname() != "/") return false;
  const std::string expected = parsed->scheme() + "://" + std::string(security::without_trailing_slashes(*host));
  const std::string href = parsed->href();
  return security::without_trailing_slashes(href) == expected;
}

}  // namespace velnor::api
