// velnor-sync-tray: copied into a folder of the test's own beside a velnor-sync-server
// stand-in that records how it was started; and both programs as `cmake --install` puts them.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/files.h"

namespace velnor::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    fs::copy_file(VELNOR_LAUNCHER_BINARY, launcher());
  }
  fs::path bin() const { return dir_.path() / "bin dir"; }
  fs::path launcher() const { return bin() / "velnor-sync-tray"; }
  fs::path record() const { return dir_.path() / "record"; }

  // A server program that writes its arguments, then whether it leads its own session.
  void server_stand_in() const {
    write_file(bin() / "velnor-sync-server",
               "#!/bin/sh\n"
               "for a in \"$@\"; do printf 'arg:%s\\n' \"$a\"; done >\"" + record().string() +
                   ".part\"\n"
               "sid=$(cut -d' ' -f6 /proc/$$/stat)\n"
               "[ \"$sid\" = $$ ] && echo 'own session' >>\"" + record().string() + ".part\"\n"
               "mv \"" + record().string() + ".part\" \"" + record().string() + "\"\n");
    fs::permissions(bin() / "velnor-sync-server", fs::perms::owner_all, fs::perm_options::add);
  }

  std::vector<std::string> started_with() const {
    if (!eventually([&] { return fs::exists(record()); })) return {};
    return lines_of(read_file(record()));
  }

  TempDir dir_;
};

TEST_F(Launcher, StartsTheServerBesideItInTrayModeWithItsArguments) {
  server_stand_in();
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> expected;
  } cases[] = {
      {{}, {"arg:tray", "own session"}},
      {{"--data-dir", "/srv/a folder/data"},
       {"arg:--data-dir", "arg:/srv/a folder/data", "arg:tray", "own session"}},
  };
  for (const auto& c : cases) {
    fs::remove(record());
    Child started(ChildLaunch{.program = launcher(), .args = c.args}, dir_.path());
    EXPECT_EQ(started.wait_exit(), 0);
    EXPECT_EQ(started_with(), c.expected);
  }
}

TEST_F(Launcher, AloneInItsFolderItFails) {
  Child started(ChildLaunch{.program = launcher(), .args = {"--data-dir", "/srv"}}, dir_.path());
  EXPECT_EQ(started.wait_exit(), 1);
  EXPECT_FALSE(fs::exists(record()));
}

// The install step, stripped as the README has it, into a prefix of the test's own: both
// programs land in its bin/, smaller than built, where the installed launcher starts the
// installed server (whose version line it then prints).
TEST(Install, PutsBothProgramsInTheBinFolderWhereTheTrayFindsTheServer) {
  TempDir prefix;
  const auto [status, output] = run_command("'" VELNOR_CMAKE_COMMAND "' --install '" VELNOR_BUILD_DIR
                                            "' --strip --prefix '" + prefix.path().string() + "'");
  ASSERT_EQ(status, 0) << output;
  const auto bin = prefix.path() / "bin";
  const struct {
    const char* program;
    const char* built;
  } programs[] = {{"velnor-sync-server", VELNOR_SERVER_BINARY},
                  {"velnor-sync-tray", VELNOR_LAUNCHER_BINARY}};
  for (const auto& p : programs) {
    const auto installed = fs::status(bin / p.program);
    ASSERT_TRUE(fs::is_regular_file(installed) &&
                (installed.permissions() & fs::perms::owner_exec) != fs::perms::none)
        << p.program;
    // Without its symbols (and debug information, where the build has them).
    EXPECT_LT(fs::file_size(bin / p.program), fs::file_size(p.built)) << p.program;
  }
  const auto [version_status, version] = run_command("'" + (bin / "velnor-sync-server").string() +
                                                     "' --version");
  ASSERT_EQ(version_status, 0) << version;

  TempDir out;
  Child started(ChildLaunch{.program = bin / "velnor-sync-tray", .args = {"--version"}}, out.path());
  EXPECT_EQ(started.wait_exit(), 0);
  EXPECT_TRUE(eventually([&] { return started.out() == version; })) << started.out();
}

}  // namespace
}  // namespace velnor::test
