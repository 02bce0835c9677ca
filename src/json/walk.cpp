// Whole values: built into nlohmann::json or passed over. One loop with an explicit stack, so a
// skipped value of any depth cannot exhaust the call stack.
#include <utility>
#include <vector>

#include "json/codes.h"
#include "json/reader.h"

namespace velnor::json {
namespace {

// Collects the events of the walk into one value.
class Builder {
 public:
  void null() { put(nullptr); }
  void boolean(bool b) { put(b); }
  void number_unsigned(std::uint64_t u) { put(u); }
  void number_signed(std::int64_t i) { put(i); }
  void number_float(double f) { put(f); }
  std::string* string_buffer() { return &scratch_; }
  // A moved-from string has an unspecified value, so clear() makes the buffer empty again before
  // the next string is scanned into it.
  void string_done() { put(nlohmann::json(std::move(scratch_))); scratch_.clear(); }
  // open_ and keys_ grow and shrink together, so keys_.back() belongs to open_.back() even when
  // arrays and objects are mixed; an array's slot just stays empty.
  void begin_array() { open_.emplace_back(nlohmann::json::array()); keys_.emplace_back(); }
  void begin_object() { open_.emplace_back(nlohmann::json::object()); keys_.emplace_back(); }
  // The slot is reused for each member of the object and was moved from when the previous member
  // was stored, hence the clear(). It must hold the key until the member's value is complete, even
  // if that value is itself a container with slots of its own above this one.
  std::string* key_buffer() {
    keys_.back().clear();
    return &keys_.back();
  }
  // The finished container is taken off both stacks before put() runs, so that put() sees its
  // parent on top, or an empty stack when it was the outermost value. Popping later would insert
  // the container into itself.
  void end_container() {
    nlohmann::json done = std::move(open_.back());
    open_.pop_back();
    keys_.pop_back();
    put(std::move(done));
  }
  nlohmann::json take() { return std::move(root_); }

 private:
  // The top of open_ decides where a value goes. In [1,{"a":2}] the 1 is appended to the array,
  // the 2 is stored under "a", then the closed object is appended to the array, and the closed
  // array becomes root_.
  void put(nlohmann::json&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
    } else if (open_.back().is_array()) {
      open_.back().get_ref<nlohmann::json::array_t&>().push_back(std::move(v));
    } else {
      // A later duplicate key replaces the earlier value.
      open_.back().get_ref<nlohmann::json::object_t&>().insert_or_assign(std::move(keys_.back()),
                                                                         std::move(v));
    }
  }

  std::vector<nlohmann::json> open_;
  std::vector<std::string> keys_;  // per open container: the pending key (unused for arrays)
  std::string scratch_;
  nlohmann::json root_;
};

// Checks syntax only; strings are validated without being copied.
struct Skipper {
  void null() {}
  void boolean(bool) {}
  void number_unsigned(std::uint64_t) {}
  void number_signed(std::int64_t) {}
  void number_float(double) {}
  std::string* string_buffer() { return nullptr; }
  void string_done() {}
  void begin_array() {}
  void begin_object() {}
  std::string* key_buffer() { return nullptr; }
  void end_container() {}
};

}  // namespace

// Each round has two halves: the first reads a value if want_value is set, the second looks at
// what follows a complete value in its container. Opening a non-empty container uses `continue` to
// skip the second half, as its first value is still to come. The code after a syntax_peek call
// counts on that call not returning.
template <class Sink>
void Reader::walk(Sink& sink, Depth depth) {
  const bool limited = depth == Depth::limited;
  std::vector<char> open;  // '[' or '{' per open container
  const std::size_t depth_before = depth_;

  // Reads a member key and its colon, the reader being at the opening quote.
  auto key = [&] {
    ++pos_;
    scan_string(sink.key_buffer());
    expect_colon();
  };
  auto close = [&] {
    ++pos_;
    open.pop_back();
    // Mirrors enter_container, which only a limited walk calls; an unlimited one leaves depth_
    // alone.
    if (limited) --depth_;
    sink.end_container();
  };

  bool want_value = true;
  for (;;) {
    if (want_value) {
      if (!skip_ws()) syntax_peek(Code::eof_value);
      switch (peek_char()) {
        // The letter just peeked has already chosen the literal, so scan_ident checks only the
        // rest of it.
        case 'n': ++pos_; scan_ident("ull"); sink.null(); break;
        case 't': ++pos_; scan_ident("rue"); sink.boolean(true); break;
        case 'f': ++pos_; scan_ident("alse"); sink.boolean(false); break;
        case '"': ++pos_; scan_string(sink.string_buffer()); sink.string_done(); break;
        case '-': case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': {
          const Number n = scan_number();
          switch (n.kind) {
            case Number::Kind::unsigned_: sink.number_unsigned(n.u); break;
            case Number::Kind::signed_: sink.number_signed(n.i); break;
            case Number::Kind::floating: sink.number_float(n.f); break;
          }
          break;
        }
        case '[':
          if (limited) enter_container(); else ++pos_;
          open.push_back('[');
          sink.begin_array();
          if (!skip_ws()) syntax_peek(Code::eof_list);
          if (peek_char() != ']') continue;  // the first element
          close();
          break;
        case '{':
          if (limited) enter_container(); else ++pos_;
          open.push_back('{');
          sink.begin_object();
          if (!skip_ws()) syntax_peek(Code::eof_object);
          if (peek_char() == '"') {
            // The key and colon are consumed and want_value is still true, so the next round reads
            // the member's value.
            key();
            continue;
          }
          if (peek_char() != '}') syntax_peek(Code::key_must_be_a_string);
          close();
          break;
        default:
          syntax_peek(Code::expected_value);
      }
    }
    // A value is complete: continue its container, if any.
    if (open.empty()) break;
    // Right for the comma branches. A closing bracket sets it back to false, because the container
    // just closed is itself a complete value: in [[1],2] the next round skips reading and finds
    // the comma in the outer array.
    want_value = true;
    if (open.back() == '[') {
      if (!skip_ws()) syntax_peek(Code::eof_list);
      const char c = peek_char();
      if (c == ']') {
        close();
        want_value = false;
      } else if (c == ',') {
        ++pos_;
        // Whitespace goes first, so "[1, ]" is reported as a trailing comma, while input ending
        // after the comma lacks a value, not a list end.
        if (!skip_ws()) syntax_peek(Code::eof_value);
        if (peek_char() == ']') syntax_peek(Code::trailing_comma);
      } else {
        syntax_peek(Code::expected_list_comma_or_end);
      }
    } else {
      if (!skip_ws()) syntax_peek(Code::eof_object);
      const char c = peek_char();
      if (c == '}') {
        close();
        want_value = false;
      } else if (c == ',') {
        ++pos_;
        if (!skip_ws()) syntax_peek(Code::eof_value);
        if (peek_char() == '}') syntax_peek(Code::trailing_comma);
        // Tested after '}', so {"a":1,} reports the trailing comma and {"a":1,2} the missing
        // string key.
        if (peek_char() != '"') syntax_peek(Code::key_must_be_a_string);
        key();
      } else {
        syntax_peek(Code::expected_object_comma_or_end);
      }
    }
  }
  depth_ = depth_before;
}

nlohmann::json Reader::read_value() {
  Builder builder;
  walk(builder, Depth::limited);
  return builder.take();
}

void Reader::skip_value(Depth depth) {
  Skipper skipper;
  walk(skipper, depth);
}

nlohmann::json parse(std::string_view text) {
  return read_document(text, [](Reader& r) { return r.read_value(); });
}

}  // namespace velnor::json
