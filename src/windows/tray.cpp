/*
 * Drives a notification icon from the message loop of one window. Creating the window adds the
 * icon and starts a timer, each tick queries the service and the data directory again and modifies
 * the icon, and destroying the window removes the icon and ends the loop. Double clicks and menu
 * choices arrive as messages at the same window procedure. That procedure gets no context
 * argument, so the data directory sits in a static cell that must be filled before the window is
 * created.
 */
#include "windows/tray.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

#include "common/error.h"
#include "platform/named_mutex.h"
#include "platform/notify_icon.h"
#include "platform/service_manager.h"
#include "platform/shell.h"
#include "windows/service_install.h"

namespace velnor::windows {

namespace fs = std::filesystem;
namespace platform = velnor::platform;

namespace {

// The `Local\` prefix limits the name to one logon session, so another session can have its own
// tray.
constexpr const char* kMutexName = "Local\\VelNorSyncTray";
constexpr const char* kWindowClass = "VelNorSyncTrayWindow";
constexpr std::uint32_t kIconId = 1;
// Values from WM_USER upwards are free for a window class's own messages, so this one does not
// collide with the system messages handled beside it.
constexpr std::uint32_t kCallbackMessage = platform::WM_USER + 50;
constexpr std::uintptr_t kRefreshTimer = 1;
constexpr unsigned kRefreshMs = 5000;
constexpr const char* kSetupPage = "http://127.0.0.1:8788/#";

constexpr std::uint32_t kOpenConsole = 100;
constexpr std::uint32_t kOpenLogs = 101;
constexpr std::uint32_t kExitTray = 102;

const std::vector<platform::MenuItem>& menu() {
  static const std::vector<platform::MenuItem> items = {
      {kOpenConsole, "打开管理 / 初次配置"},
      {kOpenLogs, "查看服务日志"},
      {kExitTray, "退出托盘（服务继续运行）"},
  };
  return items;
}

// The tray data-directory cell: written once before the window exists, read afterwards.
fs::path& tray_data_dir() {
  static fs::path dir;
  return dir;
}

bool service_running() {
  try {
    // Connecting anew on each call lets the next refresh notice a service installed or removed in
    // the meantime.
    const auto manager = platform::ServiceManager::connect(platform::SC_MANAGER_CONNECT);
    auto service = manager.open_service(kServiceName, platform::SERVICE_QUERY_STATUS);
    return service.query_status().current_state == platform::SERVICE_RUNNING;
  } catch (const std::exception&) {
    return false;  // no manager, no service, no access: not running
  }
}

// status.json is a regular file (a symbolic link does not count).
bool configured() {
  // With an error code, a missing or unreadable path yields another file type instead of an
  // exception that would leave the window procedure.
  std::error_code ec;
  return fs::symlink_status(tray_data_dir() / "public" / "status.json", ec).type() ==
         fs::file_type::regular;
}

const char* tooltip(bool running, bool is_configured) {
  if (!running) return "岚序同步服务 · 已停止";
  return is_configured ? "岚序同步服务 · 运行中" : "岚序同步服务 · 等待初次配置";
}

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return text;
}

std::string trim(const std::string& text) {
  const char* space = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(space);
  // Blank text must return here, because `substr` throws when its start is npos. For " ab\n" the
  // first hit is 1 and the last 2, so 2 characters are kept.
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

void act_on_menu(platform::Window* window, std::uint32_t id) {
  switch (id) {
    case kOpenConsole:
      open_console();
      break;
    case kOpenLogs:
      shell_open((tray_data_dir() / "logs").string());
      break;
    case kExitTray:
      // Leaving goes through WM_DESTROY, which removes the icon and posts the quit message that
      // ends the loop in `run_tray`.
      platform::destroy_window(window);
      break;
    default:
      break;
  }
}

}  // namespace

void run_tray(const fs::path& data_dir) {
  // Must precede the window: WM_CREATE already computes the tooltip from this directory.
  tray_data_dir() = data_dir;
  platform::NamedMutex mutex(kMutexName);
  if (mutex.error() == platform::ERROR_ALREADY_EXISTS) return;  // another tray host runs
  platform::register_class(kWindowClass, tray_window_proc);
  platform::Window* window = platform::create_window(kWindowClass, kWindowClass);
  if (window == nullptr) throw common::Error("创建托盘窗口失败");
  if (!configured()) open_console();
  // The loop ends at 0, the quit message, and also at a negative result, which signals an error.
  platform::Message message;
  while (platform::get_message(message) > 0) platform::dispatch_message(message);
  mutex.close();
}

platform::LRESULT tray_window_proc(platform::Window* window, std::uint32_t message,
                                   platform::WPARAM wparam, platform::LPARAM lparam) {
  switch (message) {
    case platform::WM_CREATE:
      update_tray_icon(window, platform::NIM_ADD);
      platform::set_timer(window, kRefreshTimer, kRefreshMs);
      return 0;
    case platform::WM_DESTROY:
      update_tray_icon(window, platform::NIM_DELETE);
      platform::post_quit_message(0);
      return 0;
    case platform::WM_TIMER:
      update_tray_icon(window, platform::NIM_MODIFY);
      return 0;
    case kCallbackMessage:
      // The icon's callback carries the mouse message in `lparam`.
      if (static_cast<std::uint32_t>(lparam) == platform::WM_LBUTTONDBLCLK) open_console();
      return 0;
    // The low 16 bits of `wparam` hold the entry's id; the high bits hold a notification code and
    // are masked off.
    case platform::WM_COMMAND:
      // The desktop's tray drew the menu; the entry chosen there comes as its id.
      act_on_menu(window, static_cast<std::uint32_t>(wparam & 0xffff));
      return 0;
    default:
      return platform::default_window_proc(window, message, wparam, lparam);
  }
}

void update_tray_icon(platform::Window* window, std::uint32_t operation) {
  const bool running = service_running();
  const bool is_configured = configured();
  // Loaded once for the process. A null result is kept too, and then the stock icon follows the
  // running state at each refresh.
  static const std::shared_ptr<const platform::Icon> program_icon = platform::load_program_icon();
  platform::NotifyIconData data;
  // Window and id together identify the icon, so adding, modifying and deleting must pass the same
  // pair.
  data.window = window;
  data.id = kIconId;
  data.flags = platform::NIF_MESSAGE | platform::NIF_ICON | platform::NIF_TIP;
  data.callback_message = kCallbackMessage;
  data.icon = program_icon ? program_icon
                           : platform::load_stock_icon(running ? platform::IDI_INFORMATION
                                                               : platform::IDI_WARNING);
  data.tip = tooltip(running, is_configured);
  data.title = kDisplayName;
  data.menu = menu();
  platform::shell_notify_icon(operation, data);
}

void open_console() {
  const fs::path& dir = tray_data_dir();
  if (const auto status = read_text(dir / "public" / "status.json")) {
    // With exceptions off, malformed text gives a discarded value, which is no object, so the
    // setup page is opened instead.
    const auto json = nlohmann::json::parse(*status, nullptr, false);
    if (json.is_object() && json.contains("url") && json["url"].is_string()) {
      shell_open(json["url"].get<std::string>() + "/admin");
      return;
    }
  }
  // A missing token file leaves the token empty and the page opens without one. Trimming keeps a
  // trailing line break out of the address.
  const std::string token = trim(read_text(dir / "setup-token.txt").value_or(""));
  shell_open(kSetupPage + token);
}

void shell_open(const std::string& target) {
  platform::shell_execute("open", target, platform::SW_SHOWNORMAL);
}

}  // namespace velnor::windows
