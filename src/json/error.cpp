/*
 * Builds the JSON reader's error texts. The constructor joins message and position into what() and
 * also keeps the parts for callers; render_with_path puts the rendered path in front when it says
 * something. The unknown field and variant helpers only produce message text, to be given a
 * position later.
 */
#include "json/error.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace velnor::json {
namespace {

std::string with_position(const std::string& message, std::size_t line, std::size_t column) {
  return fmt::format("{} at line {} column {}", message, line, column);
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  // The callers deal with an empty list themselves, so at least one name arrives here.
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

}  // namespace

// The base class is initialized before the members, so with_position reads `message` before it is
// moved into message_.
Error::Error(Category category, std::string message, std::size_t line, std::size_t column,
             std::vector<PathSegment> path)
    : common::Error(with_position(message, line, column)),
      category_(category),
      message_(std::move(message)),
      line_(line),
      column_(column),
      path_(std::move(path)) {}

std::string Error::render_with_path() const {
  // all_of is true for an empty range, so an empty path takes this way too. A path made up only of
  // "?" would tell the reader nothing.
  const bool only_unknown = std::all_of(path_.begin(), path_.end(), [](const PathSegment& s) {
    return s.kind == PathSegment::Kind::unknown;
  });
  if (only_unknown) return what();
  return render_path(path_) + ": " + what();
}

std::string render_path(std::span<const PathSegment> path) {
  if (path.empty()) return ".";
  std::string out;
  bool first = true;
  for (const PathSegment& segment : path) {
    switch (segment.kind) {
      case PathSegment::Kind::index:
        out += fmt::format("[{}]", segment.index);
        break;
      case PathSegment::Kind::key:
        // The dot separates a key from whatever precedes it, so index 1 followed by key "listen"
        // gives "[1].listen", while a leading key gets no dot. An index never takes one.
        if (!first) out += '.';
        out += segment.key;
        break;
      case PathSegment::Kind::unknown:
        if (!first) out += '.';
        out += '?';
        break;
    }
    first = false;
  }
  return out;
}

std::string unknown_field_message(std::string_view key, std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
  return fmt::format("unknown field `{}`, expected {}", key, one_of(expected));
}

std::string unknown_variant_message(std::string_view name,
                                    std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, one_of(expected));
}

}  // namespace velnor::json
