/*
 * Puts the parts of a parsed Record back together as text. Parsing and scheme changes are handed
 * to the parser, and the accessors build their answers from the stored, already encoded parts, so
 * nothing is encoded here.
 */
#include "url/url.h"

#include "url/parser.h"

namespace velnor::url {

Url Url::parse(std::string_view input) {
  Url url;
  url.record_ = detail::parse_record(input);
  return url;
}

// Only ParseError becomes nullopt; other exceptions, such as a failed allocation, still reach the
// caller.
std::optional<Url> Url::try_parse(std::string_view input) {
  try {
    return parse(input);
  } catch (const ParseError&) {
    return std::nullopt;
  }
}

std::string Url::href() const {
  std::string out = protocol();
  if (record_.host) {
    out += "//";
    if (record_.includes_credentials()) {
      out += record_.username;
      if (!record_.password.empty()) out += ":" + record_.password;
      out += '@';
    }
    out += host();
  } else if (!record_.opaque_path && record_.path.size() > 1 && record_.path[0].empty()) {
    // Without "/." the path "//x" would read back as a host.
    out += "/.";
  }
  out += pathname();
  if (record_.query) out += "?" + *record_.query;
  if (record_.fragment) out += "#" + *record_.fragment;
  return out;
}

std::string Url::host() const {
  if (!record_.host) return "";
  if (!record_.port) return *record_.host;
  return *record_.host + ":" + port();
}

std::string Url::port() const {
  return record_.port ? std::to_string(*record_.port) : std::string();
}

std::string Url::pathname() const {
  if (record_.opaque_path) return *record_.opaque_path;
  std::string out;
  // Each segment brings its own slash: one empty segment gives "/", and no segments give "".
  for (const auto& segment : record_.path) out += "/" + segment;
  return out;
}

std::string Url::search() const {
  return record_.query && !record_.query->empty() ? "?" + *record_.query : std::string();
}

std::string Url::hash() const {
  return record_.fragment && !record_.fragment->empty() ? "#" + *record_.fragment : std::string();
}

std::string Url::origin() const {
  const auto& scheme = record_.scheme;
  if (scheme == "blob") {
    const auto inner = try_parse(pathname());
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
    return "null";
  }
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
      scheme == "ftp") {
    return protocol() + "//" + host();
  }
  return "null";
}

void Url::set_protocol(std::string_view value) { detail::set_scheme(value, record_); }

}  // namespace velnor::url
