#include <gtest/gtest.h>

#include <thread>

#include "base/process.h"
#include "update/internal.h"
#include "update_fixture.h"

namespace nimbrel::update {
namespace {

using namespace std::chrono_literals;
using ApplyWindowsTest = UpdateTest;

// Waits up to `limit` for `done`; true when it came.
template <class Pred>
bool waitFor(std::chrono::seconds limit, Pred done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

void copyTool(const std::filesystem::path& to) {
  std::filesystem::create_directories(to.parent_path());
  std::filesystem::copy_file(support::ToolPath("update_standin"), to,
                             std::filesystem::copy_options::overwrite_existing);
}

// The whole hand-over with stand-ins: an application that runs until told to
// quit, an installer that notes whether the application had ended when it ran,
// and the application started again at its old path (one with a blank in it).
// Wine's own tasklist lists nothing and it has no timeout, so stand-ins of
// both come first on the search path. The second round puts the application,
// the installer, the log and the script itself under a folder whose name no
// code page holds: the script reaches them all the same.
TEST_F(ApplyWindowsTest, WaitsForTheAppRunsTheInstallerAndStartsTheAppAgain) {
  const auto tools = Root() / "tools";
  copyTool(tools / "tasklist.exe");
  copyTool(tools / "timeout.exe");
  env_.Set("PATH", PathText(tools) + ";" + Getenv("PATH").value_or(""));

  const std::filesystem::path bases[] = {Root(), Root() / PathFromText("Jösé 文件")};
  for (const auto& base : bases) {
    SCOPED_TRACE(PathText(base));
    const bool plain = base == Root();
    if (!plain) {
      // The log and the script's folder under the same name.
      env_.Set("APPDATA", PathText(base / "config"));
      env_.Set("TEMP", PathText(base / "temp"));
      env_.Set("TMP", PathText(base / "temp"));
      std::filesystem::create_directories(base / "temp");
    }
    const auto program = base / "Program Files" / "Nimbrel" / "Nimbrel.exe";
    copyTool(program);
    support::WriteFile(program.parent_path() / "Uninstall.exe", "MZ");
    const auto installer = (plain ? Downloads() : base / "downloads") / "NimbrelSetup-0.3.4.exe";
    copyTool(installer);
    // The stand-ins note what they did in an ASCII folder (they read it with
    // the narrow getenv).
    const auto records = Root() / (plain ? "records" : "records-unicode");
    std::filesystem::create_directories(records);
    env_.Set("NIMBREL_STANDIN_DIR", PathText(records));

    auto app = Process::Start(Context::Background(), Command{.program = PathText(program), .args = {"--hold"}});
    ASSERT_TRUE(app) << app.error().Message();
    const std::string pid = std::to_string((*app)->Pid());

    auto sink = std::make_shared<MemorySink>();
    Logger logger(Level::kDebug, {sink});
    Release release{"0.3.4", "15 Dec 2026", {}};
    auto applied = applyFor(installer, release, logger, program, (*app)->Pid());
    ASSERT_TRUE(applied) << applied.error().Message();
    EXPECT_NE(sink->Text().find("msg=\"update helper started; quitting for the installer\" target=0.3.4"),
              std::string::npos)
        << sink->Text();
    auto marker = ReadMarker();
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->target, "0.3.4");

    const auto log = LogPath();
    if (!plain) {
      EXPECT_TRUE(PathText(log).starts_with(PathText(base))) << PathText(log);
    }
    ASSERT_TRUE(
        waitFor(60s, [&] { return support::ReadFile(log).find("waiting for pid " + pid) != std::string::npos; }))
        << "the script did not start: " << support::ReadFile(log);
    if (plain) {
      // The script checks once a second; a script that did not wait would
      // have run the installer by now.
      std::this_thread::sleep_for(2500ms);
      EXPECT_FALSE(std::filesystem::exists(records / "installer")) << "the installer ran while the app was running";
      EXPECT_EQ(support::ReadFile(log).find("running installer"), std::string::npos);
    }

    support::WriteFile(records / "quit", "");
    EXPECT_TRUE((*app)->Wait().Success());
    ASSERT_TRUE(waitFor(60s, [&] { return std::filesystem::exists(records / "restarted"); }))
        << "the app was not started again: " << support::ReadFile(log);
    EXPECT_EQ(support::ReadFile(records / "installer"), "after the app");
    EXPECT_EQ(support::ReadFile(records / "restarted"), "0 arguments");
    ASSERT_TRUE(waitFor(30s, [&] { return support::ReadFile(log).find("started") != std::string::npos; }));
    const std::string text = support::ReadFile(log);
    EXPECT_NE(text.find(" update to 0.3.4: waiting for pid " + pid), std::string::npos) << text;
    EXPECT_NE(text.find("running installer"), std::string::npos) << text;
    EXPECT_NE(text.find("installer exit code 3"), std::string::npos) << text;
    // The next start reads the installer's code; a failed installer stays.
    EXPECT_EQ(support::ReadFile(resultPath().value()), "3\r\n");
    EXPECT_TRUE(std::filesystem::exists(installer));
  }
  EXPECT_TRUE(CanApply() == false);  // the test program itself has no uninstaller beside it
}

TEST_F(ApplyWindowsTest, AVersionTheScriptCannotCarryLeavesNoTrace) {
  auto sink = std::make_shared<MemorySink>();
  Logger logger(Level::kDebug, {sink});
  Release release{"0.3.4&calc", "", {}};
  auto applied = applyFor(Root() / "NimbrelSetup.exe", release, logger, Root() / "Nimbrel.exe", 4242);
  ASSERT_FALSE(applied);
  EXPECT_NE(applied.error().Message().find("cannot carry"), std::string::npos);
  EXPECT_FALSE(ReadMarker());
  EXPECT_EQ(sink->Text(), "");
}

}  // namespace
}  // namespace nimbrel::update
