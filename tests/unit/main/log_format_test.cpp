// The hand-written JSON line against the library's dump of the same event.
#include "common/log.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

namespace velnor::common::log {
namespace {

using namespace std::chrono;

// Must stay the same instant as the timestamp text written out in reference_line, or each
// comparison here fails.
const auto kTime = sys_days(year(2026) / 12 / 14) + hours(17) + minutes(32) + seconds(41) +
                   microseconds(123456);

// How a line was built before: an ordered object assigned key by key, dumped with U+FFFD for
// invalid UTF-8.
std::string reference_line(Level level, std::string_view target, std::string_view message,
                           std::span<const Field> fields) {
  // The ordered variant keeps insertion order, where the plain json type would sort the keys.
  // Assigning to a key that is already there replaces its value and leaves its position, which
  // gives the rule for repeated names, "message" included.
  nlohmann::ordered_json object_fields = nlohmann::ordered_json::object();
  object_fields["message"] = message;
  for (const auto& field : fields) {
    // The visit hands over the value in its own type, so the library itself picks the integer,
    // floating-point, bool or string form.
    std::visit([&](const auto& v) { object_fields[std::string(field.name)] = v; },
               field.value.get());
  }
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["timestamp"] = "2026-12-14T17:32:41.123456Z";
  line["level"] = level_name(level);
  line["fields"] = std::move(object_fields);
  line["target"] = target;
  // An indent of -1 puts everything on one line without spaces, and false leaves non-ASCII text
  // unescaped. Without the replace handler, dump would throw on invalid UTF-8.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

TEST(FormatLine, MatchesTheLibraryForTrickyText) {
  // The text with an embedded NUL needs its length, 3 + 1 + 4 = 8, since a view made from a bare
  // literal would stop at the NUL. The broken sequences differ in kind because each may call for a
  // different number of replacement characters.
  const std::string_view texts[] = {
      "",
      "plain",
      std::string_view("nul\0here", 8),
      "\x01\x02\x07\x0b\x0e\x1f",
      "\b\f\n\r\t",
      "quote \" and backslash \\ and slash /",
      "\x7f delete",
      "数据同步",
      "emoji 😀 and 𝄞",
      "\xc3\xa9 \xe2\x82\xac \xf4\x8f\xbf\xbf",
      "bad \xff byte",
      "truncated \xe6\x95",
      "\xe6\x95",
      "overlong \xc0\xaf",
      "surrogate \xed\xa0\x80",
      "too high \xf4\x90\x80\x80",
      "lone continuation \x80\x80 end",
      "\xe6\x95x\xf0\x9f\x98",
  };
  for (const auto text : texts) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    // The text serves as a field value and a field name here, and as target and message below, so
    // each place that escapes text is covered.
    const Field fields[] = {{"text", text}, {text, 1}};
    EXPECT_EQ(format_line(kTime, Level::Info, text, text, fields),
              reference_line(Level::Info, text, text, fields));
  }
}

TEST(FormatLine, MatchesTheLibraryForNumbers) {
  // The values sit at the edges of the integer and double ranges and around changes of notation.
  // Infinity and NaN have no JSON number, and the library writes them as null.
  const Value values[] = {
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::int64_t>::max(),
      std::numeric_limits<std::uint64_t>::max(),
      0,
      -1,
      std::uint64_t(0),
      0.1,
      1e300,
      -0.0,
      0.0,
      1.0,
      -2.5,
      1e15,
      1e16,
      123456789012345680.0,
      1e-4,
      1e-5,
      5e-324,
      std::numeric_limits<double>::max(),
      std::numeric_limits<double>::lowest(),
      1.0 / 3.0,
      std::numeric_limits<double>::infinity(),
      std::numeric_limits<double>::quiet_NaN(),
      1.5f,
      true,
      false,
  };
  for (const auto& value : values) {
    const Field fields[] = {{"value", value}};
    const auto expected = reference_line(Level::Debug, "t", "m", fields);
    // The trace prints the expected line, which tells which value failed.
    SCOPED_TRACE(expected);
    EXPECT_EQ(format_line(kTime, Level::Debug, "t", "m", fields), expected);
  }
}

TEST(FormatLine, MatchesTheLibraryForRepeatedNames) {
  // A repeated name keeps its first place and takes its last value: a=1, b=2, a=3, c=4, b=true
  // gives a=3, b=true, c=4 after the message. A field called "message" replaces the message text
  // in the same way, so the last case yields message "last" and then x=1.
  const std::vector<std::vector<Field>> cases = {
      {},
      {{"a", 1}, {"a", "two"}},
      {{"a", 1}, {"b", 2}, {"a", 3}, {"c", 4}, {"b", true}},
      {{"message", "replaced"}},
      {{"x", 1}, {"message", 2}, {"message", "last"}},
  };
  for (const auto& fields : cases) {
    const auto expected = reference_line(Level::Error, "velnor_sync_server::api", "msg", fields);
    SCOPED_TRACE(expected);
    EXPECT_EQ(format_line(kTime, Level::Error, "velnor_sync_server::api", "msg", fields),
              expected);
  }
}

}  // namespace
}  // namespace velnor::common::log
