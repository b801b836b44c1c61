// The Linux hand-over: the verified Debian package is installed by apt-get
// (through pkexec unless root) once the application has ended, and the
// program is started again. apt-get and pkexec are stand-ins first on the
// search path: nothing is really installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/process.h"
#include "support/wait.h"
#include "update/internal.h"
#include "update_fixture.h"

namespace nimbrel::update {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void makeExecutable(const fs::path& p, const std::string& text) {
  support::WriteFile(p, text);
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

class ApplyLinuxTest : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    bin_ = Root() / "bin";
    fs::create_directories(bin_);
    // apt-get notes where it runs and what it was asked; pkexec notes itself
    // and runs the rest.
    makeExecutable(bin_ / "apt-get", "#!/bin/sh\necho \"apt-get $PWD $*\" >> \"$HANDOVER_RECORD\"\nexit 0\n");
    makeExecutable(bin_ / "pkexec", "#!/bin/sh\necho \"pkexec $1\" >> \"$HANDOVER_RECORD\"\nexec \"$@\"\n");
    makeExecutable(Root() / "program", "#!/bin/sh\necho restarted >> \"$HANDOVER_RECORD\"\n");
    env_.Set("PATH", PathText(bin_) + ":" + Getenv("PATH").value_or("/usr/bin:/bin"));
    env_.Set("HANDOVER_RECORD", PathText(record()));
  }
  fs::path record() const { return Root() / "record.txt"; }

  fs::path bin_;
};

TEST_F(ApplyLinuxTest, InstallsThePackageOnceTheAppHasEnded) {
  EXPECT_TRUE(handOverSupported());
  const fs::path folder = Root() / "cache" / "Nimbrel" / "updates";
  fs::create_directories(folder);
  support::WriteFile(folder / "nimbrel_0.3.4_amd64.deb", "!<arch>\n");

  // The application: a child that runs until the test ends it.
  auto app = Process::Start(Context::Background(), Command{"/bin/sleep", {"600"}});
  ASSERT_TRUE(app);
  const int64_t pid = (*app)->Pid();

  auto logs = std::make_shared<MemorySink>();
  Logger logger(Level::kDebug, {logs});
  Release release{"0.3.4", "2026-12-20", {}, true};
  ASSERT_TRUE(applyFor(folder / "nimbrel_0.3.4_amd64.deb", release, logger, Root() / "program", pid));
  EXPECT_NE(logs->Text().find("update helper started; quitting for the installer"), std::string::npos);
  auto marker = ReadMarker();
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->target, "0.3.4");

  // The helper waits for the application.
  const fs::path log = LogPath();
  ASSERT_TRUE(support::WaitFor([&] {
    return support::ReadFile(log).find("update to 0.3.4: waiting for pid " + std::to_string(pid)) != std::string::npos;
  })) << support::ReadFile(log);
  EXPECT_FALSE(fs::exists(record())) << support::ReadFile(record());

  (*app)->Kill();
  (*app)->Wait();
  ASSERT_TRUE(support::WaitFor([&] { return support::ReadFile(log).find("started ") != std::string::npos; }))
      << support::ReadFile(log);
  ASSERT_TRUE(support::WaitFor([&] { return support::ReadFile(record()).find("restarted") != std::string::npos; }));

  std::string expected;
  if (::geteuid() != 0) expected += "pkexec " + PathText(bin_ / "apt-get") + "\n";
  expected += "apt-get " + PathText(folder) + " install -y ./nimbrel_0.3.4_amd64.deb\nrestarted\n";
  EXPECT_EQ(support::ReadFile(record()), expected);
  const std::string text = support::ReadFile(log);
  EXPECT_NE(text.find("running installer\n"), std::string::npos) << text;
  EXPECT_NE(text.find("installer exit code 0\n"), std::string::npos) << text;
}

// What cannot be handed over is refused before anything is written.
TEST_F(ApplyLinuxTest, RefusesBeforeItWritesAnything) {
  struct Case {
    const char* name;
    const char* file;
    bool keep_apt;
    const char* error;
  };
  const Case cases[] = {
      {"not a package", "NimbrelSetup.exe", true, "\"NimbrelSetup.exe\" is not a Debian package"},
      {"no apt-get", "nimbrel_0.3.4_amd64.deb", false,
       "apt-get is not installed: install the package from the web site with your package manager"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the stand-in, a search path that has no apt-get at all.
    env_.Set("PATH", c.keep_apt ? PathText(bin_) + ":/usr/bin:/bin" : PathText(Root() / "empty"));
    support::WriteFile(Root() / c.file, "x");
    auto logs = std::make_shared<MemorySink>();
    Logger logger(Level::kDebug, {logs});
    auto applied = applyFor(Root() / c.file, Release{"0.3.4", "", {}, true}, logger, Root() / "program", 4242);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().Message(), c.error);
    EXPECT_FALSE(ReadMarker());
    EXPECT_EQ(logs->Text(), "");
  }
}

// The feed's "linux" asset is what this system installs; a release with only
// the Windows installer is still offered, to be downloaded from the web page.
TEST_F(ApplyLinuxTest, TheDebianPackageIsTheInstallerHere) {
  const std::string exe = R"({"url": "https://example.org/NimbrelSetup.exe", "sha256": "ab", "size": 5})";
  const std::string deb = R"({"url": "https://example.org/nimbrel_0.3.4_amd64.deb", "sha256": "cd", "size": 7})";
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> url;  // the release's asset, or no release
    bool installable;
  };
  const Case cases[] = {
      {"both", R"({"version": "0.3.4", "windows": )" + exe + R"(, "linux": )" + deb + "}",
       "https://example.org/nimbrel_0.3.4_amd64.deb", true},
      {"package only", R"({"version": "0.3.4", "linux": )" + deb + "}", "https://example.org/nimbrel_0.3.4_amd64.deb",
       true},
      {"windows only", R"({"version": "0.3.4", "windows": )" + exe + "}", "https://example.org/NimbrelSetup.exe", false},
      {"package without address", R"({"version": "0.3.4", "linux": {"url": ""}})", std::nullopt, false},
      {"package of the same version", R"({"version": "0.3.3", "linux": )" + deb + "}", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serveFeed(200, c.body);
    auto got = Check(Context::Background(), "0.3.3");
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->has_value(), c.url.has_value());
    if (!c.url) continue;
    EXPECT_EQ((*got)->asset.url, *c.url);
    EXPECT_EQ((*got)->installable, c.installable);
  }
}

// Downloads go to the user's cache folder, never the shared temporary one.
TEST_F(ApplyLinuxTest, DownloadFolderIsTheUsersCache) {
  env_.Set("XDG_CACHE_HOME", PathText(Root() / "cache"));
  EXPECT_EQ(DownloadFolder().value(), Root() / "cache" / "Nimbrel" / "updates");
  env_.Set("XDG_CACHE_HOME", "relative/cache");
  env_.Set("HOME", PathText(Root() / "home"));
  EXPECT_EQ(DownloadFolder().value(), Root() / "home" / ".cache" / "Nimbrel" / "updates");
}

}  // namespace
}  // namespace nimbrel::update
