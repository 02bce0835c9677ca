/*
 * Runs hidden windows on one shared message queue and one class table, both held by a
 * function-local static. Posting appends to the queue, and a GLib timer callback does no more than
 * post. Those callbacks run while get_message, finding the queue empty, iterates the default main
 * context; the window procedure runs later, from dispatch_message. WM_CREATE and WM_DESTROY bypass
 * the queue and call the procedure directly.
 */
#include "platform/window.h"

#include <deque>
#include <map>
#include <string>

#include "platform/desktop_linux.h"
#include "platform/window_linux.h"

namespace velnor::platform {

struct Window {
  std::string class_name;
  WindowProc proc = nullptr;
  GDBusConnection* connection = nullptr;
  std::map<std::uintptr_t, guint> timers;  // timer id -> GLib source id
};

namespace {

struct Thread {
  std::map<std::string, WindowProc, std::less<>> classes;
  std::deque<Message> queue;
};

Thread& thread() {
  static Thread t;
  return t;
}

// Owned by the GLib source it was registered with, which frees it through free_timer_target when
// the source is removed.
struct TimerTarget {
  Window* window;
  std::uintptr_t id;
};

gboolean on_timer(gpointer data) {
  const auto* target = static_cast<const TimerTarget*>(data);
  post_message(target->window, WM_TIMER, target->id, 0);
  return G_SOURCE_CONTINUE;
}

void free_timer_target(gpointer data) { delete static_cast<TimerTarget*>(data); }

}  // namespace

GDBusConnection* window_connection(Window* window) { return window->connection; }

const std::string& window_class_name(Window* window) { return window->class_name; }

bool register_class(std::string_view class_name, WindowProc proc) {
  return thread().classes.emplace(std::string(class_name), proc).second;
}

Window* create_window(std::string_view class_name, std::string_view) {
  const auto found = thread().classes.find(class_name);
  if (found == thread().classes.end() || gio() == nullptr) return nullptr;
  GError* error = nullptr;
  // Yields a reference that the window keeps and destroy_window gives back.
  GDBusConnection* connection = glib().g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (connection == nullptr) {
    glib().g_clear_error(&error);
    return nullptr;
  }
  auto* window = new Window{found->first, found->second, connection, {}};
  window->proc(window, WM_CREATE, 0, 0);
  return window;
}

void destroy_window(Window* window) {
  window->proc(window, WM_DESTROY, 0, 0);
  for (const auto& [id, source] : window->timers) glib().g_source_remove(source);
  // Queued messages hold bare window pointers, so they must go before the delete. Doing it after
  // WM_DESTROY also drops what the procedure posted to its own window, while a WM_QUIT survives
  // because its window is null.
  std::erase_if(thread().queue, [window](const Message& m) { return m.window == window; });
  glib().g_object_unref(window->connection);
  delete window;
}

bool set_timer(Window* window, std::uintptr_t id, unsigned interval_ms) {
  if (const auto old = window->timers.find(id); old != window->timers.end()) {
    // Without this, the old source would keep ticking under the same id, and its source id would
    // be lost when the map entry is overwritten.
    glib().g_source_remove(old->second);
  }
  window->timers[id] = glib().g_timeout_add_full(G_PRIORITY_DEFAULT, interval_ms, on_timer,
                                                 new TimerTarget{window, id}, free_timer_target);
  return true;
}

void post_message(Window* window, std::uint32_t message, WPARAM wparam, LPARAM lparam) {
  thread().queue.push_back({window, message, wparam, lparam});
  glib().g_main_context_wakeup(nullptr);
}

void post_quit_message(int exit_code) {
  post_message(nullptr, WM_QUIT, static_cast<WPARAM>(exit_code), 0);
}

// An iteration may run sources that post nothing, hence the loop around it. WM_QUIT takes its turn
// in the queue, so messages posted earlier are delivered first.
int get_message(Message& message) {
  auto& queue = thread().queue;
  while (queue.empty()) glib().g_main_context_iteration(nullptr, TRUE);
  message = queue.front();
  queue.pop_front();
  return message.message == WM_QUIT ? 0 : 1;
}

LRESULT dispatch_message(const Message& message) {
  if (message.window == nullptr) return 0;
  return message.window->proc(message.window, message.message, message.wparam, message.lparam);
}

LRESULT default_window_proc(Window*, std::uint32_t, WPARAM, LPARAM) { return 0; }

}  // namespace velnor::platform
