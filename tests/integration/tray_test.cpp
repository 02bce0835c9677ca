// The tray host against the real binary on a private session bus, with a test watcher in
// place of the desktop's tray, the systemctl stand-in for the service's state and an
// xdg-open stand-in that records what the host asked to open.

#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/program.h"
#include "support/server_process.h"
#include "support/session_bus.h"
#include "support/files.h"

namespace velnor::test {
namespace {

namespace fs = std::filesystem;

// Runs the tray host as a child process and plays its surroundings: the tests change the files it
// reads (unit, service state, status.json, token), then look at what comes out, which is the
// tooltip and menu over D-Bus, the addresses passed to xdg-open, the exit code and standard error.
// The fixture owns the folders, the bus and the watcher, and builds the launch that tests adapt
// before starting a Child. What is on disk when the host starts matters: without a status file it
// opens the setup page at once, so files come first and the Child second.
constexpr const char* kUnit = "VelNorSyncServer.service";
// 8000 ms in all, the longest a tooltip may take to follow a change on disk. Raise it together
// with the host's refresh period, or tooltip_eventually gives up too early.
constexpr auto kTimerPeriod = std::chrono::milliseconds(5000 + 3000);  // a refresh and slack

// A final newline adds no empty entry: "a\nb\n" gives two lines and an empty text gives none, so a
// log can be compared directly with a list of addresses.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class Tray : public ::testing::Test {
 protected:
  // The public folder is left out on purpose of the list: write_status creates it, so a test that
  // never calls that starts as an instance waiting for its setup.
  void SetUp() override {
    for (const fs::path& p : {data(), units(), state(), runtime()}) fs::create_directories(p);
  }

  // The space in the name checks that the path stays in one piece, both as an argument of the host
  // and as the logs folder handed to xdg-open.
  fs::path data() const { return dir_.path() / "data dir"; }
  fs::path units() const { return dir_.path() / "units"; }
  fs::path state() const { return dir_.path() / "state"; }
  fs::path runtime() const { return dir_.path() / "runtime"; }
  fs::path opened_log() const { return dir_.path() / "opened"; }

  ChildLaunch tray_launch() const {
    return {.program = server_binary(),
            .args = {"--data-dir", data().string(), "tray"},
            .env = {{"PATH", stand_ins_dir().string() + ":" + std::getenv("PATH")},
                    {"VELNOR_SYSTEMCTL_DIR", state().string()},
                    {"VELNOR_SYSTEMD_UNIT_DIR", units().string()},
                    {"VELNOR_XDG_OPEN_LOG", opened_log().string()},
                    {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
                    {"XDG_RUNTIME_DIR", runtime().string()}}};
  }

  // The service installed in `active_state`, or not installed at all.
  void service(const std::optional<std::string>& active_state) const {
    if (!active_state) {
      // Removing a file that does not exist is no error, so this also works before anything was
      // installed. A state file from an earlier call stays behind; the missing unit alone means
      // "not installed".
      fs::remove(units() / kUnit);
      return;
    }
    write_file(units() / kUnit, "[Service]\nExecStart=/x\n");
    write_file(state() / (std::string(kUnit) + ".state"), *active_state + "\n");
  }

  // The url goes into the JSON unescaped, so it must hold no quote or backslash.
  void write_status(const std::string& url) const {
    fs::create_directories(data() / "public");
    write_file(data() / "public" / "status.json", "{\"url\":\"" + url + "\"}");
  }

  std::vector<std::string> opened() const { return lines_of(read_file(opened_log())); }
  // Compares the whole log since the test began, so a later call has to repeat the earlier
  // addresses in order. An unexpected extra opening makes the next comparison fail.
  bool opened_eventually(const std::vector<std::string>& expected) const {
    return eventually([&] { return opened() == expected; });
  }

  // Polls for up to kTimerPeriod, because the host notices a changed state or status file only at
  // its next refresh.
  bool tooltip_eventually(const std::string& item, const std::string& expected) {
    return eventually([&] { return watcher_.tooltip_title(item) == expected; }, kTimerPeriod);
  }

  // The two integers are the screen position that the StatusNotifierItem methods take. A failed
  // ASSERT here leaves only this helper; the calling test goes on.
  void call_item(const std::string& item, const char* method) {
    GVariant* reply = watcher_.call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                    method, g_variant_new("(ii)", 10, 10));
    ASSERT_NE(reply, nullptr) << method;
    g_variant_unref(reply);
  }

  // Event takes the entry's id, the event's name, a data variant and a timestamp; the last two are
  // just zeros here. The ids are those the menu test reads from the layout: 100, 101 and 102.
  void click(const std::string& item, int id) {
    GVariant* reply =
        watcher_.call(item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    ASSERT_NE(reply, nullptr) << id;
    g_variant_unref(reply);
  }

  // Declaration order matters: the bus needs the directory and the watcher needs the bus's
  // address. Destruction runs backwards, so the watcher goes first and the directory last.
  TempDir dir_;
  SessionBus bus_{dir_.path()};
  TrayWatcher watcher_{bus_.address()};
};

TEST_F(Tray, TooltipFollowsTheServiceAndTheConfiguration) {
  write_status("http://127.0.0.1:8787");
  service(std::nullopt);
  Child tray(tray_launch(), dir_.path());
  const auto item = watcher_.wait_item();
  ASSERT_TRUE(item) << tray.err();
  // Read without waiting: the tooltip has to be right by the time the item registers. The status
  // file is there, yet a service that is not installed still counts as stopped.
  EXPECT_EQ(watcher_.tooltip_title(*item), "岚序同步服务 · 已停止") << "not installed";

  // The service's state decides first, and the status file matters only while it is "active". Each
  // of the first three rows changes the tooltip, so its wait ends only once the host has seen the
  // new files.
  const struct {
    const char* name;
    std::optional<std::string> state;
    bool configured;
    const char* tooltip;
  } steps[] = {
      {"running, configured", "active", true, "岚序同步服务 · 运行中"},
      {"running, waiting for setup", "active", false, "岚序同步服务 · 等待初次配置"},
      {"stopped, waiting for setup", "inactive", false, "岚序同步服务 · 已停止"},
      {"stopping, configured", "deactivating", true, "岚序同步服务 · 已停止"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    service(step.state);
    if (step.configured) {
      write_status("http://127.0.0.1:8787");
    } else {
      fs::remove(data() / "public" / "status.json");
    }
    EXPECT_TRUE(tooltip_eventually(*item, step.tooltip)) << watcher_.tooltip_title(*item);
  }

  // The program's own 256x256 image, as ARGB32 pixels; the corners are transparent.
  GVariant* pixmaps = watcher_.item_property(*item, "IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 width = 0, height = 0;
  GVariant* bytes = nullptr;
  // "@ay" hands out the pixel array as a GVariant with a reference of its own, which is released
  // below along with the outer one.
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
  EXPECT_EQ(width, 256);
  EXPECT_EQ(height, 256);
  gsize size = 0;
  const auto* argb = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &size, 1));
  EXPECT_EQ(size, 256u * 256u * 4u);
  EXPECT_EQ(argb[0], 0) << "alpha of the top-left corner";
  // Row 128, column 20: (128 * 256 + 20) * 4 = 131152. ARGB32 is sent with the most significant
  // byte first, so the first of a pixel's four bytes is its alpha.
  EXPECT_EQ(argb[(128 * 256 + 20) * 4], 255) << "alpha inside the image";
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);
  // Two of the steps ran without a status file, so this also shows that losing the file later
  // opens nothing: the setup page opens by itself only at start.
  EXPECT_TRUE(opened().empty()) << "a configured instance opens nothing at start";
}

TEST_F(Tray, OpensTheSetupPageAtStartAndTheConsoleOnActivate) {
  service("active");
  // The blanks and the newline around the token must be gone from the address, which ends in
  // "#tok-123_abc".
  write_file(data() / "setup-token.txt", "  tok-123_abc\n");
  Child tray(tray_launch(), dir_.path());
  const auto item = watcher_.wait_item();
  ASSERT_TRUE(item) << tray.err();
  EXPECT_TRUE(opened_eventually({"http://127.0.0.1:8788/#tok-123_abc"}));
  EXPECT_EQ(watcher_.tooltip_title(*item), "岚序同步服务 · 等待初次配置");

  write_status("https://sync.example.org:8443");
  // The click follows the write with no wait for a refresh, so the host has to read the status
  // file when it is activated. It appends "/admin" to the url found there.
  call_item(*item, "Activate");
  EXPECT_TRUE(opened_eventually(
      {"http://127.0.0.1:8788/#tok-123_abc", "https://sync.example.org:8443/admin"}));

  // A status file without a string url falls back to the setup page; no token file: no token.
  write_file(data() / "public" / "status.json", R"({"url": 5})");
  fs::remove(data() / "setup-token.txt");
  call_item(*item, "Activate");
  EXPECT_TRUE(opened_eventually({"http://127.0.0.1:8788/#tok-123_abc",
                                 "https://sync.example.org:8443/admin",
                                 "http://127.0.0.1:8788/#"}));
  call_item(*item, "SecondaryActivate");  // a middle click does nothing
  EXPECT_TRUE(tray.running());
}

TEST_F(Tray, MenuOpensTheConsoleAndTheLogsAndExits) {
  service("active");
  write_status("http://10.0.0.2:8787");
  Child tray(tray_launch(), dir_.path());
  const auto item = watcher_.wait_item();
  ASSERT_TRUE(item) << tray.err();

  GVariant* menu = watcher_.item_property(*item, "Menu");
  ASSERT_NE(menu, nullptr);
  EXPECT_STREQ(g_variant_get_string(menu, nullptr), "/MenuBar");
  g_variant_unref(menu);
  // Asks for the tree below the root (id 0), at any depth (-1) and with all properties (an empty
  // list of names). The reply is a revision and the root item; an item is its id, its properties
  // and its children, hence the child indexes 1 and 2 below.
  GVariant* layout = watcher_.call(*item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                   g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(layout, nullptr);
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<std::pair<int, std::string>> entries;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // The children come as an array of variants, so each has to be unwrapped before its id and
    // properties can be read.
    GVariant* child = g_variant_get_variant(g_variant_get_child_value(children, i));
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    // "&s" lends a pointer into the properties, and entries keeps a copy. Without a label the
    // pointer stays null and the entry gets an empty text, which fails the comparison instead of
    // crashing.
    g_variant_lookup(props, "label", "&s", &label);
    entries.emplace_back(id, label != nullptr ? label : "");
  }
  EXPECT_EQ(entries, (std::vector<std::pair<int, std::string>>{
                         {100, "打开管理 / 初次配置"},
                         {101, "查看服务日志"},
                         {102, "退出托盘（服务继续运行）"}}));
  g_variant_unref(layout);

  click(*item, 100);
  EXPECT_TRUE(opened_eventually({"http://10.0.0.2:8787/admin"}));
  click(*item, 101);  // opened also when the folder does not exist
  EXPECT_TRUE(opened_eventually({"http://10.0.0.2:8787/admin", (data() / "logs").string()}));
  click(*item, 102);
  EXPECT_EQ(tray.wait_exit(), 0);
  EXPECT_EQ(tray.err(), "");
  EXPECT_FALSE(watcher_.has_owner(*item)) << "the item is gone from the bus";
  // Still the exact text that service() wrote: leaving the tray must not stop the service.
  EXPECT_EQ(read_file(state() / (std::string(kUnit) + ".state")), "active\n")
      << "the service is not touched";
}

TEST_F(Tray, ASecondTrayHostEndsAtOnce) {
  write_status("http://127.0.0.1:8787");
  Child first(tray_launch(), dir_.path());
  // The first host must have registered before the second starts, otherwise either of them could
  // be the one that stays.
  ASSERT_TRUE(watcher_.wait_item()) << first.err();
  Child second(tray_launch(), dir_.path());
  EXPECT_EQ(second.wait_exit(), 0);
  EXPECT_EQ(second.err(), "");
  EXPECT_EQ(watcher_.registered().size(), 1u);
  EXPECT_TRUE(first.running());
}

TEST_F(Tray, WithoutAWatcherTheHostKeepsRunning) {
  SessionBus bare(dir_.path());
  ChildLaunch launch = tray_launch();
  launch.env["DBUS_SESSION_BUS_ADDRESS"] = bare.address();
  Child tray(launch, dir_.path());
  // The setup page opens after the window exists: the host got past adding its icon.
  EXPECT_TRUE(opened_eventually({"http://127.0.0.1:8788/#"})) << tray.err();
  EXPECT_FALSE(tray.wait_exit(std::chrono::milliseconds(500)));
  EXPECT_EQ(tray.err(), "");
  // The fixture's watcher sits on the other bus; seeing nothing there confirms that the host used
  // the bare one.
  EXPECT_TRUE(watcher_.registered().empty());
}

// A panel that starts after the tray, or restarts, is a new owner of the watcher's name: the
// item registers with each one.
TEST_F(Tray, TheItemRegistersWithEveryWatcherThatComes) {
  write_status("http://127.0.0.1:8787");
  SessionBus bus(dir_.path());
  ChildLaunch launch = tray_launch();
  launch.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  Child tray(launch, dir_.path());
  // The observer must not take the watcher's name itself: the loop below waits for that name to be
  // free while the observer is still connected.
  TrayWatcher observer(bus.address(), false);
  const std::string name = "org.kde.StatusNotifierItem-" + std::to_string(tray.pid()) + "-1";
  ASSERT_TRUE(eventually([&] { return observer.has_owner(name); }))
      << "the item is on the bus before any watcher: " << tray.err();
  for (const char* round : {"first watcher", "restarted watcher"}) {
    SCOPED_TRACE(round);
    // True at once in the first round. In the second it waits until the bus has dropped the name
    // of the watcher destroyed at the end of the first.
    ASSERT_TRUE(eventually([&] { return !observer.has_owner("org.kde.StatusNotifierWatcher"); }));
    TrayWatcher watcher(bus.address());
    ASSERT_TRUE(observer.has_owner("org.kde.StatusNotifierWatcher"));
    // The same name in both rounds: the host keeps its one item and registers it again, rather
    // than making a new one.
    EXPECT_EQ(watcher.wait_item(), name) << tray.err();
    EXPECT_EQ(watcher.tooltip_title(name), "岚序同步服务 · 已停止");
    GVariant* title = watcher.item_property(name, "Title");
    ASSERT_NE(title, nullptr);
    EXPECT_STREQ(g_variant_get_string(title, nullptr), "岚序同步服务");
    g_variant_unref(title);
  }
  EXPECT_TRUE(tray.running());
}

TEST_F(Tray, WithoutASessionBusTheWindowCannotBeCreated) {
  ChildLaunch launch = tray_launch();
  // Nothing listens at this path, so connecting fails. Unlike a missing watcher, which the host
  // survives, this ends it with status 1, before the setup page is opened.
  launch.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir_.path() / "no-bus").string();
  Child tray(launch, dir_.path());
  EXPECT_EQ(tray.wait_exit(), 1);
  EXPECT_EQ(tray.err(), "Error: 创建托盘窗口失败\n");
  EXPECT_TRUE(opened().empty());
}

TEST_F(Tray, TheLauncherStartsTheTrayHost) {
  write_status("http://127.0.0.1:8787");
  ChildLaunch launch = tray_launch();
  launch.program = VELNOR_LAUNCHER_BINARY;  // built beside the server program
  launch.args = {"--data-dir", data().string()};
  Child launcher(launch, dir_.path());
  // The launcher ends by itself while the host lives on, so the item is awaited only after this
  // exit.
  EXPECT_EQ(launcher.wait_exit(), 0);
  const auto item = watcher_.wait_item();
  ASSERT_TRUE(item);
  // The host runs in a session of its own, no child of ours: end it through its bus name if
  // the test fails before its exit entry does.
  GVariant* reply = watcher_.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                  g_variant_new("(s)", item->c_str()));
  ASSERT_NE(reply, nullptr);
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  struct Reaper {
    pid_t pid;
    ~Reaper() { ::kill(pid, SIGKILL); }
  } reaper{static_cast<pid_t>(pid)};
  EXPECT_EQ(::getsid(reaper.pid), reaper.pid) << "the host leads a session of its own";
  EXPECT_EQ(watcher_.tooltip_title(*item), "岚序同步服务 · 已停止");
  click(*item, 102);
  // wait_exit needs a Child, which this host is not; its name leaving the bus stands for its end.
  EXPECT_TRUE(eventually([&] { return !watcher_.has_owner(*item); })) << "the host ended";
}

// The service runs as root; the tray as the desktop user, who may pass through the private
// data directory to public/status.json but cannot read setup-token.txt.
TEST_F(Tray, ASecondUserReadsTheStatusButNotTheToken) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the tray as another user";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // Let the other user reach the test's own folders (not the data directory: the server's).
  for (const fs::path& p : {dir_.path(), state()})
    fs::permissions(p, fs::perms::all, fs::perm_options::add);
  ::chown(runtime().c_str(), nobody->pw_uid, nobody->pw_gid);

  // A data directory as the server leaves it: run it once.
  const fs::path nested = dir_.path() / "parent" / "data";
  unsigned short port = 0;
  {
    ServerProcess server(nested);
    port = server.port();
    server.start_ready();
    EXPECT_EQ(server.stop(), 0);
  }
  // The database is for its owner alone, while the status file can be read by others.
  EXPECT_EQ(mode_of(nested / "sync.sqlite"), 0600u);
  EXPECT_EQ(mode_of(nested / "public" / "status.json"), 0644u);
  write_file(nested / "setup-token.txt", "secret-token");
  fs::permissions(nested / "setup-token.txt", static_cast<fs::perms>(0600));
  service("active");

  ChildLaunch launch = tray_launch();
  launch.args = {"--data-dir", nested.string(), "tray"};
  launch.uid = nobody->pw_uid;
  launch.gid = nobody->pw_gid;
  Child tray(launch, dir_.path());
  const auto item = watcher_.wait_item();
  ASSERT_TRUE(item) << tray.err();
  EXPECT_EQ(watcher_.tooltip_title(*item), "岚序同步服务 · 运行中");
  call_item(*item, "Activate");
  EXPECT_TRUE(opened_eventually({"http://127.0.0.1:" + std::to_string(port) + "/admin"}));

  // Without the status file the host falls back to the setup page and looks for the token. Had it
  // been able to read the file, the address would end in "#secret-token".
  fs::remove(nested / "public" / "status.json");
  call_item(*item, "Activate");
  EXPECT_TRUE(opened_eventually(
      {"http://127.0.0.1:" + std::to_string(port) + "/admin", "http://127.0.0.1:8788/#"}))
      << "an unreadable token counts as none";
}

}  // namespace
}  // namespace velnor::test
