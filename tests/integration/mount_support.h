// Helpers for the tests of real rclone mounts on FUSE: a local-folder remote,
// the rclone process serving a place, and bounded waits.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "mount/internal.h"
#include "mount/mount.h"
#include "real_rclone.h"

namespace nimbrel::mount::testing {

using support::ReadFile;
using support::WriteFile;

// Waits until `cond` holds, looking every 20 ms, for at most `limit`.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    Context::Background().SleepFor(std::chrono::milliseconds(20));
  }
  return true;
}

// The id of the `rclone mount` process serving `place`, from /proc.
inline std::optional<int> RclonePidAt(const std::string& place) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = ReadFile(entry.path() / "cmdline");
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t i = 0; i < cmdline.size(); ++i) {
      if (cmdline[i] == '\0') {
        args.push_back(cmdline.substr(start, i - start));
        start = i + 1;
      }
    }
    // rclone mount [options] -- REMOTE PLACE
    if (args.size() < 4 || args[1] != "mount" || fs::path(args[0]).filename() != "rclone") continue;
    const auto dashes = std::find(args.begin(), args.end(), "--");
    if (dashes != args.end() && args.end() - dashes == 3 && dashes[2] == place) return std::stoi(name);
  }
  return std::nullopt;
}

// The mount points listed in /proc/self/mountinfo that begin with `prefix`.
inline std::vector<std::string> StaleOrLiveMountsUnder(const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& mp : mountPointsOf(ReadFile("/proc/self/mountinfo"))) {
    if (mp.rfind(prefix, 0) == 0) out.push_back(mp);
  }
  return out;
}

// A real rclone with a remote "src" of type local, and a folder "source"
// holding a file, to be mounted as src:<source folder>.
class MountTest : public rclone::testing::RealRcloneTest {
 protected:
  void SetUp() override {
    RealRcloneTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Installed().Installed) << "FUSE is needed for these tests: apt install fuse3 (run scripts/setup)";
    WriteFile(tmp_.path() / "rclone.conf", "[src]\ntype = local\n");
    source_ = tmp_.path() / "source";
    WriteFile(source_ / "hello.txt", "hello from the remote\n");
  }

  // A failed test may leave a mount behind; it is detached before the
  // temporary folder is removed, so the removal never reaches through it.
  void TearDown() override {
    const std::string prefix = PathText(tmp_.path()) + "/";
    for (const auto& mp : StaleOrLiveMountsUnder(prefix)) {
      (void)nimbrel::Run(Context::Background(),
                         Command{PathText(LookPath("fusermount3").value_or("fusermount3")), {"-u", "-z", mp}},
                         Capture::kCombined);
    }
  }

  std::string remote() const { return "src:" + PathText(source_); }
  std::string place(const std::string& name = "Drive") const { return PathText(tmp_.path() / "mnt" / name); }

  std::filesystem::path source_;
};

}  // namespace nimbrel::mount::testing
