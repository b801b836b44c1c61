// The `shell` command of the built program, in a temporary home.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/paths.h"
#include "base/process.h"
#include "support/files.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using support::ReadFile;
using support::WriteFile;
using ::testing::HasSubstr;

// Runs the built program with HOME and both XDG folders inside a temporary folder, so registering
// writes there and each test starts from an empty home.
class ShellCommandTest : public ::testing::Test {
 protected:
  RunOutput run(std::vector<std::string> args) {
    Command cmd{.program = PathText(support::ToolPath("nimbrel")), .args = std::move(args)};
    // The helpers below build their paths from these same three values; changing one here means
    // changing them too.
    cmd.set_env = {{"HOME", PathText(home())},
                   {"XDG_CONFIG_HOME", PathText(home() / "conf")},
                   {"XDG_DATA_HOME", PathText(home() / "data")}};
    auto out = nimbrel::Run(Context::Background(), std::move(cmd));
    EXPECT_TRUE(out) << out.error().Message();
    // A program that could not be started was already recorded as a failure above; an empty result
    // lets the test carry on to its other checks.
    return out ? *out : RunOutput{};
  }
  fs::path home() const { return tmp_.path() / "home"; }
  fs::path verb() const { return home() / "data" / "applications" / "nimbrel-open-live.desktop"; }
  fs::path bookmarks() const { return home() / "conf" / "gtk-3.0" / "bookmarks"; }

  support::TempFolder tmp_;
};

TEST_F(ShellCommandTest, WrongUseFailsWithAnErrorLine) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"shell"}, "error: usage: nimbrel shell register|unregister\n"},
      {{"shell", "bogus"}, "error: unknown shell command \"bogus\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    RunOutput r = run(c.args);
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, 1);
    EXPECT_THAT(r.err, HasSubstr(c.err));
  }
  // Wrong use must not register anything as a side effect.
  EXPECT_FALSE(fs::exists(verb()));
}

TEST_F(ShellCommandTest, RegisterThenUnregister) {
  RunOutput r = run({"shell", "register"});
  ASSERT_TRUE(r.status.Success()) << r.err;
  std::string entry = ReadFile(verb());
  EXPECT_THAT(entry, HasSubstr("\nName=Open live in Office\n"));
  // The entry runs the program by its canonical path, with the chosen file as `%f`.
  EXPECT_THAT(entry, HasSubstr("\nExec=" + PathText(fs::canonical(support::ToolPath("nimbrel"))) + " open %f\n"));

  // What unregister removes: the verb, the login item and our own bookmarks;
  // the user's bookmark stays.
  WriteFile(home() / "conf" / "autostart" / "nimbrel.desktop", "[Desktop Entry]\n");
  // Two bookmarks, but only the second is listed in `sidebar.json` below; that record is what
  // marks it as the program's own.
  WriteFile(bookmarks(), "file:///srv/mine Mine\nfile:///mnt/team Team\n");
  WriteFile(home() / "conf" / "Nimbrel" / "sidebar.json",
            R"({"entries":[{"label":"Team","target":"/mnt/team","line":"file:///mnt/team Team"}]})");

  r = run({"shell", "unregister"});
  ASSERT_TRUE(r.status.Success()) << r.err;
  EXPECT_FALSE(fs::exists(verb()));
  EXPECT_FALSE(fs::exists(home() / "conf" / "autostart" / "nimbrel.desktop"));
  // Only the line recorded in `sidebar.json` goes, and the user's line stays as written.
  EXPECT_EQ(ReadFile(bookmarks()), "file:///srv/mine Mine\n");
  EXPECT_FALSE(fs::exists(home() / "conf" / "Nimbrel" / "sidebar.json"));
}

}  // namespace
}  // namespace nimbrel
