// PUT /admin/api/settings: a validated copy of the running configuration with the body's
// settings becomes config.json and the running configuration, then is audited; a restart is
// started only when asked for and needed.
#include "api/admin/settings.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <type_traits>

#include "api/admin/admin.h"
#include "api/admin/restart.h"
#include "api/admin/routes.h"
#include "api/api_error.h"
#include "api/audit.h"
#include "api/request_helpers.h"
#include "config/files.h"
#include "config/validate.h"
#include "security/unicode.h"

namespace velnor::api::admin {

namespace asio = boost::asio;
using config::Config;

namespace {

constexpr std::size_t kListenLimit = 128;
constexpr std::size_t kPublicUrlLimit = 2048;

// The flags and numbers this route may change; the other fields are fixed at initialisation
// (database) or changed by the TLS routes (the pair), and the texts go through settings_text.
constexpr std::string_view kTypedSettings[] = {
    "registration", "backup_enabled", "backup_hours", "backup_days",
    "backup_max_mb", "audit_days",    "quota_mb",
};

bool is_typed_setting(std::string_view key) {
  return std::find(std::begin(kTypedSettings), std::end(kTypedSettings), key) !=
         std::end(kTypedSettings);
}

const nlohmann::json* member(const nlohmann::json& body, std::string_view key) {
  if (!body.is_object()) return nullptr;
  const auto found = body.find(key);
  return found == body.end() ? nullptr : &*found;
}

// The reader keeps non-negative integers unsigned and negative ones signed; a fraction
// (12.0 included) is a float and no integer.
std::optional<std::uint64_t> as_unsigned(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<std::int64_t> as_signed(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> settings_text(const nlohmann::json& body, std::string_view key,
                                         std::size_t max) {
  const nlohmann::json* value = member(body, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string_view trimmed = security::trim_white_space(value->get_ref<const std::string&>());
  if (trimmed.empty() || trimmed.size() > max || has_control(trimmed)) {
    throw ApiError::bad_request("服务设置格式错误或过长");
  }
  return std::string(trimmed);
}

void apply_settings(const nlohmann::json& body, Config& config) {
  if (auto listen = settings_text(body, "listen", kListenLimit)) config.listen = std::move(*listen);
  if (auto url = settings_text(body, "public_url", kPublicUrlLimit)) {
    config.public_url = std::move(*url);
  }
  // In the order of the configuration's fields, each taken only with its accepted type.
  config::CONFIG_FIELDS.for_each([&](const auto& field) {
    using Member = typename std::decay_t<decltype(field)>::Member;
    if (!is_typed_setting(field.key)) return;
    const nlohmann::json* value = member(body, field.key);
    if (value == nullptr) return;
    if constexpr (std::is_same_v<Member, bool>) {
      if (value->is_boolean()) config.*field.member = value->get<bool>();
    } else if constexpr (std::is_same_v<Member, std::uint64_t>) {
      if (const auto number = as_unsigned(*value)) config.*field.member = *number;
    } else if constexpr (std::is_same_v<Member, std::int64_t>) {
      if (const auto number = as_signed(*value)) config.*field.member = *number;
    }
  });
}

asio::awaitable<http::Response> settings_route(RequestContext& context) {
  AppState& state = *context.state;
  const nlohmann::json body = co_await read_json_body(context.request, kAdminBodyLimit);

  bool restart_required = false;
  {
    // Held through copy, validation, the file write and the swap, so that two updates never
    // save a stale copy over each other.
    auto running = co_await state.config.write();
    Config copy = *running;
    apply_settings(body, copy);
    try {
      config::validate_config(copy);
    } catch (const common::Error& e) {
      throw ApiError::bad_request_from(e);
    }
    restart_required = copy.listen != running->listen || copy.public_url != running->public_url;
    try {
      config::save_config(copy, state.data_dir);
    } catch (const std::exception& e) {
      throw internal_error(e);
    }
    *running = std::move(copy);
  }
  co_await write_admin_event(context, std::string(audit::kSettingsUpdate), 200);

  const nlohmann::json* restart = member(body, "restart");
  const bool asked = restart != nullptr && restart->is_boolean() && restart->get<bool>();
  bool restart_scheduled = false;
  if (asked && restart_required) {
    restart_service();
    restart_scheduled = true;
  }
  co_return json_response({{"ok", true},
                           {"restart_required", restart_required},
                           {"restart_scheduled", restart_scheduled}});
}

}  // namespace velnor::api::admin
