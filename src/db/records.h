// The four records of the data tables: User (vn_users), Session (vn_sessions), Bundle
// (vn_bundles) and Event (vn_events), with their row and JSON forms.
//
// Each record's fields are declared once, in column order, as a field table (USER_FIELDS, ...;
// json/record.h). That order is also the order of the inserts' binds, of the keys of the JSON
// text written by `serialize` and of the elements of the JSON array form read by
// `deserialize`/`read`. `from_row` takes each field from the column of its name (position and
// extra columns play no part) and throws DbError column_not_found/column_decode. The JSON
// readers throw json::Error with the reader's position. Plain values; thread-compatible.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/row.h"
#include "json/reader.h"
#include "json/record.h"

namespace velnor::db {

struct User {
  std::string id;
  std::string name;
  std::string name_key;
  std::string email;
  std::string pass;
  std::string role;
  std::string status;
  std::int64_t created = 0;
  std::int64_t revision = 0;
  std::int64_t key_generation = 0;
  std::string envelope;

  bool operator==(const User&) const = default;

  static User from_row(const Row& row);
  static User read(json::Reader& reader);
  static User deserialize(std::string_view text);
  // One compact JSON object, keys in field order.
  std::string serialize() const;
};

inline constexpr auto USER_FIELDS = json::field_table(
    json::field("id", &User::id), json::field("name", &User::name),
    json::field("name_key", &User::name_key), json::field("email", &User::email),
    json::field("pass", &User::pass), json::field("role", &User::role),
    json::field("status", &User::status), json::field("created", &User::created),
    json::field("revision", &User::revision),
    json::field("key_generation", &User::key_generation),
    json::field("envelope", &User::envelope));
inline constexpr json::RecordShape USER_SHAPE =
    json::shape_of(USER_FIELDS, {.expecting = "struct User", .required = 11});

struct Session {
  std::string id;
  std::string user_id;
  std::string device_id;
  std::string device_name;
  std::string client_kind;
  std::string token_hash;
  std::int64_t created = 0;
  std::int64_t last_seen = 0;
  std::int64_t expires = 0;

  bool operator==(const Session&) const = default;

  static Session from_row(const Row& row);
  // The device view: every field but token_hash, as an object value (keys print sorted).
  nlohmann::json serialize() const;
};

inline constexpr auto SESSION_FIELDS = json::field_table(
    json::field("id", &Session::id), json::field("user_id", &Session::user_id),
    json::field("device_id", &Session::device_id),
    json::field("device_name", &Session::device_name),
    json::field("client_kind", &Session::client_kind),
    json::field("token_hash", &Session::token_hash), json::field("created", &Session::created),
    json::field("last_seen", &Session::last_seen), json::field("expires", &Session::expires));

struct Bundle {
  std::string user_id;
  std::string namespace_;  // column and JSON key "namespace"
  std::int64_t generation = 0;
  std::string body;
  std::int64_t byte_size = 0;
  std::string device_id;
  std::int64_t updated = 0;

  bool operator==(const Bundle&) const = default;

  static Bundle from_row(const Row& row);
  // The same, moving the body out of the row instead of copying it.
  static Bundle from_row(Row&& row);
  static Bundle read(json::Reader& reader);
  static Bundle deserialize(std::string_view text);
  std::string serialize() const;
};

inline constexpr auto BUNDLE_FIELDS = json::field_table(
    json::field("user_id", &Bundle::user_id), json::field("namespace", &Bundle::namespace_),
    json::field("generation", &Bundle::generation), json::field("body", &Bundle::body),
    json::field("byte_size", &Bundle::byte_size), json::field("device_id", &Bundle::device_id),
    json::field("updated", &Bundle::updated));
inline constexpr json::RecordShape BUNDLE_SHAPE =
    json::shape_of(BUNDLE_FIELDS, {.expecting = "struct Bundle", .required = 7});

struct Event {
  std::string id;
  std::int64_t at = 0;
  std::string user_id;
  std::string device_id;
  std::string action;
  std::string namespace_;  // column and JSON key "namespace"
  std::int64_t status = 0;
  std::int64_t generation = 0;
  std::int64_t bytes = 0;
  std::string detail;
  std::string source_ip;  // optional in the JSON forms (empty when absent)

  bool operator==(const Event&) const = default;

  // A new audit event: a random UUID, `at` now, `source_ip` empty. (`Event::new` of the
  // design; `new` is a C++ keyword.)
  static Event create(std::string user_id, std::string device_id, std::string action,
                      std::string namespace_, std::int64_t status, std::int64_t generation,
                      std::int64_t bytes, std::string detail);
  // The same, with `source_ip` = clean_text(client, 64).
  static Event with_source_ip(std::string user_id, std::string device_id, std::string action,
                              std::string namespace_, std::int64_t status, std::int64_t generation,
                              std::int64_t bytes, std::string detail, std::string_view client);

  static Event from_row(const Row& row);
  static Event read(json::Reader& reader);
  static Event deserialize(std::string_view text);
  std::string serialize() const;
};

inline constexpr auto EVENT_FIELDS = json::field_table(
    json::field("id", &Event::id), json::field("at", &Event::at),
    json::field("user_id", &Event::user_id), json::field("device_id", &Event::device_id),
    json::field("action", &Event::action), json::field("namespace", &Event::namespace_),
    json::field("status", &Event::status), json::field("generation", &Event::generation),
    json::field("bytes", &Event::bytes), json::field("detail", &Event::detail),
    json::field("source_ip", &Event::source_ip));
// source_ip may be left out (empty).
inline constexpr json::RecordShape EVENT_SHAPE =
    json::shape_of(EVENT_FIELDS, {.expecting = "struct Event", .required = 10});

}  // namespace velnor::db
