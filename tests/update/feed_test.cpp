#include <gtest/gtest.h>

#include "base/net.h"
#include "net/http.h"
#include "support/closed_port.h"
#include "update/internal.h"
#include "update_fixture.h"

namespace nimbrel::update {
namespace {

using FeedTest = UpdateTest;

TEST(FeedUrlTest, OverrideIsHttpsOrLoopbackOnly) {
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> want;  // nothing: refused
  };
  const Case cases[] = {
      {std::nullopt, kFeedURL},
      {"", kFeedURL},
      {"https://updates.example.org/download/latest.json", "https://updates.example.org/download/latest.json"},
      {"http://127.0.0.1:8080/download/latest.json", "http://127.0.0.1:8080/download/latest.json"},
      {"http://localhost/download/latest.json", "http://localhost/download/latest.json"},
      {"http://[::1]:9/download/latest.json", "http://[::1]:9/download/latest.json"},
      {"http://updates.example.org/download/latest.json", std::nullopt},
      {"http://127.0.0.1.example.org/latest.json", std::nullopt},
      {"http://127.0.0.1@example.org/latest.json", std::nullopt},
      {"http://localhost.example.org/latest.json", std::nullopt},
      {"ftp://127.0.0.1/latest.json", std::nullopt},
      {"file:///tmp/latest.json", std::nullopt},
      {"latest.json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    support::ScopedEnv env("NIMBREL_UPDATE_FEED", c.env);
    auto got = FeedURL();
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
      EXPECT_EQ(FeedHost(), hostOf(*c.want));
    } else {
      EXPECT_EQ(FeedHost(), "nimbrel.app");
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().Message().find("NIMBREL_UPDATE_FEED must be an https address"), std::string::npos)
          << got.error().Message();
      // Nothing is fetched from a refused address.
      auto fetched = Fetch(Context::Background());
      ASSERT_FALSE(fetched);
      EXPECT_EQ(fetched.error().Message(), got.error().Message());
    }
  }
}

TEST(HostOfTest, HostAndPortWithoutCredentials) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://nimbrel.app/download/latest.json", "nimbrel.app"},
      {"http://127.0.0.1:8080/download/latest.json", "127.0.0.1:8080"},
      {"http://[::1]:9/latest.json?x=1", "[::1]:9"},
      {"https://user:secret@example.org:444/x", "example.org:444"},
      {"https://example.org?x=a@b", "example.org"},
      {"latest.json", ""},
  };
  for (const auto& [url, want] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(hostOf(url), want);
  }
}

TEST_F(FeedTest, FetchSendsTheHeadersAndReadsEveryField) {
  serveFeed(200, R"({
    "name": "Nimbrel 0.3.4", "version": "0.3.4", "date": "15 Dec 2026",
    "url": "https://example.org/Nimbrel.dmg", "sha256": "aa", "size": 12,
    "mac": {"url": "https://example.org/Nimbrel.dmg", "sha256": "aa", "size": 12},
    "windows": {"url": "https://example.org/NimbrelSetup.exe", "sha256": "BB", "size": 34, "status": "signed"},
    "notes": "keys we do not know are ignored"
  })");
  auto latest = Fetch(Context::Background());
  ASSERT_TRUE(latest) << latest.error().Message();
  EXPECT_EQ(latest->name, "Nimbrel 0.3.4");
  EXPECT_EQ(latest->version, "0.3.4");
  EXPECT_EQ(latest->date, "15 Dec 2026");
  EXPECT_EQ(latest->size, 12);
  ASSERT_TRUE(latest->mac);
  EXPECT_EQ(latest->mac->url, "https://example.org/Nimbrel.dmg");
  ASSERT_TRUE(latest->windows);
  EXPECT_EQ(*latest->windows, (Asset{"https://example.org/NimbrelSetup.exe", "BB", 34, "signed"}));

  auto headers = feedHeaders();
  EXPECT_EQ(headers["Cache-Control"], "no-cache");
  EXPECT_EQ(headers["User-Agent"], "Nimbrel-update");
}

TEST_F(FeedTest, CheckOffersOnlyANewerReleaseWithAWindowsInstaller) {
  const std::string asset = R"({"url": "https://example.org/NimbrelSetup-0.3.4.exe", "sha256": "ab", "size": 5})";
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> want;  // the release version, or none
  };
  const Case cases[] = {
      {"one patch higher", R"({"version": "0.3.4", "date": "15 Dec 2026", "windows": )" + asset + "}", "0.3.4"},
      {"with a v and a suffix", R"({"version": "v0.4-rc2", "windows": )" + asset + "}", "v0.4-rc2"},
      {"equal", R"({"version": "0.3.3", "windows": )" + asset + "}", std::nullopt},
      {"equal after the cut", R"({"version": "0.3.3-hotfix", "windows": )" + asset + "}", std::nullopt},
      {"older", R"({"version": "0.3.2", "windows": )" + asset + "}", std::nullopt},
      {"not a version", R"({"version": "latest", "windows": )" + asset + "}", std::nullopt},
      {"no windows asset", R"({"version": "0.9.0", "mac": )" + asset + "}", std::nullopt},
      {"windows asset is null", R"({"version": "0.9.0", "windows": null})", std::nullopt},
      {"empty url", R"({"version": "0.9.0", "windows": {"url": "", "sha256": "ab", "size": 5}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serveFeed(200, c.body);
    auto got = Check(Context::Background(), "0.3.3");
    ASSERT_TRUE(got) << got.error().Message();
    if (!c.want) {
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->Version, *c.want);
    EXPECT_EQ((*got)->asset, (Asset{"https://example.org/NimbrelSetup-0.3.4.exe", "ab", 5, ""}));
  }
  serveFeed(200, R"({"version": "0.3.4", "date": "15 Dec 2026", "windows": )" + asset + "}");
  auto got = Check(Context::Background(), "0.3.3");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->Date, "15 Dec 2026");
}

TEST_F(FeedTest, FeedFailures) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;  // the error, or its beginning when it ends in "…"
  };
  const Case cases[] = {
      {"not found", 404, "{}", host() + " answered 404 Not Found"},
      {"server error", 500, R"({"version": "9.9.9"})", host() + " answered 500 Internal Server Error"},
      {"empty version", 200, R"({"version": "", "windows": {"url": "https://example.org/a.exe"}})",
       "latest.json has no version"},
      {"no version", 200, R"({"date": "15 Dec 2026"})", "latest.json has no version"},
      {"not JSON", 200, "<html>maintenance</html>", "latest.json: invalid JSON at byte 1"},
      {"cut short", 200, R"({"version": "0.3.4", "windows": {)", "latest.json: invalid JSON…"},
      {"not an object", 200, R"(["0.3.4"])", "latest.json: the document is not an object"},
      {"version of the wrong type", 200, R"({"version": 4})", "latest.json: \"version\" is not a text"},
      {"size of the wrong type", 200, R"({"version": "0.3.4", "windows": {"url": "u", "size": "5"}})",
       "latest.json: \"size\" is not a whole number"},
      // Whatever lies beyond 1 MiB is not read, so the document never ends.
      {"over 1 MiB", 200, R"({"version": "0.3.4", "notes": ")" + std::string(1 << 20, 'x') + R"("})",
       "latest.json: invalid JSON…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serveFeed(c.status, c.body);
    auto got = Check(Context::Background(), "0.3.3");
    ASSERT_FALSE(got);
    const std::string& msg = got.error().Message();
    if (c.want.ends_with("…")) {
      EXPECT_TRUE(msg.starts_with(c.want.substr(0, c.want.size() - std::string("…").size()))) << msg;
    } else {
      EXPECT_EQ(msg, c.want);
    }
  }
}

TEST_F(FeedTest, AFeedThatCannotBeReachedIsAnError) {
  support::ClosedPort port;
  ASSERT_NE(port.port(), 0);
  support::ScopedEnv env("NIMBREL_UPDATE_FEED", "http://" + port.address() + "/download/latest.json");
  auto got = Check(Context::Background(), "0.3.3");
  ASSERT_FALSE(got);
  EXPECT_TRUE(http::IsNetworkError(got.error())) << got.error().Message();
}

}  // namespace
}  // namespace nimbrel::update
