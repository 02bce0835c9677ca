// The audit writer and the vocabulary of audit actions.
//
// Handlers that hold a transaction for their own change insert their event inside it
// (db::Event::create + db::insert_event), so the change and its record commit together;
// everything else writes through `write_audit_event`, one short transaction per call.
// Thread-safe: calls from different tasks are independent.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "api/app_state.h"

namespace velnor::api {

// Every action name the server writes; the console translates them for display.
namespace audit {
inline constexpr std::string_view kLogin = "login";
inline constexpr std::string_view kUserCreate = "user-create";
inline constexpr std::string_view kKeyUpdate = "key-update";
inline constexpr std::string_view kUpload = "upload";
inline constexpr std::string_view kDownload = "download";
inline constexpr std::string_view kConflict = "conflict";
inline constexpr std::string_view kDeleteBundle = "delete-bundle";
inline constexpr std::string_view kSettingsUpdate = "settings-update";
inline constexpr std::string_view kUserUpdate = "user-update";
inline constexpr std::string_view kUserDelete = "user-delete";
inline constexpr std::string_view kRevokeSessions = "revoke-sessions";
inline constexpr std::string_view kVaultReset = "vault-reset";
inline constexpr std::string_view kTlsImport = "tls-import";
inline constexpr std::string_view kTlsSelfSigned = "tls-self-signed";
inline constexpr std::string_view kServiceRestart = "service-restart";
inline constexpr std::string_view kBackup = "backup";

// The detail texts of the failed login and of the failed backup.
inline constexpr std::string_view kLoginFailedDetail = "登录失败";
inline constexpr std::string_view kBackupFailedDetail = "备份失败";
}  // namespace audit

// Writes one event (a new id, `at` now, `source_ip` empty) in a transaction of its own on
// `state.pool`. On any failure nothing is stored, "request failed" is logged and the 500
// ApiError of internal_error is thrown; a write cancelled at a wait (the request's time limit)
// passes the cancellation on and logs nothing. `state` must outlive the call.
boost::asio::awaitable<void> write_audit_event(AppState& state, std::string user_id,
                                               std::string device_id, std::string action,
                                               std::string namespace_, std::int64_t status,
                                               std::int64_t generation, std::int64_t bytes,
                                               std::string detail);

}  // namespace velnor::api
