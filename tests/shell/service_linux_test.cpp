#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/paths.h"
#include "shell/internal_linux.h"
#include "shell/shell.h"
#include "support/files.h"
#include "support/scoped_env.h"

namespace nimbrel::shell {
namespace {

namespace fs = std::filesystem;
using support::ReadFile;
using support::ToolPath;
using support::WriteFile;
using ::testing::HasSubstr;

// The unit goes to a temporary folder and `systemctl` is the stand-in, which
// records every call.
class ServiceLinuxTest : public ::testing::Test {
 protected:
  ServiceLinuxTest() {
    fs::create_directories(bin());
    fs::create_symlink(ToolPath("fake_systemctl"), bin() / "systemctl");
    env_.Set("HOME", PathText(tmp_.path() / "home"));
    env_.Set("XDG_CONFIG_HOME", PathText(tmp_.path() / "home" / "conf"));
    env_.Set("NIMBREL_SYSTEMD_UNIT_DIR", PathText(tmp_.path() / "units"));
    env_.Set("PATH", PathText(bin()));
    env_.Set("FAKE_SYSTEMCTL_LOG", PathText(log()));
    env_.Set("FAKE_SYSTEMCTL_FAIL", std::nullopt);
    env_.Set("PKEXEC_UID", std::nullopt);
    env_.Set("SUDO_UID", std::nullopt);
  }
  fs::path bin() const { return tmp_.path() / "bin"; }
  fs::path log() const { return tmp_.path() / "systemctl.log"; }
  fs::path unit() const { return tmp_.path() / "units" / "nimbrel.service"; }

  support::TempFolder tmp_;
  support::ScopedEnv env_;
};

TEST_F(ServiceLinuxTest, UnitExecQuotesEveryWordForSystemd) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"/usr/bin/nimbrel", "service", "run"}, R"("/usr/bin/nimbrel" "service" "run")"},
      {{"/home/a b/c"}, R"("/home/a b/c")"},
      // Specifiers and variables are not expanded; quotes, backslashes and
      // line breaks cannot end the word or the line.
      {{"/m/100%/$HOME"}, R"("/m/100%%/$$HOME")"},
      {{"/m/\"q\"\\x"}, R"("/m/\"q\"\\x")"},
      {{"/m/a\nb\x01"}, R"("/m/a\nb\x01")"},
      {{""}, R"("")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(unitExec(c.args), c.want);
  }
}

TEST_F(ServiceLinuxTest, InstallWritesTheUnitThenEnablesAndStartsIt) {
  EXPECT_FALSE(ServiceInstalled());
  ASSERT_TRUE(InstallService());
  EXPECT_TRUE(ServiceInstalled());
  EXPECT_EQ(ReadFile(log()), "daemon-reload\nenable nimbrel.service\nstart nimbrel.service\n");

  const fs::path home = tmp_.path() / "home";
  std::string text = ReadFile(unit());
  EXPECT_THAT(text, HasSubstr("\nAfter=network-online.target\n"));
  EXPECT_THAT(text, HasSubstr("\nRestart=on-failure\nRestartSec=10\n"));
  // The stop ends the whole control group, every rclone of the service with
  // it; no other kill mode is set anywhere in the unit.
  const size_t service = text.find("\n[Service]\n"), kill = text.find("\nKillMode=control-group\n"),
               install = text.find("\n[Install]\n");
  ASSERT_NE(kill, std::string::npos) << text;
  EXPECT_TRUE(service < kill && kill < install) << text;
  EXPECT_EQ(text.find("KillMode="), text.rfind("KillMode=")) << text;
  EXPECT_THAT(text,
              HasSubstr("\nDescription=Keeps Nimbrel drives mounted for every session, even before you log in.\n"));
  EXPECT_THAT(text, HasSubstr("\nExecStart=" +
                              unitExec({PathText(*ExecutablePath()), "service", "run", "-config",
                                        PathText(home / "conf" / "Nimbrel" / "config.json"), "-rclone-config",
                                        PathText(home / "conf" / "rclone" / "rclone.conf"), "-home", PathText(home)}) +
                              "\n"));
  EXPECT_THAT(text, HasSubstr("\nWantedBy=multi-user.target\n"));
  struct stat st;
  ASSERT_EQ(::stat(unit().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(ServiceLinuxTest, AnInstalledUnitIsLeftUntouched) {
  WriteFile(unit(), "[Service]\nExecStart=/old/nimbrel service run\n");
  ASSERT_TRUE(InstallService());
  EXPECT_EQ(ReadFile(unit()), "[Service]\nExecStart=/old/nimbrel service run\n");
  EXPECT_FALSE(fs::exists(log()));
}

TEST_F(ServiceLinuxTest, RemoveStopsDisablesAndDeletes) {
  ASSERT_TRUE(RemoveService());  // nothing installed: nothing to do
  EXPECT_FALSE(fs::exists(log()));

  WriteFile(unit(), "[Service]\n");
  // A unit that will not stop is still removed.
  env_.Set("FAKE_SYSTEMCTL_FAIL", "stop");
  ASSERT_TRUE(RemoveService());
  EXPECT_FALSE(ServiceInstalled());
  EXPECT_EQ(ReadFile(log()), "stop nimbrel.service\ndisable nimbrel.service\ndaemon-reload\n");
}

TEST_F(ServiceLinuxTest, FailuresNameTheirStep) {
  // No systemctl at all.
  {
    support::ScopedEnv path("PATH", PathText(tmp_.path()));
    for (Status s : {InstallService(), RemoveService()}) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), "service manager: systemctl is not on the search path");
    }
  }
  // systemd refuses the unit: it is not left behind looking installed.
  env_.Set("FAKE_SYSTEMCTL_FAIL", "daemon-reload");
  Status s = InstallService();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), HasSubstr("create service: systemctl daemon-reload: exit status 1"));
  EXPECT_THAT(s.error().Message(), HasSubstr("Failed to daemon-reload: stand-in failure"));
  EXPECT_FALSE(ServiceInstalled());

  env_.Set("FAKE_SYSTEMCTL_FAIL", "start");
  s = InstallService();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), HasSubstr("systemctl start: exit status 1"));
  EXPECT_TRUE(ServiceInstalled());
}

TEST_F(ServiceLinuxTest, RunAsRootForSomeoneTheUnitServesThatUser) {
  ASSERT_EQ(::geteuid(), 0u) << "this test needs root (as CI runs)";
  env_.Set("PKEXEC_UID", "65534");  // nobody
  auto user = installingUser();
  ASSERT_TRUE(user) << user.error().Message();
  EXPECT_EQ(user->uid, 65534u);
  EXPECT_EQ(user->name, "nobody");
  EXPECT_EQ(user->home, "/nonexistent");
  EXPECT_EQ(user->config, "/nonexistent/.config/Nimbrel/config.json");
  EXPECT_EQ(user->rclone_config, "/nonexistent/.config/rclone/rclone.conf");
  EXPECT_THAT(unitText("/usr/bin/nimbrel", *user), HasSubstr("\nType=simple\nUser=65534\nExecStart="));

  // The files the user named (a custom XDG_CONFIG_HOME of theirs) win over
  // their home's defaults; the account stays theirs.
  user = installingUser(
      ServiceFiles{.config = "/srv/u/cfg/Nimbrel/config.json", .rclone_config = "/srv/u/cfg/rclone/rclone.conf"});
  ASSERT_TRUE(user);
  EXPECT_EQ(user->uid, 65534u);
  EXPECT_EQ(user->config, "/srv/u/cfg/Nimbrel/config.json");
  EXPECT_EQ(user->rclone_config, "/srv/u/cfg/rclone/rclone.conf");
  EXPECT_EQ(user->home, "/nonexistent");

  // sudo says so the same way.
  env_.Set("PKEXEC_UID", std::nullopt);
  env_.Set("SUDO_UID", "65534");
  user = installingUser();
  ASSERT_TRUE(user);
  EXPECT_EQ(user->uid, 65534u);

  // An account that cannot be found is an error, never a unit run as root.
  env_.Set("SUDO_UID", "4000000000");
  EXPECT_FALSE(installingUser());
  env_.Set("SUDO_UID", std::nullopt);
  env_.Set("PKEXEC_UID", "4000000000");
  EXPECT_FALSE(installingUser());
  EXPECT_FALSE(InstallService());
  EXPECT_FALSE(ServiceInstalled());

  // Root itself: root's files, and the unit says so.
  env_.Set("PKEXEC_UID", std::nullopt);
  user = installingUser();
  ASSERT_TRUE(user);
  EXPECT_EQ(user->uid, 0u);
  EXPECT_EQ(user->home, tmp_.path() / "home");
  EXPECT_THAT(unitText("/usr/bin/nimbrel", *user), HasSubstr("\nUser=0\n"));
}

TEST_F(ServiceLinuxTest, TheUnitNamesTheAccountByNumberWhateverItsName) {
  // Names useradd refuses can still come from a directory service.
  for (const std::string name : {"DOMAIN\\bob", "bob smith", "", "x\nUser=root", "%u$HOME"}) {
    SCOPED_TRACE(name);
    const ServiceUser user{.uid = 1234, .name = name, .config = "/c", .rclone_config = "/r", .home = "/h"};
    const std::string text = unitText("/usr/bin/nimbrel", user);
    EXPECT_THAT(text, HasSubstr("\nUser=1234\n"));
    size_t users = 0;
    for (size_t at = text.find("User="); at != std::string::npos; at = text.find("User=", at + 1)) ++users;
    EXPECT_EQ(users, 1u) << text;
  }
}

// ---- Elevation ----

class ElevateLinuxTest : public ::testing::Test {
 protected:
  // A stand-in pkexec: a script that exits with `code`, or runs its
  // arguments when `code` is empty.
  fs::path pkexec(const std::string& code) {
    fs::path p = tmp_.path() / ("pkexec-" + (code.empty() ? std::string("run") : code));
    WriteFile(p, "#!/bin/sh\n" + (code.empty() ? std::string("exec \"$@\"\n") : "exit " + code + "\n"));
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  support::TempFolder tmp_;
};

TEST_F(ElevateLinuxTest, OutcomesOfTheElevatedRun) {
  struct Case {
    std::string name;
    bool as_root;
    std::string pkexec_code;  // "" runs the program; "none" means no pkexec
    std::vector<std::string> args;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"root runs it directly", true, "none", {"exit", "0"}, ""},
      {"root, failing step", true, "none", {"exit", "1"}, "the elevated step failed (exit 1); see the log"},
      {"through pkexec", false, "", {"exit", "0"}, ""},
      {"through pkexec, failing step", false, "", {"exit", "3"}, "the elevated step failed (exit 3); see the log"},
      {"prompt dismissed", false, "126", {"exit", "0"}, "administrator approval was not given: exit status 126"},
      {"not authorised", false, "127", {"exit", "0"}, "administrator approval was not given: exit status 127"},
      {"no pkexec", false, "none", {"exit", "0"}, "administrator approval was not given: pkexec is not installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ElevateOptions opts;
    opts.exe = ToolPath("testchild");
    opts.as_root = c.as_root;
    if (c.pkexec_code != "none") opts.pkexec = pkexec(c.pkexec_code);
    Status s = elevateWith(opts, c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().Message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.error);
    }
  }
}

// Through a pkexec that behaves as the real one (root's home folder, a
// cleared environment): the step is the program by its absolute path with
// every path it needs among its arguments, and it gets them.
TEST_F(ElevateLinuxTest, TheStepGetsItsArgumentsThroughACleanPkexec) {
  const fs::path root_home = tmp_.path() / "root-home";
  const fs::path noted = tmp_.path() / "noted";
  fs::create_directories(root_home);
  ElevateOptions opts;
  opts.exe = tmp_.path() / "step";
  WriteFile(opts.exe, "#!/bin/sh\necho \"$PWD|$HOME|$USER|$STEP_LEAK|$*\" > '" + PathText(noted) + "'\n");
  fs::permissions(opts.exe, fs::perms::owner_all);
  opts.pkexec = ToolPath("fake_pkexec");
  support::ScopedEnv env;
  env.Set("FAKE_PKEXEC_HOME", PathText(root_home));
  env.Set("FAKE_PKEXEC_EXIT", std::nullopt);
  env.Set("STEP_LEAK", "the user's");
  Status s = elevateWith(opts, {"service", "install", "-config", "/home/ada/.config/Nimbrel/config.json"});
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(ReadFile(noted), PathText(root_home) + "|" + PathText(root_home) +
                                 "|root||service install -config /home/ada/.config/Nimbrel/config.json\n");

  env.Set("FAKE_PKEXEC_EXIT", "126");
  s = elevateWith(opts, {"service", "install"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "administrator approval was not given: exit status 126");
}

TEST_F(ElevateLinuxTest, AStepStillRunningAfterTheWaitFailsAndIsNotKilled) {
  // The elevated step finishes a moment after the wait: it writes a file.
  const fs::path marker = tmp_.path() / "done";
  ElevateOptions opts;
  opts.exe = ToolPath("testchild");
  opts.pkexec = tmp_.path() / "pkexec-slow";
  WriteFile(opts.pkexec, "#!/bin/sh\nsleep 0.3\necho done > '" + PathText(marker) + "'\n");
  fs::permissions(opts.pkexec, fs::perms::owner_all);
  opts.wait = std::chrono::milliseconds(20);
  Status s = elevateWith(opts, {"exit", "0"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "the elevated step failed (exit 259); see the log");
  for (int i = 0; i < 1000 && !fs::exists(marker); ++i) usleep(10000);
  EXPECT_TRUE(fs::exists(marker));
}

}  // namespace
}  // namespace nimbrel::shell
