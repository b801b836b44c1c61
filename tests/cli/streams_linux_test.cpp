// The program started with standard streams closed by its parent.
#include <gtest/gtest.h>

#include <regex>

#include "base/context.h"
#include "base/paths.h"
#include "base/process.h"
#include "program.h"
#include "support/files.h"

namespace nimbrel::cli {
namespace {

using namespace std::chrono_literals;

// With standard error closed, the log file must not take its number: the
// records would then reach the file twice, once through each sink.
TEST(StreamsTest, ClosedStandardErrorDoesNotDoubleTheLog) {
  support::TempFolder root;
  Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "exec \"$0\" -v 2>&-", PathText(test::ProgramPath())};
  cmd.set_env["HOME"] = PathText(root.path());
  cmd.set_env["XDG_CONFIG_HOME"] = PathText(root.path());
  // No desktop to open a window on: the tray start logs, then fails.
  cmd.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  auto out = nimbrel::Run(ctx, std::move(cmd));
  cancel();
  ASSERT_TRUE(out.has_value()) << out.error().Message();

  const std::string log = support::ReadFile(root.path() / "Nimbrel" / "logs" / "app.log");
  const std::regex record(R"(msg="tray starting")");
  const auto count = std::distance(std::sregex_iterator(log.begin(), log.end(), record), std::sregex_iterator());
  EXPECT_EQ(count, 1) << log;
  EXPECT_EQ(log.find("error: "), std::string::npos) << log;
}

}  // namespace
}  // namespace nimbrel::cli
