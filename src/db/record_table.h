// What a record's field table (json/record.h) gives the database layer: the row decoder, the
// column list, the INSERT text and its binds, all in the table's order, which is the column
// order of the record's table. Header only; pure functions, thread-safe.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "db/row.h"
#include "json/record.h"

namespace velnor::db {

inline void decode_column(const Row& row, std::string_view name, std::string& member) {
  member = row.get_text(name);
}
inline void decode_column(Row&& row, std::string_view name, std::string& member) {
  member = std::move(row).take_text(name);
}
inline void decode_column(const Row& row, std::string_view name, std::int64_t& member) {
  member = row.get_i64(name);
}

// Each field from the column of its key, in declaration order: the first that fails ends the
// decoding (column_not_found, column_decode). Columns the table does not name are ignored.
template <class T, class... M>
T decode_row(const Row& row, const json::FieldTable<T, M...>& table) {
  T out;
  table.for_each([&](const auto& f) { decode_column(row, f.key, out.*f.member); });
  return out;
}
// The same, moving the texts out of the row instead of copying them.
template <class T, class... M>
T decode_row(Row&& row, const json::FieldTable<T, M...>& table) {
  T out;
  table.for_each([&](const auto& f) {
    if constexpr (std::is_same_v<std::decay_t<decltype(out.*f.member)>, std::string>) {
      decode_column(std::move(row), f.key, out.*f.member);
    } else {
      decode_column(row, f.key, out.*f.member);
    }
  });
  return out;
}

// "id,name,...": the keys joined by commas.
template <class Table>
std::string column_list(const Table& table) {
  std::string out;
  for (const std::string_view key : table.keys) {
    if (!out.empty()) out += ',';
    out += key;
  }
  return out;
}

// "INSERT INTO {name}(id,name,...) VALUES($1,$2,...)", one bind per field in table order.
template <class Table>
std::string insert_statement(std::string_view name, const Table& table) {
  std::string out = "INSERT INTO ";
  out += name;
  out += '(';
  out += column_list(table);
  out += ") VALUES(";
  for (std::size_t i = 1; i <= table.size(); ++i) {
    if (i > 1) out += ',';
    out += '$';
    out += std::to_string(i);
  }
  out += ')';
  return out;
}

// Runs `sql` on `on` (pool, connection or transaction) with the record's fields as $1..$N.
template <class On, class T, class... M>
auto execute_with_fields(On& on, std::string sql, const T& record,
                         const json::FieldTable<T, M...>& table) {
  return std::apply([&](const auto&... f) { return on.execute(std::move(sql), record.*f.member...); },
                    table.fields);
}

// The record's fields as $1..$N in table order, its texts moved into their binds.
template <class T, class... M>
Binds field_binds(T&& record, const json::FieldTable<std::decay_t<T>, M...>& table) {
  return std::apply(
      [&](const auto&... f) {
        Binds out;
        out.reserve(sizeof...(f));
        (out.emplace_back(std::move(record.*f.member)), ...);
        return out;
      },
      table.fields);
}

}  // namespace velnor::db
