/*
 * Pins the default settings and the text forms a Config can be written in. The pretty and compact
 * strings list the members in one fixed order, while the JSON value form prints its keys sorted.
 * Expected strings are compared whole, so a new field, a changed default or a moved member breaks
 * several tests at once.
 */
#include "config/config.h"

#include <gtest/gtest.h>

namespace velnor::config {
namespace {

TEST(Config, Defaults) {
  const Config c;
  EXPECT_EQ(c.listen, "127.0.0.1:8787");
  EXPECT_EQ(c.public_url, "http://127.0.0.1:8787");
  EXPECT_EQ(c.database, "sqlite");
  EXPECT_EQ(c.database_url, "");
  EXPECT_FALSE(c.registration);
  EXPECT_TRUE(c.backup_enabled);
  EXPECT_EQ(c.backup_hours, 12u);
  EXPECT_EQ(c.backup_days, 60u);
  EXPECT_EQ(c.backup_max_mb, 2048u);
  EXPECT_EQ(c.audit_days, 90);
  EXPECT_EQ(c.quota_mb, 75);
  EXPECT_EQ(c.tls_cert, "");
  EXPECT_EQ(c.tls_key, "");
  EXPECT_EQ(Config::expecting, "struct Config");
}

TEST(Config, PrettyTextOfTheDefaults) {
  EXPECT_EQ(Config{}.serialize_pretty(),
            "{\n"
            "  \"listen\": \"127.0.0.1:8787\",\n"
            "  \"public_url\": \"http://127.0.0.1:8787\",\n"
            "  \"database\": \"sqlite\",\n"
            "  \"database_url\": \"\",\n"
            "  \"registration\": false,\n"
            "  \"backup_enabled\": true,\n"
            "  \"backup_hours\": 12,\n"
            "  \"backup_days\": 60,\n"
            "  \"backup_max_mb\": 2048,\n"
            "  \"audit_days\": 90,\n"
            "  \"quota_mb\": 75,\n"
            "  \"tls_cert\": \"\",\n"
            "  \"tls_key\": \"\"\n"
            "}");
}

TEST(Config, CompactTextOfTheDefaults) {
  EXPECT_EQ(Config{}.serialize(),
            "{\"listen\":\"127.0.0.1:8787\",\"public_url\":\"http://127.0.0.1:8787\","
            "\"database\":\"sqlite\",\"database_url\":\"\",\"registration\":false,"
            "\"backup_enabled\":true,\"backup_hours\":12,\"backup_days\":60,"
            "\"backup_max_mb\":2048,\"audit_days\":90,\"quota_mb\":75,\"tls_cert\":\"\","
            "\"tls_key\":\"\"}");
}

// The same defaults as above, but audit_days comes first and listen eighth, because this form
// orders keys alphabetically and not by declaration.
TEST(Config, ValueFormPrintsSortedKeys) {
  EXPECT_EQ(Config{}.to_json().dump(),
            "{\"audit_days\":90,\"backup_days\":60,\"backup_enabled\":true,\"backup_hours\":12,"
            "\"backup_max_mb\":2048,\"database\":\"sqlite\",\"database_url\":\"\","
            "\"listen\":\"127.0.0.1:8787\",\"public_url\":\"http://127.0.0.1:8787\","
            "\"quota_mb\":75,\"registration\":false,\"tls_cert\":\"\",\"tls_key\":\"\"}");
  EXPECT_TRUE(Config{}.to_json()["backup_hours"].is_number_integer());
}

TEST(Config, StringsEscapeOnlyQuoteBackslashAndControls) {
  Config c;
  c.tls_cert = "a\"b\\c\x01\n\t/é\x7f";
  c.audit_days = -5;
  const std::string text = c.serialize();
  EXPECT_NE(text.find("\"tls_cert\":\"a\\\"b\\\\c\\u0001\\n\\t/é\x7f\""), std::string::npos)
      << text;
  // The comma in the pattern closes the number, so -50 would not match.
  EXPECT_NE(text.find("\"audit_days\":-5,"), std::string::npos) << text;
}

TEST(Config, CopyIsIndependent) {
  Config a;
  Config b = a;
  // Only the copy changes, and this one differing member must make the two configs unequal.
  b.listen = "0.0.0.0:80";
  EXPECT_EQ(a.listen, "127.0.0.1:8787");
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace velnor::config
