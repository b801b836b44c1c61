/*
 * Tests on Linux that UserConfigDir prefers XDG_CONFIG_HOME and otherwise uses HOME/.config. Also
 * tests that LookPath returns only an executable regular file and skips relative or empty PATH
 * entries. Environment changes are undone by ScopedEnv.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/paths.h"
#include "support/files.h"
#include "support/scoped_env.h"

namespace nimbrel {
namespace {

using support::ScopedEnv;

TEST(PathsLinuxTest, UserConfigDirFollowsXdgThenHome) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::optional<std::string> want;  // nothing: an error
  };
  // An absolute XDG_CONFIG_HOME wins. An unset, empty or relative one falls back to HOME with
  // ".config" appended. Without a usable HOME the call fails, and its message names
  // XDG_CONFIG_HOME.
  const Case cases[] = {
      {"/xdg/config", "/home/u", "/xdg/config"},         {"/xdg/config", std::nullopt, "/xdg/config"},
      {std::nullopt, "/home/u", "/home/u/.config"},      {"", "/home/u", "/home/u/.config"},
      {"relative/config", "/home/u", "/home/u/.config"},  // only an absolute path counts
      {std::nullopt, std::nullopt, std::nullopt},        {std::nullopt, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xdg.value_or("(unset)") + " " + c.home.value_or("(unset)"));
    ScopedEnv env;
    env.Set("XDG_CONFIG_HOME", c.xdg);
    env.Set("HOME", c.home);
    auto dir = UserConfigDir();
    if (c.want) {
      ASSERT_TRUE(dir.has_value()) << dir.error().Message();
      EXPECT_EQ(dir->string(), *c.want);
    } else {
      ASSERT_FALSE(dir.has_value());
      EXPECT_NE(dir.error().Message().find("XDG_CONFIG_HOME"), std::string::npos);
    }
  }
}

TEST(PathsLinuxTest, LookPathSkipsFilesThatCannotRun) {
  support::TempFolder tmp;
  std::filesystem::path dir = tmp.path();
  std::filesystem::create_directories(dir / "first");
  std::filesystem::create_directories(dir / "second");
  std::filesystem::create_directories(dir / "first" / "tool.d");
  std::ofstream(dir / "first" / "tool") << "#!/bin/sh\n";
  std::ofstream(dir / "second" / "tool") << "#!/bin/sh\n";
  ::chmod((dir / "first" / "tool").c_str(), 0644);
  ::chmod((dir / "second" / "tool").c_str(), 0755);
  ScopedEnv env;
  env.Set("PATH", (dir / "first").string() + ":" + (dir / "second").string());
  EXPECT_EQ(LookPath("tool"), dir / "second" / "tool");
  EXPECT_EQ(LookPath("tool.d"), std::nullopt);  // a folder is no program

  // Relative and empty entries would let the working folder pick the program.
  const auto cwd = std::filesystem::current_path();
  // The working folder holds an executable tool, so finding nothing shows that the empty, "." and
  // relative entries were skipped rather than resolved against it.
  std::filesystem::current_path(dir / "second");
  for (const char* path : {"", ":", ".", "../second", "first:."}) {
    SCOPED_TRACE(path);
    env.Set("PATH", path);
    EXPECT_EQ(LookPath("tool"), std::nullopt);
  }
  std::filesystem::current_path(cwd);
}

}  // namespace
}  // namespace nimbrel
