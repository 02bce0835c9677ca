// Config: the whole configuration of the server, stored as config.json in the data directory.
//
// A plain value: copying it is the deep copy that holders of a configuration of their own take.
// A default-constructed Config carries the defaults. Every text form writes the 13 members in
// declaration order (CONFIG_FIELDS); `to_json` gives a value whose keys print sorted. Const
// members may be called from any number of threads.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "json/record.h"

namespace velnor::config {

// One MiB of `backup_max_mb` and `quota_mb`.
inline constexpr std::int64_t kMiB = 1048576;

struct Config {
  std::string listen = "127.0.0.1:8787";
  std::string public_url = "http://127.0.0.1:8787";
  std::string database = "sqlite";
  std::string database_url;
  bool registration = false;
  bool backup_enabled = true;
  std::uint64_t backup_hours = 12;
  std::uint64_t backup_days = 60;
  std::uint64_t backup_max_mb = 2048;  // MiB of 1048576 bytes
  std::int64_t audit_days = 90;
  std::int64_t quota_mb = 75;          // MiB of 1048576 bytes
  std::string tls_cert;
  std::string tls_key;

  // The kind named in the reader's type errors.
  static constexpr std::string_view expecting = "struct Config";

  bool operator==(const Config&) const = default;

  // Reads a whole JSON document holding a Config (object or array form); throws json::Error
  // with the reader's message and position.
  static Config deserialize(std::string_view text);
  // Reads the Config at the reader's place, e.g. the `config` member of an enclosing record
  // (config/reader.h).
  static Config read(json::Reader& reader);

  // The text of config.json: one member per line, indented by two blanks, no final line feed.
  std::string serialize_pretty() const;
  // The same members without any white space.
  std::string serialize() const;
  // An object value with the 13 members (keys print in ascending byte order).
  nlohmann::json to_json() const;
};

// The fields in declaration order, the order of every text form and of the array form.
inline constexpr auto CONFIG_FIELDS = json::field_table(
    json::field("listen", &Config::listen), json::field("public_url", &Config::public_url),
    json::field("database", &Config::database),
    json::field("database_url", &Config::database_url),
    json::field("registration", &Config::registration),
    json::field("backup_enabled", &Config::backup_enabled),
    json::field("backup_hours", &Config::backup_hours),
    json::field("backup_days", &Config::backup_days),
    json::field("backup_max_mb", &Config::backup_max_mb),
    json::field("audit_days", &Config::audit_days), json::field("quota_mb", &Config::quota_mb),
    json::field("tls_cert", &Config::tls_cert), json::field("tls_key", &Config::tls_key));

}  // namespace velnor::config
