// `doctor` run as the built program, with the search path, the unit folder
// and the autostart folder under the test's control.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "base/context.h"
#include "base/paths.h"
#include "base/process.h"
#include "program.h"
#include "support/files.h"

namespace nimbrel::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets its own temporary folder, which stands in for the home, the configuration folder,
// the unit folder and the search path, so nothing on the host's own setup reaches the report.
class DoctorLinuxTest : public ::testing::Test {
 protected:
  // bin is made up front because run() makes it the whole search path, and EverythingInPlace links
  // tools into it without creating it first.
  DoctorLinuxTest() { fs::create_directories(bin()); }
  fs::path bin() const { return tmp_.path() / "bin"; }
  fs::path conf() const { return tmp_.path() / "conf"; }
  fs::path units() const { return tmp_.path() / "units"; }

  RunOutput run(Command cmd) {
    // PATH is replaced by bin alone, so only the tools linked into bin are found through the
    // search path; HOME, XDG_CONFIG_HOME and the unit folder all point into the temporary folder,
    // where the tests write the autostart entry and the unit file that doctor reads.
    cmd.set_env["PATH"] = PathText(bin());
    cmd.set_env["HOME"] = PathText(tmp_.path());
    cmd.set_env["XDG_CONFIG_HOME"] = PathText(conf());
    cmd.set_env["NIMBREL_SYSTEMD_UNIT_DIR"] = PathText(units());
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    auto out = nimbrel::Run(ctx, std::move(cmd));
    cancel();
    // If the program cannot be run, the failure is recorded and an empty RunOutput is returned, so
    // the callers' comparisons fail instead of reading from an empty result.
    EXPECT_TRUE(out.has_value()) << out.error().Message();
    return out ? *out : RunOutput{};
  }

  // The report after its first two lines, which name the system and the
  // compiler.
  static std::string checks(const std::string& out) {
    // The pattern accepts three architectures and either gcc or clang, since these vary by build
    // machine; the later position check also requires the header to open the output.
    const std::regex head("Nimbrel doctor\n  os: linux/(amd64|arm64|386)  (gcc|clang): [^\n]+\n");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(out, m, head) && m.position(0) == 0) << out;
    // Without a match the whole output is returned, so the comparison that follows shows what was
    // printed.
    return m.empty() ? out : m.suffix().str();
  }

  support::TempFolder tmp_;
};

TEST_F(DoctorLinuxTest, EverythingInPlace) {
  // The expected FUSE line names the bin folder, where this fusermount3 link is placed.
  fs::create_symlink("/usr/bin/fusermount3", bin() / "fusermount3");
  fs::create_symlink(support::ToolPath("fake_rclone"), bin() / "rclone");
  support::WriteFile(units() / "nimbrel.service", "[Service]\n");
  support::WriteFile(conf() / "autostart" / "nimbrel.desktop", "[Desktop Entry]\nExec=nimbrel tray\n");
  // /dev/fuse comes from the host and is not faked, so a missing FUSE driver stops the test with
  // this hint.
  ASSERT_TRUE(fs::exists("/dev/fuse")) << "FUSE is needed here (apt install fuse3)";

  Command cmd{.program = PathText(test::ProgramPath()), .args = {"doctor"}};
  RunOutput r = run(std::move(cmd));
  EXPECT_EQ(r.status.code, 0);
  EXPECT_EQ(checks(r.out), "  ok FUSE                     file system driver for rclone mounts: " + PathText(bin()) +
                               "\n"
                               "  ok rclone                   found at: " +
                               PathText(bin() / "rclone") +
                               "\n"
                               "  ok systemd service          installed\n"
                               "  ok start at login           on\n");
}

TEST_F(DoctorLinuxTest, NothingInPlaceStillSucceeds) {
  // rclone is also looked for in /usr/bin and /usr/local/bin: a private
  // mount namespace covers them with an empty folder for this run.
  const fs::path empty = tmp_.path() / "empty";
  fs::create_directories(empty);
  // unshare --mount needs root.
  ASSERT_EQ(::geteuid(), 0u) << "this test needs root (as CI runs) for a private mount namespace";
  // The login item the desktop switched off reads as off.
  support::WriteFile(conf() / "autostart" / "nimbrel.desktop", "[Desktop Entry]\nHidden=true\n");
  // sh -c passes the program path as $0 and the empty folder as $1; /usr/local/bin is covered only
  // when it exists, because a bind mount needs an existing target, and /usr/bin is covered last
  // because /usr/bin/mount is no longer reachable after that.
  std::string script;
  if (fs::is_directory("/usr/local/bin")) script += "/usr/bin/mount --bind \"$1\" /usr/local/bin && ";
  script += "/usr/bin/mount --bind \"$1\" /usr/bin && ";
  script += "exec \"$0\" doctor";
  // With private propagation, the bind mounts stay inside this run's namespace and are not seen by
  // the host.
  Command cmd{.program = "/usr/bin/unshare",
              .args = {"--mount", "--propagation", "private", "/bin/sh", "-c", script, PathText(test::ProgramPath()),
                       PathText(empty)}};
  RunOutput r = run(std::move(cmd));
  // Two checks report "!!", yet the exit code is 0: failed checks alone do not make doctor fail.
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(checks(r.out),
            "  !! FUSE                     file system driver for rclone mounts: \n"
            "  !! rclone                   not found (apt install rclone)\n"
            "  ok systemd service          not installed (optional)\n"
            "  ok start at login           off\n");
}

}  // namespace
}  // namespace nimbrel::cli
