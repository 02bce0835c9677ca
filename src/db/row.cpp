/*
 * Gives typed access to one result row by column name or zero-based index. A name is first turned
 * into an index by index_of; both ways then end in text_at or i64_at, which check the stored kind
 * and never convert. Failures are DbErrors that name the column and the kind found, but not the
 * value's contents.
 */
#include "db/row.h"

#include <fmt/format.h>

#include "db/error.h"

namespace velnor::db {

namespace {

std::string_view kind_name(const Value& v) {
  struct Visitor {
    std::string_view operator()(const Null&) const { return "NULL"; }
    std::string_view operator()(std::int64_t) const { return "an integer"; }
    std::string_view operator()(double) const { return "a floating-point number"; }
    std::string_view operator()(const std::string&) const { return "text"; }
    std::string_view operator()(bool) const { return "a boolean"; }
    std::string_view operator()(const Blob&) const { return "a byte string"; }
    std::string_view operator()(const Other& o) const { return o.type_name; }
  };
  return std::visit(Visitor{}, v);
}

}  // namespace

// Positions found in columns_ are used directly on values_, so the two must have the same length
// and order.
Row::Row(Columns columns, std::vector<Value> values)
    : columns_(std::move(columns)), values_(std::move(values)) {}

// An exact, case-sensitive scan in which the first match wins: of two columns both named "id" at 0
// and 1, the second can be reached only by index.
std::size_t Row::index_of(std::string_view name) const {
  const auto& names = *columns_;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  throw DbError(DbErrorKind::column_not_found, fmt::format("no column found for name: {}", name));
}

const std::string& Row::text_at(std::size_t index) const {
  if (const auto* s = std::get_if<std::string>(&values_[index])) return *s;
  throw DbError(DbErrorKind::column_decode,
                fmt::format("error occurred while decoding column \"{}\": expected text, found {}",
                            (*columns_)[index], kind_name(values_[index])));
}

// A boolean, a double or NULL is refused here too: true is not read as 1.
std::int64_t Row::i64_at(std::size_t index) const {
  if (const auto* n = std::get_if<std::int64_t>(&values_[index])) return *n;
  throw DbError(DbErrorKind::column_decode,
                fmt::format("error occurred while decoding column \"{}\": expected an integer, found {}",
                            (*columns_)[index], kind_name(values_[index])));
}

const std::string& Row::get_text(std::string_view name) const { return text_at(index_of(name)); }
std::int64_t Row::get_i64(std::string_view name) const { return i64_at(index_of(name)); }

std::string Row::take_text(std::string_view name) && {
  const std::size_t index = index_of(name);
  // Checked before the move so that a wrong kind gives column_decode with the column's name, not
  // std::get's bad_variant_access.
  text_at(index);  // throws when the value is not text
  return std::move(std::get<std::string>(values_[index]));
}

const std::string& Row::get_text(std::size_t index) const {
  // The bounds check belongs here because text_at indexes without one: with 3 values, index 3
  // throws. The returned reference points into this row and must not outlive it.
  if (index >= values_.size()) {
    throw DbError(DbErrorKind::column_not_found, fmt::format("no column found for index: {}", index));
  }
  return text_at(index);
}

std::int64_t Row::get_i64(std::size_t index) const {
  if (index >= values_.size()) {
    throw DbError(DbErrorKind::column_not_found, fmt::format("no column found for index: {}", index));
  }
  return i64_at(index);
}

}  // namespace velnor::db
