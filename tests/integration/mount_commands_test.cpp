// The `doctor` and `service` commands of the built program.
#include <gtest/gtest.h>

#include "base/paths.h"
#include "base/process.h"
#include "mount/mount.h"
#include "rclone/rclone.h"
#include "shell/shell.h"
#include "support/files.h"
#include "support/scoped_env.h"

namespace nimbrel::mount {
namespace {

namespace fs = std::filesystem;
using support::ReadFile;
using support::WriteFile;

// The program with its own home, configuration folder, unit folder and a
// stand-in systemctl first on the search path.
class CommandsTest : public ::testing::Test {
 protected:
  // Gives the program its own home, a config folder under home/.config, a unit folder, and a
  // systemctl first on PATH that logs to systemctl.log. FAKE_SYSTEMCTL_FAIL, PKEXEC_UID and
  // SUDO_UID are cleared, so values from the outer environment cannot change the outcome.
  CommandsTest() {
    fs::create_directories(tmp_.path() / "bin");
    // The symlink runs the helper under the name systemctl without copying it.
    fs::create_symlink(support::ToolPath("fake_systemctl"), tmp_.path() / "bin" / "systemctl");
    env_.Set("HOME", PathText(tmp_.path() / "home"));
    env_.Set("XDG_CONFIG_HOME", PathText(tmp_.path() / "home" / ".config"));
    env_.Set("NIMBREL_SYSTEMD_UNIT_DIR", PathText(tmp_.path() / "units"));
    env_.Set("PATH", PathText(tmp_.path() / "bin") + ":" + Getenv("PATH").value_or(""));
    env_.Set("FAKE_SYSTEMCTL_LOG", PathText(tmp_.path() / "systemctl.log"));
    env_.Set("FAKE_SYSTEMCTL_FAIL", std::nullopt);
    env_.Set("PKEXEC_UID", std::nullopt);
    env_.Set("SUDO_UID", std::nullopt);
  }

  // Returns an empty RunOutput after recording a failure when the program cannot be started.
  RunOutput run(std::vector<std::string> args) {
    auto out = nimbrel::Run(Context::Background(), Command{PathText(support::BuildDir() / "nimbrel"), std::move(args)});
    EXPECT_TRUE(out) << out.error().Message();
    return out.value_or(RunOutput{});
  }

  // This is the log folder under the XDG_CONFIG_HOME that the constructor sets.
  std::string serviceLog() { return ReadFile(tmp_.path() / "home" / ".config" / "Nimbrel" / "logs" / "service.log"); }

  support::TempFolder tmp_;
  support::ScopedEnv env_;
};

TEST_F(CommandsTest, DoctorReportsEachCheckAndAlwaysSucceeds) {
  auto rclone_exe = rclone::Path();
  ASSERT_TRUE(rclone_exe) << "rclone is needed: apt install rclone";
  const Driver fuse = Installed();
  ASSERT_TRUE(fuse.Installed) << "FUSE is needed: apt install fuse3";
  // The header ends at the compiler label because the version after it varies.
  const std::string head = "Nimbrel doctor\n  os: linux/amd64  gcc: ";

  RunOutput r = run({"doctor"});
  EXPECT_EQ(r.status.code, 0);
  EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
  // Searching from head.size() skips the rest of the header line, and the +1 starts the text at
  // the first check.
  const std::string checks = r.out.substr(r.out.find('\n', head.size()) + 1);
  EXPECT_EQ(checks, "  ok FUSE                     file system driver for rclone mounts: " + fuse.Folder +
                        "\n"
                        "  ok rclone                   found at: " +
                        PathText(*rclone_exe) +
                        "\n"
                        "  ok systemd service          not installed (optional)\n"
                        "  ok start at login           off\n");

  // With the unit and the login item in place.
  WriteFile(tmp_.path() / "units" / "nimbrel.service", "[Unit]\n");
  // Called in this process under the same environment, so the login item lands in the temporary
  // home that the program inspects.
  ASSERT_TRUE(shell::SetRunAtLogin(true));
  r = run({"doctor"});
  EXPECT_EQ(r.status.code, 0);
  EXPECT_NE(r.out.find("\n  ok systemd service          installed\n  ok start at login           on\n"),
            std::string::npos)
      << r.out;
}

TEST_F(CommandsTest, ServiceWordsAndStatus) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"service"}, 1, "", "error: usage: nimbrel service install|uninstall|status|run\n"},
      {{"service", "restart"}, 1, "", "error: unknown service command \"restart\"\n"},
      {{"service", "status"}, 0, "not installed\n", ""},
  };
  for (const auto& c : cases) {
    // Traces the subcommand word, or an empty string for a bare "service".
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "");
    RunOutput r = run(c.args);
    EXPECT_EQ(r.status.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // The unit file being present is enough for status to report installed.
  WriteFile(tmp_.path() / "units" / "nimbrel.service", "[Unit]\n");
  EXPECT_EQ(run({"service", "status"}).out, "installed\n");
}

TEST_F(CommandsTest, InstallAndUninstallRegisterTheServiceAndLogIt) {
  ASSERT_EQ(::geteuid(), 0u) << "these tests run as root, the elevated case";
  RunOutput r = run({"service", "install"});
  EXPECT_EQ(r.status.code, 0) << r.err;
  const std::string unit = ReadFile(tmp_.path() / "units" / "nimbrel.service");
  // The unit's command line quotes each argument and runs service run with -config.
  EXPECT_NE(unit.find("\"service\" \"run\" \"-config\""), std::string::npos) << unit;
  EXPECT_EQ(run({"service", "status"}).out, "installed\n");
  EXPECT_NE(serviceLog().find("level=INFO msg=\"service installed\"\n"), std::string::npos) << serviceLog();

  r = run({"service", "uninstall"});
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(tmp_.path() / "units" / "nimbrel.service"));
  EXPECT_NE(serviceLog().find("level=INFO msg=\"service uninstalled\"\n"), std::string::npos) << serviceLog();

  // Makes systemctl fail on daemon-reload for the rest of the test. Install then exits 1, and both
  // standard error and the service log carry the wrapped "create service" error.
  support::ScopedEnv fail("FAKE_SYSTEMCTL_FAIL", "daemon-reload");
  r = run({"service", "install"});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_NE(r.err.find("error: create service: systemctl daemon-reload: exit status 1"), std::string::npos) << r.err;
  EXPECT_NE(serviceLog().find("level=ERROR msg=\"service install\" err=\"create service: systemctl daemon-reload"),
            std::string::npos)
      << serviceLog();
}

}  // namespace
}  // namespace nimbrel::mount
