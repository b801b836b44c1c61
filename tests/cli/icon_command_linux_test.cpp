// The icon command's output file mode on Linux.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/context.h"
#include "base/paths.h"
#include "base/process.h"
#include "program.h"
#include "support/files.h"

namespace nimbrel::cli {
namespace {

using namespace std::chrono_literals;

TEST(IconCommandLinuxTest, OutputFileHasMode0644) {
  support::TempFolder dir;
  // A file that exists with other bits is truncated, not given new ones; a
  // new file gets 0644 (under a umask of 022).
  for (const char* name : {"new.icns", "new.ico"}) {
    SCOPED_TRACE(name);
    Command cmd;
    cmd.program = PathText(test::ProgramPath());
    cmd.args = {"icon", "-o", name};
    cmd.dir = PathText(dir.path());
    cmd.set_env[test::ConfigDirVariable()] = PathText(dir.path() / "config");
    auto [ctx, cancel] = WithTimeout(Context::Background(), 120s);
    const mode_t old = ::umask(022);
    auto out = nimbrel::Run(ctx, std::move(cmd));
    ::umask(old);
    cancel();
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    EXPECT_EQ(out->status.code, 0) << out->err;
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
}

}  // namespace
}  // namespace nimbrel::cli
