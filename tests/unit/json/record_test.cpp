// Typed records: object and array forms, field rules, value readers, error paths.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "json/describe.h"
#include "json/reader.h"

namespace velnor::json {
namespace {

// A small record with one field of each kind; the last two may be left out.
struct Sample {
  std::string name;
  bool on = false;
  std::uint64_t count = 0;
  std::int64_t delta = 0;
  std::uint16_t port = 0;
  std::optional<std::string> note;
  nlohmann::json extra;
};

constexpr std::string_view kSampleFields[] = {"name", "on", "count", "delta", "port", "note", "extra"};

Sample read_sample(Reader& r, UnknownFields unknown) {
  const RecordShape shape{.expecting = "struct Sample", .fields = kSampleFields, .required = 5,
                          .unknown = unknown};
  Sample s;
  r.read_record(shape, [&](std::size_t field) {
    switch (field) {
      case 0: s.name = r.read_string(); break;
      case 1: s.on = r.read_bool(); break;
      case 2: s.count = r.read_u64(); break;
      case 3: s.delta = r.read_i64(); break;
      case 4: s.port = r.read_u16(); break;
      case 5: if (!r.take_null()) s.note = r.read_string(); break;
      case 6: s.extra = r.read_value(); break;
    }
  });
  return s;
}

Sample sample_skip(std::string_view text) {
  return read_document(text, [](Reader& r) { return read_sample(r, UnknownFields::skip); });
}

Sample sample_refuse(std::string_view text) {
  return read_document(text, [](Reader& r) { return read_sample(r, UnknownFields::refuse); });
}

std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.what();
  }
  return "no error";
}

TEST(Record, ObjectForm) {
  const Sample s = sample_skip(
      "{\"port\":8787,\"name\":\"a\\u00e9\",\"on\":true,\"count\":18446744073709551615,"
      "\"delta\":-9223372036854775808,\"note\":\"n\",\"extra\":{\"x\":[1,null]}}");
  EXPECT_EQ(s.name, "a\xC3\xA9");
  EXPECT_TRUE(s.on);
  EXPECT_EQ(s.count, 18446744073709551615u);
  EXPECT_EQ(s.delta, INT64_MIN);
  EXPECT_EQ(s.port, 8787);
  EXPECT_EQ(s.note, "n");
  EXPECT_EQ(s.extra.dump(), "{\"x\":[1,null]}");
}

TEST(Record, OptionalFieldsMayBeAbsentOrNull) {
  const Sample s = sample_skip("{\"name\":\"a\",\"on\":false,\"count\":0,\"delta\":0,\"port\":0}");
  EXPECT_FALSE(s.note.has_value());
  EXPECT_TRUE(s.extra.is_null());
  EXPECT_FALSE(sample_skip("{\"name\":\"a\",\"on\":false,\"count\":0,\"delta\":0,\"port\":0,\"note\":null}")
                   .note.has_value());
}

TEST(Record, SkipsUnknownMembersWhateverTheirValue) {
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  const Sample s = sample_skip("{\"x\":{\"y\":[1,{\"z\":\"\\ud83d\\ude00\"}]},\"name\":\"a\",\"deep\":" +
                               deep + ",\"on\":true,\"count\":1,\"delta\":2,\"port\":3,\"n\":null}");
  EXPECT_EQ(s.name, "a");
  EXPECT_EQ(s.port, 3);
}

TEST(Record, ArrayForm) {
  const Sample s = sample_skip("[\"a\", true, 1, -1, 80]");
  EXPECT_EQ(s.name, "a");
  EXPECT_EQ(s.delta, -1);
  EXPECT_EQ(s.port, 80);
  EXPECT_FALSE(s.note.has_value());
  const Sample full = sample_skip("[\"a\",true,1,-1,80,\"n\",[1]]");
  EXPECT_EQ(full.note, "n");
  EXPECT_EQ(full.extra.dump(), "[1]");
}

struct RecordErrorCase {
  std::string input;
  std::string what;
};

class RecordErrorTest : public testing::TestWithParam<RecordErrorCase> {};

TEST_P(RecordErrorTest, SkipUnknown) {
  EXPECT_EQ(error_of([&] { sample_skip(GetParam().input); }), GetParam().what) << GetParam().input;
}

// {"name":"a","on":true,"count":1,"delta":2,"port":3 is 50 bytes.
const std::string kBase = "{\"name\":\"a\",\"on\":true,\"count\":1,\"delta\":2,\"port\":3";

INSTANTIATE_TEST_SUITE_P(
    Messages, RecordErrorTest,
    testing::Values(
        RecordErrorCase{"null", "invalid type: null, expected struct Sample at line 1 column 4"},
        RecordErrorCase{"5", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
        RecordErrorCase{"-5", "invalid type: integer `-5`, expected struct Sample at line 1 column 2"},
        RecordErrorCase{"1.0", "invalid type: floating point `1.0`, expected struct Sample at line 1 column 3"},
        RecordErrorCase{"true", "invalid type: boolean `true`, expected struct Sample at line 1 column 4"},
        RecordErrorCase{"false", "invalid type: boolean `false`, expected struct Sample at line 1 column 5"},
        RecordErrorCase{"\"te\\\"xt\"",
                        "invalid type: string \"te\\\"xt\", expected struct Sample at line 1 column 8"},
        RecordErrorCase{"", "EOF while parsing a value at line 1 column 0"},
        RecordErrorCase{"{\"name\": 5}", "invalid type: integer `5`, expected a string at line 1 column 10"},
        RecordErrorCase{"{\"name\":[1]}", "invalid type: sequence, expected a string at line 1 column 8"},
        RecordErrorCase{"{\"name\":{}}", "invalid type: map, expected a string at line 1 column 8"},
        RecordErrorCase{"{\"name\":null}", "invalid type: null, expected a string at line 1 column 12"},
        RecordErrorCase{"{\"name\":\"a\",\"on\":\"true\"}",
                        "invalid type: string \"true\", expected a boolean at line 1 column 23"},
        RecordErrorCase{"{\"name\":\"a\",\"on\":1}", "invalid type: integer `1`, expected a boolean at line 1 column 18"},
        RecordErrorCase{"{\"count\":-1}", "invalid value: integer `-1`, expected u64 at line 1 column 11"},
        RecordErrorCase{"{\"count\":12.0}", "invalid type: floating point `12.0`, expected u64 at line 1 column 13"},
        RecordErrorCase{"{\"count\":1e3}", "invalid type: floating point `1000.0`, expected u64 at line 1 column 12"},
        RecordErrorCase{"{\"count\":18446744073709551616}",
                        "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 29"},
        RecordErrorCase{"{\"count\":-9223372036854775809}",
                        "invalid type: floating point `-9223372036854776000.0`, expected u64 at line 1 column 29"},
        RecordErrorCase{"{\"count\":1e300}",
                        "invalid type: floating point `1" + std::string(300, '0') + ".0`, expected u64 at line 1 column 14"},
        RecordErrorCase{"{\"count\":18446744073709551616.0}",
                        "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 31"},
        RecordErrorCase{"{\"count\":1.5e-7}",
                        "invalid type: floating point `0.00000015`, expected u64 at line 1 column 15"},
        RecordErrorCase{"{\"name\":100000000000000000000}",
                        "invalid type: floating point `100000000000000000000.0`, expected a string at line 1 column 29"},
        RecordErrorCase{"{\"count\":\"1\"}", "invalid type: string \"1\", expected u64 at line 1 column 12"},
        RecordErrorCase{"{\"delta\":9223372036854775808}",
                        "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 28"},
        RecordErrorCase{"{\"delta\":-9223372036854775809}",
                        "invalid type: floating point `-9223372036854776000.0`, expected i64 at line 1 column 29"},
        RecordErrorCase{"{\"delta\":18446744073709551616}",
                        "invalid type: floating point `18446744073709552000.0`, expected i64 at line 1 column 29"},
        RecordErrorCase{"{\"delta\":-1e20}",
                        "invalid type: floating point `-100000000000000000000.0`, expected i64 at line 1 column 14"},
        RecordErrorCase{"{\"port\":18446744073709551616}",
                        "invalid type: floating point `18446744073709552000.0`, expected u16 at line 1 column 28"},
        RecordErrorCase{"{\"delta\":-0}", "invalid type: floating point `-0.0`, expected i64 at line 1 column 11"},
        RecordErrorCase{"{\"delta\":1.5}", "invalid type: floating point `1.5`, expected i64 at line 1 column 12"},
        RecordErrorCase{"{\"port\":65536}", "invalid value: integer `65536`, expected u16 at line 1 column 13"},
        RecordErrorCase{"{\"port\":-1}", "invalid value: integer `-1`, expected u16 at line 1 column 10"},
        RecordErrorCase{"{\"port\":tru}", "expected ident at line 1 column 12"},
        RecordErrorCase{"{\"name\":\"a\"}", "missing field `on` at line 1 column 12"},
        RecordErrorCase{"{}", "missing field `name` at line 1 column 2"},
        RecordErrorCase{"{\n  \"name\": \"a\"\n}", "missing field `on` at line 3 column 1"},
        RecordErrorCase{"{\"name\":\"a\",\"name\":\"a\"}", "duplicate field `name` at line 1 column 18"},
        RecordErrorCase{"{\"name\":\"a\",\"name\" :\"a\"}", "duplicate field `name` at line 1 column 19"},
        RecordErrorCase{kBase + ",\"note\":5}", "invalid type: integer `5`, expected a string at line 1 column 59"},
        RecordErrorCase{kBase + "}x", "trailing characters at line 1 column 52"},
        RecordErrorCase{kBase + ",}", "trailing comma at line 1 column 52"},
        RecordErrorCase{kBase + ",\"x\":[1,]}", "trailing comma at line 1 column 59"},
        RecordErrorCase{kBase + " \"x\":1}", "expected `,` or `}` at line 1 column 52"},
        RecordErrorCase{kBase, "EOF while parsing an object at line 1 column 50"},
        RecordErrorCase{"[\"a\",true]", "invalid length 2, expected struct Sample with 7 elements at line 1 column 10"},
        RecordErrorCase{"[]", "invalid length 0, expected struct Sample with 7 elements at line 1 column 2"},
        RecordErrorCase{"[\"a\",true,1,-1,80,null,{},9]", "trailing characters at line 1 column 27"},
        RecordErrorCase{"[\"a\",true,1,-1,80,null,{},]", "trailing comma at line 1 column 27"},
        RecordErrorCase{"[\"a\",true,1,-1,80,null,{}", "EOF while parsing a list at line 1 column 25"},
        RecordErrorCase{"[\"a\",true,]", "trailing comma at line 1 column 11"},
        RecordErrorCase{"[\"a\" true]", "expected `,` or `]` at line 1 column 6"},
        RecordErrorCase{"[\"a\",5]", "invalid type: integer `5`, expected a boolean at line 1 column 6"}));

// Where the integers end: the typed readers and the built values take the same literals as
// integers, and "-0" and literals beyond 64 bits as floating point, whatever the field.
TEST(Record, IntegersEndAt64Bits) {
  enum class Kind { u32, i64, u64 };
  struct Case {
    std::string literal;
    Kind kind;
    std::string message;  // empty: read as the integer it says
  };
  const std::string huge = "123456789012345678901234567890";
  const Case cases[] = {
      {"18446744073709551615", Kind::u64, ""},
      {"-9223372036854775808", Kind::i64, ""},
      {"9223372036854775807", Kind::i64, ""},
      {"4294967295", Kind::u32, ""},
      {"18446744073709551615", Kind::u32, "invalid value: integer `18446744073709551615`, expected u32"},
      {"18446744073709551615", Kind::i64, "invalid value: integer `18446744073709551615`, expected i64"},
      {"-9223372036854775808", Kind::u64, "invalid value: integer `-9223372036854775808`, expected u64"},
      {"-9223372036854775808", Kind::u32, "invalid value: integer `-9223372036854775808`, expected u32"},
      {"18446744073709551616", Kind::u32, "invalid type: floating point `18446744073709552000.0`, expected u32"},
      {"18446744073709551616", Kind::u64, "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {"18446744073709551616", Kind::i64, "invalid type: floating point `18446744073709552000.0`, expected i64"},
      {"-9223372036854775809", Kind::i64, "invalid type: floating point `-9223372036854776000.0`, expected i64"},
      {"-9223372036854775809", Kind::u64, "invalid type: floating point `-9223372036854776000.0`, expected u64"},
      {"-9223372036854775809", Kind::u32, "invalid type: floating point `-9223372036854776000.0`, expected u32"},
      {"-18446744073709551616", Kind::u64, "invalid type: floating point `-18446744073709552000.0`, expected u64"},
      {huge, Kind::u64, "invalid type: floating point `123456789012345680000000000000.0`, expected u64"},
      {"-" + huge, Kind::i64, "invalid type: floating point `-123456789012345680000000000000.0`, expected i64"},
      {"1" + std::string(308, '0'), Kind::u32,
       "invalid type: floating point `1" + std::string(308, '0') + ".0`, expected u32"},
      {"-0", Kind::u32, "invalid type: floating point `-0.0`, expected u32"},
      {"-0", Kind::i64, "invalid type: floating point `-0.0`, expected i64"},
      {"-0", Kind::u64, "invalid type: floating point `-0.0`, expected u64"},
      {"0", Kind::i64, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    std::string read;
    std::string message;
    try {
      read = read_document(c.literal, [&](Reader& r) {
        switch (c.kind) {
          case Kind::u32: return std::to_string(r.read_u32());
          case Kind::i64: return std::to_string(r.read_i64());
          case Kind::u64: return std::to_string(r.read_u64());
        }
        return std::string();
      });
    } catch (const Error& e) {
      message = e.message();
      EXPECT_EQ(e.category(), Category::data);
    }
    EXPECT_EQ(message, c.message);
    if (c.message.empty()) {
      EXPECT_EQ(read, c.literal);
    }

    // A built value holds the same number: an integer the typed readers hold as one, a float
    // printed as the message prints it.
    const nlohmann::json value = parse(c.literal);
    const bool floating = c.message.starts_with("invalid type: floating point");
    EXPECT_EQ(value.is_number_float(), floating);
    if (floating) {
      EXPECT_NE(c.message.find("`" + format_float(value.get<double>()) + "`"), std::string::npos);
    } else {
      EXPECT_EQ(value.dump(), c.literal);
    }
  }
}

TEST(Record, RefuseUnknownFields) {
  EXPECT_EQ(error_of([] { sample_refuse("{\"Name\":\"a\"}"); }),
            "unknown field `Name`, expected one of `name`, `on`, `count`, `delta`, `port`, `note`, "
            "`extra` at line 1 column 7");
  EXPECT_EQ(error_of([] { sample_refuse("{\"name\":\"a\", \"x\" : 1}"); }),
            "unknown field `x`, expected one of `name`, `on`, `count`, `delta`, `port`, `note`, "
            "`extra` at line 1 column 17");
  EXPECT_EQ(sample_refuse("[\"a\",true,1,-1,80]").port, 80);
}

TEST(Record, ObjectOnlyShapeRefusesTheArrayForm) {
  constexpr std::string_view kFields[] = {"format", "created"};
  const RecordShape shape{.expecting = "struct variant Record::Header", .fields = kFields,
                          .required = 2, .array_form = false};
  auto read = [&](std::string_view text) {
    read_document(text, [&](Reader& r) {
      r.read_record(shape, [&](std::size_t field) {
        if (field == 0) r.read_u32(); else r.read_i64();
      });
    });
  };
  EXPECT_EQ(error_of([&] { read("[1,2]"); }),
            "invalid type: sequence, expected struct variant Record::Header at line 1 column 0");
  EXPECT_EQ(error_of([&] { read("{\"format\":1.0,\"created\":1}"); }),
            "invalid type: floating point `1.0`, expected u32 at line 1 column 13");
  EXPECT_EQ(error_of([&] { read("{\"format\":4294967296,\"created\":1}"); }),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 20");
  EXPECT_EQ(error_of([&] { read("{\"format\":1}"); }), "missing field `created` at line 1 column 12");
  EXPECT_EQ(error_of([&] { read("{\"created\":1,\"note\":[]}"); }),
            "missing field `format` at line 1 column 23");
  EXPECT_NO_THROW(read("{\"created\":-1,\"format\":4294967295}"));
}

TEST(Record, LengthTextAndSingleElement) {
  constexpr std::string_view kOne[] = {"only"};
  const RecordShape one{.expecting = "struct One", .fields = kOne, .required = 1};
  const RecordShape tagged{.expecting = "adjacently tagged enum Record", .fields = kOne,
                           .required = 1, .length_expecting = "adjacently tagged enum Record"};
  auto read = [](const RecordShape& shape, std::string_view text) {
    read_document(text, [&](Reader& r) { r.read_record(shape, [&](std::size_t) { r.read_string(); }); });
  };
  EXPECT_EQ(error_of([&] { read(one, "[]"); }),
            "invalid length 0, expected struct One with 1 element at line 1 column 2");
  EXPECT_EQ(error_of([&] { read(tagged, " [ ] "); }),
            "invalid length 0, expected adjacently tagged enum Record at line 1 column 4");
}

TEST(Record, NestingCountsFromTheRecord) {
  auto with_extra = [](std::size_t levels) {
    return "{\"name\":\"a\",\"on\":true,\"count\":1,\"delta\":2,\"port\":3,\"extra\":" +
           std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  EXPECT_NO_THROW(sample_skip(with_extra(127)));
  // The record is the first level; the 128th bracket of "extra" is the 129th level, at byte 187.
  EXPECT_EQ(error_of([&] { sample_skip(with_extra(128)); }),
            "recursion limit exceeded at line 1 column 187");
}

TEST(Reader, Variants) {
  constexpr std::string_view kNames[] = {"Header", "User", "Bundle", "Event", "End"};
  EXPECT_EQ(read_document("\"Event\"", [&](Reader& r) { return r.read_variant(kNames); }), 3u);
  EXPECT_EQ(error_of([&] { read_document("\"user\"", [&](Reader& r) { r.read_variant(kNames); }); }),
            "unknown variant `user`, expected one of `Header`, `User`, `Bundle`, `Event`, `End` at line "
            "1 column 6");
  EXPECT_EQ(error_of([&] { read_document("[]", [&](Reader& r) { r.read_variant(kNames); }); }),
            "invalid type: sequence, expected variant identifier at line 1 column 0");
}

// A member whose meaning depends on a later member: passed over, then read again.
TEST(Reader, MarkAndRewindReadsAHeldValueLater) {
  constexpr std::string_view kFields[] = {"type", "data"};
  const RecordShape shape{.expecting = "adjacently tagged enum Record", .fields = kFields,
                          .required = 2, .length_expecting = "adjacently tagged enum Record"};
  auto read = [&](std::string_view text) {
    return read_document(text, [&](Reader& r) {
      std::string type;
      std::optional<Reader::Mark> held;
      std::uint64_t data = 0;
      r.read_record(shape, [&](std::size_t field) {
        if (field == 0) {
          type = r.read_string();
          if (held) {
            const Reader::Mark after = r.mark();
            r.rewind(*held);
            data = r.read_u64();
            r.rewind(after);
          }
        } else if (type.empty()) {
          held = r.mark();
          r.skip_value(Reader::Depth::limited);
        } else {
          data = r.read_u64();
        }
      });
      return type + ":" + std::to_string(data);
    });
  };
  EXPECT_EQ(read("{\"type\":\"A\",\"data\":7}"), "A:7");
  EXPECT_EQ(read("{\"data\":7,\"note\":[],\"type\":\"A\"}"), "A:7");
  EXPECT_EQ(read("[\"A\",7]"), "A:7");
  EXPECT_EQ(error_of([&] { read("{\"data\":-7,\"type\":\"A\"}"); }),
            "invalid value: integer `-7`, expected u64 at line 1 column 10");
  EXPECT_EQ(error_of([&] { read("{\"data\":7}"); }), "missing field `type` at line 1 column 10");
  EXPECT_EQ(error_of([&] { read("[\"A\"]"); }),
            "invalid length 1, expected adjacently tagged enum Record at line 1 column 5");
  EXPECT_EQ(error_of([&] { read("[\"A\",7,8]"); }), "trailing characters at line 1 column 8");
}

TEST(Reader, FailAddsPositionAndPath) {
  try {
    read_document("{\"name\" : \"x\"}", [](Reader& r) {
      constexpr std::string_view kFields[] = {"name"};
      r.read_record({.expecting = "struct N", .fields = kFields}, [&](std::size_t) {
        r.read_string();
        r.fail("name taken");
      });
    });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.render_with_path(), "name: name taken at line 1 column 13");
    EXPECT_EQ(e.message(), "name taken");
    EXPECT_EQ(e.line(), 1u);
    EXPECT_EQ(e.column(), 13u);
    EXPECT_TRUE(e.is_data());
  }
}

// An outer record holding a refuse-unknown record, as a request body holds its settings.
struct Outer {
  std::string token;
  Sample inner;
  std::string name;
};

Outer read_outer(Reader& r) {
  constexpr std::string_view kFields[] = {"token", "inner", "name"};
  Outer o;
  r.read_record({.expecting = "struct Outer", .fields = kFields, .required = 3},
                [&](std::size_t field) {
                  switch (field) {
                    case 0: o.token = r.read_string(); break;
                    case 1: o.inner = read_sample(r, UnknownFields::refuse); break;
                    case 2: o.name = r.read_string(); break;
                  }
                });
  return o;
}

struct PathCase {
  std::string input;
  std::string rendered;
  Category category;
};

class ErrorPathTest : public testing::TestWithParam<PathCase> {};

TEST_P(ErrorPathTest, Rendered) {
  const PathCase& c = GetParam();
  try {
    read_document(c.input, read_outer);
    FAIL() << c.input;
  } catch (const Error& e) {
    EXPECT_EQ(e.render_with_path(), c.rendered) << c.input;
    EXPECT_EQ(e.category(), c.category) << c.input;
  }
}

const std::string kInner = "{\"name\":\"a\",\"on\":true,\"count\":1,\"delta\":2,\"port\":3}";

INSTANTIATE_TEST_SUITE_P(
    Paths, ErrorPathTest,
    testing::Values(
        PathCase{"{\"token\":\"t\",\"inner\":{\"name\":5}}",
                 "inner.name: invalid type: integer `5`, expected a string at line 1 column 30",
                 Category::data},
        PathCase{"{\"token\":\"t\",\"inner\":{\"bogus\":1}}",
                 "inner.bogus: unknown field `bogus`, expected one of `name`, `on`, `count`, `delta`, "
                 "`port`, `note`, `extra` at line 1 column 29",
                 Category::data},
        PathCase{"{\"inner\":[\"a\",true,1,\"x\"]}",
                 "inner[3]: invalid type: string \"x\", expected i64 at line 1 column 24",
                 Category::data},
        PathCase{"[\"t\",[\"a\",5]]",
                 "[1][1]: invalid type: integer `5`, expected a boolean at line 1 column 11",
                 Category::data},
        PathCase{"{\"token\":\"t\",\"inner\":" + kInner + "}",
                 "missing field `name` at line 1 column 73", Category::data},
        PathCase{"{\"name\":\"n\",\"name\":\"n\"}", "duplicate field `name` at line 1 column 18",
                 Category::data},
        PathCase{"{\"inner\":{\"name\":\"a\",\"name\":\"b\"}}",
                 "inner: duplicate field `name` at line 1 column 27", Category::data},
        PathCase{"{\"inner\":{\"name\":\"a\"}}", "inner: missing field `on` at line 1 column 21",
                 Category::data},
        PathCase{"{\"inner\":[\"a\"]}",
                 "inner: invalid length 1, expected struct Sample with 7 elements at line 1 column 14",
                 Category::data},
        PathCase{"{\"inner\":{\"name\":\"a\" x}}",
                 "inner.?: expected `,` or `}` at line 1 column 22", Category::syntax},
        PathCase{"{\"inner\":[\"a\",]}", "inner[1]: trailing comma at line 1 column 15",
                 Category::syntax},
        PathCase{"{\"inner\":[\"a\",true,1,2,3,null,null,4]}",
                 "inner: trailing characters at line 1 column 36", Category::syntax},
        PathCase{"{\"x\":[1,}", "x: expected value at line 1 column 9", Category::syntax},
        PathCase{"{\"inner\":{\"name\":\"a\\q\"}}",
                 "inner.name: invalid escape at line 1 column 21", Category::syntax},
        PathCase{"{1:2}", "key must be a string at line 1 column 2", Category::syntax},
        PathCase{"{\"token\":\"t\"", "EOF while parsing an object at line 1 column 12",
                 Category::eof},
        PathCase{"[\"t\",5]", "[1]: invalid type: integer `5`, expected struct Sample at line 1 column 6",
                 Category::data}));

TEST(ErrorPath, RenderPath) {
  using K = PathSegment::Kind;
  EXPECT_EQ(render_path({}), ".");
  const std::vector<PathSegment> path = {{K::key, "config", 0}, {K::index, "", 3}, {K::unknown, "", 0},
                                         {K::key, "a", 0}};
  EXPECT_EQ(render_path(path), "config[3].?.a");
  const std::vector<PathSegment> first_index = {{K::index, "", 1}, {K::key, "listen", 0}};
  EXPECT_EQ(render_path(first_index), "[1].listen");
  const std::vector<PathSegment> first_unknown = {{K::unknown, "", 0}, {K::key, "k", 0}};
  EXPECT_EQ(render_path(first_unknown), "?.k");
}

TEST(ErrorPath, UnknownFieldWording) {
  constexpr std::string_view kOne[] = {"a"};
  constexpr std::string_view kTwo[] = {"a", "b"};
  EXPECT_EQ(unknown_field_message("x", {}), "unknown field `x`, there are no fields");
  EXPECT_EQ(unknown_field_message("x", kOne), "unknown field `x`, expected `a`");
  EXPECT_EQ(unknown_field_message("x", kTwo), "unknown field `x`, expected `a` or `b`");
}

}  // namespace
}  // namespace velnor::json
