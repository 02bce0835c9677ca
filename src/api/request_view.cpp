/*
 * Gathers what the handlers need from a request into one view, decoding the query on the way, and
 * holds the filter that decides whether a header value counts as text. Path, query and client text
 * are owned by the view.
 */
#include "api/request_view.h"

#include <algorithm>

#include "url/url.h"

namespace velnor::api {

namespace {

// "+" is a blank; "%2B" still decodes to "+".
std::string form_decode(std::string_view text) {
  // The replacement must come before the decoding: "a%2Bb+c" becomes "a%2Bb c" and then "a+b c",
  // while the other order would turn both signs into blanks.
  std::string spaced(text);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return url::percent_decode(spaced);
}

}  // namespace

RequestView make_request_view(const http::Request& request, std::string client) {
  const std::string_view path = request.path();
  return RequestView{
      .path = path.empty() ? std::string("/") : std::string(path),
      .method = request.method(),
      .headers = request.headers(),
      .authority = request.authority(),
      .query = parse_query(request.query()),
      .client = std::move(client),
  };
}

std::optional<std::string_view> header_text(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  for (const char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != 0x09 && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  return value;
}

std::optional<std::string_view> header_text(const http::Headers& headers, std::string_view name) {
  return header_text(headers.get(name));
}

std::map<std::string, std::string> parse_query(std::optional<std::string_view> query) {
  std::map<std::string, std::string> params;
  if (!query) return params;
  std::string_view rest = *query;
  // Pieces are split before they are decoded, so an encoded "&" or "=" stays part of its name or
  // value. "a=1&&b&a=2=3" gives a → "2=3" and b → "".
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    std::string name = form_decode(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    params.insert_or_assign(std::move(name), std::move(value));
  }
  return params;
}

}  // namespace velnor::api
