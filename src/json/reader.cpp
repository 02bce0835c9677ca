// Typed values and records.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "json/codes.h"
#include "json/describe.h"
#include "json/reader.h"

namespace velnor::json {

// Expects pos_ at the opening bracket. Each successful call must be matched by one decrement of
// depth_ when the container closes, in end_sequence or at the end of the object branch of
// read_record.
void Reader::enter_container() {
  // The failing bracket is not consumed; the position names it.
  if (depth_ >= kMaxDepth) syntax_peek(Code::recursion_limit_exceeded);
  ++depth_;
  ++pos_;
}

void Reader::expect_colon() {
  if (!skip_ws()) syntax_peek(Code::eof_object);
  if (peek_char() != ':') syntax_peek(Code::expected_colon);
  ++pos_;
}

// Returns false at the closing brace and leaves it unread for read_record to consume. `first`
// starts as true for each object and decides whether a comma must come before the key. In {"a":1,}
// the brace after the comma is reported as a trailing comma.
bool Reader::next_member_key(bool& first, std::string* key) {
  if (!skip_ws()) syntax_peek(Code::eof_object);
  char c = peek_char();
  if (c == '}') return false;
  if (!first) {
    if (c != ',') syntax_peek(Code::expected_object_comma_or_end);
    ++pos_;
    if (!skip_ws()) syntax_peek(Code::eof_value);
    c = peek_char();
    if (c == '}') syntax_peek(Code::trailing_comma);
  }
  first = false;
  if (c != '"') syntax_peek(Code::key_must_be_a_string);
  ++pos_;
  scan_string(key);
  return true;
}

// Follows the same protocol as next_member_key: the closing bracket stays unread for end_sequence.
// The element itself is not checked, so in [,1] the comma is left for the value's reader to
// refuse.
bool Reader::next_element(bool& first) {
  if (!skip_ws()) syntax_peek(Code::eof_list);
  const char c = peek_char();
  if (c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') syntax_peek(Code::expected_list_comma_or_end);
  ++pos_;
  if (!skip_ws()) syntax_peek(Code::eof_value);
  if (peek_char() == ']') syntax_peek(Code::trailing_comma);
  return true;
}

// Called once the wanted elements are read, so anything but the bracket is an error. With two
// elements wanted, [1,2,] is a trailing comma and [1,2,3] is trailing characters.
void Reader::end_sequence() {
  if (!skip_ws()) syntax_peek(Code::eof_list);
  const char c = peek_char();
  if (c == ']') {
    ++pos_;
    --depth_;
    return;
  }
  if (c == ',') {
    ++pos_;
    const bool more = skip_ws();
    if (more && peek_char() == ']') syntax_peek(Code::trailing_comma);
  }
  syntax_peek(Code::trailing_characters);
}

void Reader::close_for_error(char closing) {
  // A failure of a record as a whole is placed after its closing bracket when that is next.
  if (skip_ws() && peek_char() == closing) ++pos_;
}

// Expects pos_ at the first character of the value. A scalar is scanned to its end, so the message
// can quote it and the position falls after it.
void Reader::invalid_type_here(std::string_view expected) {
  std::string found;
  switch (pos_ < text_.size() ? text_[pos_] : '\0') {
    case 'n': ++pos_; scan_ident("ull"); found = "null"; break;
    case 't': ++pos_; scan_ident("rue"); found = "boolean `true`"; break;
    case 'f': ++pos_; scan_ident("alse"); found = "boolean `false`"; break;
    case '"': {
      ++pos_;
      std::string text;
      scan_string(&text);
      found = describe_string(text);
      break;
    }
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      found = describe_number(scan_number());
      break;
    }
    // Containers are named at their opening bracket, which stays unread.
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: syntax_peek(Code::expected_value);
  }
  data_at(fmt::format("invalid type: {}, expected {}", found, expected), pos_);
}

std::string Reader::describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::unsigned_: return describe_integer(n.u);
    case Number::Kind::signed_: return describe_integer(n.i);
    case Number::Kind::floating: break;
  }
  return describe_float(n.f);
}

std::string Reader::read_string() {
  if (!skip_ws()) syntax_peek(Code::eof_value);
  if (peek_char() != '"') invalid_type_here("a string");
  ++pos_;
  std::string out;
  scan_string(&out);
  return out;
}

bool Reader::read_bool() {
  if (!skip_ws()) syntax_peek(Code::eof_value);
  switch (peek_char()) {
    case 't': ++pos_; scan_ident("rue"); return true;
    case 'f': ++pos_; scan_ident("alse"); return false;
    default: invalid_type_here("a boolean");
  }
}

// `expected` is the type name shown in the message. For u16, 70000 gives "invalid value: integer
// `70000`, expected u16", while 1.5 is an invalid type.
std::uint64_t Reader::read_unsigned(std::uint64_t max, std::string_view expected) {
  if (!skip_ws()) syntax_peek(Code::eof_value);
  const char c = peek_char();
  // A minus sign is let through so that a negative integer is reported as an invalid value by
  // number_mismatch, and not as an invalid type.
  if (c != '-' && (c < '0' || c > '9')) invalid_type_here(expected);
  const Number n = scan_number();
  if (n.kind == Number::Kind::unsigned_ && n.u <= max) return n.u;
  number_mismatch(n, expected);
}

std::uint16_t Reader::read_u16() {
  return static_cast<std::uint16_t>(read_unsigned(std::numeric_limits<std::uint16_t>::max(), "u16"));
}

std::uint32_t Reader::read_u32() {
  return static_cast<std::uint32_t>(read_unsigned(std::numeric_limits<std::uint32_t>::max(), "u32"));
}

std::uint64_t Reader::read_u64() {
  return read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64");
}

std::int64_t Reader::read_i64() {
  if (!skip_ws()) syntax_peek(Code::eof_value);
  const char c = peek_char();
  if (c != '-' && (c < '0' || c > '9')) invalid_type_here("i64");
  const Number n = scan_number();
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (n.kind == Number::Kind::signed_) return n.i;
  // A non-negative integer arrives as unsigned and needs this upper bound: 9223372036854775807 is
  // returned, one more is refused as an invalid value.
  if (n.kind == Number::Kind::unsigned_ && n.u <= kMax) return static_cast<std::int64_t>(n.u);
  number_mismatch(n, "i64");
}

void Reader::number_mismatch(const Number& n, std::string_view expected) {
  // An integer is the right type in the wrong range; "-0" and integers beyond 64 bits are
  // floating point, the wrong type.
  const bool integer = n.kind != Number::Kind::floating;
  data_at(fmt::format("invalid {}: {}, expected {}", integer ? "value" : "type", describe_number(n),
                      expected),
          pos_);
}

// False consumes nothing but whitespace, so the caller can go on to read a value. The end of the
// text gives false as well, leaving that error to the next read.
bool Reader::take_null() {
  if (!skip_ws() || peek_char() != 'n') return false;
  ++pos_;
  scan_ident("ull");
  return true;
}

// Returns the position of the name in `names`, so the caller's handling must follow the order of
// that list.
std::size_t Reader::read_variant(std::span<const std::string_view> names) {
  if (!skip_ws()) syntax_peek(Code::eof_value);
  if (peek_char() != '"') invalid_type_here("variant identifier");
  ++pos_;
  std::string name;
  scan_string(&name);
  const auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) data_at(unknown_variant_message(name, names), pos_);
  return static_cast<std::size_t>(it - names.begin());
}

// Reads a record from an object or, if the shape allows it, from an array in field order. The
// required fields must be the first `shape.required` entries of shape.fields, because both
// branches test by index. `read_field` gets that index and must consume exactly one value. path_
// holds one extra entry while a member or element is being read.
void Reader::read_record(const RecordShape& shape,
                         const std::function<void(std::size_t)>& read_field) {
  if (!skip_ws()) syntax_peek(Code::eof_value);
  const char c = peek_char();
  const std::size_t count = shape.fields.size();

  if (c == '{') {
    enter_container();
    std::vector<bool> seen(count, false);
    std::string key;
    bool first = true;
    for (;;) {
      // Until its key is read, a member is an unknown place of the path.
      path_.push_back({});
      key.clear();
      if (!next_member_key(first, &key)) {
        // The entry was pushed before it was known whether another member follows; at the closing
        // brace there is none.
        path_.pop_back();
        break;
      }
      path_.back() = PathSegment{PathSegment::Kind::key, key, 0};
      const auto it = std::find(shape.fields.begin(), shape.fields.end(), key);
      if (it == shape.fields.end()) {
        if (shape.unknown == UnknownFields::refuse) {
          // A colon normally follows the key, so this usually skips only whitespace. The path
          // still ends in the unknown key.
          close_for_error('}');
          data_at(unknown_field_message(key, shape.fields), pos_);
        }
        expect_colon();
        skip_value();
        path_.pop_back();
        continue;
      }
      const auto field = static_cast<std::size_t>(it - shape.fields.begin());
      if (seen[field]) {
        // The entry is dropped first, so the error belongs to the record and not to the member.
        // The repeated value is never read.
        path_.pop_back();
        close_for_error('}');
        data_at(fmt::format("duplicate field `{}`", key), pos_);
      }
      seen[field] = true;
      expect_colon();
      read_field(field);
      path_.pop_back();
    }
    ++pos_;  // the closing brace
    --depth_;
    // Checked after the brace is consumed, so the position falls behind the object. When several
    // are missing, the first in shape order is named.
    for (std::size_t i = 0; i < shape.required; ++i) {
      if (!seen[i]) data_at(fmt::format("missing field `{}`", shape.fields[i]), pos_);
    }
    return;
  }

  if (c == '[' && shape.array_form) {
    enter_container();
    bool first = true;
    for (std::size_t i = 0; i < count; ++i) {
      path_.push_back(PathSegment{PathSegment::Kind::index, {}, i});
      if (!next_element(first)) {
        path_.pop_back();
        // With three fields of which two are required, [1] stops at i = 1 and fails with "invalid
        // length 1", while [1,2] stops at i = 2 and is accepted without a read_field call for the
        // third.
        if (i < shape.required) {
          close_for_error(']');
          const std::string expected =
              !shape.length_expecting.empty() ? std::string(shape.length_expecting)
              : count == 1 ? fmt::format("{} with 1 element", shape.expecting)
                           : fmt::format("{} with {} elements", shape.expecting, count);
          data_at(fmt::format("invalid length {}, expected {}", i, expected), pos_);
        }
        break;
      }
      read_field(i);
      path_.pop_back();
    }
    // Needed after an early stop as well, since next_element left the bracket unread. After a full
    // loop it also refuses surplus elements.
    end_sequence();
    return;
  }

  // An array ends up here too when the shape has no array form, and is then named "sequence".
  invalid_type_here(shape.expecting);
}

// To be called after the outermost value: only whitespace may remain.
void Reader::finish() {
  if (skip_ws()) syntax_peek(Code::trailing_characters);
}

}  // namespace velnor::json
