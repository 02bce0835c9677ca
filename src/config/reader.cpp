#include "config/reader.h"

#include <array>
#include <cstddef>

namespace velnor::config {

namespace {

// Indexed by ConfigField.
constexpr std::array<std::string_view, 13> kKeys = {
    "listen",       "public_url",  "database",      "database_url", "registration",
    "backup_enabled", "backup_hours", "backup_days", "backup_max_mb", "audit_days",
    "quota_mb",     "tls_cert",    "tls_key",
};

constexpr json::RecordShape kShape{
    .expecting = Config::expecting,
    .fields = kKeys,
    .required = 0,
    .unknown = json::UnknownFields::refuse,
};

void read_field(json::Reader& r, Config& c, ConfigField field) {
  switch (field) {
    case ConfigField::listen: c.listen = r.read_string(); break;
    case ConfigField::public_url: c.public_url = r.read_string(); break;
    case ConfigField::database: c.database = r.read_string(); break;
    case ConfigField::database_url: c.database_url = r.read_string(); break;
    case ConfigField::registration: c.registration = r.read_bool(); break;
    case ConfigField::backup_enabled: c.backup_enabled = r.read_bool(); break;
    case ConfigField::backup_hours: c.backup_hours = r.read_u64(); break;
    case ConfigField::backup_days: c.backup_days = r.read_u64(); break;
    case ConfigField::backup_max_mb: c.backup_max_mb = r.read_u64(); break;
    case ConfigField::audit_days: c.audit_days = r.read_i64(); break;
    case ConfigField::quota_mb: c.quota_mb = r.read_i64(); break;
    case ConfigField::tls_cert: c.tls_cert = r.read_string(); break;
    case ConfigField::tls_key: c.tls_key = r.read_string(); break;
  }
}

}  // namespace

Config read_config(json::Reader& reader) {
  Config config;
  reader.read_record(kShape, [&](std::size_t index) {
    read_field(reader, config, static_cast<ConfigField>(index));
  });
  return config;
}

Config Config::deserialize(std::string_view text) { return json::read_document(text, read_config); }

std::optional<ConfigField> config_field_from_key(std::string_view key) {
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i] == key) return static_cast<ConfigField>(i);
  }
  return std::nullopt;
}

std::string config_unknown_field_error(std::string_view key) {
  return json::unknown_field_message(key, kKeys);
}

}  // namespace velnor::config
