/*
 * Fills a default-constructed Config through the shared field table, so absent members keep their
 * defaults; both member functions go through read_config, and key lookup and error text use the
 * same table.
 */
#include "config/reader.h"

#include "json/record.h"

namespace velnor::config {

Config read_config(json::Reader& reader) {
  Config config;
  json::read_fields(reader, CONFIG_SHAPE, CONFIG_FIELDS, config);
  return config;
}

Config Config::read(json::Reader& reader) { return read_config(reader); }

Config Config::deserialize(std::string_view text) { return json::read_document(text, read_config); }

std::optional<std::size_t> config_field_from_key(std::string_view key) {
  return CONFIG_FIELDS.index_of(key);
}

std::string config_unknown_field_error(std::string_view key) {
  return json::unknown_field_message(key, CONFIG_FIELDS.keys);
}

}  // namespace velnor::config
