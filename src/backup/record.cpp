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
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

struct StringSink {
  std::string& out;
  void write(std::string_view text) { out.append(text); }
};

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
    return std::string_view(kControl[c].data(), 6);
  }

  Sink& sink_;
  bool first_ = true;
};

template <class Sink>
struct RecordWriter {
  LineWriter<Sink> w;

  void operator()(const Header& h) {
    w.begin("Header");
    w.field("format", h.format);
    w.field("created", h.created);
    w.end();
  }
  void operator()(const db::User& u) {
    w.begin("User");
    w.field("id", u.id);
    w.field("name", u.name);
    w.field("name_key", u.name_key);
    w.field("email", u.email);
    w.field("pass", u.pass);
    w.field("role", u.role);
    w.field("status", u.status);
    w.field("created", u.created);
    w.field("revision", u.revision);
    w.field("key_generation", u.key_generation);
    w.field("envelope", u.envelope);
    w.end();
  }
  void operator()(const db::Bundle& b) {
    w.begin("Bundle");
    w.field("user_id", b.user_id);
    w.field("namespace", b.namespace_);
    w.field("generation", b.generation);
    w.field("body", b.body);
    w.field("byte_size", b.byte_size);
    w.field("device_id", b.device_id);
    w.field("updated", b.updated);
    w.end();
  }
  void operator()(const db::Event& e) {
    w.begin("Event");
    w.field("id", e.id);
    w.field("at", e.at);
    w.field("user_id", e.user_id);
    w.field("device_id", e.device_id);
    w.field("action", e.action);
    w.field("namespace", e.namespace_);
    w.field("status", e.status);
    w.field("generation", e.generation);
    w.field("bytes", e.bytes);
    w.field("detail", e.detail);
    w.field("source_ip", e.source_ip);
    w.end();
  }
  void operator()(const End& e) {
    w.begin("End");
    w.field("users", e.users);
    w.field("bundles", e.bundles);
    w.field("events", e.events);
    w.end();
  }
};

// Reading

constexpr std::string_view kVariants[] = {"Header", "User", "Bundle", "Event", "End"};
enum Variant : std::size_t { kHeader, kUser, kBundle, kEvent, kEnd };

constexpr std::string_view kRecordFields[] = {"type", "data"};
constexpr json::RecordShape kRecordShape{.expecting = "adjacently tagged enum Record",
                                         .fields = kRecordFields,
                                         .required = 2,
                                         .length_expecting = "adjacently tagged enum Record"};

constexpr std::string_view kHeaderFields[] = {"format", "created"};
constexpr json::RecordShape kHeaderShape{.expecting = "struct variant Record::Header",
                                         .fields = kHeaderFields,
                                         .required = 2,
                                         .array_form = false};

constexpr std::string_view kEndFields[] = {"users", "bundles", "events"};
constexpr json::RecordShape kEndShape{.expecting = "struct variant Record::End",
                                      .fields = kEndFields,
                                      .required = 3,
                                      .array_form = false};

Header read_header(json::Reader& r) {
  Header h;
  r.read_record(kHeaderShape, [&](std::size_t field) {
    if (field == 0) h.format = r.read_u32();
    else h.created = r.read_i64();
  });
  return h;
}

End read_end(json::Reader& r) {
  End e;
  r.read_record(kEndShape, [&](std::size_t field) {
    switch (field) {
      case 0: e.users = r.read_u64(); break;
      case 1: e.bundles = r.read_u64(); break;
      case 2: e.events = r.read_u64(); break;
    }
  });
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
        r.rewind(after_type);
      }
    } else if (variant) {
      record = read_data(r, *variant);
    } else {
      // Checked whole now (nesting limit included), read once the variant is known.
      held_data = r.mark();
      r.skip_value(json::Reader::Depth::limited);
    }
  });
  return std::move(*record);
}

}  // namespace

Record Record::deserialize(std::string_view line) { return json::read_document(line, read_record); }

void write_record(GzipWriter& out, const Record& record) {
  std::visit(RecordWriter<GzipWriter>{LineWriter<GzipWriter>(out)}, record.value);
}

std::string record_line(const Record& record) {
  std::string line;
  StringSink sink{line};
  std::visit(RecordWriter<StringSink>{LineWriter<StringSink>(sink)}, record.value);
  return line;
}

}  // namespace velnor::backup
