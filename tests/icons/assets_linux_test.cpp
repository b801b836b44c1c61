// The icon file that Nimbrel.exe carries is checked in beside the logo; it
// must be what the icon command writes for the logo the program embeds.
#include <gtest/gtest.h>

#include "icons/icons.h"
#include "support/files.h"

namespace nimbrel::icons {
namespace {

TEST(AssetsTest, ExecutableIconIsTheIcoOfTheEmbeddedLogo) {
  const std::filesystem::path source = NIMBREL_SOURCE_DIR;
  ASSERT_EQ(support::ReadFile(source / "assets" / "logo.png"), std::string(LogoPNG()));
  EXPECT_TRUE(support::ReadFile(source / "assets" / "nimbrel.ico") == ICO(Logo()))
      << "assets/nimbrel.ico is stale: run scripts/render-logo with a freshly built program";
}

}  // namespace
}  // namespace nimbrel::icons
