// rclone found but impossible to start: every step says which step failed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "rclone/auth.h"
#include "rclone/rclone.h"
#include "rclone/serve.h"
#include "rclone/test_support.h"

namespace nimbrel::rclone {
namespace {

// Each public entry point that runs rclone is called once with a PATH holding only a non-runnable
// file named rclone. Its error must start with that step's own prefix, and it must not be
// kNotInstalled, because the program was found.
TEST(StartFailureTest, EachStepWrapsTheStartError) {
  support::TempFolder tmp;
  // Executable bits on bytes that are no program: found, but exec fails.
  const std::filesystem::path fake = tmp.path() / "rclone";
  support::WriteFile(fake, "not a program\n");
  ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
  support::ScopedEnv env("PATH", PathText(tmp.path()));
  // Path() must resolve to the planted file; otherwise the later errors could come from the lookup
  // rather than from starting the program.
  ASSERT_EQ(Path().value_or(""), fake);

  const Context ctx = Context::Background();
  struct Case {
    const char* prefix;
    std::optional<Error> err;
  };
  // Turns any result type into its error, or nothing on success, so that results with different
  // value types fit in one table.
  auto errorOf = [](auto result) -> std::optional<Error> {
    if (result) return std::nullopt;
    return result.error();
  };
  const Case cases[] = {
      {"rclone listremotes: ", errorOf(ListRemotes(ctx))},
      {"rclone config create: ", errorOf(CreateS3Remote(ctx, "s", S3Options{.Provider = "Other"}))},
      {"rclone config delete: ", errorOf(DeleteRemote(ctx, "s"))},
      {"rclone config dump: ", errorOf(ReadToken(ctx, "r"))},
      {"rclone config dump: ", errorOf(FreshToken(ctx, "r"))},
      {"rclone: ", errorOf(ListDirs(ctx, "r:"))},
      {"rclone authorize: ", errorOf(AuthorizeBackend(ctx, "onedrive", nullptr, nullptr, {}))},
      {"start rclone: ", errorOf(Serve(ctx, "r:", false, nullptr))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    ASSERT_TRUE(c.err.has_value());
    EXPECT_TRUE(c.err->Message().starts_with(c.prefix)) << c.err->Message();
    EXPECT_FALSE(Is(*c.err, kNotInstalled));
  }
}

}  // namespace
}  // namespace nimbrel::rclone
