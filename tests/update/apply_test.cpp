#include <gtest/gtest.h>

#include "golden.h"
#include "support/files.h"
#include "update/internal.h"

namespace nimbrel::update {
namespace {

Script goldenScript() {
  return Script{
      .log = PathFromText("C:\\Users\\Ada\\AppData\\Roaming\\Nimbrel\\logs\\update.log"),
      .version = "0.3.4",
      .pid = 4242,
      .installer = PathFromText("C:\\Users\\Ada\\AppData\\Local\\Temp\\nimbrel-updates\\NimbrelSetup-0.3.4.exe"),
      .program = PathFromText("C:\\Program Files\\Nimbrel\\Nimbrel.exe"),
  };
}

TEST(ScriptTest, MatchesTheGoldenFile) {
  auto text = scriptText(goldenScript());
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, kGoldenUpdateCmd);
  EXPECT_EQ(text->find('\r'), std::string::npos);
  EXPECT_TRUE(text->ends_with("echo started\n"));
}

TEST(ScriptTest, VersionsTheBatchLanguageWouldActOnAreRefused) {
  for (const char* version : {"0.3.4&calc", "0.3.4|calc", "0.3.4>x", "0.3.4<x", "0.3.4^", "0.3.4-%PATH%", "0.3.4\"",
                              "0.3.4\r\ncalc", "0.3.4\ncalc", ""}) {
    SCOPED_TRACE(version);
    Script s = goldenScript();
    s.version = version;
    auto text = scriptText(s);
    ASSERT_FALSE(text);
    EXPECT_NE(text.error().Message().find("holds characters the update script cannot carry"), std::string::npos)
        << text.error().Message();
  }
  // Suffixes the version rule cuts off are carried as they are.
  Script s = goldenScript();
  s.version = "0.3.4-rc1+build 7 (x64)";
  auto text = scriptText(s);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_NE(text->find("update to 0.3.4-rc1+build 7 (x64): waiting"), std::string::npos);
}

TEST(ScriptTest, PathsAreQuotedWithTheirPercentSignsDoubled) {
  Script s = goldenScript();
  s.log = PathFromText("C:\\Users\\100%\\logs\\update.log");
  s.installer = PathFromText("C:\\Temp\\A&B ^x\\%TEMP%.exe");
  s.program = PathFromText("C:\\Apps (x86)\\N&mbrel\\Nimbrel.exe");
  auto text = scriptText(s);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_NE(text->find("set \"LOG=C:\\Users\\100%%\\logs\\update.log\"\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("\n\"C:\\Temp\\A&B ^x\\%%TEMP%%.exe\" /S\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("\nstart \"\" \"C:\\Apps (x86)\\N&mbrel\\Nimbrel.exe\"\n"), std::string::npos) << *text;

  // Without a log folder the progress lines go to NUL.
  s.log.clear();
  text = scriptText(s);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("set \"LOG=NUL\"\n"), std::string::npos);

  for (const char* bad : {"C:\\a\"b\\x.exe", "C:\\a\nb\\x.exe"}) {
    SCOPED_TRACE(bad);
    Script b = goldenScript();
    b.installer = PathFromText(bad);
    EXPECT_FALSE(scriptText(b));
  }
}

TEST(CanApplyTest, OnlyBesideTheUninstaller) {
  support::TempFolder dir;
  EXPECT_FALSE(installedIn(dir.path()));
  std::filesystem::create_directory(dir.path() / "Uninstall.exe");  // a folder of that name does not count
  EXPECT_FALSE(installedIn(dir.path()));
  std::filesystem::remove(dir.path() / "Uninstall.exe");
  support::WriteFile(dir.path() / "Uninstall.exe", "MZ");
  EXPECT_TRUE(installedIn(dir.path()));
  // The test program was not installed by the installer.
  EXPECT_FALSE(CanApply());
}

}  // namespace
}  // namespace nimbrel::update
