// The four records of the data tables: User (vn_users), Session (vn_sessions), Bundle
// (vn_bundles) and Event (vn_events), with their row and JSON forms.
//
// Fields are declared in column order, which is also the order of the inserts' binds, of the
// keys of the JSON text written by `serialize` and of the elements of the JSON array form read
// by `deserialize`/`read`. `from_row` takes each field from the column of its name (position
// and extra columns play no part) and throws DbError column_not_found/column_decode. The JSON
// readers throw json::Error with the reader's position. Plain values; thread-compatible.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/row.h"
#include "json/reader.h"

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

}  // namespace velnor::db
