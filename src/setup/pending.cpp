#include "setup/pending.h"

#include <nlohmann/json.hpp>

#include "config/reader.h"

namespace velnor::setup {

namespace {

constexpr std::string_view kFields[] = {"config", "marker"};

constexpr json::RecordShape kShape{
    .expecting = Pending::expecting,
    .fields = kFields,
    .required = 2,
    .unknown = json::UnknownFields::skip,
};

}  // namespace

std::string Pending::serialize() const {
  return "{\"config\":" + config.serialize() + ",\"marker\":" + nlohmann::json(marker).dump() + "}";
}

Pending Pending::read(json::Reader& reader) {
  Pending pending;
  reader.read_record(kShape, [&](std::size_t field) {
    if (field == 0) {
      pending.config = config::read_config(reader);
    } else {
      pending.marker = reader.read_string();
    }
  });
  return pending;
}

Pending Pending::deserialize(std::string_view text) { return json::read_document(text, read); }

}  // namespace velnor::setup
