// The JSON reader's failure: one message, the place in the text where it was found, what kind of
// failure it is, and the error path (member keys and element indexes from the root down to the
// failing value) for callers that report it.
//
// `what()` is the full text: "{message} at line {L} column {C}", for example
//   invalid type: integer `5`, expected a string at line 1 column 12
// Lines count from 1; the column is the number of bytes of the line before the place (so a fault
// in the first byte of a line reads "column 1" when the byte was consumed, and "column 0" at the
// start of a line). Immutable after construction; safe to share between threads.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace velnor::json {

// Syntax: malformed JSON or nesting too deep. Eof: the text ended inside a value.
// Data: well-formed JSON that does not fit the record being read (type, value, fields, length).
enum class Category { syntax, eof, data };

// One place of an error path.
struct PathSegment {
  enum class Kind { key, index, unknown };
  Kind kind = Kind::unknown;
  std::string key;         // kind == key: the member key, escapes resolved
  std::size_t index = 0;   // kind == index: zero-based element index

  bool operator==(const PathSegment&) const = default;
};

// "config.backup_hours", "config[3]", "[1].listen", "config.?"; "." for an empty path.
std::string render_path(std::span<const PathSegment> path);

class Error : public common::Error {
 public:
  Error(Category category, std::string message, std::size_t line, std::size_t column,
        std::vector<PathSegment> path = {});

  Category category() const { return category_; }
  bool is_data() const { return category_ == Category::data; }
  // The message without its position.
  const std::string& message() const { return message_; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }
  const std::vector<PathSegment>& path() const { return path_; }

  // "{path}: {what()}", or just what() when the path is empty or holds only unknown places.
  std::string render_with_path() const;

 private:
  Category category_;
  std::string message_;
  std::size_t line_;
  std::size_t column_;
  std::vector<PathSegment> path_;
};

// "unknown field `{key}`, expected one of `a`, `b`, `c`" (", expected `a`" for one name,
// "`a` or `b`" for two, ", there are no fields" for none).
std::string unknown_field_message(std::string_view key, std::span<const std::string_view> expected);

// "unknown variant `{name}`, expected one of `A`, `B`" (same joining rules as above).
std::string unknown_variant_message(std::string_view name,
                                    std::span<const std::string_view> expected);

}  // namespace velnor::json
