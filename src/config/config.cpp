#include "config/config.h"

namespace velnor::config {

namespace {

// Members in declaration order; nlohmann::json would sort them.
nlohmann::ordered_json ordered(const Config& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["listen"] = c.listen;
  j["public_url"] = c.public_url;
  j["database"] = c.database;
  j["database_url"] = c.database_url;
  j["registration"] = c.registration;
  j["backup_enabled"] = c.backup_enabled;
  j["backup_hours"] = c.backup_hours;
  j["backup_days"] = c.backup_days;
  j["backup_max_mb"] = c.backup_max_mb;
  j["audit_days"] = c.audit_days;
  j["quota_mb"] = c.quota_mb;
  j["tls_cert"] = c.tls_cert;
  j["tls_key"] = c.tls_key;
  return j;
}

}  // namespace

std::string Config::serialize_pretty() const { return ordered(*this).dump(2); }

std::string Config::serialize() const { return ordered(*this).dump(); }

nlohmann::json Config::to_json() const { return nlohmann::json(ordered(*this)); }

}  // namespace velnor::config
