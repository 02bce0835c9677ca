/*
 * Converts Pending to and from compact JSON; the marker passes through nlohmann::json so that
 * quotes and backslashes in it come out escaped.
 */
#include "setup/pending.h"

#include <nlohmann/json.hpp>


namespace velnor::setup {

std::string Pending::serialize() const {
  return "{\"config\":" + config.serialize() + ",\"marker\":" + nlohmann::json(marker).dump() + "}";
}

Pending Pending::read(json::Reader& reader) {
  Pending pending;
  json::read_fields(reader, PENDING_SHAPE, PENDING_FIELDS, pending);
  return pending;
}

Pending Pending::deserialize(std::string_view text) { return json::read_document(text, read); }

}  // namespace velnor::setup
