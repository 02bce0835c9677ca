// Reading a Config from JSON: the object form (any member order, every key optional, unknown
// and repeated keys refused) and the array form (values in field order, trailing ones optional).
//
// Errors are json::Error with the reader's messages; inside a larger document they carry the
// error path of the failing member. Thread-safe (no shared state).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "json/reader.h"

namespace velnor::config {

inline constexpr json::RecordShape CONFIG_SHAPE = json::shape_of(
    CONFIG_FIELDS, {.expecting = Config::expecting, .unknown = json::UnknownFields::refuse});

// Reads the Config at the reader's current place, e.g. the `config` member of an enclosing
// record. Fields that are absent keep their defaults. The same as Config::read.
Config read_config(json::Reader& reader);

// The index in CONFIG_FIELDS of the field named by `key`, matched byte for byte; nullopt for
// any other key.
std::optional<std::size_t> config_field_from_key(std::string_view key);

// "unknown field `{key}`, expected one of `listen`, `public_url`, ..., `tls_key`".
std::string config_unknown_field_error(std::string_view key);

}  // namespace velnor::config
