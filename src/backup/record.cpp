/*
 * Converts backup records to and from single JSON lines of the form {"type":NAME,"data":{...}}.
 * Writing goes from write_any, which picks the name and field table for the held type, through
 * write_line to a LineWriter that sends small pieces to a sink. The sink is either the gzip writer
 * or a string, so both outputs come from the same code and have the same bytes. Reading runs
 * through read_record, which accepts the two keys in either order and hands the data to the reader
 * of the named variant.
 */
#include "backup/record.h"

#include <array>
#include <charconv>
#include <optional>
#include <string>

#include "json/reader.h"

namespace velnor::backup {

namespace {

// Writing

// Bytes that a JSON string cannot carry as they are.
constexpr std::array<bool, 256> kNeedsEscape = [] {
  // Marks control characters, the quote and the backslash. Bytes from 0x80 up stay false, so UTF-8
  // text passes through unchanged.
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

// Gives a string the same write call that GzipWriter has, which is all LineWriter asks of a sink.
// It only refers to the string, which must outlive it.
struct StringSink {
  std::string& out;
  void write(std::string_view text) { out.append(text); }
};

// Builds one line: begin, then the fields, then end. Use a new object for each line, because the
// flag that suppresses the first comma is never reset.
template <class Sink>
class LineWriter {
 public:
  explicit LineWriter(Sink& sink) : sink_(sink) {}

  void begin(std::string_view type) {
    sink_.write("{\"type\":\"");
    sink_.write(type);
    sink_.write("\",\"data\":{");
  }
  void end() { sink_.write("}}\n"); }

  void field(std::string_view key, std::string_view text) {
    key_(key);
    string(text);
  }
  template <class Int>
    requires std::is_integral_v<Int>
  void field(std::string_view key, Int n) {
    key_(key);
    // Enough for any 64-bit integer, whose longest decimal form has 20 characters including a
    // sign, so the result code of to_chars needs no check.
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, n);
    sink_.write(std::string_view(digits, static_cast<std::size_t>(r.ptr - digits)));
  }

 private:
  void key_(std::string_view key) {
    // Keys are plain ASCII names: no escaping needed.
    if (!first_) sink_.write(",");
    first_ = false;
    sink_.write("\"");
    sink_.write(key);
    sink_.write("\":");
  }

  void string(std::string_view text) {
    sink_.write("\"");
    // Start of the stretch not yet written. Plain text goes out in whole stretches: for a"b the
    // quote at index 1 flushes a, moves the start to 2 and writes its escape, and the code after
    // the loop writes b.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (!kNeedsEscape[c]) continue;
      if (i > run) sink_.write(text.substr(run, i - run));
      run = i + 1;
      sink_.write(escape(c));
    }
    if (run < text.size()) sink_.write(text.substr(run));
    sink_.write("\"");
  }

  // Call it only for bytes marked in kNeedsEscape. The switch takes the quote and the backslash,
  // so what reaches the table below is under 0x20 and stays within its bounds.
  static std::string_view escape(unsigned char c) {
    switch (c) {
      case '"': return "\\\"";
      case '\\': return "\\\\";
      case '\b': return "\\b";
      case '\t': return "\\t";
      case '\n': return "\\n";
      case '\f': return "\\f";
      case '\r': return "\\r";
    }
    static constexpr std::array<std::array<char, 6>, 0x20> kControl = [] {
      std::array<std::array<char, 6>, 0x20> t{};
      constexpr char kHex[] = "0123456789abcdef";
      for (int i = 0; i < 0x20; ++i) t[i] = {'\\', 'u', '0', '0', kHex[i >> 4], kHex[i & 15]};
      return t;
    }();
    // The explicit length is needed because the entries have no terminating null. The table is
    // static, so the view stays valid after the return.
    return std::string_view(kControl[c].data(), 6);
  }

  Sink& sink_;
  bool first_ = true;
};

// The fields of a record, in table order, as one line.
template <class Sink, class T, class Table>
void write_line(Sink& sink, std::string_view type, const T& record, const Table& table) {
  LineWriter<Sink> w(sink);
  w.begin(type);
  // The table supplies both key and member, and the member's type selects the text or integer
  // overload of field.
  table.for_each([&](const auto& f) { w.field(f.key, record.*f.member); });
  w.end();
}

// The branches are resolved at compile time, so each record type meets only its own table. A type
// added to the variant without a branch here would still compile but write nothing.
template <class Sink>
void write_any(Sink& sink, const Record& record) {
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, Header>) write_line(sink, "Header", r, HEADER_FIELDS);
        if constexpr (std::is_same_v<R, db::User>) write_line(sink, "User", r, db::USER_FIELDS);
        if constexpr (std::is_same_v<R, db::Bundle>) write_line(sink, "Bundle", r, db::BUNDLE_FIELDS);
        if constexpr (std::is_same_v<R, db::Event>) write_line(sink, "Event", r, db::EVENT_FIELDS);
        if constexpr (std::is_same_v<R, End>) write_line(sink, "End", r, END_FIELDS);
      },
      record.value);
}

// Reading

constexpr std::string_view kVariants[] = {"Header", "User", "Bundle", "Event", "End"};
// The values index kVariants, so both lists must keep the same order; read_data switches on them.
enum Variant : std::size_t { kHeader, kUser, kBundle, kEvent, kEnd };

// The order matters here too: read_record takes index 0 as "type" and the other as "data".
constexpr std::string_view kRecordFields[] = {"type", "data"};
constexpr json::RecordShape kRecordShape{.expecting = "adjacently tagged enum Record",
                                         .fields = kRecordFields,
                                         .required = 2,
                                         .length_expecting = "adjacently tagged enum Record"};

constexpr json::RecordShape kHeaderShape = json::shape_of(
    HEADER_FIELDS,
    {.expecting = "struct variant Record::Header", .required = 2, .array_form = false});
constexpr json::RecordShape kEndShape = json::shape_of(
    END_FIELDS, {.expecting = "struct variant Record::End", .required = 3, .array_form = false});

Header read_header(json::Reader& r) {
  Header h;
  json::read_fields(r, kHeaderShape, HEADER_FIELDS, h);
  return h;
}

End read_end(json::Reader& r) {
  End e;
  json::read_fields(r, kEndShape, END_FIELDS, e);
  return e;
}

Record read_data(json::Reader& r, std::size_t variant) {
  switch (variant) {
    case kHeader: return {read_header(r)};
    case kUser: return {db::User::read(r)};
    case kBundle: return {db::Bundle::read(r)};
    case kEvent: return {db::Event::read(r)};
    default: return {read_end(r)};
  }
}

Record read_record(json::Reader& r) {
  std::optional<std::size_t> variant;
  std::optional<json::Reader::Mark> held_data;  // "data" met before "type"
  std::optional<Record> record;
  r.read_record(kRecordShape, [&](std::size_t field) {
    if (field == 0) {
      variant = r.read_variant(kVariants);
      if (held_data) {
        // Replay the held value as this variant's data, then come back here.
        const json::Reader::Mark after_type = r.mark();
        r.rewind(*held_data);
        record = read_data(r, *variant);
        // Without this the reader would go on from the end of the replayed data and meet "type" a
        // second time.
        r.rewind(after_type);
      }
    } else if (variant) {
      // With "type" first, the data is decoded straight away in a single pass.
      record = read_data(r, *variant);
    } else {
      // Checked whole now (nesting limit included), read once the variant is known.
      held_data = r.mark();
      r.skip_value(json::Reader::Depth::limited);
    }
  });
  // Relies on read_record of the reader not returning normally when "type" or "data" is missing,
  // since the optional would then be empty. Both are counted as required in kRecordShape.
  return std::move(*record);
}

}  // namespace

Record Record::deserialize(std::string_view line) { return json::read_document(line, read_record); }

// The many small pieces of a line are cheap here because GzipWriter gathers them before
// compressing.
void write_record(GzipWriter& out, const Record& record) { write_any(out, record); }

// The result includes the closing line feed, just as in the file.
std::string record_line(const Record& record) {
  std::string line;
  StringSink sink{line};
  write_any(sink, record);
  return line;
}

}  // namespace velnor::backup
