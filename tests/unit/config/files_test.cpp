/*
 * Exercises the file side of the configuration: finding the data directory, setting permissions,
 * replacing files atomically, and saving and loading config.json with its public status file. The
 * tests work on real files in a TempDir and check contents, POSIX mode bits and leftover ".tmp"
 * names. Saving is expected to run in a fixed order, validation first, then config.json, then
 * public/status.json, and the failure tests stop it at different points to see what remains on
 * disk. Error texts are compared exactly, so the messages are part of the contract.
 */
#include "config/files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <system_error>

#include "common/error.h"
#include "platform/data_dir.h"
#include "support/files.h"

namespace velnor::config {
namespace {

namespace fs = std::filesystem;
using velnor::test::mode_of;
using velnor::test::TempDir;

// Binary mode keeps the bytes as stored, so comparisons also catch newline changes. A file that
// cannot be opened reads as an empty string, with no error.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const fs::path& path, const std::string& text) {
  // The stream is a temporary that dies at the end of this statement, so the file is flushed and
  // closed before the caller goes on.
  std::ofstream(path, std::ios::binary) << text;
}

// Names in `dir` that end in ".tmp".
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".tmp") names.push_back(entry.path().filename().string());
  }
  return names;
}

// Runs the call and returns its exception text. A call that succeeds gives "(no error)", so a
// missing exception shows up as a plain text mismatch.
std::string message_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(DefaultDataDir, IsComputedOnce) {
  const fs::path first = default_data_dir();
  const char* old = std::getenv("ProgramData");
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("ProgramData", "/elsewhere", 1);
  EXPECT_EQ(default_data_dir(), first);
  // Equal addresses show that both calls return a reference to one stored object, not two equal
  // paths.
  EXPECT_EQ(&default_data_dir(), &default_data_dir());
  if (old != nullptr) {
    ::setenv("ProgramData", saved.c_str(), 1);
  } else {
    ::unsetenv("ProgramData");
  }
}

// Each variant runs in a fresh process, where the directory is not computed yet.
TEST(DefaultDataDir, FollowsProgramDataAtFirstUse) {
  // The threadsafe style starts the test binary again for the child, so nothing computed earlier
  // in this process is inherited. A plain fork would carry over a directory already cached by
  // another test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Unset and empty are different cases: unset falls back to /var/lib, while an empty value is
  // used as it is and leaves the relative path "VelNorSync".
  const struct {
    const char* variable;
    const char* expected;
  } cases[] = {
      {nullptr, "/var/lib/VelNorSync"},
      {"/srv/data", "/srv/data/VelNorSync"},
      {"", "VelNorSync"},
  };
  for (const auto& c : cases) {
    // The body runs in the child, so its environment changes never reach this process. Exit code 0
    // stands for both conditions together: the expected first value, and the same value after the
    // variable changed.
    EXPECT_EXIT(
        {
          if (c.variable != nullptr) {
            ::setenv("ProgramData", c.variable, 1);
          } else {
            ::unsetenv("ProgramData");
          }
          const fs::path first = default_data_dir();
          ::setenv("ProgramData", "/changed", 1);
          std::exit(first == c.expected && default_data_dir() == first ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << (c.variable ? c.variable : "(unset)");
  }
}

TEST(EnsurePrivateDir, CreatesParentsAndLocksTheLeaf) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "a" / "b";
  ensure_private_dir(dir);
  EXPECT_EQ(mode_of(dir), 0700u);
  // Loosens the mode on purpose, so that the second call has something to repair.
  fs::permissions(dir, static_cast<fs::perms>(0755));
  ensure_private_dir(dir);
  EXPECT_EQ(mode_of(dir), 0700u) << "applied again on an existing directory";
}

TEST(EnsurePrivateDir, FileInTheWayIsTheSystemError) {
  TempDir tmp;
  write_text(tmp.path() / "f", "x");
  EXPECT_THROW(ensure_private_dir(tmp.path() / "f"), std::system_error);
  // Here the file blocks a parent of the requested directory, not the leaf itself.
  EXPECT_THROW(ensure_private_dir(tmp.path() / "f" / "sub"), std::system_error);
}

TEST(ApplyDacl, SetsPrivateOrUsersRead) {
  TempDir tmp;
  apply_dacl(tmp.path(), true);
  EXPECT_EQ(mode_of(tmp.path()), 0755u);
  apply_dacl(tmp.path(), false);
  EXPECT_EQ(mode_of(tmp.path()), 0700u);
  EXPECT_EQ(message_of([&] { apply_dacl(tmp.path() / "missing", false); }),
            "No such file or directory");
}

TEST(AtomicWrite, ReplacesTheTargetAndLeavesNoTemporary) {
  TempDir tmp;
  const fs::path target = tmp.path() / "config.json";
  // Longer than the replacement, so writing over the old bytes without truncating would leave a
  // visible tail.
  write_text(target, "old content that is longer");
  atomic_write(target, "new");
  EXPECT_EQ(read_text(target), "new");
  atomic_write(tmp.path() / "no-extension", "");
  EXPECT_EQ(read_text(tmp.path() / "no-extension"), "");
  EXPECT_TRUE(temporaries(tmp.path()).empty());
}

TEST(AtomicWrite, FileTakesTheReadBitsOfItsFolder) {
  TempDir tmp;
  // The file mode follows the folder without the execute bits: 0700 gives 0600, and 0755 gives
  // 0644 below.
  apply_dacl(tmp.path(), false);
  atomic_write(tmp.path() / "private.txt", "p");
  EXPECT_EQ(mode_of(tmp.path() / "private.txt"), 0600u);
  fs::create_directory(tmp.path() / "public");
  apply_dacl(tmp.path() / "public", true);
  atomic_write(tmp.path() / "public" / "shared.txt", "s");
  EXPECT_EQ(mode_of(tmp.path() / "public" / "shared.txt"), 0644u);
}

TEST(AtomicWrite, FailedMoveRemovesTheTemporaryAndKeepsTheTarget) {
  TempDir tmp;
  // A non-empty directory cannot be replaced by a file.
  const fs::path target = tmp.path() / "status.json";
  fs::create_directory(target);
  write_text(target / "inside", "kept");
  // The text comes from the final move onto a directory, so the temporary had already been created
  // and must be cleaned up.
  EXPECT_EQ(message_of([&] { atomic_write(target, "x"); }), "Is a directory");
  EXPECT_TRUE(temporaries(tmp.path()).empty());
  EXPECT_EQ(read_text(target / "inside"), "kept");
}

TEST(AtomicWrite, MissingFolderIsTheSystemError) {
  TempDir tmp;
  EXPECT_EQ(message_of([&] { atomic_write(tmp.path() / "missing" / "f.json", "x"); }),
            "No such file or directory");
  EXPECT_TRUE(temporaries(tmp.path()).empty());
}

TEST(SaveConfig, DefaultsOnAnEmptyDataDirectory) {
  TempDir tmp;
  const fs::path data = tmp.path() / "nested" / "data";
  save_config(Config{}, data);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "config.json"), 0600u);
  EXPECT_EQ(read_text(data / "config.json"), Config{}.serialize_pretty());
  // The saved text ends at the closing brace, with no newline after it.
  EXPECT_EQ(read_text(data / "config.json").back(), '}');
  EXPECT_EQ(mode_of(data / "public"), 0755u);
  EXPECT_EQ(mode_of(data / "public" / "status.json"), 0644u);
  EXPECT_EQ(read_text(data / "public" / "status.json"), "{\"url\":\"http://127.0.0.1:8787\"}");
  EXPECT_TRUE(temporaries(data).empty());
  EXPECT_TRUE(temporaries(data / "public").empty());
}

TEST(SaveConfig, RoundTripsThroughLoadConfig) {
  TempDir tmp;
  Config c;
  c.listen = "[::1]:9000";
  c.public_url = "https://sync.example.com/";
  c.database = "postgres";
  c.database_url = "postgresql://u:p@db/sync";
  c.registration = true;
  c.backup_enabled = false;
  // The numbers from here to quota_mb sit on accepted limits, for example 168 hours and 10240 MB,
  // so saving and loading must both let the edges through.
  c.backup_hours = 168;
  c.backup_days = 3650;
  c.backup_max_mb = 1048576;
  c.audit_days = 1;
  c.quota_mb = 10240;
  // Backslashes, non-ASCII letters and, in the key, quotes must survive escaping on the way out
  // and parsing on the way back.
  c.tls_cert = "C:\\tls\\证书.pem";
  c.tls_key = "key \"quoted\".pem";
  save_config(c, tmp.path());
  EXPECT_EQ(load_config(tmp.path()), c);
}

TEST(SaveConfig, InvalidConfigTouchesNothing) {
  TempDir tmp;
  Config bad;
  bad.quota_mb = 0;
  const fs::path fresh = tmp.path() / "fresh";
  EXPECT_EQ(message_of([&] { save_config(bad, fresh); }), "备份、记录保留或配额超出允许范围");
  // Validation has to come before the directory is created; otherwise a refused config would leave
  // an empty folder behind.
  EXPECT_FALSE(fs::exists(fresh));

  write_text(tmp.path() / "config.json", "previous");
  EXPECT_THROW(save_config(bad, tmp.path()), common::Error);
  EXPECT_EQ(read_text(tmp.path() / "config.json"), "previous");
  EXPECT_FALSE(fs::exists(tmp.path() / "public"));
}

TEST(SaveConfig, FailedStatusKeepsTheNewConfig) {
  TempDir tmp;
  // A plain file named "public" makes the status step fail after config.json has been replaced.
  // There is no rollback: the new config stays although save_config throws.
  write_text(tmp.path() / "public", "a file where the folder belongs");
  EXPECT_THROW(save_config(Config{}, tmp.path()), std::system_error);
  EXPECT_EQ(read_text(tmp.path() / "config.json"), Config{}.serialize_pretty());
  EXPECT_TRUE(temporaries(tmp.path()).empty());
}

TEST(WriteStatus, UrlLosesEveryTrailingSlash) {
  const struct {
    const char* public_url;
    const char* status;
  } cases[] = {
      {"http://192.168.1.5:8787/", "{\"url\":\"http://192.168.1.5:8787\"}"},
      {"https://sync.example.com///", "{\"url\":\"https://sync.example.com\"}"},
      {"https://sync.example.com", "{\"url\":\"https://sync.example.com\"}"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    Config config;
    config.public_url = c.public_url;
    // Called directly, without save_config and its validation, which is how a URL ending in three
    // slashes gets this far. It must create the public folder itself and leave config.json alone.
    write_status(config, tmp.path());
    EXPECT_EQ(read_text(tmp.path() / "public" / "status.json"), c.status) << c.public_url;
    EXPECT_EQ(mode_of(tmp.path() / "public"), 0755u);
    EXPECT_EQ(mode_of(tmp.path() / "public" / "status.json"), 0644u);
    EXPECT_FALSE(fs::exists(tmp.path() / "config.json"));
    EXPECT_TRUE(temporaries(tmp.path() / "public").empty());
  }
}

TEST(SaveConfig, PublicUrlIsStoredAsEntered) {
  TempDir tmp;
  Config c;
  // The surrounding blanks and the slash pass validation and are stored untouched; trimming the
  // slash concerns the status file only.
  c.public_url = " https://sync.example.com/ ";
  save_config(c, tmp.path());
  EXPECT_EQ(load_config(tmp.path()).public_url, " https://sync.example.com/ ");
}

TEST(LoadConfig, MissingFileIsTheSystemError) {
  TempDir tmp;
  try {
    load_config(tmp.path());
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_STREQ(e.what(), "No such file or directory");
  }
}

TEST(LoadConfig, ReaderAndValidationMessagesComeUnchanged) {
  TempDir tmp;
  // Column 9 is the closing quote of the key: the brace is column 1 and "Listen" with its quotes
  // fills columns 2 to 9.
  write_text(tmp.path() / "config.json", "{\"Listen\":\"x\"}");
  EXPECT_EQ(message_of([&] { load_config(tmp.path()); }),
            "unknown field `Listen`, expected one of `listen`, `public_url`, `database`, "
            "`database_url`, `registration`, `backup_enabled`, `backup_hours`, `backup_days`, "
            "`backup_max_mb`, `audit_days`, `quota_mb`, `tls_cert`, `tls_key` at line 1 column 9");
  // Well-formed JSON, so the reader accepts it and the range check refuses it: loading validates
  // too.
  write_text(tmp.path() / "config.json", "{\"quota_mb\": 0}");
  EXPECT_EQ(message_of([&] { load_config(tmp.path()); }), "备份、记录保留或配额超出允许范围");
  write_text(tmp.path() / "config.json", "{\"listen\": \"nowhere\"}");
  try {
    load_config(tmp.path());
    FAIL() << "no error";
  } catch (const std::exception& e) {
    // The outer message names the setting and the nested one gives the cause; what() alone would
    // show just the first.
    EXPECT_EQ(common::error_chain(e),
              (std::vector<std::string>{"监听地址须为 IP:端口", "invalid socket address syntax"}));
  }
}

}  // namespace
}  // namespace velnor::config
