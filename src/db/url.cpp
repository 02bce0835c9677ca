#include "db/url.h"

#include <sqlite3.h>

#include <fmt/format.h>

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

detail::Target parse_postgres(std::string_view url) {
  const detail::Pq& pq = detail::libpq();
  char* err = nullptr;
  const std::string text(url);
  PQconninfoOption* options = pq.PQconninfoParse(text.c_str(), &err);
  if (options == nullptr) {
    std::string why = err != nullptr ? err : "out of memory";
    pq.PQfreemem(err);
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    throw bad_url(why);
  }
  pq.PQconninfoFree(options);
  return {detail::Engine::postgres, text, 0};
}

}  // namespace

std::string sqlite_url(const std::filesystem::path& file) {
  std::string out = "sqlite:";
  for (const unsigned char c : file.native()) {
    if (is_alnum(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  out += "?mode=rwc";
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
