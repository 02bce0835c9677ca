#include "platform/file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <system_error>

#include "platform/access.h"
#include "support/files.h"

namespace velnor::platform {
namespace {

using velnor::test::mode_of;
using velnor::test::TempDir;

// Sets the process umask for one test and puts the old one back.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(NewFile, TakesItsFolderAccessWhateverTheUmask) {
  const struct {
    std::string_view sddl;
    unsigned file_mode;
  } cases[] = {{SDDL_PRIVATE, 0600}, {SDDL_USERS_READ, 0644}};
  Umask umask(077);
  for (const auto& c : cases) {
    TempDir tmp;
    set_security_descriptor(tmp.path(), c.sddl);
    const auto path = tmp.path() / "f.txt";
    NewFile file(path);
    file.write_all("hello");
    file.sync();
    file.close();
    EXPECT_EQ(mode_of(path), c.file_mode) << c.sddl;
    EXPECT_EQ(read_file(path), "hello");
  }
}

TEST(NewFile, RefusesAnExistingFile) {
  TempDir tmp;
  const auto path = tmp.path() / "f.txt";
  write_text(path, "old");
  try {
    NewFile file(path);
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::file_exists);
    EXPECT_STREQ(e.what(), "File exists");
  }
  EXPECT_EQ(read_file(path), "old");
}

TEST(NewFile, WritesLargeBuffersWhole) {
  TempDir tmp;
  const auto path = tmp.path() / "big";
  const std::string bytes(3 * 1024 * 1024 + 17, 'x');
  {
    NewFile file(path);
    file.write_all(bytes);
  }
  EXPECT_EQ(read_file(path), bytes);
}

TEST(ReplaceFile, MovesOverTheTarget) {
  TempDir tmp;
  write_text(tmp.path() / "a", "new");
  write_text(tmp.path() / "b", "old");
  replace_file(tmp.path() / "a", tmp.path() / "b");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "a"));
  EXPECT_EQ(read_file(tmp.path() / "b"), "new");
}

TEST(ReplaceFile, MissingSourceIsTheSystemError) {
  TempDir tmp;
  write_text(tmp.path() / "b", "old");
  try {
    replace_file(tmp.path() / "a", tmp.path() / "b");
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
  EXPECT_EQ(read_file(tmp.path() / "b"), "old");
}

TEST(ReadFile, MissingFileIsTheSystemError) {
  TempDir tmp;
  try {
    read_file(tmp.path() / "missing");
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_STREQ(e.what(), "No such file or directory");
  }
}

}  // namespace
}  // namespace velnor::platform
