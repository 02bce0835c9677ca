// Records declared as field tables: the derived reader keeps the error path into a nested
// record, the writer keeps the table's order, and built values are taken only when their kind
// fits the member.
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "json/record.h"

namespace velnor::json {
namespace {

struct Inner {
  std::string listen = "a";
  std::uint64_t hours = 12;
  std::int64_t days = 90;
  bool on = true;

  static Inner read(Reader& r);
};
inline constexpr auto kInnerFields =
    field_table(field("listen", &Inner::listen), field("hours", &Inner::hours),
                field("days", &Inner::days), field("on", &Inner::on));
inline constexpr RecordShape kInnerShape =
    shape_of(kInnerFields, {.expecting = "struct Inner", .unknown = UnknownFields::refuse});
Inner Inner::read(Reader& r) {
  Inner out;
  read_fields(r, kInnerShape, kInnerFields, out);
  return out;
}

// An enclosing record with a nested one, as a request body holding a configuration.
struct Outer {
  Inner config;
  std::string token;
};
inline constexpr auto kOuterFields =
    field_table(field("config", &Outer::config), field("token", &Outer::token));
inline constexpr RecordShape kOuterShape =
    shape_of(kOuterFields, {.expecting = "struct Outer", .required = 2});

Outer read_outer(std::string_view text) {
  return read_document(text, [](Reader& r) {
    Outer out;
    read_fields(r, kOuterShape, kOuterFields, out);
    return out;
  });
}

TEST(FieldTable, NestedRecordReadsWithDefaults) {
  const Outer o = read_outer(R"({"token":"t","config":{"hours":3}})");
  EXPECT_EQ(o.token, "t");
  EXPECT_EQ(o.config.listen, "a");
  EXPECT_EQ(o.config.hours, 3u);
  EXPECT_EQ(o.config.days, 90);
}

TEST(FieldTable, ErrorsInsideTheNestedRecordCarryTheirPath) {
  struct Case {
    const char* input;
    const char* path;
    const char* message;
  };
  const Case cases[] = {
      {R"({"config":{"listen":5},"token":""})", "config.listen",
       "invalid type: integer `5`, expected a string"},
      {R"({"config":["x","1"]})", "config[1]", "invalid type: string \"1\", expected u64"},
      {R"({"config":["x",1,2,true,9]})", "config", "trailing characters"},
      {R"({"config":{"Listen":""}})", "config.Listen",
       "unknown field `Listen`, expected one of `listen`, `hours`, `days`, `on`"},
      {R"({"config":{}})", ".", "missing field `token`"},
  };
  for (const auto& c : cases) {
    try {
      read_outer(c.input);
      ADD_FAILURE() << "no error for " << c.input;
    } catch (const Error& e) {
      EXPECT_EQ(render_path(e.path()), c.path) << c.input;
      EXPECT_EQ(e.message(), c.message) << c.input;
    }
  }
}

TEST(FieldTable, OrderedWriterKeepsTheTableOrder) {
  EXPECT_EQ(ordered(Inner{}, kInnerFields).dump(),
            R"({"listen":"a","hours":12,"days":90,"on":true})");
}

TEST(FieldTable, IndexOfMatchesKeysExactly) {
  EXPECT_EQ(kInnerFields.index_of("days"), std::optional<std::size_t>(2));
  EXPECT_EQ(kInnerFields.index_of("Days"), std::nullopt);
  EXPECT_EQ(kInnerFields.index_of(""), std::nullopt);
}

TEST(FieldTable, AssignIfKindTakesOnlyFittingValues) {
  struct Case {
    const char* value;
    const char* key;
    bool taken;
    Inner expected;
  };
  auto with = [](auto member, auto v) {
    Inner i;
    i.*member = v;
    return i;
  };
  const Case cases[] = {
      {R"("b")", "listen", true, with(&Inner::listen, std::string("b"))},
      {"5", "listen", false, Inner{}},
      {"false", "on", true, with(&Inner::on, false)},
      {"0", "on", false, Inner{}},
      {"7", "hours", true, with(&Inner::hours, std::uint64_t{7})},
      {"-1", "hours", false, Inner{}},
      {"12.0", "hours", false, Inner{}},
      {R"("12")", "hours", false, Inner{}},
      {"null", "hours", false, Inner{}},
      {"-3", "days", true, with(&Inner::days, std::int64_t{-3})},
      {"9223372036854775807", "days", true,
       with(&Inner::days, std::numeric_limits<std::int64_t>::max())},
      {"9223372036854775808", "days", false, Inner{}},
      {"1.5", "days", false, Inner{}},
  };
  for (const auto& c : cases) {
    Inner i;
    bool taken = false;
    kInnerFields.visit(*kInnerFields.index_of(c.key), [&](const auto& f) {
      taken = assign_if_kind(i.*f.member, parse(c.value));
    });
    EXPECT_EQ(taken, c.taken) << c.key << " " << c.value;
    EXPECT_EQ(ordered(i, kInnerFields), ordered(c.expected, kInnerFields)) << c.key << " " << c.value;
  }
}

}  // namespace
}  // namespace velnor::json
