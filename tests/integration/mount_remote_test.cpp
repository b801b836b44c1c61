/*
 * Runs MountRemote against a real rclone on FUSE, using the fixture's local-folder remote and
 * mount places under the test's temporary folder. Each test mounts, then inspects the result
 * through the helpers and the filesystem, then unmounts or calls Cleanup. It then checks that no
 * rclone process, mount or mount folder is left. The failure cases are rclone exiting at once,
 * occupied or invalid places, a cancelled context and a failing Check callback. The stale-mount
 * tests kill rclone with SIGKILL and expect Unmount or Cleanup to detach what stays listed. The
 * watch test runs in a private mount namespace so that mounts made by other tests cannot trigger
 * it.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include "base/net.h"
#include "mount_support.h"

namespace nimbrel::mount::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST_F(MountTest, LocalRemoteMountsReadsAndUnmounts) {
  auto sink = std::make_shared<MemorySink>();
  auto log = std::make_shared<Logger>(Level::kInfo, std::vector<std::shared_ptr<LogSink>>{sink});
  // Neither the folder nor its parent "mnt" exists yet, so MountRemote has to create the whole
  // path; the blank in the name also tests quoting in the log line below.
  const std::string dir = place("Team Files");  // missing, parents too
  auto m = MountRemote(Context::Background(), remote(), Options{"Team Files", dir, false, false, log});
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ((*m)->Dir(), dir);
  EXPECT_TRUE(IsMountPoint(dir));
  EXPECT_EQ(ReadFile(fs::path(dir) / "hello.txt"), "hello from the remote\n");
  // Only the text up to "remote=" is matched: the label and the folder must appear quoted, and the
  // remote's own formatting is left unpinned.
  EXPECT_NE(sink->Text().find("msg=mounted label=\"Team Files\" dir=\"" + dir + "\" remote="), std::string::npos)
      << sink->Text();

  ASSERT_TRUE((*m)->Unmount(Context::Background()));
  EXPECT_FALSE(IsMountPoint(dir));
  // The folder MountRemote created is removed once the mount is gone, while its parent "mnt" is
  // not checked.
  EXPECT_FALSE(fs::exists(dir)) << "the empty mount folder is removed";
  EXPECT_FALSE(RclonePidAt(dir));
  // A second Unmount has nothing left to do.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // The context is cancelled before the call, yet Unmount still succeeds, so a second Unmount
  // returns without waiting on anything the context could cut short.
  EXPECT_TRUE((*m)->Unmount(ctx));
  EXPECT_TRUE(fs::exists(source_ / "hello.txt")) << "unmounting leaves the remote's files alone";
}

// Runs `body` in a child process with a mount namespace of its own, whose
// mounts propagate nowhere and receive nothing: the mount table it sees
// changes only with what it mounts itself, whatever tests running beside it
// mount meanwhile. Returns the child's failures, empty when there were none.
std::string inOwnMountNamespace(const std::function<std::string()>& body) {
  // The pipe carries the child's failure text back, because after fork nothing the child changes
  // in memory is visible to the parent.
  int fds[2];
  if (::pipe(fds) != 0) return std::string("pipe: ") + std::strerror(errno);
  // Forking keeps the unshare in the child, so the test process and the tests running beside it
  // keep the shared mount table.
  const pid_t pid = ::fork();
  if (pid < 0) return std::string("fork: ") + std::strerror(errno);
  if (pid == 0) {
    ::close(fds[0]);
    // The child reports only through the pipe and its exit status, and it ends with _exit so that
    // atexit handlers and buffered output copied from the parent do not run a second time.
    std::string failures;
    if (::unshare(CLONE_NEWNS) != 0) {
      failures = std::string("unshare: ") + std::strerror(errno);
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      failures = std::string("make / private: ") + std::strerror(errno);
    } else {
      // The body runs in the child, so variables it captures by reference are the child's copies
      // and never reach the parent; only the returned text comes back.
      failures = body();
    }
    (void)!::write(fds[1], failures.data(), failures.size());
    ::_exit(failures.empty() ? 0 : 1);
  }
  ::close(fds[1]);
  // The parent closes its write end before reading, so read returns 0 once the child has exited,
  // even if the child wrote nothing.
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    // A read interrupted by a signal is retried; any other error stops reading and keeps what has
    // arrived.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  // The child is reaped, with waitpid retried on EINTR, so that its exit status is known.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that crashed or exited non-zero without writing text still counts as failed, for
  // example one killed by a signal inside body; an empty result therefore means a clean exit.
  if (out.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) out = "the child ended abnormally";
  return out;
}

// The watch MountRemote waits on: it tells of a mount that came or went
// since it was made or last waited on, and of nothing else.
TEST_F(MountTest, TheMountTableWatchSeesMountsComeAndGo) {
  const std::string failures = inOwnMountNamespace([&]() -> std::string {
    std::string f;
    auto check = [&f](bool ok, const char* what) {
      if (!ok) f += std::string(what) + "\n";
    };
    // The watch is made before mounting, so the mount counts as a change since it was made.
    MountTableWatch watch;
    if (!watch.Supported()) return "the watch is not supported";
    // Nothing has been mounted in this namespace yet, so a short wait must find no change.
    check(!watch.Wait(10ms), "nothing has changed yet");
    auto m = MountRemote(Context::Background(), remote(), Options{"Drive", place(), false, false, nullptr});
    // On an early return, the failures collected so far go in front of the mount error.
    if (!m) return f + "mount: " + m.error().Message();
    check(watch.Wait(30s), "the mount was seen");
    // The previous Wait consumed the change, so with nothing new a second short wait returns
    // false.
    check(!watch.Wait(10ms), "the change was reported once");
    Status st = (*m)->Unmount(Context::Background());
    if (!st) return f + "unmount: " + st.error().Message();
    check(watch.Wait(30s), "the unmount was seen");
    return f;
  });
  EXPECT_EQ(failures, "");
}

TEST_F(MountTest, ReadOnlyMountRefusesWrites) {
  const std::string dir = place();
  auto m = MountRemote(Context::Background(), remote(), Options{"Drive", dir, true, false, nullptr});
  ASSERT_TRUE(m) << m.error().Message();
  // The write's own success is not checked; what counts is that nothing reaches the source folder
  // behind the mount.
  std::ofstream out(fs::path(dir) / "new.txt");
  out << "x";
  out.close();
  EXPECT_FALSE(fs::exists(source_ / "new.txt"));
  ASSERT_TRUE((*m)->Unmount(Context::Background()));
}

TEST_F(MountTest, RcloneExitingAtOnceReportsItsStatusAndLastLines) {
  const std::string dir = place();
  const auto start = std::chrono::steady_clock::now();
  // "missing:" names no section in the rclone.conf written by the fixture, so rclone exits with an
  // error right after it starts.
  auto m = MountRemote(Context::Background(), "missing:folder", Options{"Drive", dir, false, false, nullptr});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(m);
  const std::string& text = m.error().Message();
  // rfind with position 0 is a prefix test: the message starts with the exit status line and goes
  // on with rclone's last output lines.
  EXPECT_EQ(text.rfind("rclone mount exited: exit status 1\n", 0), 0u) << text;
  EXPECT_NE(text.find("didn't find section in config file"), std::string::npos) << text;
  // The error carries an ExitStatus that As can find, holding rclone's exit code as a number as
  // well as in the text.
  ASSERT_NE(As<ExitStatus>(m.error()), nullptr);
  EXPECT_EQ(As<ExitStatus>(m.error())->code, 1);
  // rclone fails within a second or two; the wait notices the exit at once
  // rather than at the end of its 45 seconds.
  EXPECT_LT(took, 15s);
  // A failed start also removes the folder it created.
  EXPECT_FALSE(fs::exists(dir)) << "the folder made for the mount is removed again";
}

TEST_F(MountTest, OccupiedPlacesAreRefusedBeforeRcloneStarts) {
  // Three places are set up: a folder with a file, a plain file, and an empty folder.
  WriteFile(tmp_.path() / "full" / "keep.txt", "mine");
  WriteFile(tmp_.path() / "file", "a file");
  fs::create_directories(tmp_.path() / "empty");
  struct Case {
    std::string place;
    std::string error;  // empty: mounts
  } cases[] = {
      {PathText(tmp_.path() / "full"),
       PathText(tmp_.path() / "full") +
           " exists and is not empty; move its contents away or pick another mount folder"},
      {PathText(tmp_.path() / "file"), PathText(tmp_.path() / "file") + " exists and is not a folder"},
      {"", "no mount location"},
      {"X:", "X: is a drive letter; on Linux a drive mounts on a folder"},
      {PathText(tmp_.path() / "empty"), ""},
  };
  // The cases share one fixture, so each must leave nothing mounted before the next one runs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.place);
    auto m = MountRemote(Context::Background(), remote(), Options{"Drive", c.place, false, false, nullptr});
    if (c.error.empty()) {
      ASSERT_TRUE(m) << m.error().Message();
      ASSERT_TRUE((*m)->Unmount(Context::Background()));
      // The empty folder existed before the mount, yet it is gone after Unmount, just like a
      // folder MountRemote creates.
      EXPECT_FALSE(fs::exists(c.place));
      continue;
    }
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), c.error);
    // A refused place never gets an rclone process, which shows the check happens before rclone
    // starts.
    EXPECT_FALSE(RclonePidAt(c.place));
  }
  // Refusing a place leaves what was already there untouched.
  EXPECT_EQ(ReadFile(tmp_.path() / "full" / "keep.txt"), "mine");
  EXPECT_EQ(ReadFile(tmp_.path() / "file"), "a file");
}

TEST_F(MountTest, CancelledContextKillsRcloneAndReturnsTheCancellation) {
  const std::string dir = place();
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto m = MountRemote(ctx, remote(), Options{"Drive", dir, false, false, nullptr});
  ASSERT_FALSE(m);
  // The error must carry kCanceled, so callers can tell a cancellation from a failed rclone.
  EXPECT_TRUE(Is(m.error(), kCanceled)) << m.error().Message();
  EXPECT_FALSE(RclonePidAt(dir));
  // After the cancellation no rclone is left, nothing is mounted and the folder has been removed.
  EXPECT_FALSE(IsMountPoint(dir));
  EXPECT_FALSE(fs::exists(dir));
}

// The check of the drive's files runs while rclone starts: it sees rclone
// running (a check run before rclone would wait for nothing), and the mount
// comes back only once it has passed. A check that fails after the drive
// appeared still leaves no mount, no rclone and no folder, and its error is
// the start's.
TEST_F(MountTest, ACheckRunsWhileRcloneStartsAndItsFailureLeavesNoMount) {
  struct Case {
    const char* name;
    bool passes;
  };
  for (const Case& c : {Case{"passes", true}, Case{"fails once the drive is there", false}}) {
    SCOPED_TRACE(c.name);
    const std::string dir = place();
    bool saw_rclone = false;
    bool saw_mount = false;
    Options options{"Drive", dir, false, false, nullptr};
    // The check polls every 5 ms for an rclone process serving dir, stopping when the context ends
    // or after 20 seconds; in the failing case it then polls until dir is a mount point before
    // returning its error.
    options.Check = [&](const Context& ctx) -> Status {
      const auto give_up = std::chrono::steady_clock::now() + 20s;
      // The assignment sits inside the condition, so saw_rclone keeps the last observation even
      // when the loop ends by timeout.
      while (!ctx.Done() && std::chrono::steady_clock::now() < give_up && !(saw_rclone = RclonePidAt(dir).has_value()))
        std::this_thread::sleep_for(5ms);
      if (c.passes) return Ok();
      while (!ctx.Done() && std::chrono::steady_clock::now() < give_up && !(saw_mount = IsMountPoint(dir)))
        std::this_thread::sleep_for(5ms);
      return Fail("S3 storage is not reachable: rclone: bucket gone");
    };
    // MountRemote has to run the check alongside the start for the polling above to see rclone at
    // all.
    auto m = MountRemote(Context::Background(), remote(), options);
    EXPECT_TRUE(saw_rclone) << "the check ran while rclone was starting";
    if (c.passes) {
      ASSERT_TRUE(m) << m.error().Message();
      EXPECT_TRUE(IsMountPoint(dir));
      ASSERT_TRUE((*m)->Unmount(Context::Background()));
    } else {
      ASSERT_FALSE(m);
      // saw_mount proves the failure came after the drive appeared, so the cleanup below covers a
      // mount that was already live.
      EXPECT_TRUE(saw_mount);
      // The returned error is exactly the check's message, with nothing added in front.
      EXPECT_EQ(m.error().Message(), "S3 storage is not reachable: rclone: bucket gone");
    }
    EXPECT_FALSE(IsMountPoint(dir));
    EXPECT_FALSE(RclonePidAt(dir));
    EXPECT_FALSE(fs::exists(dir));
  }
}

TEST_F(MountTest, KilledRcloneLeavesAStaleMountThatCleanupDetaches) {
  const std::string dir = place();
  auto m = MountRemote(Context::Background(), remote(), Options{"Drive", dir, false, false, nullptr});
  ASSERT_TRUE(m) << m.error().Message();
  auto pid = RclonePidAt(dir);
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  // Once rclone is killed, IsMountPoint reports false for dir, yet the mount table still lists it,
  // as the next line checks.
  ASSERT_TRUE(WaitFor([&] { return !IsMountPoint(dir); }, 10s));
  EXPECT_EQ(StaleOrLiveMountsUnder(dir).size(), 1u) << "the killed mount is still listed, but stale";

  // The mount's owner still holds it; Unmount finds the exit waiting and
  // detaches the stale mount.
  ASSERT_TRUE((*m)->Unmount(Context::Background()));
  // Unmount has detached the stale entry and removed the folder.
  EXPECT_TRUE(StaleOrLiveMountsUnder(dir).empty());
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(MountTest, CleanupDetachesAStaleMountWithoutItsOwner) {
  const std::string dir = place();
  auto m = MountRemote(Context::Background(), remote(), Options{"Drive", dir, false, false, nullptr});
  ASSERT_TRUE(m) << m.error().Message();
  auto pid = RclonePidAt(dir);
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return !IsMountPoint(dir); }, 10s));

  // Cleanup works from the place alone, without the handle that MountRemote returned.
  EXPECT_TRUE(Cleanup(dir));
  EXPECT_TRUE(StaleOrLiveMountsUnder(dir).empty());
  EXPECT_FALSE(fs::exists(dir));
  // The place is usable at once.
  auto again = MountRemote(Context::Background(), remote(), Options{"Drive", dir, false, false, nullptr});
  // A new mount on the same place succeeds straight after Cleanup.
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(ReadFile(fs::path(dir) / "hello.txt"), "hello from the remote\n");
  ASSERT_TRUE((*again)->Unmount(Context::Background()));
  // The first handle's Unmount still succeeds after both Cleanup and the second mount's Unmount.
  ASSERT_TRUE((*m)->Unmount(Context::Background()));
}

TEST_F(MountTest, LiveMountIsStillMountedForCleanup) {
  const std::string dir = place();
  auto m = MountRemote(Context::Background(), remote(), Options{"Drive", dir, false, false, nullptr});
  ASSERT_TRUE(m) << m.error().Message();
  // Cleanup refuses a place that a live rclone still serves.
  auto st = Cleanup(dir);
  ASSERT_FALSE(st);
  // The refusal names the folder, and the mount stays in place.
  EXPECT_EQ(st.error().Message(), dir + " is still mounted");
  EXPECT_TRUE(IsMountPoint(dir));
  ASSERT_TRUE((*m)->Unmount(Context::Background()));
}

}  // namespace
}  // namespace nimbrel::mount::testing
