// Finding a helper program without the current directory, and starting one nobody waits for.
#include "platform/process.h"
#include "platform/service.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>

#include "support/files.h"

namespace velnor::platform {
namespace {

namespace fs = std::filesystem;

// The search tests pass empty text, so the execute bit set here is what counts. The stream is a
// temporary, closed before the permissions change.
void write_program(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

class ProgramSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"self", "fixed1", "fixed2", "path1", "path2", "cwd"}) {
      fs::create_directories(dir_.path() / dir);
    }
  }
  fs::path at(const char* dir) const { return dir_.path() / dir; }

  test::TempDir dir_;
};

TEST_F(ProgramSearchTest, FollowsTheFixedOrder) {
  // Copies are added from the lowest priority to the highest: path2, path1, fixed2, fixed1, self.
  // The older ones stay, so the newest must win against them at each step.
  ProgramSearch search{at("self"), {at("fixed1"), at("fixed2")},
                       at("path1").string() + ":" + at("path2").string()};
  EXPECT_EQ(find_program("tool", search), std::nullopt);
  write_program(at("path2") / "tool", "");
  EXPECT_EQ(find_program("tool", search), at("path2") / "tool");
  write_program(at("path1") / "tool", "");
  EXPECT_EQ(find_program("tool", search), at("path1") / "tool");
  write_program(at("fixed2") / "tool", "");
  EXPECT_EQ(find_program("tool", search), at("fixed2") / "tool");
  write_program(at("fixed1") / "tool", "");
  EXPECT_EQ(find_program("tool", search), at("fixed1") / "tool");
  write_program(at("self") / "tool", "");
  EXPECT_EQ(find_program("tool", search), at("self") / "tool");
}

TEST_F(ProgramSearchTest, NeverTheCurrentDirectoryNorAFileThatCannotRun) {
  write_program(at("cwd") / "tool", "");
  std::ofstream(at("path1") / "tool") << "";  // not executable
  fs::create_directories(at("path2") / "tool");  // a folder
  // The working directory belongs to the whole process, so it is put back below; EXPECT lets that
  // happen even when the check fails.
  const fs::path before = fs::current_path();
  fs::current_path(at("cwd"));
  // By shell custom the empty entries and the dot mean the current directory, which holds a
  // runnable tool here. The absolute entries lead to a file without the execute bit and to a
  // folder.
  const ProgramSearch search{"", {}, "::.:cwd:" + at("path1").string() + ":" +
                                        at("path2").string() + ":"};
  EXPECT_EQ(find_program("tool", search), std::nullopt);
  fs::current_path(before);
}

TEST_F(ProgramSearchTest, DefaultSearchStartsAtTheProgramsFolder) {
  const ProgramSearch search = default_program_search();
  EXPECT_EQ(search.program_dir, fs::read_symlink("/proc/self/exe").parent_path());
  EXPECT_EQ(search.fixed_dirs, (std::vector<fs::path>{"/usr/bin", "/bin"}));
  EXPECT_TRUE(find_program("sh", search).has_value());
}

TEST_F(ProgramSearchTest, SpawnedProgramRunsUnwatchedAndLeavesNoChild) {
  const fs::path marker = at("cwd") / "ran";
  // With sh -c the words after the script become $0 and $1, hence the "a b" expected below.
  spawn_unwatched("/bin/sh", {"-c", "echo \"$0 $1\" > '" + marker.string() + "'", "a", "b"});
  // no child of this process is left: the intermediate one was reaped, the program is not ours
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string text;
  // The shell creates the file before echo writes to it, so an existing marker may still be empty;
  // it is read again until a line arrives or the shared deadline passes.
  while (text.empty() && std::chrono::steady_clock::now() < until) {
    std::ifstream in(marker);
    std::getline(in, text);
  }
  EXPECT_EQ(text, "a b");
}

TEST_F(ProgramSearchTest, OnlyTheStandardHandlesGoWithTheProgram) {
  // No close-on-exec, at a number the shell does not use for itself.
  const int first = ::open("/dev/null", O_RDONLY);
  // F_DUPFD gives the lowest free number from 57 up and leaves close-on-exec clear, so a plain
  // exec would hand this descriptor on.
  const int open_file = ::fcntl(first, F_DUPFD, 57);
  ::close(first);
  ASSERT_GE(open_file, 57);
  const fs::path marker = at("cwd") / "fds";
  // Here $$ is the shell's own process id. The list goes to a .tmp name and is then renamed, so
  // the marker appears with its full content.
  spawn_unwatched("/bin/sh", {"-c", "ls /proc/$$/fd > '" + marker.string() + ".tmp' && mv '" +
                                        marker.string() + ".tmp' '" + marker.string() + "'"});
  ::close(open_file);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(marker);
  std::vector<std::string> fds;
  for (std::string fd; in >> fd;) fds.push_back(fd);
  for (const std::string& fd : fds) {
    EXPECT_NE(fd, std::to_string(open_file)) << "inherited";
  }
  // An empty list would pass the loop above; input, output and error must at least be there.
  EXPECT_GE(fds.size(), 3u);
}

TEST_F(ProgramSearchTest, AProgramThatCannotStartIsReported) {
  // A file made by a stream has no execute bit, so starting it fails with EACCES.
  std::ofstream(at("cwd") / "plain") << "";
  try {
    spawn_unwatched(at("cwd") / "plain", {});
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EACCES);
  }
  EXPECT_THROW(spawn_unwatched(at("cwd") / "missing", {}), std::system_error);
}

TEST(ServiceRestart, ScriptRestartsAKnownUnitTwoSecondsLater) {
  // When systemctl cat does not know the unit, the condition fails and nothing is restarted.
  EXPECT_EQ(service_restart_script(),
            "if systemctl cat VelNorSyncServer.service >/dev/null 2>&1; then sleep 2; "
            "systemctl --no-block restart VelNorSyncServer; fi");
}

}  // namespace
}  // namespace velnor::platform
