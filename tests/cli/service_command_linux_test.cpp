// `service install|uninstall` started by a plain user: the program runs itself
// again through pkexec (a stand-in here) with the same words and the user's
// own files, and that elevated step, run as root for the user, installs a
// unit for them and logs where they can read it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "base/context.h"
#include "base/paths.h"
#include "base/process.h"
#include "program.h"
#include "support/files.h"

namespace nimbrel::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Uid and gid 65534 play the plain user, both in setpriv and in the ownership of their folders.
constexpr uid_t kNobody = 65534;

// A failed stat gives (uid_t)-1, which never equals kNobody, so a missing path fails the owner
// checks.
uid_t ownerOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

class ServiceCommandLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "these tests need root (as CI runs) to run the program as another user";
    // The user's home, with their settings under a configuration folder of
    // their own choosing.
    fs::create_directories(conf());
    fs::create_directories(tmp_.path() / "rec");
    for (const fs::path& p : {home(), conf(), tmp_.path() / "rec"}) ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
    fs::create_directories(bin());
    support::WriteFile(bin() / "pkexec",
                       "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$PKEXEC_ARGS\"\nexit ${PKEXEC_EXIT:-0}\n");
    fs::permissions(bin() / "pkexec", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                                          fs::perms::group_read | fs::perms::others_read);
    // The elevated step calls systemctl through bin, so this fake receives those calls.
    fs::create_symlink(support::ToolPath("fake_systemctl"), bin() / "systemctl");
  }

  fs::path home() const { return tmp_.path() / "home"; }
  fs::path conf() const { return home() / "my conf"; }
  fs::path bin() const { return tmp_.path() / "bin"; }
  fs::path recorded() const { return tmp_.path() / "rec" / "args"; }
  fs::path units() const { return tmp_.path() / "units"; }
  fs::path userLog() const { return conf() / "Nimbrel" / "logs" / "service.log"; }

  // The program run as the plain user "nobody".
  RunOutput runAsUser(const std::vector<std::string>& args, const std::string& pkexec_exit) {
    Command cmd;
    cmd.program = "/usr/bin/setpriv";
    // setpriv switches to the plain user and drops supplementary groups, then runs the program.
    cmd.args = {"--reuid=65534", "--regid=65534", "--clear-groups", PathText(test::ProgramPath())};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.set_env = {{"HOME", PathText(home())},
                   {"XDG_CONFIG_HOME", PathText(conf())},
                   {"PATH", PathText(bin()) + ":/usr/bin:/bin"},
                   {"PKEXEC_ARGS", PathText(recorded())},
                   {"PKEXEC_EXIT", pkexec_exit}};
    // Without these variables the program sees no sign of elevation and takes the pkexec path.
    cmd.unset_env = {"PKEXEC_UID", "SUDO_UID", "XDG_DATA_HOME"};
    return run(std::move(cmd));
  }

  // The program run as root on the user's behalf, as pkexec would run it.
  RunOutput runElevated(const std::vector<std::string>& args, const std::string& fail) {
    Command cmd;
    cmd.program = PathText(test::ProgramPath());
    cmd.args = args;
    // HOME points at a root home inside the temporary folder, so the test can check later that
    // nothing was written there. PKEXEC_UID names the user as pkexec would. FAKE_SYSTEMCTL_FAIL
    // names the systemctl step to fail, and an empty value fails none.
    cmd.set_env = {{"HOME", PathText(tmp_.path() / "root")},
                   {"PATH", PathText(bin())},
                   {"PKEXEC_UID", std::to_string(kNobody)},
                   {"NIMBREL_SYSTEMD_UNIT_DIR", PathText(units())},
                   {"FAKE_SYSTEMCTL_LOG", PathText(tmp_.path() / "systemctl.log")},
                   {"FAKE_SYSTEMCTL_FAIL", fail}};
    // The user's configuration folder is removed from the environment, so it can only come from
    // the -config, -rclone-config and -home arguments.
    cmd.unset_env = {"XDG_CONFIG_HOME", "SUDO_UID", "XDG_DATA_HOME"};
    return run(std::move(cmd));
  }

  static RunOutput run(Command cmd) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    auto out = nimbrel::Run(ctx, std::move(cmd));
    cancel();
    EXPECT_TRUE(out.has_value()) << out.error().Message();
    return out ? *out : RunOutput{};
  }

  std::vector<std::string> recordedArgs() const {
    std::vector<std::string> out;
    std::istringstream in(support::ReadFile(recorded()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  support::TempFolder tmp_;
};

TEST_F(ServiceCommandLinuxTest, APlainUserRunsTheSameWordsAgainThroughPkexecWithTheirFiles) {
  struct Case {
    std::string word;
    std::string pkexec_exit;
    int status;
    std::string err;
  };
  // A pkexec exit of 1 means the elevated step ran and failed, so the error points at the user's
  // log; exit 126 means approval was refused.
  const Case cases[] = {
      {"install", "0", 0, ""},
      {"uninstall", "0", 0, ""},
      {"install", "1", 1, "error: the elevated step failed (exit 1); see the log " + PathText(userLog()) + "\n"},
      {"uninstall", "126", 1, "error: administrator approval was not given: exit status 126\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word + " " + c.pkexec_exit);
    // The record is removed before each case, so arguments left by an earlier case cannot pass the
    // check.
    fs::remove(recorded());
    RunOutput r = runAsUser({"service", c.word}, c.pkexec_exit);
    EXPECT_EQ(r.status.code, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
    // The same words are passed again, followed by the paths derived from the user's own
    // XDG_CONFIG_HOME and HOME.
    EXPECT_EQ(recordedArgs(),
              (std::vector<std::string>{PathText(test::ProgramPath()), "service", c.word, "-config",
                                        PathText(conf() / "Nimbrel" / "config.json"), "-rclone-config",
                                        PathText(conf() / "rclone" / "rclone.conf"), "-home", PathText(home())}));
    // The elevated step's log folder is the user's, made by the user.
    EXPECT_EQ(ownerOf(userLog().parent_path()), kNobody);
  }
}

TEST_F(ServiceCommandLinuxTest, TheElevatedStepInstallsForTheUserAndLogsInTheirFolder) {
  ASSERT_EQ(runAsUser({"service", "install"}, "0").status.code, 0);
  std::vector<std::string> again = recordedArgs();
  ASSERT_GE(again.size(), 3u);
  // Dropping the program path leaves exactly the arguments pkexec would have passed on.
  again.erase(again.begin());  // the program itself

  RunOutput r = runElevated(again, "");
  ASSERT_EQ(r.status.code, 0) << r.err;
  const std::string unit = support::ReadFile(units() / "nimbrel.service");
  // The unit runs the service as the user's uid, not as root.
  EXPECT_THAT(unit, HasSubstr("\nUser=65534\n"));
  EXPECT_THAT(unit, HasSubstr("\"-config\" \"" + PathText(conf() / "Nimbrel" / "config.json") + "\""));
  EXPECT_THAT(unit, HasSubstr("\"-rclone-config\" \"" + PathText(conf() / "rclone" / "rclone.conf") + "\""));
  EXPECT_THAT(unit, HasSubstr("\"-home\" \"" + PathText(home()) + "\""));
  EXPECT_THAT(support::ReadFile(userLog()), HasSubstr("msg=\"service installed\""));
  EXPECT_EQ(ownerOf(userLog()), kNobody) << "the service, run as the user, appends to it";
  EXPECT_FALSE(fs::exists(tmp_.path() / "root" / ".config")) << "nothing lands in root's home";

  // A failing elevated step leaves its reason in that same log.
  fs::remove(units() / "nimbrel.service");
  // "start" makes the fake systemctl fail at its start call.
  r = runElevated(again, "start");
  EXPECT_EQ(r.status.code, 1);
  EXPECT_THAT(support::ReadFile(userLog()), HasSubstr("msg=\"service install\""));
  EXPECT_THAT(support::ReadFile(userLog()), HasSubstr("systemctl start: exit status 1"));
}

}  // namespace
}  // namespace nimbrel::cli
