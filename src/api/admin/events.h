// EventView: one row of the administrator's audit list, the event with the names of its
// account and device joined in. Plain value; thread-compatible.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "db/row.h"

namespace velnor::api::admin {

// The audit list's pages, 100 rows newest first (ties by id, descending) with the names
// joined in: of all accounts ($1 the offset), and of one account ($1 the offset, $2 its id).
extern const std::string kAllEventsSql;
extern const std::string kAccountEventsSql;

struct EventView {
  std::string id;
  std::int64_t at = 0;
  std::string user_id;
  std::string user_name;  // "" when no account has the id
  std::string device_id;
  std::string device_name;  // "" when the account has no session on the device
  std::string action;
  std::string namespace_;  // column and JSON key "namespace"
  std::int64_t status = 0;
  std::int64_t generation = 0;
  std::int64_t bytes = 0;
  std::string detail;
  std::string source_ip;

  // By column name; DbError column_not_found / column_decode.
  static EventView from_row(const db::Row& row);
  // An object value with the 13 keys.
  nlohmann::json serialize() const;
};

}  // namespace velnor::api::admin
