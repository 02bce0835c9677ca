/*
 * Pins the text produced for systemd: words quoted for a command line, and unit files edited in
 * place. The quoting tests compare single words first and then a whole command joined from them.
 * The unit file tests parse a text, change it and compare the complete result, so a lost comment,
 * blank line or foreign key shows up as well as a wrong value.
 */
#include "platform/systemd_unit.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/service_manager.h"

namespace velnor::platform::systemd {
namespace {

// Two rules act independently: $ and % are doubled whether or not the word is quoted, while white
// space, quotes, backslashes, semicolons and non-ASCII text bring double quotes. So /srv/$HOME
// stays bare as /srv/$$HOME, and a newline becomes \x0a inside quotes. An empty word needs its
// quotes, or it would vanish from the command line.
TEST(QuoteExecWord, QuotesWhatSystemdWouldSplitOrExpand) {
  const struct {
    std::string word;
    std::string quoted;
  } cases[] = {
      {"/usr/bin/velnor-sync-server", "/usr/bin/velnor-sync-server"},
      {"--data-dir", "--data-dir"},
      {"/srv/a b", "\"/srv/a b\""},
      {"/srv/$HOME", "/srv/$$HOME"},
      {"/srv/100%", "/srv/100%%"},
      {"/srv/$x y%z", "\"/srv/$$x y%%z\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir", "\"C:\\\\dir\""},
      {"line\nbreak\ttab", "\"line\\x0abreak\\x09tab\""},
      {"a;b", "\"a;b\""},
      {"", "\"\""},
      {"/srv/数据", "\"/srv/数据\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_exec_word(c.word), c.quoted) << c.word;
}

TEST(ServiceCommandLine, QuotesEachWordOnItsOwn) {
  EXPECT_EQ(service_command_line("/opt/velnor sync/velnor-sync-server",
                                 {"--data-dir", "/var/lib/VelNorSync", "service"}),
            "\"/opt/velnor sync/velnor-sync-server\" --data-dir /var/lib/VelNorSync service");
}

TEST(UnitFile, SetReplacesOrAddsAndKeepsEverythingElse) {
  // ExecStart appears twice on purpose: setting it must leave one line, at the place of the first.
  UnitFile unit(
      "# managed\n[Unit]\nDescription=old\nAfter=network.target\n\n[Service]\n"
      "ExecStart=/a\nExecStart=/b\nUser=sync\n");
  unit.set("Unit", "Description", "new");
  unit.set("Service", "ExecStart", "/c");    // every earlier assignment goes
  unit.set("Service", "Restart", "on-abnormal");  // added at the section's end
  unit.set("Unit", "Documentation", "man:x");  // before the blank line between sections
  unit.set("Install", "WantedBy", "multi-user.target");  // a new section
  EXPECT_EQ(unit.text(),
            "# managed\n[Unit]\nDescription=new\nAfter=network.target\nDocumentation=man:x\n\n"
            "[Service]\nExecStart=/c\nUser=sync\nRestart=on-abnormal\n\n"
            "[Install]\nWantedBy=multi-user.target\n");
  EXPECT_EQ(unit.get("Service", "User"), "sync");
  // User exists under Service, not under Unit; a key missing from the asked section reads as empty
  // text.
  EXPECT_EQ(unit.get("Unit", "User"), "");
}

TEST(UnitFile, AddToListKeepsTheListsAssignments) {
  const struct {
    const char* name;
    std::string before;
    std::string after;
  } cases[] = {
      {"no unit", "", "[Unit]\nAfter=network-online.target\n"},
      {"no such key", "[Unit]\nDescription=d\n\n[Service]\nType=notify\n",
       "[Unit]\nDescription=d\nAfter=network-online.target\n\n[Service]\nType=notify\n"},
      {"other words", "[Unit]\nAfter=a.service b.service\n",
       "[Unit]\nAfter=a.service b.service\nAfter=network-online.target\n"},
      {"listed among others", "[Unit]\nAfter=a.service  network-online.target\tb.service\n",
       "[Unit]\nAfter=a.service  network-online.target\tb.service\n"},
      {"listed on a later line", "[Unit]\nAfter=a.service\nAfter = network-online.target \n",
       "[Unit]\nAfter=a.service\nAfter = network-online.target \n"},
      {"a longer word", "[Unit]\nAfter=network-online.target.wants\n",
       "[Unit]\nAfter=network-online.target.wants\nAfter=network-online.target\n"},
      {"in another section", "[Service]\nAfter=network-online.target\n",
       "[Service]\nAfter=network-online.target\n\n[Unit]\nAfter=network-online.target\n"},
      {"another key", "[Unit]\nWants=network-online.target\n",
       "[Unit]\nWants=network-online.target\nAfter=network-online.target\n"},
  };
  for (const auto& c : cases) {
    UnitFile unit(c.before);
    unit.add_to_list("Unit", "After", "network-online.target");
    EXPECT_EQ(unit.text(), c.after) << c.name;
    // The second call finds the word the first one added, or the one already there, and must
    // change nothing.
    unit.add_to_list("Unit", "After", "network-online.target");
    EXPECT_EQ(unit.text(), c.after) << c.name << ", added twice";
  }
}

// Missing sections are created in call order, with a blank line between them but none before the
// first.
TEST(UnitFile, BuildsAUnitFromNothing) {
  UnitFile unit;
  unit.set("Unit", "Description", "d");
  unit.set("Service", "Type", "notify");
  EXPECT_EQ(unit.text(), "[Unit]\nDescription=d\n\n[Service]\nType=notify\n");
}

}  // namespace
}  // namespace velnor::platform::systemd
