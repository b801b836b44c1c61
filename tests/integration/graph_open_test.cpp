// `nimbrel open` end to end: the program with a settings file in a temporary
// home, Debian's rclone reading the account's token from its own
// configuration, the fake Graph service, and stand-ins for xdg-open and
// zenity on the search path that record what they were asked to open.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/paths.h"
#include "base/process.h"
#include "config/config.h"
#include "support/fake_graph.h"
#include "support/files.h"
#include "support/scoped_env.h"

namespace nimbrel {
namespace {

class OpenCommandTest : public ::testing::Test {
 protected:
  // Gives drive d1 a web address and two files under Team. It writes shell scripts named xdg-open
  // and zenity that record their arguments, and saves settings that map profile Team (drive d1,
  // folder Team) to mnt_ through account a1, whose remote is ms-team.
  void SetUp() override {
    ASSERT_TRUE(LookPath("rclone")) << "rclone is needed for these tests (run scripts/setup)";
    fake_.AddDrive("d1", "https://contoso.sharepoint.com/sites/team/Shared Documents");
    fake_.AddFile("d1", "Team/Sub/A B.docx", "doc");
    fake_.AddFile("d1", "Team/r.pdf", "pdf");

    bin_ = tmp_.path() / "bin";
    for (const char* tool : {"xdg-open", "zenity"}) {
      // printf puts each argument on its own line in <tool>.called, so Called returns one line per
      // argument, in call order.
      support::WriteFile(bin_ / tool, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + PathText(tmp_.path()) + "/" +
                                          tool + ".called\"\n");
      // owner_all adds the execute bit; without it the program could not run the scripts found on
      // PATH.
      std::filesystem::permissions(bin_ / tool, std::filesystem::perms::owner_all);
    }
    env_.Set("HOME", PathText(tmp_.path() / "home"));
    env_.Set("XDG_CONFIG_HOME", PathText(tmp_.path() / "config"));
    env_.Set("RCLONE_CONFIG", PathText(tmp_.path() / "rclone.conf"));
    env_.Set("NIMBREL_GRAPH_ENDPOINT", fake_.root());
    // The script folder goes first, so these scripts shadow any installed tools; the fallback is
    // used only when PATH is unset.
    env_.Set("PATH", PathText(bin_) + ":" + Getenv("PATH").value_or("/usr/bin:/bin"));
    support::WriteFile(tmp_.path() / "rclone.conf",
                       "[ms-team]\ntype = onedrive\ndrive_id = d1\ndrive_type = documentLibrary\n"
                       "token = {\"access_token\":\"good-token\",\"token_type\":\"Bearer\",\"refresh_token\":\"r\","
                       "\"expiry\":\"2099-01-01T00:00:00Z\"}\n");

    mnt_ = PathText(tmp_.path() / "mnt" / "Team");
    config::Config cfg;
    cfg.Accounts = {config::Account{.ID = "a1", .Remote = "ms-team"}};
    cfg.Profiles = std::vector<config::Profile>{
        {.Label = "Team", .Backend = "graph", .Account = "a1", .DriveID = "d1", .Path = "Team", .MountDir = mnt_}};
    // Saved only after the environment points into the temporary folder.
    ASSERT_TRUE(config::Save(cfg));
  }

  // Prepends the "open" subcommand. If the program cannot be run at all, it records a failure and
  // returns an empty RunOutput, so the caller's checks fail instead of reading an error value.
  RunOutput Open(std::vector<std::string> args) {
    args.insert(args.begin(), "open");
    auto out = nimbrel::Run(Context::Background(), Command{PathText(support::BuildDir() / "nimbrel"), std::move(args)});
    EXPECT_TRUE(out) << out.error().Message();
    return out ? *out : RunOutput{};
  }
  std::string Called(const std::string& tool) { return support::ReadFile(tmp_.path() / (tool + ".called")); }
  // Walks the whole temporary folder and returns the first file named opener.log, so the test does
  // not depend on where the program puts it; returns "" when there is none.
  std::string OpenerLog() {
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp_.path())) {
      if (e.path().filename() == "opener.log") return support::ReadFile(e.path());
    }
    return "";
  }

  support::FakeGraph fake_;
  support::TempFolder tmp_;
  support::ScopedEnv env_;
  std::filesystem::path bin_;
  std::string mnt_;
};

TEST_F(OpenCommandTest, ADriveFileOpensOnItsSharePointAddress) {
  RunOutput r = Open({mnt_ + "/Sub/A B.docx"});
  EXPECT_TRUE(r.status.Success()) << r.err;
  // Traced: mnt_/Sub/A B.docx becomes Sub/A B.docx, gets the profile's folder prefixed as
  // Team/Sub/A B.docx, and has its space written as %20 before being appended to the drive's web
  // address.
  const std::string url = "https://contoso.sharepoint.com/sites/team/Shared Documents/Team/Sub/A%20B.docx";
  EXPECT_EQ(r.out, "Opening " + url + "\n  in Microsoft Word\n");
  EXPECT_EQ(Called("xdg-open"), url + "\n");
  std::string log = OpenerLog();
  EXPECT_NE(log.find("msg=resolved"), std::string::npos) << log;
  EXPECT_NE(log.find("msg=launched"), std::string::npos) << log;
  // The first request to the fake carried the access token from rclone.conf.
  EXPECT_EQ(fake_.Log().front().auth, "Bearer good-token");
}

TEST_F(OpenCommandTest, FilesOffTheDriveOrUnknownToSharePointOpenLocally) {
  const std::string elsewhere = PathText(tmp_.path() / "notes.docx");
  RunOutput r = Open({elsewhere});
  EXPECT_TRUE(r.status.Success()) << r.err;
  // This path is under the mount folder but the fake has no such file, which takes the not-found
  // branch; notes.docx lies outside every mount folder.
  RunOutput gone = Open({mnt_ + "/deleted.xlsx"});
  EXPECT_TRUE(gone.status.Success()) << gone.err;
  EXPECT_EQ(Called("xdg-open"), elsewhere + "\n" + mnt_ + "/deleted.xlsx\n");
  std::string log = OpenerLog();
  EXPECT_NE(log.find("not on a drive; opening locally"), std::string::npos) << log;
  EXPECT_NE(log.find("level=WARN msg=\"not found in SharePoint; opening the drive copy\""), std::string::npos)
      << log;
}

TEST_F(OpenCommandTest, ARefusedTokenShowsTheExplainedSentence) {
  // The fake now accepts only a different token, so the request with good-token is refused.
  fake_.token = "another-token";
  RunOutput r = Open({mnt_ + "/r.pdf"});
  EXPECT_FALSE(r.status.Success());
  const std::string sentence = "Microsoft 365 refused the request. Open Nimbrel and sign in again.";
  // Standard error is a pipe here, not a console: the message box shows the
  // sentence, and the command fails with it.
  EXPECT_NE(Called("zenity").find("--text=" + sentence), std::string::npos) << Called("zenity");
  EXPECT_NE(r.err.find(sentence), std::string::npos) << r.err;
  // Nothing is opened once the request is refused.
  EXPECT_EQ(Called("xdg-open"), "");
  EXPECT_NE(OpenerLog().find("open failed"), std::string::npos);
}

TEST_F(OpenCommandTest, OneFileExactly) {
  // Both zero and two arguments must fail with the usage line.
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"a", "b"}}) {
    RunOutput r = Open(args);
    EXPECT_FALSE(r.status.Success());
    EXPECT_NE(r.err.find("usage: nimbrel open FILE"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace nimbrel
