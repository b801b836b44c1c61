/*
 * Exercises Whoami against a FakeGoogle server that each test starts for itself: a reply decoded
 * into the user, the message each kind of failure gives, and cancellation both before a request
 * goes out and while an endless reply is being read. It also covers how ServiceRoot treats
 * NIMBREL_GOOGLE_ENDPOINT. Every call outside the last test names the fake's root explicitly, so
 * the environment plays no part in those calls.
 */
#include "gdrive/gdrive.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/net.h"
#include "net/http.h"
#include "support/closed_port.h"
#include "support/fake_google.h"
#include "support/scoped_env.h"

namespace nimbrel::gdrive {
namespace {

const Context bg = Context::Background();

TEST(GoogleWhoami, ReadsTheUser) {
  support::FakeGoogle fake;
  auto u = Whoami(bg, fake.token, fake.root());
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->DisplayName, "Ada");
  EXPECT_EQ(u->Email, "ada@example.com");
  EXPECT_EQ(u->PermissionID, "0123");
  // The request asked the service for the user field alone.
  EXPECT_EQ(fake.last_fields(), "user");
}

TEST(GoogleWhoami, Failures) {
  support::FakeGoogle fake;
  // Each case scripts one reply, which the same fake sends in turn; the 1 MiB display name makes a
  // body that fails as a decoding error, just as malformed JSON does.
  struct Case {
    std::string name;
    std::string token;
    int status;
    std::string body;
    std::string text;  // exact, or a prefix ending in ": " for decoding errors
  } cases[] = {
      {"no permission id", fake.token, 200, R"({"user":{"displayName":"Ada","emailAddress":"a@x"}})",
       "google drive: no user in reply"},
      {"no user", fake.token, 200, R"({"kind":"drive#about"})", "google drive: no user in reply"},
      {"refused token", "wrong", 200, "", "google drive: Unauthorized"},
      {"server error", fake.token, 500, "oops", "google drive: Internal Server Error"},
      {"not json", fake.token, 200, "<html>", "google drive: decode: "},
      {"wrong type", fake.token, 200, R"({"user":{"permissionId":12}})", "google drive: decode: "},
      {"longer than 1 MiB", fake.token, 200,
       R"({"user":{"permissionId":"1","displayName":")" + std::string(1 << 20, 'x') + R"("}})",
       "google drive: decode: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Reply(c.status, c.body);
    auto u = Whoami(bg, c.token, fake.root());
    ASSERT_FALSE(u);
    // Decoding errors end with the decoder's own text, so only the prefix is compared.
    if (c.text.ends_with(": ")) {
      EXPECT_TRUE(u.error().Message().starts_with(c.text)) << u.error().Message();
    } else {
      EXPECT_EQ(u.error().Message(), c.text);
    }
  }
}

TEST(GoogleWhoami, ACancelledContextEndsTheRequest) {
  // Nothing listens on the port: a request that went out would fail with
  // "connection refused" instead.
  support::ClosedPort port;
  ASSERT_NE(port.port(), 0);
  auto [ctx, cancel] = WithCancel(bg);
  // The context is cancelled before the call, so Whoami must report kCanceled rather than the
  // refused connection's error.
  cancel();
  auto u = Whoami(ctx, "t", "http://" + port.address());
  ASSERT_FALSE(u);
  EXPECT_TRUE(Is(u.error(), kCanceled)) << u.error().Message();
}

TEST(GoogleWhoami, CancellingEndsARequestWhoseReplyNeverEnds) {
  support::FakeGoogle fake;
  fake.Endless();
  auto [ctx, cancel] = WithCancel(bg);
  // The result starts as a failure other than cancellation, so the kCanceled check below passes
  // only if the thread stored its own result.
  Result<User> u = Fail("not run");
  std::thread call([&, ctx = ctx] { u = Whoami(ctx, fake.token, fake.root()); });
  // Cancelled once the reply has begun: the request's own 20-second limit
  // would end it otherwise, with another error.
  EXPECT_TRUE(fake.WaitUntilReplying(std::chrono::seconds(10)));
  cancel();
  call.join();
  ASSERT_FALSE(u);
  EXPECT_TRUE(Is(u.error(), kCanceled)) << u.error().Message();
}

TEST(GoogleWhoami, TheRootComesFromTheEnvironmentOnlyWhenSafe) {
  support::FakeGoogle fake;
  {
    support::ScopedEnv env("NIMBREL_GOOGLE_ENDPOINT", fake.root());
    auto u = Whoami(bg, fake.token);
    ASSERT_TRUE(u) << u.error().Message();
  }
  {
    // A plain-http host that is not loopback is refused, and the message begins with the
    // variable's name.
    support::ScopedEnv env("NIMBREL_GOOGLE_ENDPOINT", "http://www.googleapis.example");
    auto u = Whoami(bg, fake.token);
    ASSERT_FALSE(u);
    EXPECT_TRUE(u.error().Message().starts_with("NIMBREL_GOOGLE_ENDPOINT: ")) << u.error().Message();
  }
  // nullopt unsets the variable, which leaves the built-in https root.
  support::ScopedEnv env("NIMBREL_GOOGLE_ENDPOINT", std::nullopt);
  EXPECT_EQ(*ServiceRoot(), "https://www.googleapis.com");
}

}  // namespace
}  // namespace nimbrel::gdrive
