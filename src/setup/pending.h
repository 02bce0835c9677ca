// Pending: the content of initialization.pending, the record of a first initialisation that has
// begun: the configuration that is to become config.json and the bootstrap marker that the
// database receives in the same transaction as the first administrator.
//
// Plain value; thread-compatible.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"
#include "json/reader.h"
#include "json/record.h"

namespace velnor::setup {

inline constexpr std::string_view kPendingFileName = "initialization.pending";

struct Pending {
  config::Config config;
  std::string marker;  // a new_random_token value

  static constexpr std::string_view expecting = "struct Pending";

  bool operator==(const Pending&) const = default;

  // {"config":{...13 keys in field order...},"marker":"..."} without any white space.
  std::string serialize() const;
  // The object form (both members required, each once, any other member skipped) or the array
  // form [config, marker]; white space around the document only. Throws json::Error.
  static Pending deserialize(std::string_view text);
  static Pending read(json::Reader& reader);
};

inline constexpr auto PENDING_FIELDS = json::field_table(
    json::field("config", &Pending::config), json::field("marker", &Pending::marker));
inline constexpr json::RecordShape PENDING_SHAPE = json::shape_of(
    PENDING_FIELDS,
    {.expecting = Pending::expecting, .required = 2, .unknown = json::UnknownFields::skip});

}  // namespace velnor::setup
