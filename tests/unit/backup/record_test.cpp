// Backup lines: the exact text written for each record kind, and the reader's results and
// messages for every shape a line can take.
#include <gtest/gtest.h>

#include <string>

#include "backup/record.h"
#include "json/error.h"

namespace velnor::backup {
namespace {

// Covers non-ASCII text, empty strings, a zero and a negative number, all of which must be written
// as they are and none left out.
const db::User kUser{.id = "0a1b2c3d-0000-4000-8000-000000000001", .name = "小明",
                     .name_key = "小明", .email = "", .pass = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo",
                     .role = "admin", .status = "active", .created = 1700000000, .revision = 0,
                     .key_generation = -3, .envelope = ""};
// The body is itself JSON text, so its quotes must come out escaped inside the line.
const db::Bundle kBundle{.user_id = "u", .namespace_ = "config", .generation = 2,
                         .body = R"({"ciphertext":"QQ==","nonce":"x"})", .byte_size = 1,
                         .device_id = "d", .updated = 0};
// The detail mixes bytes that need escaping (quote, backslash, tab, 0x1b) with two that are
// written raw, the slash and 0x7f.
const db::Event kEvent{.id = "e", .at = -1, .user_id = "u", .device_id = "", .action = "login",
                       .namespace_ = "", .status = 401, .generation = 0, .bytes = 0,
                       .detail = "a\"b\\c\td\x1b/\x7f", .source_ip = "127.0.0.1"};

// The expected line is given without its line feed, which the test appends.
struct WriteCase {
  Record record;
  std::string line;
};

TEST(RecordWrite, EachKindIsOneCompactLineInFieldOrder) {
  // The End case uses the largest unsigned 64-bit value, so a writer or reader that went through a
  // signed integer or a double would fail on it.
  const WriteCase cases[] = {
      {{Header{1, 1700000001}}, R"({"type":"Header","data":{"format":1,"created":1700000001}})"},
      {{kUser},
       R"({"type":"User","data":{"id":"0a1b2c3d-0000-4000-8000-000000000001","name":"小明",)"
       R"("name_key":"小明","email":"","pass":"$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo",)"
       R"("role":"admin","status":"active","created":1700000000,"revision":0,"key_generation":-3,)"
       R"("envelope":""}})"},
      {{kBundle},
       R"({"type":"Bundle","data":{"user_id":"u","namespace":"config","generation":2,)"
       R"("body":"{\"ciphertext\":\"QQ==\",\"nonce\":\"x\"}","byte_size":1,"device_id":"d",)"
       R"("updated":0}})"},
      {{kEvent},
       "{\"type\":\"Event\",\"data\":{\"id\":\"e\",\"at\":-1,\"user_id\":\"u\",\"device_id\":\"\","
       "\"action\":\"login\",\"namespace\":\"\",\"status\":401,\"generation\":0,\"bytes\":0,"
       "\"detail\":\"a\\\"b\\\\c\\td\\u001b/\x7f\",\"source_ip\":\"127.0.0.1\"}}"},
      {{End{0, 18446744073709551615ull, 3}},
       R"({"type":"End","data":{"users":0,"bundles":18446744073709551615,"events":3}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(record_line(c.record), c.line + "\n");
    // Reading the written line back must give an equal record, which also shows that the reader
    // accepts the trailing line feed.
    EXPECT_EQ(Record::deserialize(record_line(c.record)), c.record) << c.line;
  }
}

TEST(RecordWrite, ControlCharactersUseShortEscapesOrLowerCaseHex) {
  db::Event e = kEvent;
  // The length is passed because the last byte is a NUL, at which a plain C string would end.
  e.detail = std::string("\b\f\n\r\t\x01\x1f\0", 8);
  const std::string line = record_line({e});
  // In the raw string the backslashes are ordinary characters, so this looks for the escape text
  // itself and not for control bytes.
  EXPECT_NE(line.find(R"("detail":"\b\f\n\r\t\u0001\u001f\u0000")"), std::string::npos) << line;
  EXPECT_EQ(std::get<db::Event>(Record::deserialize(line).value).detail, e.detail);
}

struct ReadCase {
  std::string line;
  Record expected;
};

TEST(RecordRead, AcceptedForms) {
  const std::string user_object = record_line({kUser});
  // Cuts the data object out of the written line. The 7 skips the characters of "data": and the 2
  // drops the record's closing brace and the line feed. For a User line the key is found at offset
  // 15, so the object starts at 22.
  const std::string user_data = user_object.substr(user_object.find("\"data\":") + 7,
                                                   user_object.size() - user_object.find("\"data\":") - 7 - 2);
  // With data first, the reader cannot know which kind it belongs to until it meets type. The
  // array form lists values in field order. The End given as an array still has an object as its
  // data, since Header and End take no array there. 4294967295 is the largest format that fits 32
  // bits.
  const ReadCase cases[] = {
      // "data" before "type", held and replayed.
      {R"({"data":{"created":5,"format":1},"type":"Header"})", {Header{1, 5}}},
      {"{\"data\":" + user_data + ",\"type\":\"User\"}", {kUser}},
      // Extra members are skipped, at the top and inside the data.
      {R"({"note":[[[{"x":null}]]],"type":"End","data":{"users":1,"x":true,"bundles":2,"events":3}})",
       {End{1, 2, 3}}},
      // White space around the value, a CRLF ending, no line feed at all.
      {" \t{\"type\":\"Header\",\"data\":{\"format\":2,\"created\":-7}}\r\n", {Header{2, -7}}},
      {R"({"type":"Header","data":{"format":4294967295,"created":0}})", {Header{4294967295u, 0}}},
      // The array form of the record and of a row record's data.
      {R"(["Bundle",["u","config",2,"{\"ciphertext\":\"QQ==\",\"nonce\":\"x\"}",1,"d",0]])",
       {kBundle}},
      {R"(["End",{"users":0,"bundles":0,"events":0}])", {End{}}},
  };
  for (const auto& c : cases) {
    // Catching here names the line that threw and lets the remaining cases run.
    try {
      EXPECT_EQ(Record::deserialize(c.line), c.expected) << c.line;
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.line << ": " << e.what();
    }
  }
}

struct ErrorCase {
  std::string line;
  std::string message;  // without the position
};

TEST(RecordRead, RefusedLinesGiveTheReaderMessage) {
  // Numbers fail in two ways. One that fits a 64-bit integer but not the field is an invalid
  // value, as 4294967296 is for u32 or 9223372036854775808 for i64. One beyond 64 bits, such as
  // 18446744073709551616, has become a floating point number and is an invalid type, and so is -0.
  // When several fields are missing, the first in field order is named: data with only events
  // reports users. Variant names are case-sensitive.
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value"},
      {"  \n", "EOF while parsing a value"},
      {R"({"type":"End","data":{"users":0,"bundles":0,"events":0}} x)", "trailing characters"},
      {"{\"type\" \"End\"}", "expected `:`"},
      {"nope", "expected ident"},
      {"5", "invalid type: integer `5`, expected adjacently tagged enum Record"},
      {"\"End\"", "invalid type: string \"End\", expected adjacently tagged enum Record"},
      {R"(["End"])", "invalid length 1, expected adjacently tagged enum Record"},
      {R"(["End",{"users":0,"bundles":0,"events":0},1])", "trailing characters"},
      {R"({"data":{}})", "missing field `type`"},
      {R"({"type":"End"})", "missing field `data`"},
      {R"({"type":"End","type":"End","data":{}})", "duplicate field `type`"},
      {R"({"type":"End","data":{"users":0,"bundles":0,"events":0},"data":{}})",
       "duplicate field `data`"},
      {R"({"type":"user","data":{}})",
       "unknown variant `user`, expected one of `Header`, `User`, `Bundle`, `Event`, `End`"},
      {R"({"type":1,"data":{}})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"type":"Header","data":[1,2]})",
       "invalid type: sequence, expected struct variant Record::Header"},
      {R"({"type":"End","data":null})", "invalid type: null, expected struct variant Record::End"},
      {R"({"type":"User","data":"x"})", "invalid type: string \"x\", expected struct User"},
      {R"({"type":"Bundle","data":["u"]})", "invalid length 1, expected struct Bundle with 7 elements"},
      {R"({"type":"Event","data":[]})", "invalid length 0, expected struct Event with 11 elements"},
      {R"({"type":"Header","data":{"format":1}})", "missing field `created`"},
      {R"({"type":"End","data":{"events":0}})", "missing field `users`"},
      {R"({"type":"Header","data":{"format":1,"format":1,"created":0}})", "duplicate field `format`"},
      {R"({"type":"Header","data":{"format":1.0,"created":0}})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"type":"Header","data":{"format":-1,"created":0}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"type":"Header","data":{"format":4294967296,"created":0}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"Header","data":{"format":1,"created":-0}})",
       "invalid type: floating point `-0.0`, expected i64"},
      {R"({"type":"Header","data":{"format":1,"created":9223372036854775808}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"type":"End","data":{"users":-1,"bundles":0,"events":0}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"End","data":{"users":18446744073709551616,"bundles":0,"events":0}})",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"({"type":"Header","data":{"format":18446744073709551616,"created":0}})",
       "invalid type: floating point `18446744073709552000.0`, expected u32"},
      {R"({"type":"Header","data":{"format":1,"created":-9223372036854775809}})",
       "invalid type: floating point `-9223372036854776000.0`, expected i64"},
      {R"({"type":"Event","data":{"id":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"User","data":{"id":"x"}})", "missing field `name`"},
  };
  for (const auto& c : cases) {
    try {
      Record::deserialize(c.line);
      ADD_FAILURE() << c.line << ": no error";
    } catch (const json::Error& e) {
      // The message is compared without its position, and the next check only requires that what()
      // carries one. Another exception type is not caught here and fails the test.
      EXPECT_EQ(e.message(), c.message) << c.line;
      EXPECT_NE(std::string(e.what()).find(" at line "), std::string::npos) << e.what();
    }
  }
}

// Gives depth arrays inside each other: nested(2) is [[]].
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(RecordRead, NestingLimitCountsTheRecordAndHeldData) {
  // A skipped member passes any depth; held data counts from the record's own level.
  const std::string end_data = R"({"users":0,"bundles":0,"events":0,"x":)";
  // The 300 levels sit in an unknown member beside data, where the limit does not apply.
  EXPECT_NO_THROW(Record::deserialize("{\"x\":" + nested(300) + R"(,"type":"End","data":{"users":0,"bundles":0,"events":0}})"));
  // The unknown member is now inside data, where depth does count: the record, its data object and
  // 126 arrays make 128 levels, which still pass.
  EXPECT_NO_THROW(Record::deserialize(R"({"type":"End","data":)" + end_data + nested(126) + "}}"));
  try {
    // One array more makes 129 levels and is refused. Here data comes before type, so this also
    // shows that holding the data does not reset the count.
    Record::deserialize(R"({"data":)" + end_data + nested(127) + R"(},"type":"End"})");
    ADD_FAILURE() << "no error";
  } catch (const json::Error& e) {
    EXPECT_EQ(e.message(), "recursion limit exceeded");
  }
}

}  // namespace
}  // namespace velnor::backup
