// The notification-area icon of a window: its image, tooltip and menu, with the names and
// values of the Windows notification icon.
//
// Here the icon is a freedesktop StatusNotifierItem on the window's session bus, which the
// desktop's tray (KDE, XFCE, LXQt, GNOME's AppIndicator extension) shows. Adding it exports
// the item and its menu (the dbusmenu interface), owns the item's bus name and registers it
// with the org.kde.StatusNotifierWatcher, now and again each time a watcher takes that name:
// a panel that starts after the icon was added, or restarts, shows it too. Modifying updates
// the tooltip and emits NewToolTip; deleting releases the name, which the watcher takes as
// the item's end. The item's Activate comes to the window as its callback message
// with WM_LBUTTONDBLCLK in lparam (SecondaryActivate as WM_MBUTTONUP); the tray draws the
// menu itself, and a chosen entry comes as WM_COMMAND with the entry's id in wparam.
// Same threading as platform/window.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/window.h"

namespace velnor::platform {

inline constexpr std::uint32_t NIM_ADD = 0;
inline constexpr std::uint32_t NIM_MODIFY = 1;
inline constexpr std::uint32_t NIM_DELETE = 2;

inline constexpr std::uint32_t NIF_MESSAGE = 0x1;
inline constexpr std::uint32_t NIF_ICON = 0x2;
inline constexpr std::uint32_t NIF_TIP = 0x4;

inline constexpr std::uint32_t IDI_WARNING = 32515;
inline constexpr std::uint32_t IDI_INFORMATION = 32516;

// An icon image: ARGB32 pixels in network byte order, or a named icon of the desktop theme.
struct Icon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> argb;
  std::string name;
};

// The program's own icon (resource 1: one 256x256 image); nullptr when it cannot be loaded.
std::shared_ptr<const Icon> load_program_icon();
// A stock icon (IDI_WARNING, IDI_INFORMATION) as a named theme icon.
std::shared_ptr<const Icon> load_stock_icon(std::uint32_t id);

struct MenuItem {
  std::uint32_t id = 0;
  std::string text;
};

struct NotifyIconData {
  Window* window = nullptr;
  std::uint32_t id = 0;
  std::uint32_t flags = 0;  // NIF_*: which of the fields below count
  std::uint32_t callback_message = 0;
  std::shared_ptr<const Icon> icon;
  std::string tip;  // UTF-8, at most 127 characters
  // Exported with the icon when it is added: the item's name (its Title) and its menu.
  std::string title;
  std::vector<MenuItem> menu;
};

// Adds, modifies or deletes the icon (window, id); false when that failed (the item could not
// be put on the bus, no such icon, an icon added twice). An added icon without a watcher to
// take it waits for one.
bool shell_notify_icon(std::uint32_t operation, const NotifyIconData& data);

}  // namespace velnor::platform
