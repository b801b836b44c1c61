// The Linux hand-over: the verified Debian package is installed by apt-get
// (through pkexec unless root) once the application has ended, and the
// program is started again. apt-get and pkexec are stand-ins first on the
// search path: nothing is really installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <regex>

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
    // NIMBREL_TEST_REAL_PKEXEC=1 runs the hand-over through the system's
    // pkexec (as root, with polkitd on a system bus): root's home is /root.
    real_pkexec_ = Getenv("NIMBREL_TEST_REAL_PKEXEC").value_or("") == "1";
    root_home_ = real_pkexec_ ? fs::path("/root") : Root() / "root-home";
    fs::create_directories(bin_);
    fs::create_directories(root_home_);
    // apt-get notes where it runs, what it was asked, what it was given and
    // the environment it matters that it has. It runs behind pkexec, which
    // clears the environment: what it needs is written into it.
    const std::string record = PathText(record_path());
    makeExecutable(bin_ / "apt-get",
                   "#!/bin/sh\n"
                   "echo \"apt-get cwd=$PWD $* frontend=$DEBIAN_FRONTEND home=$HOME leak=$HANDOVER_LEAK\" >> '" +
                       record +
                       "'\n"
                       "for a; do f=$a; done\n"
                       "cp \"$f\" '" +
                       PathText(Root() / "installed.deb") +
                       "'\n"
                       "stat -c 'folder %a %u' \"${f%/*}\" >> '" +
                       record + "'\nexit 0\n");
    if (!real_pkexec_) fs::create_symlink(support::ToolPath("fake_pkexec"), bin_ / "pkexec");
    makeExecutable(Root() / "program", "#!/bin/sh\necho restarted >> '" + record + "'\n");
    env_.Set("PATH", PathText(bin_) + ":" + Getenv("PATH").value_or("/usr/bin:/bin"));
    env_.Set("FAKE_PKEXEC_HOME", PathText(root_home_));
    env_.Set("FAKE_PKEXEC_LOG", PathText(Root() / "pkexec.log"));
    env_.Set("FAKE_PKEXEC_EXIT", std::nullopt);
    env_.Set("HANDOVER_LEAK", "the user's environment");
    // The root step's own temporary folder, to see it go.
    fs::create_directories(Root() / "tmp");
    env_.Set("TMPDIR", PathText(Root() / "tmp"));
  }
  fs::path record_path() const { return Root() / "record.txt"; }
  fs::path folder() const { return Root() / "cache" / "Nimbrel" / "updates"; }

  // The package in the download folder and its release.
  Release package(const std::string& body) {
    fs::create_directories(folder());
    fs::remove(folder() / "nimbrel_0.3.4_amd64.deb");
    support::WriteFile(folder() / "nimbrel_0.3.4_amd64.deb", body);
    Release release{"0.3.4", "2026-12-20", {}, true};
    release.asset.sha256 = sha256Hex(body);
    // The feed's checksum may be written in capitals.
    for (char& c : release.asset.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    release.asset.size = static_cast<int64_t>(body.size());
    return release;
  }

  // Hands over for a running application, lets `meanwhile` act while the
  // helper waits, ends the application and waits for the program to start
  // again. Returns the hand-over log.
  std::string handOver(const Release& release, bool elevate, const std::function<void()>& meanwhile = {}) {
    auto app = Process::Start(Context::Background(), Command{"/bin/sleep", {"600"}});
    EXPECT_TRUE(app);
    if (!app) return "";
    const int64_t pid = (*app)->Pid();
    auto logs = std::make_shared<MemorySink>();
    Logger logger(Level::kDebug, {logs});
    Status applied = applyFor(folder() / "nimbrel_0.3.4_amd64.deb", release, logger, Root() / "program", pid, elevate);
    EXPECT_TRUE(applied) << applied.error().Message();
    EXPECT_NE(logs->Text().find("update helper started; quitting for the installer"), std::string::npos);
    const fs::path log = LogPath();
    EXPECT_TRUE(support::WaitFor([&] {
      return support::ReadFile(log).find("update to 0.3.4: waiting for pid " + std::to_string(pid)) !=
             std::string::npos;
    })) << support::ReadFile(log);
    if (meanwhile) meanwhile();
    EXPECT_FALSE(fs::exists(record_path())) << support::ReadFile(record_path());
    (*app)->Kill();
    (*app)->Wait();
    EXPECT_TRUE(support::WaitFor([&] { return support::ReadFile(log).find("started ") != std::string::npos; }))
        << support::ReadFile(log);
    EXPECT_TRUE(
        support::WaitFor([&] { return support::ReadFile(record_path()).find("restarted") != std::string::npos; }));
    return support::ReadFile(log);
  }

  std::string result() { return support::ReadFile(resultPath().value()); }

  fs::path bin_;
  fs::path root_home_;
  bool real_pkexec_ = false;
};

// The package is installed once the app has ended: the privileged step runs
// as root directly, or through pkexec, which starts it in root's home with a
// clean environment. Either way apt-get is given the absolute path of a copy
// in a folder only root can write, checked there, and DEBIAN_FRONTEND; the
// package that ran is removed from the download folder.
TEST_F(ApplyLinuxTest, InstallsACheckedCopyOnceTheAppHasEnded) {
  EXPECT_TRUE(handOverSupported());
  const std::string body = support::PatternBytes(200000);
  for (const bool elevate : {false, true}) {
    SCOPED_TRACE(elevate ? "through pkexec" : "as root");
    fs::remove(record_path());
    fs::remove(Root() / "pkexec.log");
    fs::remove(LogPath());
    const Release release = package(body);
    const std::string log = handOver(release, elevate);
    auto marker = ReadMarker();
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->target, "0.3.4");

    const std::string rec = support::ReadFile(record_path());
    const std::regex line(elevate ? "apt-get cwd=" + PathText(root_home_) +
                                        " install -y (/tmp/[^ ]+/nimbrel_0\\.3\\.4_amd64\\.deb) "
                                        "frontend=noninteractive home=" +
                                        PathText(root_home_) + " leak=\n"
                                  : "apt-get cwd=[^ ]+ install -y (" + PathText(Root() / "tmp") +
                                        "/[^ ]+/nimbrel_0\\.3\\.4_amd64\\.deb) frontend=noninteractive home=[^ ]* "
                                        "leak=the user's environment\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(rec, m, line)) << rec;
    const fs::path copy = m[1].str();
    EXPECT_NE(rec.find("folder 700 0\n"), std::string::npos) << rec;
    EXPECT_TRUE(rec.ends_with("restarted\n")) << rec;
    EXPECT_EQ(support::ReadFile(Root() / "installed.deb"), body);
    EXPECT_FALSE(fs::exists(copy.parent_path())) << "the root step's folder stayed";
    if (!real_pkexec_) {
      EXPECT_EQ(support::ReadFile(Root() / "pkexec.log"),
                elevate ? "pkexec /bin/sh -c " + std::string(kDebRootStep) + " nimbrel-update-root " +
                              PathText(folder() / "nimbrel_0.3.4_amd64.deb") + " 200000 " + sha256Hex(body) + " " +
                              PathText(bin_ / "apt-get") + "\n"
                        : "");
    }
    EXPECT_FALSE(fs::exists(folder() / "nimbrel_0.3.4_amd64.deb")) << "the package that ran stayed";
    EXPECT_NE(log.find("running installer\n"), std::string::npos) << log;
    EXPECT_NE(log.find("installer exit code 0\n"), std::string::npos) << log;
    EXPECT_EQ(result(), "0\n");
  }
}

// The privileged step runs what it checked: a package swapped (or grown)
// while the helper waited is refused, and nothing is installed. A dismissed
// prompt installs nothing either. Both keep the package, note the code for
// the next start, which reports it and holds the release back.
TEST_F(ApplyLinuxTest, ASwappedPackageOrADismissedPromptInstallsNothing) {
  if (real_pkexec_) GTEST_SKIP() << "the system's pkexec cannot be told to refuse";
  const std::string body = support::PatternBytes(100000);
  std::string other = body;
  other[5000] ^= 0x55;
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    const char* pkexec_exit;
    const char* code;
    const char* report;
  };
  const fs::path deb = folder() / "nimbrel_0.3.4_amd64.deb";
  const Case cases[] = {
      {"swapped, same size", [&] { support::WriteFile(deb, other); }, "", "92",
       "The update to 0.3.4 was not installed: the downloaded file changed after it was checked. This is still "
       "0.3.3."},
      {"grown", [&] { support::WriteFile(deb, body + "x"); }, "", "91",
       "The update to 0.3.4 was not installed: the downloaded file changed after it was checked. This is still "
       "0.3.3."},
      {"replaced by a link",
       [&] {
         support::WriteFile(Root() / "elsewhere.deb", other);
         fs::remove(deb);
         fs::create_symlink(Root() / "elsewhere.deb", deb);
       },
       "", "92",
       "The update to 0.3.4 was not installed: the downloaded file changed after it was checked. This is still "
       "0.3.3."},
      {"prompt dismissed", nullptr, "126", "126",
       "The update to 0.3.4 was not installed: administrator approval was not given. This is still 0.3.3."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record_path());
    fs::remove(LogPath());
    fs::remove(Root() / "installed.deb");
    env_.Set("FAKE_PKEXEC_EXIT", c.pkexec_exit);
    const Release release = package(body);
    const std::string log = handOver(release, /*elevate=*/true, c.meanwhile);
    EXPECT_EQ(support::ReadFile(record_path()), "restarted\n");
    EXPECT_FALSE(fs::exists(Root() / "installed.deb"));
    EXPECT_NE(log.find(std::string("installer exit code ") + c.code + "\n"), std::string::npos) << log;
    EXPECT_EQ(result(), std::string(c.code) + "\n");
    EXPECT_TRUE(fs::exists(deb));
    // No copy is left behind in the temporary folders.
    for (const fs::path& tmp : {fs::path("/tmp"), Root() / "tmp"}) {
      for (const auto& e : fs::directory_iterator(tmp)) {
        std::error_code ec;
        if (fs::exists(e.path() / "nimbrel_0.3.4_amd64.deb", ec)) ADD_FAILURE() << PathText(e.path()) << " stayed";
      }
    }

    // The start after it: the report, once; the release held back.
    auto report = Outcome("0.3.3");
    ASSERT_TRUE(report);
    EXPECT_FALSE(report->ok);
    EXPECT_EQ(report->message, c.report);
    EXPECT_FALSE(Outcome("0.3.3"));
    EXPECT_EQ(HeldBack("0.3.3"), std::optional<std::string>("0.3.4"));
    EXPECT_FALSE(fs::exists(resultPath().value()));
  }
}

// What cannot be handed over is refused before anything is written.
TEST_F(ApplyLinuxTest, RefusesBeforeItWritesAnything) {
  struct Case {
    const char* name;
    const char* file;
    bool keep_apt;
    const char* sha256;
    const char* error;
  };
  const std::string sum(64, 'a');
  const Case cases[] = {
      {"not a package", "NimbrelSetup.exe", true, sum.c_str(), "\"NimbrelSetup.exe\" is not a Debian package"},
      {"no apt-get", "nimbrel_0.3.4_amd64.deb", false, sum.c_str(),
       "apt-get is not installed: install the package from the web site with your package manager"},
      {"no checksum", "nimbrel_0.3.4_amd64.deb", true, "",
       "the release has no valid SHA-256 checksum; not installing it"},
      {"not a checksum", "nimbrel_0.3.4_amd64.deb", true, "ab' ; reboot",
       "the release has no valid SHA-256 checksum; not installing it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the stand-in, a search path that has no apt-get at all.
    env_.Set("PATH", c.keep_apt ? PathText(bin_) + ":/usr/bin:/bin" : PathText(Root() / "empty"));
    support::WriteFile(Root() / c.file, "x");
    auto logs = std::make_shared<MemorySink>();
    Logger logger(Level::kDebug, {logs});
    Release release{"0.3.4", "", {}, true};
    release.asset.sha256 = c.sha256;
    auto applied = applyFor(Root() / c.file, release, logger, Root() / "program", 4242);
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
      {"windows only", R"({"version": "0.3.4", "windows": )" + exe + "}", "https://example.org/NimbrelSetup.exe",
       false},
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
