/*
 * Tests that check how log events become JSON lines and which events a filter lets through. The
 * line tests pass a fixed time, level, target, message and fields to the formatter and compare the
 * whole output byte for byte, so key order, number forms and the closing newline are all pinned.
 * The filter tests parse a directive list and then ask whether a level and target pass. A list
 * that does not parse gives an empty optional, not an exception.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <chrono>

namespace velnor::common::log {
namespace {

using namespace std::chrono;

system_clock::time_point at(sys_days day, hours h, minutes m, seconds s, microseconds us) {
  return system_clock::time_point(day.time_since_epoch() + h + m + s + us);
}

TEST(FormatLine, WritesKeysInOrderWithTypedFields) {
  // The time is fixed, so the timestamp can be compared as text; the microseconds are the six
  // digits after the point.
  const auto time = at(sys_days(year(2026) / 12 / 14), hours(17), minutes(32), seconds(41),
                       microseconds(123456));
  const std::string user = "alice";
  const Field fields[] = {{"listen", "127.0.0.1:8787"}, {"user", user},
                          {"bytes", std::uint64_t(512)}, {"delta", -3},
                          {"ratio", 0.5},                {"ok", true}};
  // The message comes first inside "fields", then the fields in the order given, and "target"
  // closes the line. Numbers and the bool stand without quotes.
  EXPECT_EQ(format_line(time, Level::Info, "velnor_sync_server", "service started", fields),
            R"({"timestamp":"2026-12-14T17:32:41.123456Z","level":"INFO","fields":{"message":)"
            R"("service started","listen":"127.0.0.1:8787","user":"alice","bytes":512,)"
            R"("delta":-3,"ratio":0.5,"ok":true},"target":"velnor_sync_server"})"
            "\n");
}

TEST(FormatLine, PadsMicrosecondsAndEscapesText) {
  const auto time =
      at(sys_days(year(2027) / 1 / 2), hours(3), minutes(4), seconds(5), microseconds(7));
  const Field fields[] = {{"error", "line one\nsaid \"no\"\t\x01 数据"}};
  EXPECT_EQ(format_line(time, Level::Warn, "velnor_sql", "slow statement", fields),
            R"({"timestamp":"2027-01-02T03:04:05.000007Z","level":"WARN","fields":{"message":)"
            R"("slow statement","error":"line one\nsaid \"no\"\t\u0001 数据"},)"
            R"("target":"velnor_sql"})"
            "\n");
}

TEST(LevelName, NamesEveryLevel) {
  const std::pair<Level, std::string_view> cases[] = {{Level::Error, "ERROR"},
                                                      {Level::Warn, "WARN"},
                                                      {Level::Info, "INFO"},
                                                      {Level::Debug, "DEBUG"},
                                                      {Level::Trace, "TRACE"}};
  for (const auto& [level, name] : cases) EXPECT_EQ(level_name(level), name);
}

struct FilterCase {
  std::string_view directives;
  Level level;
  std::string_view target;
  bool passes;
};

TEST(Filter, AppliesTheLongestMatchingDirective) {
  // With "warn,velnor_sync_server::api=trace", Info for plain velnor_sync_server misses the longer
  // directive and falls back to the bare warn, so it is refused. A bare target passes even Trace.
  // Matching is by plain prefix, not by "::" parts: in "info,info=trace" the first item is a level
  // and the second a target, which also covers "info_target". Spaces, upper-case levels and a
  // trailing comma are accepted.
  const FilterCase cases[] = {
      {DEFAULT_LOG_FILTER, Level::Info, "velnor_sync_server", true},
      {DEFAULT_LOG_FILTER, Level::Error, "velnor_sync_server::api", true},
      {DEFAULT_LOG_FILTER, Level::Debug, "velnor_sync_server", false},
      {DEFAULT_LOG_FILTER, Level::Warn, "velnor_sql", true},
      {DEFAULT_LOG_FILTER, Level::Info, "velnor_sql", false},
      {DEFAULT_LOG_FILTER, Level::Error, "velnor_http", false},
      {DEFAULT_LOG_FILTER, Level::Error, "hyper", false},
      {"velnor_sync_server=debug", Level::Debug, "velnor_sync_server::backup", true},
      {"velnor_sync_server=debug", Level::Trace, "velnor_sync_server::backup", false},
      {"velnor_sync_server=debug", Level::Error, "velnor_sql", false},
      {"warn,velnor_sync_server::api=trace", Level::Trace, "velnor_sync_server::api", true},
      {"warn,velnor_sync_server::api=trace", Level::Info, "velnor_sync_server", false},
      {"warn,velnor_sync_server::api=trace", Level::Warn, "anything", true},
      {"velnor_sync_server=info,velnor_sync_server::setup=off", Level::Error,
       "velnor_sync_server::setup", false},
      {"velnor_sync_server", Level::Trace, "velnor_sync_server::api", true},
      {" velnor_sql = ERROR , ", Level::Error, "velnor_sql", true},
      {"off", Level::Error, "velnor_sync_server", false},
      {"info,info=trace", Level::Trace, "info_target", true},
  };
  for (const auto& c : cases) {
    const auto filter = Filter::parse(c.directives);
    // This has to be an ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(filter.has_value()) << c.directives;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.passes)
        << c.directives << " " << level_name(c.level) << " " << c.target;
  }
}

TEST(Filter, RejectsDirectivesThatDoNotParse) {
  // A list without one directive is refused, although an empty item beside a real one is accepted
  // above. One bad item spoils the whole list: "velnor_sync_server=info,x=" fails despite its
  // valid first half.
  const std::string_view cases[] = {"",           ",",         "velnor_sync_server=loud",
                                    "=info",      "a b=info",  "velnor_sync_server=info,x=",
                                    "x[span]=info", "\xff=info"};
  for (const auto& text : cases) EXPECT_FALSE(Filter::parse(text).has_value()) << text;
}

}  // namespace
}  // namespace velnor::common::log
