#include <gtest/gtest.h>

#include "opener/opener.h"

namespace nimbrel::opener {
namespace {

TEST(OpenerWindowsPaths, RelativeToAMountPlaceWithoutRegardToCase) {
  struct Case {
    std::string base, target, want;  // want "" for a failure
  } cases[] = {
      {"X:\\", "x:\\Reports\\Q1.XLSX", "Reports\\Q1.XLSX"},
      {"X:\\", "X:/Reports/Sub/../Q1.xlsx", "Reports\\Q1.xlsx"},
      {"C:\\Users\\Ada\\Nimbrel\\Team", "c:\\users\\ada\\nimbrel\\TEAM\\Sub\\A B.docx", "Sub\\A B.docx"},
      {"C:\\Users\\Ada\\Nimbrel\\Team", "C:\\Users\\Ada\\Nimbrel\\Teams\\x", "..\\Teams\\x"},
      {"C:\\Users\\Ada\\Nimbrel\\Team", "C:\\Users\\Ada\\Nimbrel\\Team", "."},
      {"X:\\", "Y:\\Reports\\Q1.xlsx", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.target);
    auto r = relPath(c.base, c.target);
    if (c.want.empty()) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    }
  }
  auto abs = absPath("C:/a/./b/../c");
  ASSERT_TRUE(abs) << abs.error().Message();
  EXPECT_EQ(*abs, "C:\\a\\c");
}

TEST(OpenerWindowsLaunch, OfficeSchemesCmdStartAndTheMessageBox) {
  auto word = LaunchCommand(Target{"https://contoso.sharepoint.com/Q1.docx", "Microsoft Word"});
  EXPECT_EQ(word.program, "rundll32");
  EXPECT_EQ(word.args, (std::vector<std::string>{"url.dll,FileProtocolHandler",
                                                 "ms-word:ofe|u|https://contoso.sharepoint.com/Q1.docx"}));
  auto pdf = LaunchCommand(Target{"https://contoso.sharepoint.com/r.pdf", ""});
  EXPECT_EQ(pdf.args[1], "https://contoso.sharepoint.com/r.pdf");
  auto local = LaunchLocalCommand("X:\\r.pdf");
  EXPECT_EQ(local.program, "cmd");
  EXPECT_EQ(local.args, (std::vector<std::string>{"/c", "start", "", "X:\\r.pdf"}));
  auto alert = AlertCommand("Nim'brel", "can't');evil('");
  EXPECT_EQ(alert.program, "powershell");
  ASSERT_EQ(alert.args.size(), 4u);
  EXPECT_EQ(alert.args[2], "-Command");
  EXPECT_EQ(alert.args[3],
            "[void][System.Reflection.Assembly]::LoadWithPartialName('System.Windows.Forms');"
            "[System.Windows.Forms.MessageBox]::Show('can''t'');evil(''','Nim''brel')");
}

}  // namespace
}  // namespace nimbrel::opener
