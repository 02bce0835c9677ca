// The strict JSON reader: one tokenizer over a UTF-8 text that either builds nlohmann::json
// values or reads typed records field by field, failing with json::Error (json/error.h).
//
// Grammar: RFC 8259 exactly. Only blank, tab, line feed and carriage return count as white space
// (so a byte-order mark is refused), strings must be valid UTF-8 without raw control characters,
// \u escapes must pair their surrogates, and arrays and objects nest at most kMaxDepth levels
// (the 129th opening bracket fails with "recursion limit exceeded"). Numbers: an integer in the
// u64 range is unsigned, a negative integer in the i64 range is signed; "-0", other integers and
// anything with a fraction or exponent are floating point. Object keys of a built value: a later
// duplicate replaces the earlier one.
//
// Building a value:
//   nlohmann::json body = json::parse(text);            // whole document
//
// Reading a record (object form, array form in field order); records declared with a field
// table (json/record.h) get this reader derived with json::read_fields:
//   constexpr std::string_view kFields[] = {"id", "name", "created"};
//   constexpr json::RecordShape kShape{.expecting = "struct User", .fields = kFields,
//                                      .required = 3, .unknown = json::UnknownFields::skip};
//   User read_user(json::Reader& r) {
//     User u;
//     r.read_record(kShape, [&](std::size_t field) {
//       switch (field) {
//         case 0: u.id = r.read_string(); break;
//         case 1: u.name = r.read_string(); break;
//         case 2: u.created = r.read_i64(); break;
//       }
//     });
//     return u;
//   }
//   User User::deserialize(std::string_view text) { return json::read_document(text, read_user); }
// Write record readers over a Reader& (as read_user above) so that an enclosing record can read
// them as a member; `read_document` adds the end-of-text check. read_record keeps the error path:
// a failure inside a member value carries the member key, inside an array element its index, a
// failure before a member key could be read an unknown place; failures of the record as a whole
// (missing or repeated field, too few elements) carry only the enclosing places. Inside a value
// built by read_value or passed over by skip_value the path ends at the member holding it.
// Malformed JSON is Category::syntax or ::eof; a well-formed value that does not fit is ::data.
//
// A Reader is a cursor over text it does not own: the text must outlive it. After it has thrown
// it must not be used again. Not thread-safe; distinct Readers may be used on distinct threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/error.h"

namespace velnor::json {

// Parses one whole document (white space only before and after the value).
nlohmann::json parse(std::string_view text);

enum class UnknownFields {
  skip,    // a member with any other key is passed over with its value
  refuse,  // "unknown field `{k}`, expected one of `a`, `b`, ..."
};

// How a record is read by Reader::read_record.
struct RecordShape {
  // The expected kind in type messages: "invalid type: null, expected struct Config".
  std::string_view expecting;
  // Member keys in declaration order; also the element order of the array form.
  std::span<const std::string_view> fields = {};
  // The first `required` fields must be given: object form "missing field `{k}`" (the first
  // absent one in declaration order), array form "invalid length {n}, expected {length text}".
  // Fields after them may be left out and keep whatever the caller initialised them to.
  std::size_t required = 0;
  UnknownFields unknown = UnknownFields::skip;
  // false: only the object form; an array fails with "invalid type: sequence, expected ...".
  bool array_form = true;
  // The expected part of "invalid length"; empty means "{expecting} with {N} elements" (N the
  // number of fields; "with 1 element" for one).
  std::string_view length_expecting = {};
};

class Reader {
 public:
  static constexpr std::size_t kMaxDepth = 128;

  // "text" must remain live while this Reader is in use.
  explicit Reader(std::string_view text);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Typed values at the current place. A JSON value of another kind fails with
  // "invalid type: {found}, expected {what}", `what` being "a string", "a boolean", "u16", "u32",
  // "u64", "i64"; an integer outside the range fails with
  // "invalid value: integer `{n}`, expected u64" (u16, u32, i64). "-0" and integers beyond 64
  // bits are floating point: "invalid type: floating point `18446744073709552000.0`, ...".
  std::string read_string();
  bool read_bool();
  std::uint16_t read_u16();
  std::uint32_t read_u32();
  std::uint64_t read_u64();
  std::int64_t read_i64();

  // For optional values: consumes a JSON null and returns true, else consumes nothing.
  bool take_null();

  // Builds the value at the current place (nesting counts on from the enclosing records).
  nlohmann::json read_value();

  // Passes over the value at the current place, checking its syntax (and UTF-8). `unlimited`
  // ignores the nesting limit, as for skipped members; `limited` applies it.
  enum class Depth { unlimited, limited };
  void skip_value(Depth depth = Depth::unlimited);

  // A string naming one of `names`; returns its index. Non-string: "invalid type: {found},
  // expected variant identifier"; other text: "unknown variant `{s}`, expected one of ...".
  std::size_t read_variant(std::span<const std::string_view> names);

  // Reads one record (object or array form, see RecordShape). For each member or element of a
  // known field, calls read_field(index) with the reader at that field's value; read_field must
  // consume exactly that value (or throw). A repeated field fails with "duplicate field `{k}`"
  // before its value is read. Any other JSON kind fails with the type message naming
  // shape.expecting. Elements beyond the last field fail with "trailing characters" (or
  // "trailing comma" when only a comma follows).
  void read_record(const RecordShape& shape, const std::function<void(std::size_t)>& read_field);

  // Requires that only white space is left: else "trailing characters".
  void finish();

  // A saved place, for reading a value again later (a member whose meaning depends on a member
  // that follows it): skip_value(Depth::limited) past it, then rewind(mark) and read it typed,
  // then rewind back to a mark taken after. Only marks of this Reader, at the same nesting.
  struct Mark {
    std::size_t offset;
    std::size_t depth;
  };
  Mark mark() const { return {pos_, depth_}; }
  void rewind(Mark mark) {
    pos_ = mark.offset;
    depth_ = mark.depth;
  }

  // Throws a data error with `message` at the current place and the current error path
  // (for a caller's own checks while reading, e.g. a value that fits the type but not the field).
  [[noreturn]] void fail(std::string message) const;

 private:
  struct Number {
    enum class Kind { unsigned_, signed_, floating } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };
  // "integer `5`", "floating point `1.0`".
  static std::string describe_number(const Number& n);
  // Fails for a number that does not fit an integer field of kind `expected`.
  [[noreturn]] void number_mismatch(const Number& n, std::string_view expected);
  enum class Code;
  static std::string_view message_of(Code code);
  static Category category_of(Code code);

  // Tokenizer (scan.cpp).
  bool skip_ws();  // false at the end of the text
  char peek_char() const { return text_[pos_]; }
  [[noreturn]] void syntax_at(Code code, std::size_t offset) const;
  [[noreturn]] void syntax_here(Code code) const;  // after the byte last consumed
  [[noreturn]] void syntax_peek(Code code) const;  // at the next byte
  [[noreturn]] void data_at(std::string message, std::size_t offset) const;
  void scan_ident(std::string_view rest);
  Number scan_number();
  void scan_string(std::string* out);  // after the opening quote; out == nullptr: validate only
  void validate_string();
  void scan_escape(std::string* out);  // after the backslash
  std::uint16_t scan_hex4();

  // Structure (walk.cpp, reader.cpp).
  template <class Sink>
  void walk(Sink& sink, Depth depth);
  void enter_container();  // depth check, then consumes the bracket
  void expect_colon();
  bool next_member_key(bool& first, std::string* key);  // false before the closing brace
  bool next_element(bool& first);                       // false before the closing bracket
  void end_sequence();
  void close_for_error(char closing);

  // Typed values (reader.cpp).
  [[noreturn]] void invalid_type_here(std::string_view expected);
  std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::vector<PathSegment> path_;
};

// Reads one whole document with `read` (a callable taking Reader&), then requires the end of the
// text; returns what `read` returned.
template <class F>
auto read_document(std::string_view text, F&& read) -> std::invoke_result_t<F&, Reader&> {
  Reader reader(text);
  if constexpr (std::is_void_v<std::invoke_result_t<F&, Reader&>>) {
    read(reader);
    reader.finish();
  } else {
    auto value = read(reader);
    reader.finish();
    return value;
  }
}

}  // namespace velnor::json
