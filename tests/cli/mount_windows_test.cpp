// The mount command on Windows: the file system is built, then the command
// ends, since drives are mounted through WinFsp there.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/context.h"
#include "base/net.h"
#include "base/paths.h"
#include "base/process.h"
#include "program.h"
#include "support/closed_port.h"
#include "support/files.h"

namespace nimbrel::cli {
namespace {

using namespace std::chrono_literals;

TEST(MountCommandWindows, EveryWayEndsWithAnErrorLine) {
  support::TempFolder tmp;
  support::WriteFile(tmp.path() / "broken.png", "not a picture");
  support::ClosedPort port;
  ASSERT_NE(port.port(), 0);
  struct Case {
    std::vector<std::string> args;
    std::string err_begins;  // standard error before the error line, if anything
    std::string error;
  };
  const Case cases[] = {
      {{}, "", "error: -label is required\n"},
      {{"-ro", "-dir", "X:"}, "", "error: -label is required\n"},
      {{"-label", "Demo"}, "", "error: nfs mount is only available on macOS\n"},
      {{"-label", "Demo", "-dir", "X:", "-ro"}, "", "error: nfs mount is only available on macOS\n"},
      {{"-label", "Demo", "-icon", PathText(tmp.path() / "missing.icns")}, "icon: ",
       "error: nfs mount is only available on macOS\n"},
      {{"-label", "Demo", "-icon", PathText(tmp.path() / "broken.png")}, "icon: ",
       "error: nfs mount is only available on macOS\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args.back());
    Command cmd{PathText(test::ProgramPath()), {"mount"}};
    cmd.args.insert(cmd.args.end(), c.args.begin(), c.args.end());
    cmd.set_env[test::ConfigDirVariable()] = PathText(tmp.path());
    // The health probe stays on this machine.
    cmd.set_env["NIMBREL_PROBE_ADDR"] = port.address();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 120s);
    auto out = nimbrel::Run(ctx, std::move(cmd));
    cancel();
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->status.code, 1);
    EXPECT_TRUE(out->err.ends_with(c.error)) << out->err;
    if (!c.err_begins.empty()) {
      // "icon:" and the reason, on a line of its own.
      EXPECT_NE(("\n" + out->err).find("\n" + c.err_begins), std::string::npos) << out->err;
    } else {
      EXPECT_EQ(out->err.find("icon:"), std::string::npos) << out->err;
    }
  }
}

// The -rclone case starts rclone's NFS server for the remote path and stops
// it again before the same end; a server that cannot start is the error.
TEST(MountCommandWindows, RcloneSourceStartsAndStopsTheServerFirst) {
  support::TempFolder tmp;
  // The stand-in rclone where Nimbrel looks for it: %LOCALAPPDATA%\rclone.
  std::filesystem::create_directories(tmp.path() / "local" / "rclone");
  std::filesystem::copy_file(support::ToolPath("fake_rclone"), tmp.path() / "local" / "rclone" / "rclone.exe");
  std::filesystem::create_directories(tmp.path() / "state");
  support::ClosedPort port;
  ASSERT_NE(port.port(), 0);

  struct Case {
    const char* name;
    bool fail_serve;
    std::string error_begins;
  };
  const Case cases[] = {
      {"server runs", false, "error: nfs mount is only available on macOS\n"},
      {"server fails", true, "error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(tmp.path() / "state" / "calls.log");
    Command cmd{PathText(test::ProgramPath()), {"mount", "-label", "Files", "-rclone", "src:docs", "-ro"}};
    cmd.set_env[test::ConfigDirVariable()] = PathText(tmp.path());
    cmd.set_env["LOCALAPPDATA"] = PathText(tmp.path() / "local");
    cmd.set_env["FAKE_RCLONE_DIR"] = PathText(tmp.path() / "state");
    cmd.set_env["NIMBREL_PROBE_ADDR"] = port.address();
    if (c.fail_serve) cmd.set_env["FAKE_RCLONE_FAIL"] = "serve";
    auto [ctx, cancel] = WithTimeout(Context::Background(), 120s);
    auto out = nimbrel::Run(ctx, std::move(cmd));
    cancel();
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->status.code, 1);
    const std::string last = out->err.substr(out->err.rfind("error: "));
    EXPECT_TRUE(last.starts_with(c.error_begins)) << out->err;
    if (c.fail_serve) {
      EXPECT_EQ(last.find("macOS"), std::string::npos) << out->err;
    }
    // rclone was asked to serve the remote path, read-only.
    const std::string calls = support::ReadFile(tmp.path() / "state" / "calls.log");
    EXPECT_NE(calls.find("\t--\tsrc:docs\n"), std::string::npos) << calls;
    EXPECT_NE(calls.find("--read-only"), std::string::npos) << calls;
  }
}

}  // namespace
}  // namespace nimbrel::cli
