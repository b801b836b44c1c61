/*
 * Checks the Linux mount code: the rclone argument list for FUSE, which mount places are accepted,
 * how /proc mount info lines are read, finding fusermount3, and the mount-point test.
 * ScriptedRcloneTest puts a shell script named rclone first on PATH. The script writes its process
 * id to a file before running its body. Tests read that file to tell whether MountRemote ever
 * started rclone and whether rclone was stopped afterwards. Each scripted test also checks that
 * the mount place is gone once MountRemote fails.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "mount/internal.h"
#include "mount/mount.h"
#include "support/files.h"
#include "support/scoped_env.h"

namespace nimbrel::mount {
namespace {

namespace fs = std::filesystem;

TEST(MountArgs, FuseTakesAllowOtherForSharedMountsAndNoConsoleFlag) {
  const std::vector<std::string> base = {"mount",  "--volname",           "Team", "--vfs-cache-mode",
                                         "writes", "--vfs-cache-max-age", "2m",   "--dir-cache-time",
                                         "30s",    "--log-level",         "INFO"};
  struct Case {
    bool read_only, shared;
    std::vector<std::string> tail;
  } cases[] = {
      {false, false, {}},
      {true, false, {"--read-only"}},
      {false, true, {"--allow-other"}},
      {true, true, {"--read-only", "--allow-other"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.read_only << c.shared);
    auto want = base;
    // Read-only comes before allow-other when both are set, and Linux adds no console flag.
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    // "--" ends the options, so a remote or folder that begins with a dash is not read as a flag.
    want.insert(want.end(), {"--", "tsr-acct-1:Docs", "/home/a/Nimbrel/Team"});
    // The last member of Options is left null.
    EXPECT_EQ(mountArgs("tsr-acct-1:Docs", Options{"Team", "/home/a/Nimbrel/Team", c.read_only, c.shared, nullptr}),
              want);
  }
}

TEST(MountPlace, LinuxRulesApplyAndCleanupLeavesARefusedPlaceAlone) {
  EXPECT_TRUE(CheckMountPlace("/home/ann/Drive"));
  EXPECT_FALSE(CheckMountPlace("C:\\Users\\ann\\Drive"));
  EXPECT_FALSE(CheckMountPlace("Drive"));
  support::TempFolder tmp;
  fs::create_directories(tmp.path() / "a" / "empty");
  const fs::path was = fs::current_path();
  // Inside tmp/a the relative name finds an existing empty folder, so the refusal must come from
  // the path's form and not from a missing folder.
  fs::current_path(tmp.path() / "a");
  Status st = Cleanup("empty");
  // The working folder is restored before any assertion can return early.
  fs::current_path(was);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "the mount place \"empty\" is not a full folder path; write one that starts with /");
  // The refused place is left in place.
  EXPECT_TRUE(fs::is_directory(tmp.path() / "a" / "empty"));
}

TEST(MountInfo, MountPointsAreUnescaped) {
  // These are the mountinfo octal escapes: \040 space, \011 tab, \134 backslash, \012 newline. The
  // mount point is the fifth field.
  const std::string info =
      "22 1 0:21 / /proc rw,nosuid shared:12 - proc proc rw\n"
      "98 29 0:50 / /tmp/a\\040b/Team\\011Files rw,nosuid - fuse.rclone src: rw,user_id=0\n"
      "99 29 0:51 / /tmp/back\\134slash\\012x rw - fuse.rclone s: rw\n"
      "100 29 0:52 / /tmp/odd\\9 rw - fuse.rclone s: rw\n";
  // "\9" is no three-digit octal escape, so it is kept as written.
  EXPECT_EQ(mountPointsOf(info),
            (std::vector<std::string>{"/proc", "/tmp/a b/Team\tFiles", "/tmp/back\\slash\nx", "/tmp/odd\\9"}));
}

TEST(Installed, NamesTheFolderOfFusermount) {
  Driver d = Installed();
  ASSERT_TRUE(d.Installed) << "FUSE is needed here: apt install fuse3 (run scripts/setup)";
  // Folder names the folder that holds fusermount3.
  EXPECT_TRUE(fs::exists(fs::path(d.Folder) / "fusermount3"));
}

TEST(IsMountPoint, OrdinaryFoldersDriveLettersAndMissingPlacesAreNotMounts) {
  support::TempFolder tmp;
  for (const std::string& p :
       {PathText(tmp.path()), PathText(tmp.path() / "missing"), std::string("X:"), std::string("")}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(IsMountPoint(p));
  }
  EXPECT_TRUE(IsMountPoint("/proc"));
  // A trailing slash names the same mount.
  EXPECT_TRUE(IsMountPoint("/proc/"));
}

}  // namespace
}  // namespace nimbrel::mount

namespace nimbrel::mount {
namespace {

// A stand-in rclone (a shell script) first on the search path, for outcomes
// the real one does not give on demand.
class ScriptedRcloneTest : public ::testing::Test {
 protected:
  void script(const std::string& body) {
    const fs::path exe = tmp_.path() / "bin" / "rclone";
    // $$ is the shell's own id, and a body that uses exec keeps that id, so the pid file names
    // rclone's process until it ends.
    support::WriteFile(exe, "#!/bin/sh\necho $$ > " + PathText(tmp_.path() / "pid") + "\n" + body);
    // owner_all includes execute, which is needed to run the script by name.
    fs::permissions(exe, fs::perms::owner_all);
    // Prepending puts the script ahead of any rclone installed on the system.
    env_.Set("PATH", PathText(tmp_.path() / "bin") + ":" + Getenv("PATH").value_or(""));
  }
  // Whether the process whose id the file holds still runs: one that ended
  // but was not yet waited for (a zombie) does not.
  static bool running(const fs::path& pid_file) {
    const std::string pid = support::ReadFile(pid_file);
    // kill with signal 0 sends nothing and only tests whether the id exists. A zombie passes this
    // test, so /proc is read next.
    if (pid.empty() || ::kill(std::stoi(pid), 0) != 0) return false;
    const std::string stat = support::ReadFile("/proc/" + std::to_string(std::stoi(pid)) + "/stat");
    // The command name in stat sits in parentheses and may itself contain ')', so the last one is
    // found. The state letter follows it after one space.
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
  }
  bool scriptAlive() { return running(tmp_.path() / "pid"); }
  std::string place() const { return PathText(tmp_.path() / "mnt" / "Drive"); }

  support::TempFolder tmp_;
  support::ScopedEnv env_;
};

TEST_F(ScriptedRcloneTest, ARefusedPlaceNeverStartsRclone) {
  script("exit 0\n");
  for (const std::string& place :
       std::vector<std::string>{"mnt/Drive", "--allow-root", PathText(tmp_.path()) + "/mnt/../../Drive"}) {
    SCOPED_TRACE(place);
    auto m = MountRemote(Context::Background(), "r:", Options{"Drive", place, false, false, nullptr});
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().Message().find("the mount place"), std::string::npos) << m.error().Message();
  }
  // No pid file means the script never ran, and no mnt folder means nothing was made for the
  // place.
  EXPECT_FALSE(fs::exists(tmp_.path() / "pid"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "mnt"));
}

TEST_F(ScriptedRcloneTest, ExitKeepsTheLastFiveLines) {
  script("for i in 1 2 3 4 5 6 7; do echo \"line $i\" >&2; done\nexit 3\n");
  auto m = MountRemote(Context::Background(), "r:", Options{"Drive", place(), false, false, nullptr});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "rclone mount exited: exit status 3\nline 3\nline 4\nline 5\nline 6\nline 7");
  EXPECT_FALSE(fs::exists(place()));
}

TEST_F(ScriptedRcloneTest, ADriveThatNeverAppearsIsGivenUp) {
  script("exec sleep 60\n");
  // Timing shortens the waits so the test ends in under a second, yet the error text still says 45
  // seconds.
  auto m = mountRemote(Context::Background(), "r:", Options{"Drive", place(), false, false, nullptr},
                       Timing{std::chrono::milliseconds(20), std::chrono::milliseconds(300)});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "the drive did not appear within 45 seconds");
  // The exec'd sleep would run for 60 s, so its end shows the kill.
  EXPECT_FALSE(scriptAlive()) << "rclone is killed";
  EXPECT_FALSE(fs::exists(place()));
}

TEST_F(ScriptedRcloneTest, ARcloneThatOutlivesTheStopDoesNotHoldUpItsMount) {
  // A child of rclone keeps its standard error open after rclone is killed,
  // so the end of rclone's output never comes: Unmount gives up after its
  // wait, and destroying the mount waits no longer than that.
  const fs::path holder = tmp_.path() / "holder";
  // $! is the background sleep's id; that sleep inherits the script's standard error and outlives
  // rclone.
  script("sleep 60 &\necho $! > " + PathText(holder) + "\nexec sleep 60\n");
  auto m = mountRemote(
      Context::Background(), "r:", Options{"Drive", place(), false, false, nullptr},
      Timing{std::chrono::milliseconds(20), std::chrono::milliseconds(300), std::chrono::milliseconds(200)});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "the drive did not appear within 45 seconds");
  EXPECT_FALSE(scriptAlive()) << "rclone is killed";
  // The holder still runs after MountRemote returned, so nothing waited for its output to close.
  // It is killed next so it does not outlive the test.
  EXPECT_TRUE(running(holder)) << "destroying the mount waited until its output ended";
  ::kill(std::stoi(support::ReadFile(holder)), SIGKILL);
}

// A check that runs while rclone starts (it waits until rclone runs) and
// fails: rclone is stopped and the check's reason is the error, also when
// rclone ended on its own first, since the check's reason reads better.
TEST_F(ScriptedRcloneTest, AFailedCheckStopsRcloneAndGivesItsReason) {
  struct Case {
    const char* name;
    const char* rclone;
  };
  for (const Case& c : {Case{"rclone still starting", "exec sleep 60\n"},
                        Case{"rclone ended first", "echo 'NOTICE: no such bucket' >&2\nexit 1\n"}}) {
    SCOPED_TRACE(c.name);
    // Removing the pid file lets the check see this case's rclone rather than the previous case's.
    fs::remove(tmp_.path() / "pid");
    script(c.rclone);
    Options options{"Drive", place(), false, false, nullptr};
    bool saw_rclone = false;
    options.Check = [&](const Context& ctx) -> Status {
      // Bounds every wait in the check, so a wrong result fails the test instead of hanging it.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      // saw_rclone is set inside the condition and stays true once the pid file has content.
      while (!ctx.Done() && std::chrono::steady_clock::now() < give_up &&
             !(saw_rclone = !support::ReadFile(tmp_.path() / "pid").empty()))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // Ends after rclone in the second case (its end is waited for).
      if (std::string(c.name) == "rclone ended first") {
        // In the second case the check returns only after the script has exited, so its reason
        // must win over rclone's own exit error.
        while (!ctx.Done() && std::chrono::steady_clock::now() < give_up && scriptAlive())
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return Fail("Google Drive is not reachable: rclone: no such bucket");
    };
    auto m = MountRemote(Context::Background(), "r:", options);
    ASSERT_FALSE(m);
    EXPECT_TRUE(saw_rclone) << "the check ran while rclone was starting";
    EXPECT_EQ(m.error().Message(), "Google Drive is not reachable: rclone: no such bucket");
    EXPECT_FALSE(scriptAlive()) << "rclone is stopped";
    EXPECT_FALSE(fs::exists(place()));
  }
}

// The caller giving up ends the check's context too, and the start returns
// the caller's error without waiting for the check's own limit.
TEST_F(ScriptedRcloneTest, TheCallersEndEndsTheCheck) {
  script("exec sleep 60\n");
  auto [ctx, cancel] = WithCancel(Context::Background());
  Options options{"Drive", place(), false, false, nullptr};
  bool check_ended = false;
  options.Check = [&](const Context& check_ctx) -> Status {
    while (support::ReadFile(tmp_.path() / "pid").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Cancels the caller's context, not the one given to the check.
    cancel();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Ends early once the check's context is done, which must follow from the caller's cancel.
    while (!check_ctx.Done() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    check_ended = check_ctx.Done();
    return Fail("not reachable");
  };
  auto m = MountRemote(ctx, "r:", options);
  ASSERT_FALSE(m);
  // The caller's cancellation is the error, not the check's "not reachable".
  EXPECT_TRUE(Is(m.error(), kCanceled)) << m.error().Message();
  EXPECT_TRUE(check_ended) << "the check's context ended with the caller's";
  EXPECT_FALSE(scriptAlive());
  EXPECT_FALSE(fs::exists(place()));
}

}  // namespace
}  // namespace nimbrel::mount
