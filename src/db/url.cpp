#include "db/url.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/driver.h"
#include "db/error.h"
#include "db/pq_library.h"
#include "common/ascii.h"
#include "url/url.h"

namespace velnor::db {

namespace {

bool is_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

DbError bad_url(std::string_view why) {
  return DbError(DbErrorKind::other, fmt::format("invalid database URL: {}", why));
}

// Percent-decoding that refuses a "%" without two hex digits after it.
std::string percent_decode(std::string_view text) {
  for (std::size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 3)) {
    if (i + 2 >= text.size()) throw bad_url("truncated percent escape");
    if (common::hex_value(text[i + 1]) < 0 || common::hex_value(text[i + 2]) < 0) {
      throw bad_url("invalid percent escape");
    }
  }
  return url::percent_decode(text);
}

detail::Target parse_sqlite(std::string_view rest) {
  std::string_view path = rest;
  std::string_view query;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    path = rest.substr(0, q);
    query = rest.substr(q + 1);
  }
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  if (!query.empty()) {
    if (query == "mode=ro") {
      flags = SQLITE_OPEN_READONLY;
    } else if (query == "mode=rw") {
      flags = SQLITE_OPEN_READWRITE;
    } else if (query != "mode=rwc") {
      throw bad_url(fmt::format("unsupported SQLite option \"{}\"", query));
    }
  }
  std::string file = percent_decode(path);
  if (file.empty()) throw bad_url("empty SQLite path");
  return {detail::Engine::sqlite, std::move(file), flags};
}

// libpq's parse of `url`: its message, or nothing when it parses.
std::optional<std::string> libpq_refusal(const std::string& url) {
  const detail::Pq& pq = detail::libpq();
  char* err = nullptr;
  PQconninfoOption* options = pq.PQconninfoParse(url.c_str(), &err);
  if (options != nullptr) {
    pq.PQconninfoFree(options);
    return std::nullopt;
  }
  std::string why = err != nullptr ? err : "out of memory";
  pq.PQfreemem(err);
  while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
  return why;
}

// The parts of a PostgreSQL URL as libpq divides them, raw:
// "postgres[ql]://[user[:password]@]hosts[/dbname][?param&...]". The user information ends at
// the first "@" that comes before any "/".
struct UrlParts {
  std::string_view user, password, hosts, dbname;
  std::vector<std::string_view> params;
};

UrlParts split_url(std::string_view rest) {
  UrlParts parts;
  if (const auto at = rest.find_first_of("@/"); at != std::string_view::npos && rest[at] == '@') {
    const std::string_view userinfo = rest.substr(0, at);
    const auto colon = userinfo.find(':');
    parts.user = userinfo.substr(0, colon);
    if (colon != std::string_view::npos) parts.password = userinfo.substr(colon + 1);
    rest.remove_prefix(at + 1);
  }
  const auto end = rest.find_first_of("/?");
  parts.hosts = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (rest.starts_with('/')) {
    const auto query = rest.find('?');
    parts.dbname = rest.substr(1, query == std::string_view::npos ? query : query - 1);
    rest = query == std::string_view::npos ? std::string_view() : rest.substr(query);
  }
  if (rest.starts_with('?')) {
    rest.remove_prefix(1);
    for (std::size_t from = 0;;) {
      const auto amp = rest.find('&', from);
      parts.params.push_back(rest.substr(from, amp == std::string_view::npos ? amp : amp - from));
      if (amp == std::string_view::npos) break;
      from = amp + 1;
    }
  }
  return parts;
}

// The part of `rest` (a URL after its scheme) that libpq refuses when given it alone; empty
// when no part fails alone.
std::string faulty_part(std::string_view rest) {
  const UrlParts parts = split_url(rest);
  std::vector<std::pair<std::string, std::string>> probes = {
      {"the user name", fmt::format("postgresql://{}@", parts.user)},
      {"the password", fmt::format("postgresql://:{}@", parts.password)},
      {"the host or port", fmt::format("postgresql://{}", parts.hosts)},
      {"the database name", fmt::format("postgresql:///{}", parts.dbname)},
  };
  for (std::size_t i = 0; i < parts.params.size(); ++i) {
    probes.emplace_back(fmt::format("query parameter {}", i + 1),
                        fmt::format("postgresql://?{}", parts.params[i]));
  }
  for (const auto& [part, probe] : probes) {
    if (libpq_refusal(probe)) return part;
  }
  return {};
}

// libpq's parse messages end by quoting what they refuse: a token of the URL (the password, or
// the value of a password parameter, among them), a query parameter or the whole URL. Only the
// text before the quote is kept, and the part of the URL at fault is named instead. A text
// that is no URL is read by libpq as its "key=value" form, whose messages quote a whole word:
// none of them is kept.
detail::Target parse_postgres(std::string_view url) {
  const std::string text(url);
  const std::optional<std::string> refused = libpq_refusal(text);
  if (!refused) return {detail::Engine::postgres, text, 0};
  std::optional<std::string_view> rest;
  for (const std::string_view scheme : {"postgresql://", "postgres://"}) {
    if (url.starts_with(scheme)) rest = url.substr(scheme.size());
  }
  if (!rest) throw bad_url("not a postgres:// or postgresql:// URL");
  std::string why = refused->substr(0, refused->find(": \""));
  if (const std::string part = faulty_part(*rest); !part.empty()) {
    why += fmt::format(" in {}", part);
  }
  throw bad_url(why);
}

}  // namespace

std::string sqlite_url(const std::filesystem::path& file, std::string_view mode) {
  std::string out = "sqlite:";
  for (const unsigned char c : file.native()) {
    if (is_alnum(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  out += "?mode=";
  out += mode;
  return out;
}

namespace detail {

Target parse_url(std::string_view url) {
  constexpr std::string_view kSqlite = "sqlite:";
  if (url.substr(0, kSqlite.size()) == kSqlite) return parse_sqlite(url.substr(kSqlite.size()));
  return parse_postgres(url);
}

}  // namespace detail

}  // namespace velnor::db
