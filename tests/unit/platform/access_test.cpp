/*
 * Tests that map two fixed Windows security descriptor texts to Unix permission bits. Setting a
 * descriptor changes the mode of one folder, and the permissions for new files are then derived
 * from that folder's mode. Errors arrive as std::system_error with the system's own code and
 * message.
 */
#include "platform/access.h"

#include <gtest/gtest.h>

#include <system_error>

#include "support/files.h"

namespace velnor::platform {
namespace {

using velnor::test::mode_of;
using velnor::test::TempDir;

TEST(SecurityDescriptor, TextsAreTheProtectedLists) {
  // The texts are compared in full, so a change to either constant has to be made here as well.
  EXPECT_EQ(SDDL_PRIVATE, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)");
  EXPECT_EQ(SDDL_USERS_READ,
            "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)(A;OICI;GRGX;;;BU)");
}

TEST(SecurityDescriptor, SetsTheDirectoryMode) {
  const struct {
    std::string_view sddl;
    unsigned dir_mode;
    std::filesystem::perms file_perms;
  } cases[] = {
      {SDDL_PRIVATE, 0700, static_cast<std::filesystem::perms>(0600)},
      {SDDL_USERS_READ, 0755, static_cast<std::filesystem::perms>(0644)},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const auto dir = tmp.path() / "d";
    std::filesystem::create_directory(dir);
    // Starts from 0777, a mode neither case expects, so a call that did nothing would fail.
    std::filesystem::permissions(dir, static_cast<std::filesystem::perms>(0777));
    set_security_descriptor(dir, c.sddl);
    EXPECT_EQ(mode_of(dir), c.dir_mode) << c.sddl;
    EXPECT_EQ(inherited_file_perms(dir), c.file_perms) << c.sddl;
  }
}

TEST(SecurityDescriptor, OnlyThePathItselfChanges) {
  TempDir tmp;
  const auto inner = tmp.path() / "inner";
  std::filesystem::create_directory(inner);
  // 0750 differs from the 0755 given to the parent, so a change that reached down into the folder
  // would show.
  std::filesystem::permissions(inner, static_cast<std::filesystem::perms>(0750));
  set_security_descriptor(tmp.path(), SDDL_USERS_READ);
  EXPECT_EQ(mode_of(inner), 0750u);
}

TEST(SecurityDescriptor, UnknownTextIsInvalidArgument) {
  TempDir tmp;
  std::filesystem::permissions(tmp.path(), static_cast<std::filesystem::perms>(0711));
  try {
    // Has the form of the known entries but ends in WD. It must be refused before the mode is
    // touched, hence the check for 0711 at the end.
    set_security_descriptor(tmp.path(), "D:P(A;OICI;FA;;;WD)");
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::invalid_argument);
    // The message is the bare system text, with no path or prefix added.
    EXPECT_STREQ(e.what(), "Invalid argument");
  }
  EXPECT_EQ(mode_of(tmp.path()), 0711u);
}

TEST(SecurityDescriptor, MissingPathIsTheSystemError) {
  TempDir tmp;
  try {
    set_security_descriptor(tmp.path() / "missing", SDDL_PRIVATE);
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_STREQ(e.what(), "No such file or directory");
  }
}

TEST(InheritedFilePerms, TakesTheFolderReadBitsPlusOwnerWrite) {
  const struct {
    unsigned folder;
    unsigned file;
  } cases[] = {{0700, 0600}, {0755, 0644}, {0750, 0640}, {0500, 0600}};
  // The file gets folder & 0444 | 0200: 0750 gives 0440 and then 0640. A folder of 0500 still
  // gives 0600, because owner write is added whether or not the folder has it.
  for (const auto& c : cases) {
    TempDir tmp;
    std::filesystem::permissions(tmp.path(), static_cast<std::filesystem::perms>(c.folder));
    EXPECT_EQ(static_cast<unsigned>(inherited_file_perms(tmp.path())), c.file) << c.folder;
  }
}

}  // namespace
}  // namespace velnor::platform
