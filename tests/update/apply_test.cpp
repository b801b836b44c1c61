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
      // The feed's checksum may be written in capitals; the script carries
      // it in lower case.
      .sha256 = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08",
      .size = 1234567,
  };
}

TEST(ScriptTest, MatchesTheGoldenFile) {
  auto text = scriptText(goldenScript());
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, kGoldenUpdateCmd);
  EXPECT_EQ(text->find('\r'), std::string::npos);
  EXPECT_TRUE(text->ends_with("echo started\n"));
}

// cmd.exe reads the script in the console's code page: the text stays ASCII
// whatever the paths hold, and the paths travel in the environment.
TEST(ScriptTest, TheTextIsAsciiAndThePathsTravelInTheEnvironment) {
  Script s = goldenScript();
  s.log = PathFromText("C:\\Users\\Jösé 文件\\AppData\\Roaming\\Nimbrel\\logs\\update.log");
  s.installer = PathFromText("C:\\Users\\Jösé 文件\\Temp\\NimbrelSetup-0.3.4.exe");
  s.program = PathFromText("C:\\Users\\Jösé 文件\\Nimbrel\\Nimbrel.exe");
  auto text = scriptText(s);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, kGoldenUpdateCmd);
  for (char c : *text) EXPECT_LT(static_cast<unsigned char>(c), 0x80u);

  auto env = scriptEnvironment(s);
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_EQ(*env, (std::vector<std::pair<std::string, std::string>>{
                      {"NIMBREL_UPDATE_LOG", PathText(s.log)},
                      {"NIMBREL_INSTALLER", PathText(s.installer)},
                      {"NIMBREL_APP", PathText(s.program)},
                      {"NIMBREL_UPDATE_RESULT", "NUL"},
                  }));
  // Every use of a variable in the script is quoted.
  for (const char* use :
       {"set \"LOG=%NIMBREL_UPDATE_LOG%\"\n", "\"%NIMBREL_UPDATE_RUNNER%\" update-run \"%NIMBREL_INSTALLER%\" ",
        "\nstart \"\" \"%NIMBREL_APP%\"\n"}) {
    EXPECT_NE(text->find(use), std::string::npos) << use;
  }
}

TEST(ScriptTest, VersionsTheBatchLanguageWouldActOnAreRefused) {
  for (const char* version : {"0.3.4&calc", "0.3.4|calc", "0.3.4>x", "0.3.4<x", "0.3.4^", "0.3.4-%PATH%", "0.3.4\"",
                              "0.3.4\r\ncalc", "0.3.4\ncalc", "", "0.3.4-bêta"}) {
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

// The checksum and size come from the web site as well and reach the
// script's text: only 64 hexadecimal digits and a decimal size get there.
// The installer itself is never started by the script, only by the step that
// checks it.
TEST(ScriptTest, TheChecksumAndSizeReachTheTextOnlyAsDigits) {
  for (const char* sum : {"", "9f86d081", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a0g",
                          "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 & calc",
                          "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a0%"}) {
    SCOPED_TRACE(sum);
    Script s = goldenScript();
    s.sha256 = sum;
    auto text = scriptText(s);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().Message(), "the release has no valid SHA-256 checksum; not installing it");
  }
  // A size that is not given is not checked: 0.
  Script s = goldenScript();
  s.size = -1;
  auto text = scriptText(s);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_NE(text->find("\"%NIMBREL_INSTALLER%\" 0 9f86d081"), std::string::npos) << *text;
  EXPECT_EQ(text->find("\"%NIMBREL_INSTALLER%\" /S"), std::string::npos);
}

// The hidden command's arguments, checked before anything is opened.
TEST(RunInstallerTest, RefusesArgumentsItCannotTrust) {
  const std::string sum = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{}, "usage: nimbrel update-run INSTALLER SIZE SHA256"},
      {{"setup.exe", "12"}, "usage: nimbrel update-run INSTALLER SIZE SHA256"},
      {{"setup.exe", "12", sum, "/D=C:\\x"}, "usage: nimbrel update-run INSTALLER SIZE SHA256"},
      {{"setup.exe", "-1", sum}, "the size \"-1\" is not a number of bytes"},
      {{"setup.exe", "", sum}, "the size \"\" is not a number of bytes"},
      {{"setup.exe", "1234567890123456789", sum}, "the size \"1234567890123456789\" is not a number of bytes"},
      {{"setup.exe", "12", sum.substr(1)}, "is not a SHA-256 in hexadecimal"},
      {{"setup.exe", "12", sum.substr(1) + "x"}, "is not a SHA-256 in hexadecimal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const InstallerRun run = RunInstaller(c.args);
    EXPECT_EQ(run.code, 2);
    EXPECT_NE(run.message.find(c.message), std::string::npos) << run.message;
  }
}

TEST(ScriptTest, PathsReachTheEnvironmentAsTheyAre) {
  // Characters the batch language acts on are harmless in a quoted variable:
  // the values are not doubled or changed.
  Script s = goldenScript();
  s.log = PathFromText("C:\\Users\\100%\\logs\\update.log");
  s.installer = PathFromText("C:\\Temp\\A&B ^x\\%TEMP%.exe");
  s.program = PathFromText("C:\\Apps (x86)\\N&mbrel!\\Nimbrel.exe");
  auto env = scriptEnvironment(s);
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_EQ((*env)[0].second, "C:\\Users\\100%\\logs\\update.log");
  EXPECT_EQ((*env)[1].second, "C:\\Temp\\A&B ^x\\%TEMP%.exe");
  EXPECT_EQ((*env)[2].second, "C:\\Apps (x86)\\N&mbrel!\\Nimbrel.exe");

  // Without a log folder the progress lines go to NUL.
  s.log.clear();
  env = scriptEnvironment(s);
  ASSERT_TRUE(env);
  EXPECT_EQ((*env)[0], (std::pair<std::string, std::string>{"NIMBREL_UPDATE_LOG", "NUL"}));

  // A quote or a line end would end the quoted use early.
  for (const char* bad : {"C:\\a\"b\\x.exe", "C:\\a\nb\\x.exe", "C:\\a\rb\\x.exe"}) {
    SCOPED_TRACE(bad);
    for (int which = 0; which < 3; ++which) {
      Script b = goldenScript();
      (which == 0 ? b.log : which == 1 ? b.installer : b.program) = PathFromText(bad);
      auto refused = scriptEnvironment(b);
      ASSERT_FALSE(refused);
      EXPECT_NE(refused.error().Message().find("cannot be handed to the update script"), std::string::npos);
    }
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
