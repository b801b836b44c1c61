// The drive engine and `service run` with real rclone mounts on FUSE.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "mount/service.h"
#include "mount_support.h"

namespace nimbrel::mount::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Builds an rclone-backend profile with AutoMount set, so the engine mounts it without being
// asked. An empty dir leaves the choice of folder to the program, which derives it from the label.
config::Profile rcloneDrive(const std::string& label, const std::string& remote, const std::string& path,
                            const std::string& dir) {
  return config::Profile{
      .Label = label, .Backend = "rclone", .Remote = remote, .Path = path, .MountDir = dir, .AutoMount = true};
}

TEST_F(MountTest, EngineMountsAgainAfterRcloneIsKilled) {
  support::ScopedEnv home("HOME", PathText(tmp_.path() / "home"));
  const std::string alpha = place("Alpha");
  config::Config cfg;
  // Three profiles: a label that would leave the mount folder, a remote named nope that
  // rclone.conf lacks, and a working one. Alpha must stay served while the other two fail.
  cfg.Profiles = std::vector<config::Profile>{
      rcloneDrive("../../escape", "src", PathText(source_), ""),
      rcloneDrive("Missing", "nope", "", place("Missing")),
      rcloneDrive("Alpha", "src", PathText(source_), alpha),
  };
  auto sink = std::make_shared<MemorySink>();
  auto log = std::make_shared<Logger>(Level::kInfo, std::vector<std::shared_ptr<LogSink>>{sink});
  auto [ctx, cancel] = WithCancel(Context::Background());
  Status result;
  // The engine runs until ctx is canceled; result is read only after the join.
  std::thread engine([&, ctx = ctx] { result = mount::Run(ctx, cfg, log, false); });

  // Mounted once the engine says so (the place answers a moment earlier).
  ASSERT_TRUE(WaitFor([&] { return sink->Text().find("msg=mounted label=Alpha") != std::string::npos; }, 30s))
      << sink->Text();
  EXPECT_EQ(ReadFile(fs::path(alpha) / "hello.txt"), "hello from the remote\n");
  // RclonePidAt finds the rclone process serving alpha. SIGKILL gives it no chance to unmount
  // cleanly.
  auto first = RclonePidAt(alpha);
  ASSERT_TRUE(first);
  ASSERT_EQ(::kill(*first, SIGKILL), 0);
  const auto killed = std::chrono::steady_clock::now();

  // Noticed at the next check (within 5 s) and mounted again 5 s later.
  const bool back = WaitFor(
      [&] {
        auto pid = RclonePidAt(alpha);
        // Requires a new pid as well as a mount point, so the old mount lingering does not count
        // as a remount.
        return pid && *pid != *first && IsMountPoint(alpha);
      },
      20s);
  const auto took = std::chrono::steady_clock::now() - killed;
  ASSERT_TRUE(back) << sink->Text();
  // The lower bound shows the remount waited rather than happening immediately.
  EXPECT_GE(took, 4s);
  EXPECT_LE(took, 15s);  // 5 s to notice, 5 s to wait, then the mount itself
  EXPECT_EQ(ReadFile(fs::path(alpha) / "hello.txt"), "hello from the remote\n");
  std::string text = sink->Text();
  EXPECT_NE(text.find("level=INFO msg=\"drive disappeared\" label=Alpha"), std::string::npos) << text;
  EXPECT_NE(text.find("level=INFO msg=\"re-mounting automatically\" label=Alpha"), std::string::npos) << text;

  // The unknown remote fails with rclone's own words and stays on the
  // schedule; the label that would leave the mount folder never mounts.
  EXPECT_NE(text.find("level=ERROR msg=\"mount failed\" label=Missing err=\"rclone mount exited: exit status 1\\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("didn't find section in config file"), std::string::npos);
  // retry_in=10s shows the rejected label still stays on the retry schedule.
  EXPECT_NE(text.find("label=../../escape err=\"the drive label \\\"../../escape\\\" cannot name a folder under the "
                      "mount folder\" retry_in=10s"),
            std::string::npos)
      << text;
  // Nothing was created outside the mount folder.
  EXPECT_FALSE(fs::exists(tmp_.path() / "escape"));
  EXPECT_TRUE(WaitFor(
      [&] { return sink->Text().find("re-mounting automatically\" label=Missing") != std::string::npos; }, 20s));

  // Canceling makes Run return a canceled error, and by then Alpha is unmounted, its folder
  // removed and its rclone process gone.
  cancel();
  engine.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), kCanceled));
  EXPECT_FALSE(IsMountPoint(alpha));
  EXPECT_FALSE(fs::exists(alpha));
  EXPECT_FALSE(RclonePidAt(alpha));
}

// `nimbrel service run` in the foreground, stopped by a signal.
TEST_F(MountTest, ServiceRunMountsTheUsersDrivesAndStopsOnSignals) {
  // Runs once per signal, each with its own home and settings file, so the second run starts
  // clean.
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    const fs::path home = tmp_.path() / ("home" + std::to_string(sig));
    const fs::path settings = tmp_.path() / ("settings" + std::to_string(sig) + ".json");
    WriteFile(settings, R"({"accounts": [], "profiles": [
        {"label": "Alpha", "backend": "rclone", "remote": "src", "path": ")" +
                            PathText(source_) + R"(", "auto_mount": true},
        {"label": "Manual", "backend": "rclone", "remote": "src", "path": ")" +
                            PathText(source_) + R"(", "auto_mount": false}]})");
    Command cmd{PathText(support::BuildDir() / "nimbrel"),
                {"service", "run", "-config", PathText(settings), "-rclone-config",
                 PathText(tmp_.path() / "rclone.conf"), "-home", PathText(home)}};
    cmd.stdout_mode = Stream::kPipe;
    // Standard error is discarded, and progress is read from the service log; only the first
    // stdout line is checked.
    cmd.stderr_mode = Stream::kNull;
    auto started = Process::Start(Context::Background(), std::move(cmd));
    ASSERT_TRUE(started) << started.error().Message();
    auto& proc = *started;
    EXPECT_EQ(proc->ReadStdoutLine().value_or(""), "Running the drive engine in the foreground. Press Ctrl-C to stop.");

    const std::string alpha = PathText(home / "Nimbrel" / "Alpha");
    const fs::path log_file = home / ".config" / "Nimbrel" / "logs" / "service.log";
    // Mounted once the engine says so (the place answers a moment earlier).
    ASSERT_TRUE(WaitFor(
        [&] { return ReadFile(log_file).find("msg=mounted label=Alpha") != std::string::npos || proc->TryWait(); },
        30s));
    ASSERT_TRUE(IsMountPoint(alpha)) << ReadFile(log_file);
    EXPECT_EQ(ReadFile(fs::path(alpha) / "hello.txt"), "hello from the remote\n");
    // auto_mount false means no folder is made for Manual.
    EXPECT_FALSE(fs::exists(home / "Nimbrel" / "Manual"));

    ASSERT_EQ(::kill(static_cast<pid_t>(proc->Pid()), sig), 0);
    ASSERT_TRUE(WaitFor([&] { return proc->TryWait().has_value(); }, 30s));
    ExitStatus st = proc->Wait();
    // Stopping by SIGINT or SIGTERM counts as success, and the log records "context canceled".
    EXPECT_TRUE(st.Success()) << st.Text();
    EXPECT_FALSE(IsMountPoint(alpha));
    EXPECT_FALSE(fs::exists(alpha));
    EXPECT_FALSE(RclonePidAt(alpha));

    const std::string log = ReadFile(home / ".config" / "Nimbrel" / "logs" / "service.log");
    // drives=2 counts both profiles, the manual one included.
    EXPECT_NE(log.find("level=INFO msg=\"service starting\" drives=2 version=0.3.3"), std::string::npos) << log;
    EXPECT_NE(log.find("level=INFO msg=mounted label=Alpha dir=" + alpha), std::string::npos) << log;
    EXPECT_NE(log.find("level=INFO msg=\"service stopped\" err=\"context canceled\""), std::string::npos) << log;
  }
}

// With unreadable settings the command exits 1 and prints an error, and the service log under
// -home is still written with the load failure.
TEST_F(MountTest, ServiceRunFailsWhenTheSettingsCannotBeLoaded) {
  const fs::path home = tmp_.path() / "home";
  WriteFile(tmp_.path() / "broken.json", "{ not json");
  auto out = nimbrel::Run(
      Context::Background(),
      Command{PathText(support::BuildDir() / "nimbrel"),
              {"service", "run", "-config", PathText(tmp_.path() / "broken.json"), "-home", PathText(home)}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.code, 1);
  EXPECT_NE(out->err.find("error: "), std::string::npos) << out->err;
  const std::string log = ReadFile(home / ".config" / "Nimbrel" / "logs" / "service.log");
  EXPECT_NE(log.find("level=ERROR msg=\"load settings\" err="), std::string::npos) << log;
}

}  // namespace
}  // namespace nimbrel::mount::testing
