// Bind and Row: the values that go into a statement and the engine-neutral rows that come out.
//
// A statement's `$N` refers to binds[N-1]; a bind is text or a signed 64-bit integer and is
// always sent as a parameter, never spliced into the SQL text. A Row holds the columns of one
// result row as the engine gave them; columns are read by name (the position plays no part)
// or by index, as text or as a signed 64-bit integer. Rows are plain values: distinct rows may
// be used from different threads, one row from several threads only through const members.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velnor::db {

class Bind {
 public:
  using Variant = std::variant<std::string, std::int64_t>;

  Bind(std::string text) : v_(std::move(text)) {}
  Bind(std::string_view text) : v_(std::string(text)) {}
  Bind(const char* text) : v_(std::string(text)) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Bind(T n) : v_(static_cast<std::int64_t>(n)) {}

  const Variant& get() const { return v_; }

 private:
  Variant v_;
};

using Binds = std::vector<Bind>;

// One statement of a batch (Transaction::execute_batch). `sql` must outlive the batch's run.
struct BatchStatement {
  std::string_view sql;
  Binds binds;
};

// A column value as decoded from the engine. Integers of every width arrive as `Integer`;
// `Other` is a type the layer does not decode, named for error texts.
struct Null {};
struct Blob {
  std::string bytes;
};
struct Other {
  std::string type_name;
};
using Value = std::variant<Null, std::int64_t, double, std::string, bool, Blob, Other>;

// The column names of one result, shared by all of its rows.
using Columns = std::shared_ptr<const std::vector<std::string>>;

class Row {
 public:
  Row() = default;  // no columns
  Row(Columns columns, std::vector<Value> values);

  std::size_t size() const { return values_.size(); }

  // Column `name` as text; DbError column_not_found when the row has no such column, and
  // column_decode when its value is not text (NULL included).
  const std::string& get_text(std::string_view name) const;
  // Column `name` as an integer; 16-, 32- and 64-bit integers widen, anything else is
  // column_decode.
  std::int64_t get_i64(std::string_view name) const;
  // Column `name` as text, moved out of the row (a bundle body is tens of megabytes); the
  // same errors as get_text.
  std::string take_text(std::string_view name) &&;

  // The same by position, for results whose column names differ between engines
  // ("SELECT COUNT(*) ...").
  const std::string& get_text(std::size_t index) const;
  std::int64_t get_i64(std::size_t index) const;

 private:
  std::size_t index_of(std::string_view name) const;
  const std::string& text_at(std::size_t index) const;
  std::int64_t i64_at(std::size_t index) const;

  Columns columns_;
  std::vector<Value> values_;
};

}  // namespace velnor::db
