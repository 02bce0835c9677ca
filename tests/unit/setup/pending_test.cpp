// The pending-file record: its exact text and the forms the reader accepts and refuses.
#include "setup/pending.h"

#include <gtest/gtest.h>

namespace velnor::setup {
namespace {

TEST(PendingRecord, WritesCompactConfigThenMarker) {
  Pending pending;
  pending.config.database_url = "postgres://u:p@h/d";
  pending.marker = "abc_-9";
  // Compares the whole text, so a new, renamed or reordered config field has to be changed here as
  // well. The round trip below shows that the reader accepts what the writer produces.
  EXPECT_EQ(pending.serialize(),
            R"({"config":{"listen":"127.0.0.1:8787","public_url":"http://127.0.0.1:8787",)"
            R"("database":"sqlite","database_url":"postgres://u:p@h/d","registration":false,)"
            R"("backup_enabled":true,"backup_hours":12,"backup_days":60,"backup_max_mb":2048,)"
            R"("audit_days":90,"quota_mb":75,"tls_cert":"","tls_key":""},"marker":"abc_-9"})");
  EXPECT_EQ(Pending::deserialize(pending.serialize()), pending);
}

TEST(PendingRecord, AcceptsArrayFormExtraMembersAndSurroundingWhiteSpace) {
  Pending expected;
  expected.config.quota_mb = 5;
  expected.marker = "m";
  // In array form the position decides: config first, then marker. Omitted config keys keep their
  // defaults.
  EXPECT_EQ(Pending::deserialize(R"( [{"quota_mb":5},"m"] )"), expected);
  EXPECT_EQ(Pending::deserialize(R"({"note":[1,2],"marker":"m","config":{"quota_mb":5}})" "\n"),
            expected);
}

TEST(PendingRecord, RefusesBrokenFiles) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"config":{}})", "missing field `marker` at line 1 column 13"},
      {R"({"config":{},"marker":"m"}x)", "trailing characters at line 1 column 27"},
      {R"({"config":{"port":1},"marker":"m"})", "unknown field `port`"},
      {R"({"config":{},"marker":"m","marker":"n"})", "duplicate field `marker`"},
      {R"([{},"m",1])", "trailing characters"},
      {R"("x")", "expected struct Pending"},
      {"{", "EOF while parsing"},
  };
  for (const auto& c : cases) {
    try {
      Pending::deserialize(c.text);
      // Reached when nothing was thrown, which would otherwise pass unnoticed.
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const json::Error& e) {
      // Searches for a part of the message, since several entries leave out the position.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.text << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace velnor::setup
