/*
 * Starts a private dbus-daemon as a child process and plays the tray watcher on it through GDBus.
 * The daemon prints its address on standard output; the bus object reads it there, and a watcher
 * connects to it. The watcher's own thread makes the connection, exports the object and then runs
 * the main loop that dispatches incoming calls. The test's thread makes blocking calls on the same
 * connection. The list of registered names is what both threads touch, so a mutex guards it.
 */
#include "session_bus.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <stdexcept>

namespace velnor::test {

namespace fs = std::filesystem;

namespace {

// GDBus checks incoming calls against this description before a handler runs, so the handler can
// unpack one string without testing the signature.
constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)xml";

}  // namespace

SessionBus::SessionBus(const fs::path& dir) {
  static std::atomic<int> counter = 0;
  // Abstract sockets are not files, so `dir` does not keep them apart. The process id separates
  // parallel test programs and the counter separates buses in one program: the second bus of
  // process 4242 is velnor-test-4242-2.
  const std::string socket =
      "velnor-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  const fs::path config = dir / (socket + ".conf");
  std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:abstract=)" << socket << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  ChildLaunch launch;
  launch.program = "/usr/bin/dbus-daemon";
  launch.args = {"--nofork", "--print-address=1", "--config-file=" + config.string()};
  daemon_ = std::make_unique<Child>(launch, dir);
  // Waits for the newline and not just for some output, so that a half-written address is never
  // used.
  if (!eventually([&] { return daemon_->out().find('\n') != std::string::npos; }))
    throw std::runtime_error("dbus-daemon did not start: " + daemon_->err());
  address_ = daemon_->out();
  address_.resize(address_.find('\n'));
}

SessionBus::~SessionBus() = default;

TrayWatcher::TrayWatcher(const std::string& address, bool own_name) : address_(address) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  std::promise<void> ready;
  auto started = ready.get_future();
  // The thread borrows `ready` from the constructor's stack, so the constructor has to wait for it
  // before returning. That wait also makes `connection_` visible to the test's thread, which reads
  // it without a lock.
  thread_ = std::thread([this, own_name, &ready] {
    // Must come before run(): GDBus delivers an object's calls to the context that is the thread
    // default when the object is registered. Otherwise they would go to the global context, which
    // this loop does not serve.
    g_main_context_push_thread_default(context_);
    run(own_name);
    ready.set_value();
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  started.wait();
  if (connection_ == nullptr) throw std::runtime_error("the test watcher could not connect");
}

TrayWatcher::~TrayWatcher() {
  g_main_loop_quit(loop_);
  g_main_context_wakeup(context_);
  // The thread uses the loop, the connection and this object, so it has to end before they are
  // released.
  thread_.join();
  if (connection_ != nullptr) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void TrayWatcher::run(bool own_name) {
  GError* error = nullptr;
  // Opens a connection of its own, not the shared one of g_bus_get_sync, so several watchers can
  // live in one process. The message bus flag makes GDBus send the Hello call that gets a unique
  // name.
  connection_ = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_clear_error(&error);
  // Without the name this stays a plain client, which can still make calls and read properties.
  if (connection_ == nullptr || !own_name) return;
  // Parsed once and kept for the whole process; each watcher is told apart by the `this` passed at
  // registration.
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        if (std::string_view(method) == "RegisterStatusNotifierItem") {
          const gchar* service = nullptr;
          g_variant_get(parameters, "(&s)", &service);
          auto* watcher = static_cast<TrayWatcher*>(self);
          std::lock_guard lock(watcher->mutex_);
          // An item may register with a bus name or with an object path. A path says nothing about
          // the owner, so the sender's unique name is kept: "/StatusNotifierItem" from ":1.5" is
          // recorded as ":1.5".
          watcher->registered_.push_back(service[0] == '/' ? sender : service);
        }
        // Each method gets an empty reply, so the caller does not block until its timeout.
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
         GError**, gpointer) -> GVariant* {
        const std::string_view name = property;
        if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (name == "ProtocolVersion") return g_variant_new_int32(0);
        return g_variant_new_strv(nullptr, 0);
      },
      nullptr,
      {}};
  // The object is exported before the name is requested, since an item may call as soon as it sees
  // the name appear.
  g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", info->interfaces[0],
                                    &vtable, this, nullptr, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
}

std::vector<std::string> TrayWatcher::registered() {
  std::lock_guard lock(mutex_);
  return registered_;
}

// Names are only ever added, so once the list was seen non-empty, front() on a later copy is
// valid.
std::optional<std::string> TrayWatcher::wait_item(std::chrono::milliseconds patience) {
  if (!eventually([&] { return !registered().empty(); }, patience)) return std::nullopt;
  return registered().front();
}

GVariant* TrayWatcher::call(const std::string& name, const std::string& path,
                            const std::string& iface, const std::string& method,
                            GVariant* parameters) {
  // No reply type is checked, so the caller must know the signature it unpacks. Without
  // auto-start, a name nobody owns fails instead of launching a service.
  return g_dbus_connection_call_sync(connection_, name.c_str(), path.c_str(), iface.c_str(),
                                     method.c_str(), parameters, nullptr,
                                     G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
}

bool TrayWatcher::has_owner(const std::string& name) {
  GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", g_variant_new("(s)", name.c_str()));
  if (reply == nullptr) return false;
  // GVariant writes a gboolean, which is an int, so a C++ bool would be too small here.
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

GVariant* TrayWatcher::item_property(const std::string& name, const std::string& property) {
  GVariant* reply =
      call(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
           g_variant_new("(ss)", "org.kde.StatusNotifierItem", property.c_str()));
  if (reply == nullptr) return nullptr;
  GVariant* value = nullptr;
  // "(v)" unwraps the variant and returns a new reference, so the value outlives the reply
  // released next.
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

std::string TrayWatcher::tooltip_title(const std::string& name) {
  GVariant* tip = item_property(name, "ToolTip");
  if (tip == nullptr) return {};
  const gchar* title = nullptr;
  // The tooltip is a structure whose third member is the title. "&s" borrows the text from `tip`,
  // so it is copied before the unref.
  g_variant_get_child(tip, 2, "&s", &title);
  std::string text = title;
  g_variant_unref(tip);
  return text;
}

}  // namespace velnor::test
