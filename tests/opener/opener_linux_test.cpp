#include <gtest/gtest.h>

#include "opener/opener.h"

namespace nimbrel::opener {
namespace {

TEST(OpenerLinuxPaths, RelativeToAMountPlace) {
  struct Case {
    std::string base, target, want;  // want "" for a failure
  } cases[] = {
      {"/mnt/Team", "/mnt/Team/Sub/A B.docx", "Sub/A B.docx"},
      {"/mnt/Team/", "/mnt/Team//Sub/./x", "Sub/x"},
      {"/mnt/Team", "/mnt/Team", "."},
      {"/mnt/Team", "/mnt/team/x", "../team/x"},  // case-sensitive
      {"/mnt/Team", "/mnt/Teams/x", "../Teams/x"},
      {"/", "/a/b", "a/b"},
      {"relative", "/a", ""},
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
  auto abs = absPath("a/../b//c");
  ASSERT_TRUE(abs);
  EXPECT_TRUE(abs->starts_with("/"));
  EXPECT_TRUE(abs->ends_with("/b/c"));
  EXPECT_EQ(*absPath("/x/./y/../z"), "/x/z");
}

TEST(OpenerLinuxLaunch, OfficeForTheWebAndLocalFilesThroughXdgOpen) {
  auto web = LaunchCommand(Target{"https://contoso.sharepoint.com/a%20b.docx", "Microsoft Word"});
  EXPECT_EQ(web.program, "xdg-open");
  EXPECT_EQ(web.args, std::vector<std::string>{"https://contoso.sharepoint.com/a%20b.docx"});
  auto local = LaunchLocalCommand("/mnt/x y.pdf");
  EXPECT_EQ(local.program, "xdg-open");
  EXPECT_EQ(local.args, std::vector<std::string>{"/mnt/x y.pdf"});
}

}  // namespace
}  // namespace nimbrel::opener
