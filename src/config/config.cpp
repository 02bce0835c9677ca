/*
 * Renders a Config as JSON text or a JSON value, with every form driven by the same CONFIG_FIELDS
 * table.
 */
#include "config/config.h"

namespace velnor::config {

std::string Config::serialize_pretty() const { return json::ordered(*this, CONFIG_FIELDS).dump(2); }

std::string Config::serialize() const { return json::ordered(*this, CONFIG_FIELDS).dump(); }

nlohmann::json Config::to_json() const { return nlohmann::json(json::ordered(*this, CONFIG_FIELDS)); }

}  // namespace velnor::config
