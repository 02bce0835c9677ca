// install-service and uninstall-service: registering this program as the service
// VelNorSyncServer with the service manager, and removing it again.
//
// Both run alone on the main thread, block it and print nothing; they touch no file of the
// data directory. A failure is the service manager's error, passed up unchanged; nothing done
// before it is rolled back.
#pragma once

#include <filesystem>

namespace velnor::windows {

inline constexpr const char* kServiceName = "VelNorSyncServer";
// The product's name, shown for the service and the tray icon.
inline constexpr const char* kDisplayName = "岚序同步服务";

// Creates the service, or updates its definition when it exists, so that it runs this program
// with `--data-dir <data_dir> service` and starts automatically; sets its description and
// failure actions; starts it unless it is running already.
void install_service(const std::filesystem::path& data_dir);

// Stops the service (at most 100 polls 200 ms apart) and deletes it, also when it has not
// stopped by then. Fails when the service is not installed.
void uninstall_service();

}  // namespace velnor::windows
