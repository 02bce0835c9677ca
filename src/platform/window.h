// Hidden windows, their timers and the thread's message loop, with the names and values of
// Windows messages.
//
// Here a window is not drawn: it is the receiver of messages posted to the loop of the thread
// that created it, which is a GLib main loop on the default main context. Creating a window
// connects it to the desktop session (the D-Bus session bus), which its notification icon
// uses; without a session bus there is no window. All functions belong to the thread that
// created the windows (the main thread); nothing here is thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace velnor::platform {

using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

inline constexpr std::uint32_t WM_CREATE = 0x0001;
inline constexpr std::uint32_t WM_DESTROY = 0x0002;
inline constexpr std::uint32_t WM_QUIT = 0x0012;
inline constexpr std::uint32_t WM_COMMAND = 0x0111;
inline constexpr std::uint32_t WM_TIMER = 0x0113;
inline constexpr std::uint32_t WM_LBUTTONDBLCLK = 0x0203;
inline constexpr std::uint32_t WM_RBUTTONUP = 0x0205;
inline constexpr std::uint32_t WM_MBUTTONUP = 0x0208;
inline constexpr std::uint32_t WM_USER = 0x0400;

struct Window;

using WindowProc = LRESULT (*)(Window* window, std::uint32_t message, WPARAM wparam, LPARAM lparam);

struct Message {
  Window* window = nullptr;
  std::uint32_t message = 0;
  WPARAM wparam = 0;
  LPARAM lparam = 0;
};

// Registers a window class; false when the name is taken.
bool register_class(std::string_view class_name, WindowProc proc);

// Creates a hidden window of a registered class and sends it WM_CREATE before returning.
// nullptr when the class is not registered or the desktop session cannot be reached.
Window* create_window(std::string_view class_name, std::string_view title);

// Sends WM_DESTROY to the window, stops its timers and frees it.
void destroy_window(Window* window);

// Posts WM_TIMER with `id` to the window every `interval_ms`; a second call with the same id
// replaces the first.
bool set_timer(Window* window, std::uintptr_t id, unsigned interval_ms);

void post_message(Window* window, std::uint32_t message, WPARAM wparam, LPARAM lparam);

// Posts WM_QUIT with `exit_code`, which ends the message loop.
void post_quit_message(int exit_code);

// Waits for the next message of the thread: 1 with it, 0 for WM_QUIT (its code in wparam).
int get_message(Message& message);

// Calls the window procedure of the message's window.
LRESULT dispatch_message(const Message& message);

// What a window procedure answers for a message it does not handle itself: 0.
LRESULT default_window_proc(Window* window, std::uint32_t message, WPARAM wparam, LPARAM lparam);

}  // namespace velnor::platform
