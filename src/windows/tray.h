// The tray host (the tray command): a notification icon whose tooltip tells whether the
// service is stopped, running, or running but waiting for its first configuration, with a
// menu that opens the console or the setup page, the log folder, or ends the tray host.
//
// It learns the server's state only from the service manager, public/status.json and
// setup-token.txt in the data directory. Everything runs on the main thread, driven by its
// message loop; nothing is locked.
#pragma once

#include <filesystem>

#include "platform/window.h"

namespace velnor::windows {

// Runs the tray host for the absolute `data_dir` until its exit entry is chosen; returns at
// once when another tray host runs in this session. Fails with "创建托盘窗口失败" when the
// hidden window cannot be created (no desktop session).
void run_tray(const std::filesystem::path& data_dir);

platform::LRESULT tray_window_proc(platform::Window* window, std::uint32_t message,
                                   platform::WPARAM wparam, platform::LPARAM lparam);

// Recomputes the icon and tooltip and passes them to the notification area with
// `operation` (NIM_ADD, NIM_MODIFY, NIM_DELETE); failures are ignored.
void update_tray_icon(platform::Window* window, std::uint32_t operation);

// Opens the console (status.json's url + "/admin") or else the setup page with the token.
void open_console();

// Asks the shell to open `target`; its result is ignored.
void shell_open(const std::string& target);

}  // namespace velnor::windows
