// Record: one line of a portable backup file, and its two directions.
//
// A backup file is one gzip member of UTF-8 lines, each a compact JSON object
// {"type":NAME,"data":{...}} ending in one line feed: a Header first, then every User (by id),
// every Bundle (by user_id, namespace), every Event (by at, id), and an End with the counts.
// Fields are written in declaration order; strings escape only `"`, `\` and the characters
// below U+0020 (short escapes where JSON has them, else \u00xx in lower case).
//
// `write_record` streams the pieces of a line straight into the compressor; `deserialize` reads
// one line back with the JSON reader's messages and positions, checking shape and types only.
// Plain values; thread-compatible.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "backup/gzip.h"
#include "db/records.h"
#include "json/record.h"

namespace velnor::backup {

struct Header {
  std::uint32_t format = 1;
  std::int64_t created = 0;

  bool operator==(const Header&) const = default;
};

inline constexpr auto HEADER_FIELDS = json::field_table(json::field("format", &Header::format),
                                                        json::field("created", &Header::created));

struct End {
  std::uint64_t users = 0;
  std::uint64_t bundles = 0;
  std::uint64_t events = 0;

  bool operator==(const End&) const = default;
};

inline constexpr auto END_FIELDS = json::field_table(json::field("users", &End::users),
                                                     json::field("bundles", &End::bundles),
                                                     json::field("events", &End::events));

struct Record {
  std::variant<Header, db::User, db::Bundle, db::Event, End> value;

  bool operator==(const Record&) const = default;

  // Reads one line (its line feed and white space around the value allowed); throws
  // json::Error.
  static Record deserialize(std::string_view line);
};

// Writes `record` as one line into `out`; throws the output's I/O error unchanged.
void write_record(GzipWriter& out, const Record& record);

// The same line as text, for tests and tools that do not compress.
std::string record_line(const Record& record);

}  // namespace velnor::backup
