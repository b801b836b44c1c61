#include <gtest/gtest.h>

#include "update/internal.h"
#include "update_fixture.h"

namespace nimbrel::update {
namespace {

using ApplyLinuxTest = UpdateTest;

// There is no installer to hand over to: the program offers the download page
// instead, and Apply refuses before it leaves any trace.
TEST_F(ApplyLinuxTest, NoHandOverOnLinux) {
  support::TempFolder program_dir;
  support::WriteFile(program_dir.path() / "Uninstall.exe", "MZ");
  EXPECT_TRUE(installedIn(program_dir.path()));
  EXPECT_FALSE(handOverSupported());
  EXPECT_FALSE(CanApply());

  support::WriteFile(Root() / "NimbrelSetup.exe", "MZ");
  auto logs = std::make_shared<MemorySink>();
  Logger logger(Level::kDebug, {logs});
  Release release{"0.3.4", "", {}};
  auto applied = applyFor(Root() / "NimbrelSetup.exe", release, logger, program_dir.path() / "nimbrel", 4242);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().Message(),
            "this system has no installer to hand over to; download the new version from the web site");
  auto direct = Apply(Root() / "NimbrelSetup.exe", release, logger);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().Message(), applied.error().Message());
  EXPECT_FALSE(ReadMarker());
  EXPECT_EQ(logs->Text(), "");
}

}  // namespace
}  // namespace nimbrel::update
