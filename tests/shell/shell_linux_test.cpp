/*
 * Tests the Linux shell integration against a temporary home. Sidebar entries become lines in the
 * GTK bookmarks file, and the shell keeps its own list of labels in sidebar.json. The login item
 * is an autostart desktop entry, and the Office verb is a hidden desktop entry. runShell's
 * register and unregister tie these together. Uninstaller relies on dpkg ownership. Every test
 * gets a fresh ShellLinuxTest, whose constructor points HOME, XDG_CONFIG_HOME and XDG_DATA_HOME
 * into the TempFolder, so each path the shell resolves lands there. Sidebar tests check that lines
 * the shell did not record survive byte for byte, even across failures and concurrent adds.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/paths.h"
#include "shell/internal_linux.h"
#include "shell/shell.h"
#include "support/files.h"
#include "support/scoped_env.h"

namespace nimbrel::shell {
namespace {

namespace fs = std::filesystem;
using support::ReadFile;
using support::WriteFile;
using ::testing::HasSubstr;

// Every place the shell writes to lives in a temporary home.
class ShellLinuxTest : public ::testing::Test {
 protected:
  // The variables are set before any test body runs, so every shell call in the test resolves its
  // folders inside tmp_. config() and data() are nested under home() so one tree holds everything.
  ShellLinuxTest() {
    env_.Set("HOME", PathText(home()));
    env_.Set("XDG_CONFIG_HOME", PathText(config()));
    env_.Set("XDG_DATA_HOME", PathText(data()));
  }
  fs::path home() const { return tmp_.path() / "home"; }
  fs::path config() const { return tmp_.path() / "home" / "conf"; }
  fs::path data() const { return tmp_.path() / "home" / "data"; }
  // The GTK 3 bookmarks file under XDG_CONFIG_HOME. Tests write and read it directly to see
  // exactly which lines the sidebar calls changed.
  fs::path bookmarks() const { return config() / "gtk-3.0" / "bookmarks"; }

  support::TempFolder tmp_;
  // Declared after tmp_, so it is constructed after the folder exists and destroyed before the
  // folder is.
  support::ScopedEnv env_;
};

// ---- Sidebar entries ----

TEST_F(ShellLinuxTest, BookmarkLinesEscapeTheTargetAndKeepTheLabelOnOneLine) {
  struct Case {
    std::string label;
    std::string target;
    std::string line;
  };
  // Worked example: target "/m/100% #1?x" encodes '%' as %25, space as %20, '#' as %23 and '?' as
  // %3F, while the label keeps them. "ü" becomes its UTF-8 bytes %C3%BC. In the label, "\n", "\r"
  // and "\t" each become one space, so "two\nlines\r\tand more" turns into "two lines  and more".
  const Case cases[] = {
      {"Team Files", "/home/u/Team Files", "file:///home/u/Team%20Files Team Files"},
      {"100% #1", "/m/100% #1?x", "file:///m/100%25%20%231%3Fx 100% #1"},
      {"Zürich", "/m/Zürich", "file:///m/Z%C3%BCrich Zürich"},
      {"two\nlines\r\tand more", "/m/a\nb", "file:///m/a%0Ab two lines  and more"},
      {"quote \"x\" 'y'", "/m/\"x\"&'y';", "file:///m/%22x%22%26%27y%27%3B quote \"x\" 'y'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(bookmarkLine(c.label, c.target), c.line);
  }
}

TEST_F(ShellLinuxTest, SidebarEntriesAddAndRemoveOnlyTheirOwnLines) {
  // Someone else's bookmarks: a CRLF line, a line that is no address, an
  // empty line, and a last line without a line feed.
  const std::string foreign = "file:///srv/a A\r\nnot a uri at all\n\nfile:///srv/b%20c B c";
  // foreign ends without a line feed, so the expected text shows the shell adding one before its
  // first own line instead of gluing its line onto "B c".
  WriteFile(bookmarks(), foreign);

  ASSERT_TRUE(AddSidebarEntry("Team Files", "/mnt/Team Files", ""));
  ASSERT_TRUE(AddSidebarEntry("Line\nBreak", "/mnt/x", "/icons/x.ico"));
  // The file holds "Line Break" on one line, yet SidebarEntries below returns "Line\nBreak". The
  // labels therefore come from the shell's own list, not from parsing bookmarks.
  EXPECT_EQ(ReadFile(bookmarks()), foreign + "\nfile:///mnt/Team%20Files Team Files\nfile:///mnt/x Line Break\n");
  EXPECT_THAT(SidebarEntries(), ::testing::ElementsAre("Team Files", "Line\nBreak"));

  // Adding again rewrites the entry in place of adding another; another
  // spelling of the label is the same entry.
  ASSERT_TRUE(AddSidebarEntry("team files", "/mnt/moved", ""));
  // The rewritten entry is dropped from its old place and appended, so "Line Break" now comes
  // first. The list keeps the newest spelling of the label.
  EXPECT_EQ(ReadFile(bookmarks()), foreign + "\nfile:///mnt/x Line Break\nfile:///mnt/moved team files\n");
  EXPECT_THAT(SidebarEntries(), ::testing::ElementsAre("team files", "Line\nBreak"));

  // Removal matches labels regardless of case, and a label that was never added is not an error.
  ASSERT_TRUE(RemoveSidebarEntry("TEAM FILES"));
  ASSERT_TRUE(RemoveSidebarEntry("never added"));
  EXPECT_EQ(ReadFile(bookmarks()), foreign + "\nfile:///mnt/x Line Break\n");
  EXPECT_THAT(SidebarEntries(), ::testing::ElementsAre("Line\nBreak"));

  ASSERT_TRUE(RemoveAllSidebarEntries());
  // The line feed added after foreign's last line stays; removal drops only whole lines the shell
  // recorded.
  EXPECT_EQ(ReadFile(bookmarks()), foreign + "\n");
  EXPECT_TRUE(SidebarEntries().empty());
  // Once no entries remain, the list file itself is deleted rather than left empty.
  EXPECT_FALSE(fs::exists(sidebarListFile()));
}

TEST_F(ShellLinuxTest, SidebarKeepsALineTheUserAlsoHasOnlyOnce) {
  // The user bookmarked the same folder with the same name before: adding
  // does not duplicate it.
  WriteFile(bookmarks(), "file:///mnt/x X\n");
  // The identical user line is taken as the entry, so the file is unchanged instead of gaining a
  // duplicate.
  ASSERT_TRUE(AddSidebarEntry("X", "/mnt/x", ""));
  EXPECT_EQ(ReadFile(bookmarks()), "file:///mnt/x X\n");
}

TEST_F(ShellLinuxTest, SidebarRefusesBadInputAndLeavesFilesAlone) {
  // An empty label is refused, and so is a relative target. Neither refusal creates the bookmarks
  // file.
  EXPECT_FALSE(AddSidebarEntry("", "/mnt/x", ""));
  Status relative = AddSidebarEntry("X", "mnt/x", "");
  ASSERT_FALSE(relative);
  EXPECT_THAT(relative.error().Message(), HasSubstr("not an absolute folder"));
  EXPECT_FALSE(fs::exists(bookmarks()));

  // A list we cannot read is not overwritten, and nothing is added.
  WriteFile(sidebarListFile(), "{ not json");
  Status s = AddSidebarEntry("X", "/mnt/x", "");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), HasSubstr("sidebar.json"));
  EXPECT_EQ(ReadFile(sidebarListFile()), "{ not json");
  EXPECT_FALSE(fs::exists(bookmarks()));
  // Reading an unreadable list yields no entries rather than failing, while
  // RemoveAllSidebarEntries reports the error and leaves the file in place.
  EXPECT_TRUE(SidebarEntries().empty());
  EXPECT_FALSE(RemoveAllSidebarEntries());
  EXPECT_TRUE(fs::exists(sidebarListFile()));
}

TEST_F(ShellLinuxTest, FailedBookmarkRemovalKeepsTheRecordForALaterTry) {
  ASSERT_TRUE(AddSidebarEntry("X", "/mnt/x", ""));
  // The bookmarks file cannot be read (a folder in its place).
  fs::remove(bookmarks());
  // A folder at the bookmarks path makes reading it fail, which forces the removal error.
  fs::create_directories(bookmarks());
  EXPECT_FALSE(RemoveAllSidebarEntries());
  // The failed removal keeps the record, so the retry at 419 still knows which line to take out.
  EXPECT_THAT(SidebarEntries(), ::testing::ElementsAre("X"));
  fs::remove(bookmarks());
  WriteFile(bookmarks(), "file:///mnt/x X\n");
  ASSERT_TRUE(RemoveAllSidebarEntries());
  // The bookmarks file is emptied, not deleted, once its only line is gone.
  EXPECT_EQ(ReadFile(bookmarks()), "");
}

TEST_F(ShellLinuxTest, DrivesStartingTogetherKeepEachOthersEntries) {
  std::vector<std::thread> threads;
  // Eight adds run at once. If read-modify-write of either file were interleaved, one thread's
  // write would overwrite another's, and an entry or line would be missing below.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i] {
      std::string label = "Drive " + std::to_string(i);
      EXPECT_TRUE(AddSidebarEntry(label, "/mnt/" + std::to_string(i), ""));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(SidebarEntries().size(), 8u);
  std::string text = ReadFile(bookmarks());
  for (int i = 0; i < 8; ++i) {
    EXPECT_THAT(text, HasSubstr("file:///mnt/" + std::to_string(i) + " Drive " + std::to_string(i) + "\n"));
  }
}

TEST_F(ShellLinuxTest, BookmarksThroughALinkStayALink) {
  fs::path real = tmp_.path() / "dotfiles" / "bookmarks";
  WriteFile(real, "file:///srv/a A\n");
  fs::create_directories(bookmarks().parent_path());
  // The bookmarks path is a symlink into another folder. A write that replaced the path with a new
  // file would break the link, so the test checks both the link and the real file's text.
  fs::create_symlink(real, bookmarks());
  ASSERT_TRUE(AddSidebarEntry("X", "/mnt/x", ""));
  EXPECT_TRUE(fs::is_symlink(bookmarks()));
  EXPECT_EQ(ReadFile(real), "file:///srv/a A\nfile:///mnt/x X\n");
}

TEST_F(ShellLinuxTest, IconDirIsCreatedInTheSettingsFolder) {
  auto dir = IconDir();
  ASSERT_TRUE(dir) << dir.error().Message();
  // IconDir both returns the folder under the settings folder and creates it.
  EXPECT_EQ(*dir, config() / "Nimbrel" / "icons");
  EXPECT_TRUE(fs::is_directory(*dir));
}

// ---- Desktop entries ----

TEST_F(ShellLinuxTest, ExecLinesQuoteByTheDesktopEntryRules) {
  struct Case {
    std::vector<std::string> args;
    std::string field;
    std::string want;
  };
  // A bare argument stays bare, and one with a space is double-quoted. The field code, such as
  // "%f", is appended after a space without quoting. An empty argument becomes "" so it still
  // counts as a word. '%' is doubled even outside quotes.
  const Case cases[] = {
      {{"/usr/bin/nimbrel", "tray"}, "", "/usr/bin/nimbrel tray"},
      {{"/opt/My Apps/nimbrel", "open"}, "%f", R"("/opt/My Apps/nimbrel" open %f)"},
      // Inside quotes " ` $ \ take a backslash, and the value escapes double
      // every backslash again.
      {{"/opt/a\"b`c$d\\e"}, "", R"("/opt/a\\"b\\`c\\$d\\\\e")"},
      {{"/opt/100%/n"}, "", "/opt/100%%/n"},
      {{"/opt/new\nline"}, "", R"("/opt/new\nline")"},
      {{""}, "", R"("")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(desktopExec(c.args, c.field), c.want);
  }
}

TEST_F(ShellLinuxTest, LoginItemIsAnAutostartEntryRunningTray) {
  const fs::path file = config() / "autostart" / "nimbrel.desktop";
  EXPECT_FALSE(RunsAtLogin());
  // With no file present, switching off succeeds and RunsAtLogin reports false.
  ASSERT_TRUE(SetRunAtLogin(false));  // removing a missing item succeeds

  ASSERT_TRUE(SetRunAtLogin(true));
  EXPECT_TRUE(RunsAtLogin());
  std::string text = ReadFile(file);
  EXPECT_THAT(text, HasSubstr("[Desktop Entry]\nType=Application\nName=Nimbrel\n"));
  // The Exec line carries no field code, only the executable path and "tray", quoted by
  // desktopExec.
  EXPECT_THAT(text, HasSubstr("\nExec=" + desktopExec({PathText(*ExecutablePath()), "tray"}) + "\n"));

  ASSERT_TRUE(SetRunAtLogin(false));
  EXPECT_FALSE(RunsAtLogin());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(ShellLinuxTest, ALoginItemTheDesktopSwitchedOffIsOff) {
  const fs::path file = config() / "autostart" / "nimbrel.desktop";
  const std::string head = "[Desktop Entry]\nType=Application\nName=Nimbrel\nExec=nimbrel tray\n";
  struct Case {
    std::string text;
    bool on;
  };
  // Hidden turns the item off for "true" or "1", and X-GNOME-Autostart-enabled does so for "false"
  // or "0". When a key repeats, the last occurrence wins, and spaces around "=" and CRLF endings
  // are accepted. Values are case-sensitive, so "Hidden=True" leaves it on.
  const Case cases[] = {
      {head, true},
      {head + "X-GNOME-Autostart-enabled=true\n", true},
      {head + "Hidden=false\n", true},
      {head + "Hidden=true\n", false},
      {head + "X-GNOME-Autostart-enabled=false\n", false},
      {head + "Hidden=1\n", false},
      {head + "X-GNOME-Autostart-enabled=0\n", false},
      {head + "X-GNOME-Autostart-enabled=true\nX-GNOME-Autostart-enabled = false\r\n", false},
      {"[Desktop Entry]\r\nHidden=true\r\nExec=nimbrel tray\r\n", false},
      // Keys of other groups, localised keys and other values do not count.
      {head + "[Desktop Action x]\nHidden=true\n", true},
      {head + "Hidden[de]=true\n", true},
      {head + "Hidden=True\n", true},
      {head + "# Hidden=true\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteFile(file, c.text);
    EXPECT_EQ(RunsAtLogin(), c.on);
  }
  // Switching it on writes an entry that is on.
  WriteFile(file, head + "Hidden=true\n");
  // Switching on replaces the whole entry, so the earlier Hidden=true is gone and the item reads
  // as on.
  ASSERT_TRUE(SetRunAtLogin(true));
  EXPECT_TRUE(RunsAtLogin());
}

TEST_F(ShellLinuxTest, OfficeVerbIsAHiddenDesktopEntryForTheNineTypes) {
  const fs::path file = data() / "applications" / "nimbrel-open-live.desktop";
  ASSERT_TRUE(UnregisterOpenLive());  // nothing to remove
  ASSERT_TRUE(RegisterOpenLive());
  std::string text = ReadFile(file);
  EXPECT_THAT(text, HasSubstr("\nName=Open live in Office\n"));
  EXPECT_THAT(text, HasSubstr("\nNoDisplay=true\n"));
  // The verb entry passes the file as "%f" after the executable and the word "open".
  EXPECT_THAT(text, HasSubstr("\nExec=" + desktopExec({PathText(*ExecutablePath()), "open"}) + " %f\n"));
  // .docx .xlsx .pptx .doc .xls .ppt .docm .xlsm .pptm, in that order.
  EXPECT_THAT(text, HasSubstr("\nMimeType="
                              "application/vnd.openxmlformats-officedocument.wordprocessingml.document;"
                              "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet;"
                              "application/vnd.openxmlformats-officedocument.presentationml.presentation;"
                              "application/msword;"
                              "application/vnd.ms-excel;"
                              "application/vnd.ms-powerpoint;"
                              "application/vnd.ms-word.document.macroEnabled.12;"
                              "application/vnd.ms-excel.sheet.macroEnabled.12;"
                              "application/vnd.ms-powerpoint.presentation.macroEnabled.12;"
                              "\n"));

  // The desktop database, when the tool is here, now knows the entry.
  if (LookPath("update-desktop-database")) {
    // The mimeinfo.cache check runs only when update-desktop-database is on PATH, since that tool
    // is what writes the cache.
    EXPECT_THAT(ReadFile(data() / "applications" / "mimeinfo.cache"),
                HasSubstr("application/msword=nimbrel-open-live.desktop;"));
  }

  ASSERT_TRUE(UnregisterOpenLive());
  EXPECT_FALSE(fs::exists(file));
}

// ---- runShell ----

TEST_F(ShellLinuxTest, UnregisterRemovesVerbLoginItemAndOwnBookmarksOnly) {
  WriteFile(bookmarks(), "file:///srv/a A\n");
  ASSERT_TRUE(runShell({"register"}));
  ASSERT_TRUE(SetRunAtLogin(true));
  ASSERT_TRUE(AddSidebarEntry("X", "/mnt/x", ""));
  ASSERT_TRUE(AddSidebarEntry("Y", "/mnt/y", ""));

  // Unregister removes the verb entry, the login item and both recorded bookmarks, but leaves the
  // line the user already had.
  ASSERT_TRUE(runShell({"unregister"}));
  EXPECT_FALSE(fs::exists(data() / "applications" / "nimbrel-open-live.desktop"));
  EXPECT_FALSE(RunsAtLogin());
  EXPECT_EQ(ReadFile(bookmarks()), "file:///srv/a A\n");
}

TEST_F(ShellLinuxTest, UnregisterTriesEveryStepAndReportsTheFirstFailure) {
  ASSERT_TRUE(runShell({"register"}));
  ASSERT_TRUE(SetRunAtLogin(true));
  ASSERT_TRUE(AddSidebarEntry("X", "/mnt/x", ""));
  fs::remove(bookmarks());
  // With a folder at the bookmarks path, the sidebar step fails. The later checks show that the
  // verb and login item are still removed and that the first error is what gets reported.
  fs::create_directories(bookmarks());  // removing the sidebar entries fails

  Status s = runShell({"unregister"});
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), HasSubstr("bookmarks"));
  EXPECT_FALSE(fs::exists(data() / "applications" / "nimbrel-open-live.desktop"));
  EXPECT_FALSE(RunsAtLogin());
}

// dpkgOwns reads "dpkg -S" output. Owners come before ": path", can be comma-separated and may
// carry an architecture suffix. The package name must match exactly, so "nimbrel-tools" does not
// count. Diversion lines, empty output and an error line do not count as ownership.
TEST(DpkgOwnsTest, OwnersOfThePath) {
  struct Case {
    const char* output;
    bool owned;
  } cases[] = {
      {"nimbrel: /usr/bin/nimbrel\n", true},
      {"nimbrel:amd64: /usr/bin/nimbrel\n", true},
      {"other, nimbrel: /usr/bin/nimbrel\n", true},
      {"nimbrel-tools: /usr/bin/nimbrel\n", false},
      {"diversion by nimbrel from: /usr/bin/nimbrel\ndiversion by nimbrel to: /usr/bin/nimbrel.real\n", false},
      {"", false},
      {"dpkg-query: no path found matching pattern /opt/nimbrel\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(dpkgOwns(c.output, "nimbrel"), c.owned);
  }
}

// The uninstaller is the program itself when dpkg names the package as its
// owner; the stand-in dpkg answers as told.
TEST_F(ShellLinuxTest, UninstallerIsTheProgramOfTheInstalledPackage) {
  const fs::path bin = tmp_.path() / "bin";
  // The script exits 2 unless called with -S. With DPKG_OWNER unset, it prints dpkg-query's
  // no-match text to stderr and exits 1. Otherwise it prints "owner: path" for the path it was
  // given.
  WriteFile(
      bin / "dpkg",
      "#!/bin/sh\n[ \"$1\" = -S ] || exit 2\n[ -n \"$DPKG_OWNER\" ] || { echo \"dpkg-query: no path found matching "
      "pattern $2\" >&2; exit 1; }\necho \"$DPKG_OWNER: $2\"\n");
  fs::permissions(bin / "dpkg", fs::perms::owner_all);
  // The script's folder goes first on PATH so it is found before any real dpkg.
  env_.Set("PATH", PathText(bin) + ":" + Getenv("PATH").value_or(""));
  struct Case {
    std::optional<std::string> owner;
    bool found;
  } cases[] = {{"nimbrel", true}, {"something-else", false}, {std::nullopt, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner.value_or("(none)"));
    // Each case sets or clears DPKG_OWNER only for its own iteration.
    support::ScopedEnv owner("DPKG_OWNER", c.owner);
    const fs::path u = Uninstaller();
    // Uninstaller returns the running executable's path only when dpkg names the package as owner,
    // and an empty path otherwise.
    EXPECT_EQ(u, c.found ? ExecutablePath().value() : fs::path());
  }
}

}  // namespace
}  // namespace nimbrel::shell
