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
       "invalid database URL: unexpected character in URI (expected \":\" or \"/\") in the host or "
       "port"},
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
      // What libpq would divide elsewhere than meant: the rest of the password as the host, or
      // as the host and the port.
      {"postgres://velnor:Hunter2@SecretX@127.0.0.1:5/db",
       "invalid database URL: more than one \"@\" in the part before the database name; "
       "percent-encode reserved characters in the password (\"@\" as %40, \"/\" as %2F)"},
      {"postgres://velnor:Hunter2/SecretX@127.0.0.1:5/db",
       "invalid database URL: the port is not a number; percent-encode reserved characters in "
       "the password (\"@\" as %40, \"/\" as %2F)"},
      {"postgres://velnor:Hunter2?Secret@X@127.0.0.1:5/db",
       "invalid database URL: the host holds \"@\"; percent-encode reserved characters in the "
       "password (\"@\" as %40, \"/\" as %2F)"},
      {"postgres://u@h/db?host=Hunter2@SecretX",
       "invalid database URL: the host holds \"@\"; percent-encode reserved characters in the "
       "password (\"@\" as %40, \"/\" as %2F)"},
      {"postgres://u@h1:5,h2:Hunter2/db",
       "invalid database URL: the port is not a number; percent-encode reserved characters in "
       "the password (\"@\" as %40, \"/\" as %2F)"},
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
        "postgres://u:Hunter2%40SecretX%2F@127.0.0.1:5/db", "postgres://u:Hun?ter#2:X@h/db",
        "postgres://u@h/db?application_name=a@b", "postgres://u@[::1]:5,h2,h3:/db",
        "postgresql://u@h1:5,h2:6/db?target_session_attrs=any", "postgres://", "postgresql:///db"}) {
    SCOPED_TRACE(url);
    const Target target = parse_url(url);
    EXPECT_EQ(target.engine, Engine::postgres);
    EXPECT_EQ(target.location, url);
  }
}

// A connect error that quotes a piece of the password, in any form the URL gives it, names the
// part instead; the rest of the message is kept.
TEST(PostgresUrl, AConnectErrorNamesWhatHoldsAPieceOfThePassword) {
  struct Case {
    const char* url;
    const char* error;
    const char* scrubbed;
  };
  const Case cases[] = {
      {"postgres://velnor:Hunter2SecretX@127.0.0.1:1/db",
       "connection to server at \"127.0.0.1\", port 1 failed: Connection refused",
       "connection to server at \"127.0.0.1\", port 1 failed: Connection refused"},
      {"postgres://velnor:Hunter2SecretX@Hunter2SecretX/db",
       "could not translate host name \"Hunter2SecretX\" to address: Name or service not known",
       "could not translate host name (the host, which holds a piece of the password) to "
       "address: Name or service not known"},
      // Decoded, and as the user name.
      {"postgres://cret%21X:Hunter2Se%63ret%21X@h/db", "FATAL:  role \"cret!X\" does not exist",
       "FATAL:  role (the user name, which holds a piece of the password) does not exist"},
      // As written in a password parameter, and a word outside quotes.
      {"postgres://u@h:5432/db?password=x%35432y",
       "connection to server at \"h\", port 5432 failed: timeout",
       "connection to server at \"h\", port (the port, which holds a piece of the password) "
       "failed: timeout"},
      // A password whose "/" libpq took for the end of the host and port: what follows is read
      // as the database name.
      {"postgres://velnor:1/SecretX@127.0.0.1/db",
       "FATAL:  database \"SecretX@127.0.0.1/db\" does not exist",
       "FATAL:  database (the database name, which holds a piece of the password) does not "
       "exist"},
      // A piece across a quote.
      {"postgres://u:ab%22cd@h/db", "FATAL:  x\"ab\"cd\"",
       "the connection failed; its error is withheld, as it holds a piece of the password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(without_password(c.error, c.url), c.scrubbed);
  }
}

}  // namespace
}  // namespace velnor::db::detail
