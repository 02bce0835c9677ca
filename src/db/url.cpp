#include "db/url.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include "db/driver.h"
#include "db/error.h"

namespace velnor::db {

namespace {

bool is_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

DbError bad_url(std::string_view why) {
  return DbError(DbErrorKind::other, fmt::format("invalid database URL: {}", why));
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) throw bad_url("truncated percent escape");
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) throw bad_url("invalid percent escape");
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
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
  char* err = nullptr;
  const std::string text(url);
  PQconninfoOption* options = PQconninfoParse(text.c_str(), &err);
  if (options == nullptr) {
    std::string why = err != nullptr ? err : "out of memory";
    PQfreemem(err);
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    throw bad_url(why);
  }
  PQconninfoFree(options);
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
