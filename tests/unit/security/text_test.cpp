/*
 * Covers the clock, the time format and the cleaning of free text. The clock is compared with the
 * system's, while the other two are run over tables that put the limits next to ordinary values,
 * so a change in range, sign, order of steps or character counting shows up as a differing text.
 */
#include "security/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

namespace velnor::security {
namespace {

TEST(NowUnix, IsTheClockInWholeSeconds) {
  // Reading the clock on both sides allows for a second that passes during the call.
  const std::int64_t before = std::time(nullptr);
  const std::int64_t now = now_unix();
  const std::int64_t after = std::time(nullptr);
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

// Years 0 to 9999 have four digits and no sign; later ones get a plus and negative ones a minus.
// Times outside the years -262143 to 262142 come out as the epoch, so 8210266876800, one second
// past the end, reads as 1970.
TEST(FormatTime, Rfc3339WithYearRangeAndSigns) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1797206400, "2026-12-14T00:00:00+00:00"},
      {-1, "1969-12-31T23:59:59+00:00"},
      {-86400, "1969-12-31T00:00:00+00:00"},
      {-86401, "1969-12-30T23:59:59+00:00"},
      {951782400, "2000-02-29T00:00:00+00:00"},
      {1234567890, "2009-02-13T23:31:30+00:00"},
      {253402300799, "9999-12-31T23:59:59+00:00"},
      {253402300800, "+10000-01-01T00:00:00+00:00"},
      {-62167219200, "0000-01-01T00:00:00+00:00"},
      {-62167219201, "-0001-12-31T23:59:59+00:00"},
      {-8334601228800, "-262143-01-01T00:00:00+00:00"},
      {-8334601228801, "1970-01-01T00:00:00+00:00"},  // -262144-12-31T23:59:59
      {-8334601315200, "1970-01-01T00:00:00+00:00"},  // -262144-12-31T00:00:00
      {-8334601315201, "1970-01-01T00:00:00+00:00"},
      {8210266876799, "+262142-12-31T23:59:59+00:00"},
      {8210266876800, "1970-01-01T00:00:00+00:00"},
      {std::numeric_limits<std::int64_t>::max(), "1970-01-01T00:00:00+00:00"},
      {std::numeric_limits<std::int64_t>::min(), "1970-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_time(c.seconds), c.text) << c.seconds;
}

// The order matters. Controls go first, so they use up none of the limit; the cut counts
// characters, not bytes; trimming comes last and is not made up for with later text. Thus three
// spaces and "abc" with limit 3 give an empty text.
TEST(CleanText, DropsControlsCutsThenTrims) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  std::string hundred;
  // Makes 100 characters with a space at index 64, so limits 64 and 65 give the same result.
  for (int i = 0; i < 20; ++i) hundred += "abcd ";
  const std::vector<Case> cases = {
      {"ab\tcd\nef", 80, "abcdef"},
      {"   abc", 3, ""},                              // the three kept characters are spaces
      {" a ", 80, "a"},
      {hundred, 64, hundred.substr(0, 64)},
      {hundred, 65, hundred.substr(0, 64)},            // the cut ends in a space
      {"abc", 0, ""},
      {"", 80, ""},
      {"\u00A0名字\u00A0", 80, "名字"},                 // no-break space trimmed
      {"\u3000a b\u3000", 80, "a b"},                 // inner white space stays
      {std::string("a\0b", 3), 80, "ab"},
      {"a\x7F\u0085\u009Fb", 80, "ab"},               // C1 controls, U+0085 included
      {"\x01\x02\x03xyz", 2, "xy"},                   // controls do not count
      {"中文名字", 2, "中文"},
      {"😀😀😀", 2, "😀😀"},
      {"a\u200Bb", 80, "a\u200Bb"},                   // format characters stay
      {"a\xFF" "b", 80, "a\uFFFDb"},
      {"\r\n  \t", 80, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_text(c.text, c.limit), c.expected) << c.text;
}

}  // namespace
}  // namespace velnor::security
