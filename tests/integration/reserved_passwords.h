// PostgreSQL URLs whose password holds one character that URLs reserve, unescaped, and the
// check that a text holds no piece of such a password: what check, run and the setup page
// never show, however libpq would divide the URL.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/pg.h"

namespace velnor::test {

struct ReservedPassword {
  std::string password;  // as written in the URL
  std::string url;
  std::string refusal;  // check's report when the URL is refused before any connect, else empty
};

// Each reserved character between two halves of a password. The role does not exist, so that
// a URL that libpq reads as meant fails at the test server (or, without one, at a closed port).
// Every 4 characters of the password in a row hold an upper-case letter: no hexadecimal id or
// ordinary word of a log holds one by chance.
inline std::vector<ReservedPassword> reserved_passwords() {
  std::string server = "127.0.0.1:1";
  if (const auto base = pg_test_url()) {
    const auto at = base->find('@') + 1;
    server = base->substr(at, base->find('/', at) - at);
  }
  const std::string hint =
      "; percent-encode reserved characters in the password (\"@\" as %40, \"/\" as %2F)\n";
  std::vector<ReservedPassword> list;
  for (const char c : std::string_view(":/?#[]@!$&'()*+,;=%")) {
    const std::string password = std::string("Qx7Zk9") + c + "Wv3Jm8";
    std::string refusal;
    if (c == '@') {
      refusal = "Error: invalid database URL: more than one \"@\" in the part before the "
                "database name" + hint;
    } else if (c == '/') {
      refusal = "Error: invalid database URL: the port is not a number" + hint;
    } else if (c == '%') {
      refusal = "Error: invalid database URL: invalid percent-encoded token in the password\n";
    }
    list.push_back({password, "postgres://nosuchrole:" + password + "@" + server + "/velnor_test",
                    refusal});
  }
  return list;
}

inline void expect_no_piece(std::string_view text, const std::string& password,
                            const std::string& where) {
  for (std::size_t i = 0; i + 4 <= password.size(); ++i) {
    const std::string piece = password.substr(i, 4);
    EXPECT_EQ(text.find(piece), std::string_view::npos)
        << where << " holds \"" << piece << "\": " << text;
  }
}

}  // namespace velnor::test
