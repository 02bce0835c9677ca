// Parsing the pool's connection URLs: a PostgreSQL URL that libpq refuses is reported by the
// part at fault, never by its text, which may be the password.
#include <gtest/gtest.h>

#include <string>

#include "db/driver.h"
#include "db/error.h"

namespace velnor::db::detail {
namespace {

std::string refusal(const std::string& url) {
  try {
    parse_url(url);
  } catch (const DbError& e) {
    return e.what();
  }
  return "parsed";
}

TEST(PostgresUrl, ARefusedUrlNamesThePartAtFaultWithoutQuotingIt) {
  struct Case {
    const char* url;
    const char* message;
  };
  const Case cases[] = {
      {"postgres://u:Hunter2%zzSecretX@127.0.0.1:5/db",
       "invalid database URL: invalid percent-encoded token in the password"},
      {"postgresql://u:Hunter2%zzSecretX@127.0.0.1:5/db",
       "invalid database URL: invalid percent-encoded token in the password"},
      {"postgres://u:Hunter2%00SecretX@h/db",
       "invalid database URL: forbidden value %00 in percent-encoded value in the password"},
      {"postgres://u:Hunter2SecretX%@h/db",
       "invalid database URL: invalid percent-encoded token in the password"},
      {"postgres://u%zz:Hunter2SecretX@h/db",
       "invalid database URL: invalid percent-encoded token in the user name"},
      {"postgres://u:Hunter2SecretX@h%zz:5/db",
       "invalid database URL: invalid percent-encoded token in the host or port"},
      {"postgres://u:Hunter2SecretX@[::1/db",
       "invalid database URL: end of string reached when looking for matching \"]\" in IPv6 "
       "host address in URI in the host or port"},
      {"postgres://u:Hunter2SecretX@[]:5/db",
       "invalid database URL: IPv6 host address may not be empty in URI in the host or port"},
      {"postgres://u:Hunter2SecretX@[::1]x/db",
       "invalid database URL: unexpected character \"x\" at position 34 in URI (expected \":\" "
       "or \"/\") in the host or port"},
      {"postgres://u:Hunter2SecretX@h/d%zzb",
       "invalid database URL: invalid percent-encoded token in the database name"},
      {"postgres://u:Hunter2SecretX@h/db?sslmode=disable&nosuch=1",
       "invalid database URL: invalid URI query parameter in query parameter 2"},
      {"postgres://u@h/db?password=Hunter2%zzSecretX",
       "invalid database URL: invalid percent-encoded token in query parameter 1"},
      {"postgres://u@h?password=Hunter2=SecretX",
       "invalid database URL: extra key/value separator \"=\" in URI query parameter in query "
       "parameter 1"},
      {"postgres://u@h/db?Hunter2SecretX",
       "invalid database URL: missing key/value separator \"=\" in URI query parameter in query "
       "parameter 1"},
      // libpq reads this as its "key=value" form, whose messages quote the whole word.
      {"postgres:/u:Hunter2SecretX@h/db",
       "invalid database URL: not a postgres:// or postgresql:// URL"},
      {"postgres u:Hunter2SecretX", "invalid database URL: not a postgres:// or postgresql:// URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(refusal(c.url), c.message);
  }
}

TEST(PostgresUrl, AUrlThatLibpqTakesIsKeptAsItIs) {
  for (const std::string url :
       {"postgres://u:Hunter2%21SecretX@127.0.0.1:5/db?sslmode=disable",
        "postgresql://u@h1:5,h2:6/db?target_session_attrs=any", "postgres://", "postgresql:///db"}) {
    SCOPED_TRACE(url);
    const Target target = parse_url(url);
    EXPECT_EQ(target.engine, Engine::postgres);
    EXPECT_EQ(target.location, url);
  }
}

}  // namespace
}  // namespace velnor::db::detail
