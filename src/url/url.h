// Url: an absolute URL parsed and serialized by the WHATWG URL Standard's basic parser.
//
// Every scheme parses: the special schemes (http, https, ws, wss, ftp, file) with full host
// processing (IPv4 number forms, IPv6, percent-decoding, international names through ICU's
// UTS #46), the others with opaque hosts and paths. There is no base URL, so a relative input
// fails. The accessors answer like the URL API of browsers ("https:", "?q", "#f", ...).
//
// A Url is a value; const members may be called from many threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "url/record.h"

namespace velnor::url {

// Why an input is not an absolute URL. The message is the reason alone, one of:
// "relative URL without a base", "empty host", "invalid port number", "invalid IPv4 address",
// "invalid IPv6 address", "invalid domain character", "invalid international domain name".
class ParseError : public common::Error {
 public:
  using common::Error::Error;
};

class Url {
 public:
  // Parses `input` (UTF-8; ill-formed bytes read as U+FFFD). Leading and trailing C0 controls
  // and blanks and every tab and newline are ignored. Throws ParseError.
  static Url parse(std::string_view input);
  // As parse, but answers nullopt where parse throws.
  static std::optional<Url> try_parse(std::string_view input);

  // The serialization, e.g. "https://example.com/".
  std::string href() const;
  // "https:" — the scheme with its colon.
  std::string protocol() const { return record_.scheme + ":"; }
  // The lower-case scheme without colon, e.g. "https".
  const std::string& scheme() const { return record_.scheme; }
  const std::string& username() const { return record_.username; }
  const std::string& password() const { return record_.password; }
  // Host with ":port" when there is a port; "" without host.
  std::string host() const;
  // Serialized host ("example.com", "10.0.0.1", "[::1]"); "" without host.
  std::string hostname() const { return record_.host.value_or(""); }
  bool has_host() const { return record_.host.has_value(); }
  // The port as text; "" when absent or the scheme's default.
  std::string port() const;
  std::optional<std::uint16_t> port_number() const { return record_.port; }
  // The path as serialized, e.g. "/" for "http://h"; the opaque path of "mailto:x" is "x".
  std::string pathname() const;
  bool has_opaque_path() const { return record_.opaque_path.has_value(); }
  // "?" and the query; "" when the query is absent or empty (see query()).
  std::string search() const;
  // The query without "?"; an empty text for a lone "?", nullopt for none.
  const std::optional<std::string>& query() const { return record_.query; }
  // "#" and the fragment; "" when the fragment is absent or empty (see fragment()).
  std::string hash() const;
  // The fragment without "#"; an empty text for a lone "#", nullopt for none.
  const std::optional<std::string>& fragment() const { return record_.fragment; }
  // "scheme://host[:port]" for http, https, ws, wss and ftp (and blob: URLs of http(s)
  // URLs); "null" for every other URL.
  std::string origin() const;

  // Changes the scheme as the URL API's protocol setter does: `value` up to its first ":"
  // becomes the scheme unless the standard's rules refuse it (special and non-special schemes
  // do not mix; file needs no credentials, port or empty host), in which case nothing
  // changes. A port equal to the new scheme's default is dropped.
  void set_protocol(std::string_view value);

 private:
  Url() = default;

  detail::Record record_;
};

// Replaces each "%" followed by two hex digits by the byte it names; leaves other bytes alone
// (the URL Standard's percent-decoding, also used for query strings and database URLs).
std::string percent_decode(std::string_view input);

}  // namespace velnor::url
