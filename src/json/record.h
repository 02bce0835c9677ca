// Records declared once: a table of {key, member} pairs in declaration order, from which the
// JSON reader, the JSON writers and (in db/record_table.h) the row decoder, the column list and
// the insert statement are derived. Header only; tables are constexpr values, safe to share.
//
// Declaring a record, right after its struct:
//   inline constexpr auto USER_FIELDS = json::field_table(
//       json::field("id", &User::id), json::field("name", &User::name),
//       json::field("created", &User::created));
//   inline constexpr json::RecordShape USER_SHAPE =
//       json::shape_of(USER_FIELDS, {.expecting = "struct User", .required = 3});
// Then:
//   r.read_record(...)               ->  json::read_fields(reader, USER_SHAPE, USER_FIELDS, user)
//   text in field order              ->  json::ordered(user, USER_FIELDS).dump()  (dump(2): pretty)
//   one key of a body                ->  USER_FIELDS.index_of(key), USER_FIELDS.visit(i, f)
// A member is std::string, bool, std::uint16_t/32/64, std::int64_t, or a record type M with
// `static M read(json::Reader&)` (a nested record, e.g. the `config` member of a request; its
// error path then reads config.listen, config[3]). An adjacently tagged record reads its tag
// with Reader::read_variant and its data with read_member on the record the tag names.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <concepts>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "json/reader.h"

namespace velnor::json {

template <class T, class M>
struct Field {
  using Record = T;
  using Member = M;
  std::string_view key;
  M T::*member;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
  return {key, member};
}

template <class T, class... M>
struct FieldTable {
  std::tuple<Field<T, M>...> fields;
  std::array<std::string_view, sizeof...(M)> keys;

  static constexpr std::size_t size() { return sizeof...(M); }

  // Calls f(field) for every field in declaration order.
  template <class F>
  constexpr void for_each(F&& f) const {
    std::apply([&](const auto&... each) { (f(each), ...); }, fields);
  }

  // Calls f(field) for the field at `index` (< size()).
  template <class F>
  constexpr void visit(std::size_t index, F&& f) const {
    std::size_t i = 0;
    std::apply([&](const auto&... each) { ((i++ == index ? (f(each), 0) : 0), ...); }, fields);
  }

  // The index of the field whose key is `key`, matched byte for byte.
  constexpr std::optional<std::size_t> index_of(std::string_view key) const {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) return i;
    }
    return std::nullopt;
  }
};

template <class T, class... M>
constexpr FieldTable<T, M...> field_table(Field<T, M>... fields) {
  return {{fields...}, {fields.key...}};
}

// `shape` with its field keys taken from the table. The table must have static storage.
template <class Table>
constexpr RecordShape shape_of(const Table& table, RecordShape shape) {
  shape.fields = table.keys;
  return shape;
}

// Reads the value at the reader's place into `member`, by the member's type.
inline void read_member(Reader& r, std::string& member) { member = r.read_string(); }
inline void read_member(Reader& r, bool& member) { member = r.read_bool(); }
inline void read_member(Reader& r, std::uint16_t& member) { member = r.read_u16(); }
inline void read_member(Reader& r, std::uint32_t& member) { member = r.read_u32(); }
inline void read_member(Reader& r, std::uint64_t& member) { member = r.read_u64(); }
inline void read_member(Reader& r, std::int64_t& member) { member = r.read_i64(); }
template <class M>
  requires requires(Reader& r) {
    { M::read(r) } -> std::same_as<M>;
  }
void read_member(Reader& r, M& member) {
  member = M::read(r);
}

// Reads one record of `shape` into `out`; fields that are absent keep their values in `out`.
template <class T, class... M>
void read_fields(Reader& r, const RecordShape& shape, const FieldTable<T, M...>& table, T& out) {
  r.read_record(shape, [&](std::size_t index) {
    table.visit(index, [&](const auto& f) { read_member(r, out.*f.member); });
  });
}

// The record as an object whose members keep the table's order (nlohmann::json would sort them).
template <class T, class... M>
nlohmann::ordered_json ordered(const T& record, const FieldTable<T, M...>& table) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  table.for_each([&](const auto& f) { j[f.key] = record.*f.member; });
  return j;
}

// Assigns a built JSON value to `member` when its JSON kind fits the member's type, and tells
// whether it did: a string for text, true/false for a flag, a non-negative integer for an
// unsigned member, an integer within i64 for a signed one. Anything else (null, a fraction,
// "12", a number for a flag) leaves the member unchanged.
inline bool assign_if_kind(std::string& member, const nlohmann::json& v) {
  if (!v.is_string()) return false;
  member = v.get<std::string>();
  return true;
}
inline bool assign_if_kind(bool& member, const nlohmann::json& v) {
  if (!v.is_boolean()) return false;
  member = v.get<bool>();
  return true;
}
inline bool assign_if_kind(std::uint64_t& member, const nlohmann::json& v) {
  if (!v.is_number_unsigned()) return false;
  member = v.get<std::uint64_t>();
  return true;
}
inline bool assign_if_kind(std::int64_t& member, const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    member = static_cast<std::int64_t>(u);
    return true;
  }
  if (!v.is_number_integer()) return false;
  member = v.get<std::int64_t>();
  return true;
}

}  // namespace velnor::json
