// Records: decoding rows by column name on both engines, the JSON texts written, the JSON
// readers and their messages, and the constructors of audit events.
#include <set>

#include "db/error.h"
#include "db/queries.h"
#include "db/record_table.h"
#include "db/records.h"
#include "db/schema.h"
#include "json/error.h"
#include "support/test_db.h"

namespace velnor::db {
namespace {

using velnor::test::DbTest;

const User kUser{.id = "u1", .name = "Alice", .name_key = "alice", .email = "a@example.com",
                 .pass = "p", .role = "admin", .status = "active", .created = 10, .revision = 2,
                 .key_generation = 3, .envelope = "{\"k\":1}"};

class RowDecodingTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (!db_) return;  // skipped, or failed without a test server
    pool_ = run(open_database(db_->data_dir(), db_->config()));
  }
  void TearDown() override {
    if (db_) run(pool_.close());
  }
  Row fetch(const std::string& sql) { return run(pool_.fetch_one(sql)); }

  DbPool pool_;
};

TEST_P(RowDecodingTest, ColumnsAreFoundByNameWhateverTheirOrderAndExtras) {
  const User u = User::from_row(fetch(
      "SELECT 'x' AS extra, '{\"k\":1}' AS envelope, 3 AS key_generation, 2 AS revision, "
      "10 AS created, 'active' AS status, 'admin' AS role, 'p' AS pass, 'a@example.com' AS email, "
      "'alice' AS name_key, 'Alice' AS name, 'u1' AS id"));
  EXPECT_EQ(u, kUser);
}

TEST_P(RowDecodingTest, BundleMovedOutOfItsRowIsTheSameRecord) {
  const std::string sql =
      "SELECT 7 AS updated, 'd' AS device_id, 2 AS byte_size, '{\"c\":\"x\"}' AS body, "
      "1 AS generation, 'skins' AS namespace, 'u' AS user_id";
  const Bundle expected{.user_id = "u", .namespace_ = "skins", .generation = 1,
                        .body = "{\"c\":\"x\"}", .byte_size = 2, .device_id = "d", .updated = 7};
  const Row row = fetch(sql);
  EXPECT_EQ(Bundle::from_row(row), expected);
  EXPECT_EQ(Bundle::from_row(fetch(sql)), expected);
  try {
    Bundle::from_row(fetch("SELECT 'u' AS user_id, 'skins' AS namespace, 1 AS generation, 5 AS body"));
    ADD_FAILURE() << "no error";
  } catch (const DbError& e) {
    EXPECT_EQ(e.kind(), DbErrorKind::column_decode);
    EXPECT_EQ(std::string(e.what()),
              "error occurred while decoding column \"body\": expected text, found an integer");
  }
}

TEST_P(RowDecodingTest, NarrowIntegersWiden) {
  const Row row = fetch("SELECT CAST(7 AS INTEGER) AS a, CAST(-8 AS SMALLINT) AS b, "
                        "CAST(9223372036854775807 AS BIGINT) AS c");
  EXPECT_EQ(row.get_i64("a"), 7);
  EXPECT_EQ(row.get_i64("b"), -8);
  EXPECT_EQ(row.get_i64("c"), 9223372036854775807);
}

TEST_P(RowDecodingTest, WrongKindsAndMissingColumnsFail) {
  struct Case {
    std::string sql;
    DbErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"SELECT CAST(1.5 AS REAL) AS n", DbErrorKind::column_decode,
       "error occurred while decoding column \"n\": expected an integer, found a floating-point number"},
      {"SELECT 'x' AS n", DbErrorKind::column_decode,
       "error occurred while decoding column \"n\": expected an integer, found text"},
      {"SELECT NULL AS n", DbErrorKind::column_decode,
       "error occurred while decoding column \"n\": expected an integer, found NULL"},
      {"SELECT 1 AS m", DbErrorKind::column_not_found, "no column found for name: n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const Row row = fetch(c.sql);
    try {
      row.get_i64("n");
      ADD_FAILURE() << "decoded";
    } catch (const DbError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  try {
    fetch("SELECT 5 AS name").get_text("name");
    ADD_FAILURE() << "decoded";
  } catch (const DbError& e) {
    EXPECT_EQ(std::string(e.what()),
              "error occurred while decoding column \"name\": expected text, found an integer");
  }
}

TEST_P(RowDecodingTest, RecordWithAMissingColumnNamesIt) {
  try {
    Event::from_row(fetch("SELECT 'e' AS id, 1 AS at"));
    FAIL() << "decoded";
  } catch (const DbError& e) {
    EXPECT_EQ(e.kind(), DbErrorKind::column_not_found);
    EXPECT_EQ(std::string(e.what()), "no column found for name: user_id");
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, RowDecodingTest, VELNOR_BOTH_ENGINES);

TEST(RecordJson, RecordsAreWrittenCompactInFieldOrder) {
  EXPECT_EQ(kUser.serialize(),
            R"({"id":"u1","name":"Alice","name_key":"alice","email":"a@example.com","pass":"p",)"
            R"("role":"admin","status":"active","created":10,"revision":2,"key_generation":3,)"
            R"("envelope":"{\"k\":1}"})");
  const Bundle b{.user_id = "u", .namespace_ = "skins", .generation = 4,
                 .body = "{\"a\":\"\\\"\x01\x7f中\"}\n\t", .byte_size = 5, .device_id = "d",
                 .updated = -1};
  EXPECT_EQ(b.serialize(),
            "{\"user_id\":\"u\",\"namespace\":\"skins\",\"generation\":4,"
            "\"body\":\"{\\\"a\\\":\\\"\\\\\\\"\\u0001\x7f中\\\"}\\n\\t\",\"byte_size\":5,"
            "\"device_id\":\"d\",\"updated\":-1}");
  const Event e{.id = "e", .at = 1, .user_id = "u", .device_id = "d", .action = "upload",
                .namespace_ = "config", .status = 200, .generation = 2, .bytes = 3,
                .detail = "", .source_ip = "::1"};
  EXPECT_EQ(e.serialize(),
            R"({"id":"e","at":1,"user_id":"u","device_id":"d","action":"upload",)"
            R"("namespace":"config","status":200,"generation":2,"bytes":3,"detail":"",)"
            R"("source_ip":"::1"})");
}

TEST(RecordSql, InsertStatementsNameEveryColumnInFieldOrder) {
  EXPECT_EQ(INSERT_USER_SQL,
            "INSERT INTO vn_users(id,name,name_key,email,pass,role,status,created,revision,"
            "key_generation,envelope) VALUES($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11)");
  EXPECT_EQ(INSERT_EVENT_SQL,
            "INSERT INTO vn_events(id,at,user_id,device_id,action,namespace,status,generation,"
            "bytes,detail,source_ip) VALUES($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11)");
  EXPECT_EQ(column_list(BUNDLE_FIELDS),
            "user_id,namespace,generation,body,byte_size,device_id,updated");
}

TEST(RecordJson, WrittenRecordsReadBack) {
  EXPECT_EQ(User::deserialize(kUser.serialize()), kUser);
  const Bundle b{.user_id = "u", .namespace_ = "lexicon", .generation = 9223372036854775807,
                 .body = "{}", .byte_size = 0, .device_id = "d", .updated = 1};
  EXPECT_EQ(Bundle::deserialize(b.serialize()), b);
  const Event e = Event::with_source_ip("u", "d", "download", "skins", 200, 1, 2, "", "10.1.2.3");
  EXPECT_EQ(Event::deserialize(e.serialize()), e);
}

TEST(RecordJson, SessionDeviceViewLeavesOutTheTokenHash) {
  const Session s{.id = "s", .user_id = "u", .device_id = "d", .device_name = "pc",
                  .client_kind = "cli", .token_hash = "secret", .created = 1, .last_seen = 2,
                  .expires = 3};
  EXPECT_EQ(s.serialize().dump(),
            R"({"client_kind":"cli","created":1,"device_id":"d","device_name":"pc","expires":3,)"
            R"("id":"s","last_seen":2,"user_id":"u"})");
}

constexpr const char* kUserFields =
    R"("id":"u1","name":"Alice","name_key":"alice","email":"","pass":"p","role":"user",)"
    R"("status":"active","created":1,"revision":0,"key_generation":0)";
constexpr const char* kBundleArray = R"(["u","skins",1,"{}",2,"d",3])";
constexpr const char* kEventArray10 = R"(["e",1,"u","d","login","",200,0,0,""])";

TEST(RecordJson, ReadersAcceptTheirForms) {
  const User u = User::deserialize(std::string("{") + kUserFields +
                                   R"(,"envelope":"","extra":{"deep":[1,{"x":null}]},"n":5})");
  EXPECT_EQ(u.name, "Alice");
  EXPECT_EQ(u.envelope, "");
  const Bundle b = Bundle::deserialize(kBundleArray);
  EXPECT_EQ(b.namespace_, "skins");
  EXPECT_EQ(b.updated, 3);
  const Event e = Event::deserialize(kEventArray10);
  EXPECT_EQ(e.action, "login");
  EXPECT_EQ(e.source_ip, "");
  const Event o = Event::deserialize(
      R"({"id":"e","at":1,"user_id":"u","device_id":"d","action":"a","namespace":"","status":200,)"
      R"("generation":0,"bytes":0,"detail":""})");
  EXPECT_EQ(o.source_ip, "");
  EXPECT_EQ(Bundle::deserialize(R"(["u","skins",9223372036854775807,"{}",2,"d",3])").generation,
            9223372036854775807);
}

TEST(RecordJson, ReadersFailWithTheReadersMessages) {
  struct Case {
    const char* what;
    std::function<void()> read;
    std::string message;
  };
  const std::string user_object = std::string("{") + kUserFields;
  const Case cases[] = {
      {"user without envelope", [&] { User::deserialize(user_object + "}"); },
       "missing field `envelope`"},
      {"bundle with generation twice",
       [] { Bundle::deserialize(R"({"user_id":"u","generation":1,"generation":1})"); },
       "duplicate field `generation`"},
      {"bundle array of six", [] { Bundle::deserialize(R"(["u","skins",1,"{}",2,"d"])"); },
       "invalid length 6, expected struct Bundle with 7 elements"},
      {"user array of ten", [] { User::deserialize(R"(["u","n","k","","p","r","s",1,0,0])"); },
       "invalid length 10, expected struct User with 11 elements"},
      {"event array of nine", [] { Event::deserialize(R"(["e",1,"u","d","login","",200,0,0])"); },
       "invalid length 9, expected struct Event with 11 elements"},
      {"user status as a number",
       [&] { User::deserialize(R"(["u","n","k","","p","r",5,1,0,0,""])"); },
       "invalid type: integer `5`, expected a string"},
      {"event status as text", [] { Event::deserialize(R"(["e",1,"u","d","login","","200",0,0,""])"); },
       "invalid type: string \"200\", expected i64"},
      {"generation 1.0", [] { Bundle::deserialize(R"(["u","skins",1.0,"{}",2,"d",3])"); },
       "invalid type: floating point `1.0`, expected i64"},
      {"generation beyond i64",
       [] { Bundle::deserialize(R"(["u","skins",9223372036854775808,"{}",2,"d",3])"); },
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"a string", [] { Event::deserialize(R"("event")"); },
       "invalid type: string \"event\", expected struct Event"},
      {"null", [] { User::deserialize("null"); }, "invalid type: null, expected struct User"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.read();
      ADD_FAILURE() << "read";
    } catch (const json::Error& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_NE(std::string(e.what()).find(" at line 1 column "), std::string::npos) << e.what();
    }
  }
}

TEST(EventConstructors, NewEventsGetFreshIdsAndNow) {
  const Event a = Event::create("u", "d", "login", "", 200, 0, 0, "ok");
  const Event b = Event::create("u", "d", "login", "", 200, 0, 0, "ok");
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.id.size(), 36u);
  EXPECT_GT(a.at, 1700000000);
  EXPECT_EQ(a.detail, "ok");
  EXPECT_EQ(a.source_ip, "");
}

TEST(EventConstructors, SourceIpIsCleaned) {
  struct Case {
    std::string client;
    std::string source_ip;
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {std::string(100, 'a'), std::string(64, 'a')},
      {std::string(63, 'b') + "  cc", std::string(63, 'b')},
      {"\x01\x02\x7f", ""},
      {" local ", "local"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Event::with_source_ip("u", "d", "upload", "skins", 200, 1, 2, "", c.client).source_ip,
              c.source_ip)
        << c.client;
  }
}

}  // namespace
}  // namespace velnor::db
