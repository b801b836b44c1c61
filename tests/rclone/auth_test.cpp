/*
 * Tests reading, refreshing and signing in for rclone tokens against the fixture's rclone. Its
 * answers are scripted with AddRemote, SetState and FailCommand, and its runs are read back with
 * Calls and AboutRuns. ReadToken parses a remote's token out of `config dump`. FreshToken adds an
 * `about` run when the stored token is close to expiry and then dumps the configuration again.
 * TokenSourceFor wraps FreshToken in a cache shared by callers on several threads.
 * AuthorizeBackend runs `authorize`, passes each sign-in address to a callback and decodes the
 * printed token in any of three forms.
 */
#include "rclone/auth.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/base64.h"
#include "base/log.h"
#include "rclone/test_support.h"

namespace nimbrel::rclone {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Builds the token JSON that rclone stores for a remote, expiring `life` from now. A negative life
// gives a token that has already expired, as the -1h refresh case uses.
std::string tokenJson(const std::string& access, std::chrono::system_clock::duration life) {
  return R"({"access_token":")" + access + R"(","token_type":"Bearer","refresh_token":"RT","expiry":")" +
         TimeText(std::chrono::system_clock::now() + life) + R"("})";
}

class TokensTest : public testing::FakeRcloneTest {};

// Contract line played: `config dump` prints every remote's settings, the
// token as JSON text.
TEST_F(TokensTest, ReadToken) {
  const std::string token = tokenJson("AT-1", 1h);
  AddRemote("signed-in", {{"type", "onedrive"}, {"token", token}});
  AddRemote("never-signed-in", {{"type", "onedrive"}});
  AddRemote("empty-token", {{"type", "onedrive"}, {"token", R"({"access_token":""})"}});

  // Success reports two things: the raw JSON text, compared byte for byte with what was stored,
  // and the parsed fields.
  auto got = ReadToken(Context::Background(), "signed-in");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->json, token);
  EXPECT_EQ(got->token.AccessToken, "AT-1");
  EXPECT_EQ(got->token.RefreshToken, "RT");
  // Reading takes a single `config dump` run; the last recorded run shows that no command for one
  // remote was used.
  EXPECT_EQ(Calls().back(), (Args{"config", "dump"}));

  // An unknown remote fails with its own message. A remote with no token and one with an empty
  // access token both fail with the same message, so the text does not tell these two apart.
  const std::pair<const char*, const char*> failures[] = {
      {"missing", "remote \"missing\" not found"},
      {"never-signed-in", "remote \"never-signed-in\" has no usable token"},
      {"empty-token", "remote \"empty-token\" has no usable token"},
  };
  for (const auto& [remote, want] : failures) {
    SCOPED_TRACE(remote);
    auto failed = ReadToken(Context::Background(), remote);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), want);
  }

  // When the dump itself fails, the error names the command and its exit status instead of any
  // message about the remote.
  FailCommand("config dump");
  got = ReadToken(Context::Background(), "signed-in");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "rclone config dump: exit status 1");
}

// Contract line played: `about NAME:` exits 0 after refreshing and storing the
// remote's token (the stand-in stores one valid for an hour).
TEST_F(TokensTest, FreshTokenRefreshesWithinTwoMinutesOfExpiry) {
  struct Case {
    const char* name;
    std::chrono::system_clock::duration life;
    int about_runs;
    const char* access;
  };
  // The cases put the cutoff between 2 min 30 s and 1 min before expiry. Tokens with 4 min or 2
  // min 30 s left are served with no `about` run. A token with 1 min left, or one expired an hour
  // ago, triggers exactly one refresh and yields "refreshed-1".
  const Case cases[] = {
      {"4 min left: served as stored", 4min, 0, "stored"},
      {"2 min 30 s left: served as stored", 2min + 30s, 0, "stored"},
      {"1 min left: refreshed", 1min, 1, "refreshed-1"},
      {"expired: refreshed", -1h, 1, "refreshed-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The count file is removed so that each case counts only its own `about` runs; AddRemote then
    // gives "r" a token with this case's life.
    std::filesystem::remove(state_ / "about.count");
    AddRemote("r", {{"type", "onedrive"}, {"token", tokenJson("stored", c.life)}});
    auto got = FreshToken(Context::Background(), "r");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->token.AccessToken, c.access);
    EXPECT_EQ(AboutRuns(), c.about_runs);
    if (c.about_runs > 0) {
      auto calls = Calls();
      // After a refresh, the last two runs must be `about -- r:` and then `config dump`: the new
      // token is read back from the configuration, not from the output of `about`.
      ASSERT_GE(calls.size(), 3u);
      EXPECT_EQ(calls[calls.size() - 2], (Args{"about", "--", "r:"}));
      EXPECT_EQ(calls.back(), (Args{"config", "dump"}));
    }
  }
}

TEST_F(TokensTest, FailedRefresh) {
  AddRemote("r", {{"type", "onedrive"}, {"token", tokenJson("stored", 1min)}});
  // A refused refresh returns rclone's error text behind a fixed prefix instead of falling back to
  // the stale stored token.
  FailCommand("about", "Failed to about: couldn't fetch token: invalid_grant");
  auto got = FreshToken(Context::Background(), "r");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "token refresh failed: Failed to about: couldn't fetch token: invalid_grant");
}

TEST_F(TokensTest, TokenSourceCachesAndRefreshesOnce) {
  // 1 min left: the first caller's FreshToken runs `about`; the others wait
  // for it and are served the refreshed token from the cache.
  AddRemote("tsr-acct-1", {{"type", "onedrive"}, {"token", tokenJson("stored", 1min)}});
  TokenFunc source = TokenSourceFor("tsr-acct-1");
  std::vector<std::thread> callers;
  std::vector<std::string> got(4);
  for (size_t i = 0; i < got.size(); ++i) {
    // value_or turns a failed call into the text "failed", so an error shows up as a mismatch in
    // the checks below.
    callers.emplace_back([&, i] { got[i] = source(Context::Background()).value_or("failed"); });
  }
  for (auto& t : callers) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "refreshed-1");
  // Four concurrent callers together cause a single `about` run.
  EXPECT_EQ(AboutRuns(), 1);
  // Served from the cache now: no further rclone run of any kind.
  size_t runs = Calls().size();
  EXPECT_EQ(source(Context::Background()).value_or("failed"), "refreshed-1");
  EXPECT_EQ(Calls().size(), runs);
}

class AuthorizeTest : public testing::FakeRcloneTest {
 protected:
  // The sink collects the log text so the test can search what AuthorizeBackend logged; the debug
  // level keeps its debug line.
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  Logger log_{Level::kDebug, {sink_}};
};

// Contract line played: `authorize` prints the local sign-in address on
// standard error and, on exit 0, the token between the markers on standard
// output.
TEST_F(AuthorizeTest, EveryPrintedFormGivesTheSameBlob) {
  const std::string token =
      R"({"access_token":"SECRET-AT","token_type":"Bearer","refresh_token":"SECRET-RT","expiry":"2026-12-16T09:30:01Z"})";
  // The wrapper is an object whose "token" field holds the token as a JSON string, which dump()
  // quotes and escapes.
  const std::string wrapper = R"({"token":)" + nlohmann::json(token).dump() + "}";
  // The forms are plain JSON, standard base64 of the token, and URL-alphabet base64 without
  // padding of the wrapper; each must decode to the identical token text.
  const std::pair<const char*, std::string> forms[] = {
      {"plain JSON", token},
      {"base64 of the token", base64::Encode(token)},
      {"base64 of a wrapper", base64::Encode(wrapper, base64::Alphabet::kUrl, base64::Padding::kRaw)},
  };
  for (const auto& [name, printed] : forms) {
    SCOPED_TRACE(name);
    // The token sits between the paste markers on standard output, and the prose before it must be
    // ignored.
    SetState("authorize.out", "Paste the following into your remote machine --->\n" + printed + "\n<---End paste\n");
    std::vector<std::string> addresses;
    auto got = AuthorizeBackend(Context::Background(), "onedrive", &log_,
                                [&](const std::string& a) { addresses.push_back(a); }, {});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->json, token);
    EXPECT_EQ(got->token.AccessToken, "SECRET-AT");
    // The callback receives exactly one address per run.
    EXPECT_EQ(addresses, (Args{"http://127.0.0.1:53682/auth?state=fake-state"}));
    EXPECT_EQ(Calls().back(), (Args{"authorize", "onedrive"}));
  }
  std::string logged = sink_->Text();
  EXPECT_NE(logged.find("level=DEBUG msg=\"rclone authorize\""), std::string::npos) << logged;
  EXPECT_NE(logged.find("level=INFO msg=\"sign-in complete\" backend=onedrive expires="), std::string::npos) << logged;
  // None of the logged lines, the completion line with its expiry included, may contain any part
  // of the access or refresh token.
  EXPECT_EQ(logged.find("SECRET"), std::string::npos) << logged;
}

// The client's secret never reaches a command line: the client travels in
// rclone's environment variables for the backend's options.
TEST_F(AuthorizeTest, ClientCredentialsTravelInTheEnvironment) {
  // Markers around a minimal token are enough for success, so each case checks only how the client
  // travelled.
  SetState("authorize.out", "--->{\"access_token\":\"x\"}<---End paste");
  struct Case {
    std::string backend;
    std::vector<std::string> credentials;
    std::string client;  // what the stand-in was given
  };
  // Credentials are a client id and a secret, which the fixture's rclone records as id, tab,
  // secret. An empty id, a single element or three elements pass no client at all, yet
  // authorization still succeeds.
  const Case cases[] = {
      {"drive", {"id.apps", "SECRET-CS"}, "id.apps\tSECRET-CS"},
      {"onedrive", {"ms-id", "SECRET-MS"}, "ms-id\tSECRET-MS"},
      {"drive", {"", "SECRET-CS"}, ""},
      {"drive", {"id.apps"}, ""},
      {"drive", {"a", "b", "c"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backend + " " + std::to_string(c.credentials.size()) + " " + c.client);
    // A null log and a null address callback are both accepted.
    auto got = AuthorizeBackend(Context::Background(), c.backend, nullptr, nullptr, c.credentials);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(Calls().back(), (Args{"authorize", c.backend}));
    EXPECT_EQ(testing::ReadFile(state_ / "authorize.client"), c.client);
  }
  // The prefix upper-cases the backend name and turns '-' into '_', so "google-photos" gives
  // RCLONE_GOOGLE_PHOTOS_.
  EXPECT_EQ(backendEnvironmentPrefix("drive"), "RCLONE_DRIVE_");
  EXPECT_EQ(backendEnvironmentPrefix("google-photos"), "RCLONE_GOOGLE_PHOTOS_");
}

TEST_F(AuthorizeTest, Failures) {
  // A token printed without the markers counts as no token at all.
  SetState("authorize.out", "{\"access_token\":\"x\"}\n");
  auto got = AuthorizeBackend(Context::Background(), "onedrive", nullptr, nullptr, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "rclone authorize: no token in output");

  // The markers are present, but what they hold is a wrapper whose token is an empty object, so no
  // known form yields a usable token.
  SetState("authorize.out", "---> {\"token\":\"{}\"} <---End paste");
  got = AuthorizeBackend(Context::Background(), "onedrive", nullptr, nullptr, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "rclone authorize: unrecognised token format");

  // On failure, only the last line of standard error is quoted after the exit status; the earlier
  // NOTICE lines are dropped.
  FailCommand("authorize", "NOTICE: one\nNOTICE: two\nFailed to authorize: access_denied");
  got = AuthorizeBackend(Context::Background(), "onedrive", nullptr, nullptr, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "rclone authorize: exit status 1: Failed to authorize: access_denied");
}

TEST_F(AuthorizeTest, AddressOnEveryLineThatHasOne) {
  // Each line holding an address yields one callback, and a line without one yields none. Text
  // after the address on the same line, such as " x", is not part of the address.
  SetState("authorize.err",
           "go to http://127.0.0.1:53682/auth?state=one\nnothing here\nagain: https://127.0.0.1:5/auth?state=two x\n");
  SetState("authorize.out", "--->{\"access_token\":\"x\"}<---End paste");
  std::vector<std::string> addresses;
  auto got = AuthorizeBackend(Context::Background(), "onedrive", nullptr,
                              [&](const std::string& a) { addresses.push_back(a); }, {});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(addresses, (Args{"http://127.0.0.1:53682/auth?state=one", "https://127.0.0.1:5/auth?state=two"}));
}

TEST_F(AuthorizeTest, CancellingEndsRcloneAndReturnsTheContextError) {
  // authorize.wait keeps rclone from exiting on its own, and the address callback cancels the
  // context. The only way out is for AuthorizeBackend to end rclone itself.
  SetState("authorize.wait", "");
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto got = AuthorizeBackend(ctx, "onedrive", nullptr, [&](const std::string&) { cancel(); }, {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kCanceled)) << got.error().Message();
  // The cancellation error comes back as is, not wrapped in an "rclone authorize" prefix.
  EXPECT_EQ(got.error().Message(), "context canceled");
}

}  // namespace
}  // namespace nimbrel::rclone
