/*
 * Tests the Linux side of the opener: the path helpers relPath and absPath, the xdg-open commands
 * built for web and local targets, and, with shell scripts on an otherwise empty PATH, how
 * launching behaves. Launch and LaunchLocal return once the launcher exits, even if what it
 * started keeps running, and they report a non-zero exit status as an error; Alert passes a
 * message that begins with a dash after "--".
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <string>

#include "opener/opener.h"
#include "support/files.h"
#include "support/scoped_env.h"

namespace nimbrel::opener {
namespace {

// relPath works on the text alone: "." and doubled slashes collapse, names compare
// case-sensitively, so /mnt/team is a sibling reached by "../team", and /mnt/Teams is no child of
// /mnt/Team despite the shared prefix; a relative base fails.
TEST(OpenerLinuxPaths, RelativeToAMountPlace) {
  struct Case {
    std::string base, target, want;  // want "" for a failure
  } cases[] = {
      {"/mnt/Team", "/mnt/Team/Sub/A B.docx", "Sub/A B.docx"},
      {"/mnt/Team/", "/mnt/Team//Sub/./x", "Sub/x"},
      {"/mnt/Team", "/mnt/Team", "."},
      {"/mnt/Team", "/mnt/team/x", "../team/x"},  // case-sensitive
      {"/mnt/Team", "/mnt/Teams/x", "../Teams/x"},
      {"/", "/a/b", "a/b"},
      {"relative", "/a", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.target);
    auto r = relPath(c.base, c.target);
    if (c.want.empty()) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    }
  }
  // absPath joins the current folder and normalizes: "a/../b//c" becomes "<current folder>/b/c".
  auto abs = absPath("a/../b//c");
  ASSERT_TRUE(abs);
  EXPECT_TRUE(abs->starts_with("/"));
  EXPECT_TRUE(abs->ends_with("/b/c"));
  EXPECT_EQ(*absPath("/x/./y/../z"), "/x/z");
}

TEST(OpenerLinuxLaunch, OfficeForTheWebAndLocalFilesThroughXdgOpen) {
  auto web = LaunchCommand(Target{"https://contoso.sharepoint.com/a%20b.docx", "Microsoft Word"});
  EXPECT_EQ(web.program, "xdg-open");
  EXPECT_EQ(web.args, std::vector<std::string>{"https://contoso.sharepoint.com/a%20b.docx"});
  auto local = LaunchLocalCommand("/mnt/x y.pdf");
  EXPECT_EQ(local.program, "xdg-open");
  EXPECT_EQ(local.args, std::vector<std::string>{"/mnt/x y.pdf"});
}

// Stand-ins on an otherwise empty search path: the real launchers need a
// desktop session.
class OpenerLinuxStandIns : public ::testing::Test {
 protected:
  // PATH holds only the temp folder, so only scripts written by standIn can be found.
  OpenerLinuxStandIns() { env_.Set("PATH", PathText(tmp_.path())); }
  void standIn(const std::string& name, const std::string& body) {
    const auto p = tmp_.path() / name;
    support::WriteFile(p, "#!/bin/sh\n" + body);
    // owner_all makes the script executable by its owner.
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }
  support::TempFolder tmp_;
  support::ScopedEnv env_;
};

// Alive and not yet a zombie (nothing may reap orphans here).
bool running(pid_t pid) {
  const std::string stat = support::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  // The process name in /proc/<pid>/stat sits in parentheses and may hold ')' itself, so the state
  // letter is found two characters after the last ')'; Z and X mean the process has ended, and an
  // unreadable file gives an empty string and false.
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z' && stat[paren + 2] != 'X';
}

TEST_F(OpenerLinuxStandIns, LaunchWaitsForTheLauncherNotForWhatItStarted) {
  // Like xdg-open handing a file to a browser that keeps running.
  const auto pid_file = tmp_.path() / "browser.pid";
  // The script starts a 30 s sleep in the background, writes its pid and exits 0 at once.
  standIn("xdg-open", "/bin/sleep 30 &\necho $! > '" + PathText(pid_file) + "'\nexit 0\n");
  struct Case {
    const char* name;
    std::function<Status()> launch;
  };
  const Case cases[] = {
      {"local file", [] { return LaunchLocal("/tmp/report.pdf"); }},
      {"office for the web",
       [] {
         return Launch(Target{"https://contoso.sharepoint.com/a.docx", "Microsoft Word"});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(pid_file);
    Status st = c.launch();
    EXPECT_TRUE(st) << st.error().Message();
    const pid_t browser = static_cast<pid_t>(std::stol(support::ReadFile(pid_file)));
    // Had the launch waited for the sleep, the sleep would have ended before this check.
    EXPECT_TRUE(running(browser)) << "returned only once the started program had ended";
    ::kill(browser, SIGKILL);
  }

  standIn("xdg-open", "exit 4\n");
  Status st = LaunchLocal("/tmp/report.pdf");
  ASSERT_FALSE(st);
  // A non-zero exit of the launcher becomes an error naming the program and its status.
  EXPECT_EQ(st.error().Message(), "xdg-open: exit status 4");
}

TEST_F(OpenerLinuxStandIns, AMessageStartingWithADashIsNoOptionOfNotifySend) {
  const auto args_file = tmp_.path() / "args";
  // The script writes each argument it gets on a line of its own.
  standIn("notify-send", "printf '%s\\n' \"$@\" > '" + PathText(args_file) + "'\n");
  ASSERT_TRUE(Alert("Nimbrel", "--help: the file -x.docx is not on a drive"));
  // "--" ends the options, so the title and a message that starts with "--help" follow it as plain
  // arguments.
  EXPECT_EQ(support::ReadFile(args_file),
            "--urgency=critical\n--\nNimbrel\n--help: the file -x.docx is not on a drive\n");
}

}  // namespace
}  // namespace nimbrel::opener
