// A private D-Bus session bus for a test, and a small StatusNotifierWatcher on it that
// records the items that register and lets the test read their properties and call them.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child.h"

namespace velnor::test {

class SessionBus {
 public:
  // dbus-daemon with a session configuration that lets every local user connect.
  explicit SessionBus(const std::filesystem::path& dir);
  ~SessionBus();

  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<Child> daemon_;
  std::string address_;
};

class TrayWatcher {
 public:
  // Connects to `address`; as org.kde.StatusNotifierWatcher unless `own_name` is false.
  explicit TrayWatcher(const std::string& address, bool own_name = true);
  ~TrayWatcher();
  TrayWatcher(const TrayWatcher&) = delete;
  TrayWatcher& operator=(const TrayWatcher&) = delete;

  // The bus names registered so far, in order.
  std::vector<std::string> registered();
  // Waits for the first registration.
  std::optional<std::string> wait_item(std::chrono::milliseconds patience = std::chrono::seconds(15));
  bool has_owner(const std::string& name);

  // Properties.Get on the item; nullptr on failure. The caller unrefs.
  GVariant* item_property(const std::string& name, const std::string& property);
  std::string tooltip_title(const std::string& name);
  // A method call with `parameters` (floating or null); the reply or nullptr. Caller unrefs.
  GVariant* call(const std::string& name, const std::string& path, const std::string& iface,
                 const std::string& method, GVariant* parameters);

 private:
  void run(bool own_name);

  std::string address_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> registered_;
  std::thread thread_;
};

}  // namespace velnor::test
