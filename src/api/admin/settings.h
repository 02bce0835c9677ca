// The settings an administrator may change from the console, and how they are read from the
// body of PUT /admin/api/settings. Pure helpers; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/config.h"

namespace velnor::api::admin {

// The text setting `key` of `body`: nothing when the body is no object or the value is no
// string; else the value trimmed of white space, which must be 1 to `max` bytes without
// control characters (else ApiError 400 "服务设置格式错误或过长").
std::optional<std::string> settings_text(const nlohmann::json& body, std::string_view key,
                                         std::size_t max);

// Applies to `config` the settings of `body` that carry their accepted type: `listen` (at most
// 128 bytes) and `public_url` (2048) through settings_text, then the flags and numbers. A
// value of another type leaves its setting as it was; `database`, `database_url`, `tls_cert`
// and `tls_key` are never taken. Throws ApiError from settings_text; validates nothing else.
void apply_settings(const nlohmann::json& body, config::Config& config);

}  // namespace velnor::api::admin
