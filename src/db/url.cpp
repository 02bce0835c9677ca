#include "db/url.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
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

// libpq's parse of `url`: the options it sets (keyword, value), or its message when it
// refuses the URL.
struct LibpqParse {
  std::vector<std::pair<std::string, std::string>> options;
  std::optional<std::string> refusal;
};

LibpqParse libpq_parse(const std::string& url) {
  const detail::Pq& pq = detail::libpq();
  char* err = nullptr;
  PQconninfoOption* options = pq.PQconninfoParse(url.c_str(), &err);
  LibpqParse parse;
  if (options == nullptr) {
    std::string why = err != nullptr ? err : "out of memory";
    pq.PQfreemem(err);
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    parse.refusal = std::move(why);
    return parse;
  }
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val != nullptr) parse.options.emplace_back(o->keyword, o->val);
  }
  pq.PQconninfoFree(options);
  return parse;
}

// The URL after its scheme; nothing when it has neither PostgreSQL scheme.
std::optional<std::string_view> after_scheme(std::string_view url) {
  for (const std::string_view scheme : {"postgresql://", "postgres://"}) {
    if (url.starts_with(scheme)) return url.substr(scheme.size());
  }
  return std::nullopt;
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
    if (libpq_parse(probe).refusal) return part;
  }
  return {};
}

// libpq's message for a refused URL without what it quotes: a token of the URL (the password,
// or the value of a password parameter, among them), a query parameter or the whole URL. An
// unexpected character's clause also gives the character and its position, which tell one
// character of the password and its length: only the rest is kept.
std::string without_quotes(const std::string& refusal) {
  std::string why = refusal.substr(0, refusal.find(": \""));
  constexpr std::string_view kUnexpected = "unexpected character \"";
  if (why.starts_with(kUnexpected)) {
    if (const auto in = why.find(" in URI"); in != std::string::npos) {
      why = "unexpected character" + why.substr(in);
    }
  }
  return why;
}

DbError misread_url(std::string_view fault) {
  return bad_url(fmt::format(
      "{}; percent-encode reserved characters in the password (\"@\" as %40, \"/\" as %2F)",
      fault));
}

bool ports_are_numbers(std::string_view ports) {
  for (std::size_t from = 0;;) {
    const auto comma = ports.find(',', from);
    const std::string_view port =
        ports.substr(from, comma == std::string_view::npos ? comma : comma - from);
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    if (comma == std::string_view::npos) return true;
    from = comma + 1;
  }
}

// libpq divides a URL whose password holds an unescaped "@" or "/" elsewhere than its writer
// meant: the user information ends at the first "@" before any "/", so that the rest of the
// password becomes part of the host, or the host and the port. Its connect errors then quote
// that piece of the password as a host name or a port. Such a URL is refused by the part at
// fault, which the password's escapes mend.
void refuse_misread(std::string_view rest, const LibpqParse& parse) {
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  if (std::count(authority.begin(), authority.end(), '@') > 1) {
    throw misread_url("more than one \"@\" in the part before the database name");
  }
  for (const auto& [keyword, value] : parse.options) {
    if (keyword == "host" && value.find('@') != std::string::npos) {
      throw misread_url("the host holds \"@\"");
    }
    if (keyword == "port" && !ports_are_numbers(value)) {
      throw misread_url("the port is not a number");
    }
  }
}

// A URL that libpq refuses is reported by libpq's reason and the part at fault; one that it
// takes is refused still when libpq would misread it. A text that is no URL is read by libpq
// as its "key=value" form, whose messages quote a whole word: none of them is kept.
detail::Target parse_postgres(std::string_view url) {
  const std::string text(url);
  const LibpqParse parse = libpq_parse(text);
  const std::optional<std::string_view> rest = after_scheme(url);
  if (!parse.refusal) {
    if (rest) refuse_misread(*rest, parse);
    return {detail::Engine::postgres, text, 0};
  }
  if (!rest) throw bad_url("not a postgres:// or postgresql:// URL");
  std::string why = without_quotes(*parse.refusal);
  if (const std::string part = faulty_part(*rest); !part.empty()) {
    why += fmt::format(" in {}", part);
  }
  throw bad_url(why);
}

// What no connect error may quote: any run of this many characters of the password.
constexpr std::size_t kPiece = 4;

// Every run of kPiece characters (the whole text, when shorter) of each of `forms`.
std::vector<std::string> pieces_of(const std::vector<std::string>& forms) {
  std::vector<std::string> pieces;
  for (const std::string& form : forms) {
    if (form.empty()) continue;
    const std::size_t n = std::min(kPiece, form.size());
    for (std::size_t i = 0; i + n <= form.size(); ++i) pieces.push_back(form.substr(i, n));
  }
  return pieces;
}

bool holds_piece(std::string_view text, const std::vector<std::string>& pieces) {
  return std::any_of(pieces.begin(), pieces.end(), [text](const std::string& p) {
    return text.find(p) != std::string_view::npos;
  });
}

// The password of `url` in each form its connect errors could quote: as libpq reads it
// (decoded), as written in the user information or a password parameter, and as written when
// libpq took part of it for the host, port and database name: the text between the user
// name's ":" and the last "@" before the query.
std::vector<std::string> password_forms(std::string_view url, const LibpqParse& parse) {
  std::vector<std::string> forms;
  for (const auto& [keyword, value] : parse.options) {
    if (keyword == "password") forms.push_back(value);
  }
  const std::optional<std::string_view> rest = after_scheme(url);
  if (!rest) return forms;
  const UrlParts parts = split_url(*rest);
  forms.emplace_back(parts.password);
  constexpr std::string_view kParameter = "password=";
  for (const std::string_view param : parts.params) {
    if (param.starts_with(kParameter)) forms.emplace_back(param.substr(kParameter.size()));
  }
  const std::string_view before_query = rest->substr(0, rest->find('?'));
  const auto at = before_query.rfind('@');
  const auto colon = before_query.find(':');
  if (at != std::string_view::npos && colon < at) {
    forms.emplace_back(before_query.substr(colon + 1, at - colon - 1));
  }
  return forms;
}

// What libpq read from the URL that holds `text` (a piece of the password), by name.
std::string part_holding(std::string_view text, const LibpqParse& parse) {
  for (const auto& [keyword, value] : parse.options) {
    if (keyword == "password" || value.find(text) == std::string::npos) continue;
    if (keyword == "host") return "the host";
    if (keyword == "hostaddr") return "the host address";
    if (keyword == "port") return "the port";
    if (keyword == "dbname") return "the database name";
    if (keyword == "user") return "the user name";
    return fmt::format("the {} option", keyword);
  }
  return "a part of the URL";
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

std::string without_password(std::string_view message, const std::string& url) {
  const LibpqParse parse = libpq_parse(url);
  const std::vector<std::string> pieces = pieces_of(password_forms(url, parse));
  if (pieces.empty()) return std::string(message);
  const auto withheld = [&](std::string_view text) {
    return fmt::format("({}, which holds a piece of the password)", part_holding(text, parse));
  };
  // Quoted values whole, and outside quotes the words between spaces, commas and brackets.
  // `kept` is `out` without what replaced a value: the check below reads only the message.
  std::string out, kept;
  for (std::size_t i = 0; i < message.size();) {
    if (message[i] == '"') {
      if (const auto close = message.find('"', i + 1); close != std::string_view::npos) {
        const std::string_view value = message.substr(i + 1, close - i - 1);
        if (holds_piece(value, pieces)) {
          out += withheld(value);
        } else {
          out += message.substr(i, close - i + 1);
          kept += message.substr(i, close - i + 1);
        }
        i = close + 1;
        continue;
      }
    }
    const auto end = std::min(message.find_first_of(" \t\n,()\"", i), message.size());
    if (end == i) {
      out.push_back(message[i]);
      kept.push_back(message[i++]);
      continue;
    }
    const std::string_view word = message.substr(i, end - i);
    if (holds_piece(word, pieces)) {
      out += withheld(word);
    } else {
      out += word;
      kept += word;
    }
    i = end;
  }
  // A piece that spans a quote, as a password holding one can make it.
  if (holds_piece(kept, pieces)) {
    return "the connection failed; its error is withheld, as it holds a piece of the password";
  }
  return out;
}

}  // namespace detail

}  // namespace velnor::db
