/*
 * Unit tests for the token plumbing: parsing rclone's token JSON and timestamps, decoding the blob
 * printed by rclone authorize, finding the token and the sign-in address in its output, and the
 * per-remote cached token source. The token source tests drive a ManualClock and a counting or
 * blocking fetch function. This lets cache hits, the refresh margin, failed refreshes and
 * concurrent callers be checked without real waits. Error messages are compared whole, or checked
 * to quote none of the input.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/base64.h"
#include "base/clock.h"
#include "base/rfc3339.h"
#include "rclone/internal.h"
#include "rclone/json_util.h"

namespace nimbrel::rclone {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// The expiry carries a +01:00 offset and nanoseconds, so the parsed time must equal the same
// instant written in UTC, one hour earlier.
const std::string kTokenJson =
    R"({"access_token":"AT-1","token_type":"Bearer","refresh_token":"RT-1","expiry":"2026-12-16T09:30:01.123456789+01:00"})";

TEST(ParseTokenTest, ReadsTheFourFields) {
  auto token = parseToken(kTokenJson);
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(token->AccessToken, "AT-1");
  EXPECT_EQ(token->TokenType, "Bearer");
  EXPECT_EQ(token->RefreshToken, "RT-1");
  auto want = ParseRfc3339("2026-12-16T08:30:01.123456789Z");
  ASSERT_TRUE(want);
  EXPECT_EQ(token->Expiry, *want);
  EXPECT_TRUE(token->Usable());
}

TEST(ParseTokenTest, Rfc3339Stamps) {
  // Each accepted stamp is compared as a duration from the clock's epoch, with the offset
  // subtracted, so 01:00:00+01:00 gives zero and -00:00 counts as UTC. Rejected forms are an
  // impossible leap day, a space in place of T, a missing zone, a dot without digits and an offset
  // without its colon.
  const auto epoch = system_clock::time_point{};
  struct Case {
    const char* text;
    std::optional<system_clock::duration> since_epoch;  // nothing: an error
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0s},
      {"1970-01-01T01:00:00+01:00", 0s},
      {"1969-12-31T23:59:59.5-00:00", -500ms},
      {"2000-02-29T12:00:00Z", 951825600s},
      {"2026-12-16T09:30:01.123456789+01:00",
       std::chrono::duration_cast<system_clock::duration>(1797409801s + 123456789ns)},
      {"2001-02-29T00:00:00Z", std::nullopt},
      {"2026-12-16 09:30:01Z", std::nullopt},
      {"2026-12-16T09:30:01", std::nullopt},
      {"2026-12-16T09:30:01.Z", std::nullopt},
      {"2026-12-16T09:30:01+0100", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseRfc3339(c.text);
    if (!c.since_epoch) {
      EXPECT_FALSE(t);
      continue;
    }
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(*t - epoch, *c.since_epoch);
  }
  // Go's zero time is far outside the clock's range and clamps to its start.
  auto zero = ParseRfc3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, system_clock::time_point::min());
}

TEST(ParseTokenTest, Rejects) {
  // Input that is not a JSON object is refused, as are an access_token that is not a string and an
  // unparseable expiry.
  for (const char* bad : {"", "[]", "\"x\"", R"({"access_token":5})", R"({"expiry":"soon"})", "{"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseToken(bad));
  }
  // Keys match without regard to case; a missing expiry reads as long past.
  auto token = parseToken(R"({"Access_Token":"x"})");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->AccessToken, "x");
  EXPECT_LT(token->Expiry, system_clock::now());
}

TEST(ParseJsonTest, ErrorsQuoteNothingOfTheInput) {
  // rclone's configuration dump holds every remote's secrets.
  for (const char* bad : {R"({"r": {"token": "SECRET-1")", R"({"r": SECRET-2})", "SECRET-3", "   "}) {
    SCOPED_TRACE(bad);
    auto got = parseJson(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message().find("SECRET"), std::string::npos) << got.error().Message();
  }
}

TEST(DecodeAuthorizeOutputTest, EveryPrintedFormGivesTheSameBlob) {
  using base64::Alphabet;
  using base64::Padding;
  // A token JSON whose base64 forms differ between the alphabets ("?" and
  // ">" encode to "/" and "+") and need padding.
  const std::string token = R"({"access_token":"a?>b","token_type":"Bearer","expiry":"2026-12-16T09:30:01Z"})";
  // The wrapper holds the token as a JSON string under "token", the second accepted shape beside
  // bare token JSON.
  nlohmann::json wrapper = {{"token", token}, {"client_id", "x"}};
  const std::string wrapped = wrapper.dump();
  ASSERT_NE(base64::Encode(wrapped, Alphabet::kStandard, Padding::kPadded),
            base64::Encode(wrapped, Alphabet::kUrl, Padding::kPadded));
  // There are nine forms in all: the plain JSON, plus the token and the wrapper each encoded with
  // two alphabets and padded or raw. Every one must yield the same token JSON.
  std::vector<std::pair<std::string, std::string>> forms = {{"plain JSON", token}};
  for (auto alphabet : {Alphabet::kStandard, Alphabet::kUrl}) {
    for (auto padding : {Padding::kPadded, Padding::kRaw}) {
      std::string name =
          std::string(alphabet == Alphabet::kUrl ? "url" : "std") + (padding == Padding::kRaw ? " raw" : " padded");
      forms.emplace_back("token base64 " + name, base64::Encode(token, alphabet, padding));
      forms.emplace_back("wrapper base64 " + name, base64::Encode(wrapped, alphabet, padding));
    }
  }
  for (const auto& [name, text] : forms) {
    SCOPED_TRACE(name);
    auto got = decodeAuthorizeOutput(text);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->json, token);
    EXPECT_EQ(got->token.AccessToken, "a?>b");
  }
}

TEST(DecodeAuthorizeOutputTest, TokenMemberAsRawJson) {
  // Here the token member is an object rather than a string, so the returned json is compared
  // after parsing, and spacing and key order do not matter.
  const std::string blob = base64::Encode(R"({"token":{"access_token":"raw"}})");
  auto got = decodeAuthorizeOutput(blob);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(nlohmann::json::parse(got->json), nlohmann::json::parse(R"({"access_token":"raw"})"));
  EXPECT_EQ(got->token.AccessToken, "raw");
}

TEST(DecodeAuthorizeOutputTest, Failures) {
  // Text that neither parses as token JSON nor decodes as base64 gets the format error, and an
  // empty access_token makes bare token JSON unusable. A decoded non-object, a token member that
  // is not a usable token, and a blob with no token member each get their own message.
  const std::pair<std::string, std::string> cases[] = {
      {"not base64 at all!", "rclone authorize: unrecognised token format"},
      {R"({"access_token":""})", "rclone authorize: unrecognised token format"},
      {base64::Encode("[1,2]"), "rclone authorize: decode blob: json: the blob is not an object"},
      {base64::Encode(R"({"token":"not a token"})"), "rclone authorize: token JSON invalid"},
      {base64::Encode(R"({"token":{"access_token":""}})"), "rclone authorize: token JSON invalid"},
      {base64::Encode(R"({"token":7})"), "rclone authorize: token JSON invalid"},
      {base64::Encode(R"({"access_token":""})"), "rclone authorize: blob has no token"},
      {base64::Encode(R"({"other":1})"), "rclone authorize: blob has no token"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto got = decodeAuthorizeOutput(text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), want);
  }
  // A blob that is not JSON: the error names the step and quotes none of it.
  auto got = decodeAuthorizeOutput(base64::Encode("secret-stuff-not-json"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("rclone authorize: decode blob: ")) << got.error().Message();
  EXPECT_EQ(got.error().Message().find("secret"), std::string::npos);
}

TEST(OutputPatternsTest, TokenBetweenMarkers) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Paste the following into your remote machine --->\n{\"a\":1}\n<---End paste\n", "{\"a\":1}"},
      {"--->  \t abc \r\n <---End paste", "abc"},
      {"---><---End paste", ""},
      {"x ---> first <---End paste ---> second <---End paste", "first"},
      {"---> a\nb <---End paste", "a\nb"},
      {"no markers here", std::nullopt},
      {"<---End paste ---> late", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(findTokenText(in), want);
  }
}

TEST(OutputPatternsTest, SignInAddress) {
  // A link counts only when it has a loopback IP host with an explicit port, an /auth path and a
  // non-empty state value. A link without /auth is passed over for a later one, and a localhost
  // host is not matched.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"NOTICE: go to the following link: http://127.0.0.1:53682/auth?state=xyz-1 now",
       "http://127.0.0.1:53682/auth?state=xyz-1"},
      {"https://127.0.0.1:1/auth?state=a&b=c", "https://127.0.0.1:1/auth?state=a&b=c"},
      {"http://127.0.0.1:53682/ and http://127.0.0.1:5/auth?state=s", "http://127.0.0.1:5/auth?state=s"},
      {"http://localhost:53682/auth?state=xyz", std::nullopt},
      {"http://127.0.0.1/auth?state=xyz", std::nullopt},
      {"http://127.0.0.1:53682/auth?state=", std::nullopt},
      {"Waiting for code...", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(findAuthAddress(in), want);
  }
}

// A fetch step that counts its calls and hands out tokens expiring `life`
// after the clock's time.
struct CountingFetch {
  ManualClock* clock;
  system_clock::duration life;
  std::atomic<int> calls{0};

  FetchFunc func() {
    return [this](const Context&) -> Result<Token> {
      // The pre-increment gives 1 on the first call, so tokens are numbered from token-1.
      int n = ++calls;
      Token t;
      t.AccessToken = "token-" + std::to_string(n);
      t.Expiry = clock->Now() + life;
      return t;
    };
  }
};

TEST(TokenSourceTest, CacheMarginIsThreeMinutes) {
  struct Case {
    const char* name;
    system_clock::duration life;
    int fetches_for_two_calls;
  };
  // Two back-to-back calls are made on a still clock. A token with more than three minutes left is
  // reused, while exactly three minutes or less triggers a second fetch.
  const Case cases[] = {
      {"4 min from expiry is served from the cache", 4min, 1},
      {"2 min 30 s from expiry fetches anew", 2min + 30s, 2},
      {"exactly 3 min from expiry fetches anew", 3min, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    CountingFetch fetch{&clock, c.life};
    TokenFunc source = newTokenSource("tsr-acct-1", clock, fetch.func());
    auto first = source(Context::Background());
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "token-1");
    auto second = source(Context::Background());
    ASSERT_TRUE(second);
    EXPECT_EQ(fetch.calls, c.fetches_for_two_calls);
    EXPECT_EQ(*second, "token-" + std::to_string(c.fetches_for_two_calls));
  }
}

TEST(TokenSourceTest, RefreshesOnceTheMarginIsReached) {
  ManualClock clock;
  CountingFetch fetch{&clock, 1h};
  TokenFunc source = newTokenSource("tsr-acct-1", clock, fetch.func());
  ASSERT_EQ(source(Context::Background()).value_or(""), "token-1");
  // After 56 of 60 minutes, four minutes remain, which is above the margin, so the cached token-1
  // comes back. Another minute and a half leaves 2:30 and forces token-2.
  clock.Advance(56min);  // 4 min left
  EXPECT_EQ(source(Context::Background()).value_or(""), "token-1");
  clock.Advance(1min + 30s);  // 2 min 30 s left
  EXPECT_EQ(source(Context::Background()).value_or(""), "token-2");
  EXPECT_EQ(fetch.calls, 2);
}

TEST(TokenSourceTest, FailedFetchLeavesTheCache) {
  ManualClock clock;
  int calls = 0;
  bool fail = false;
  TokenFunc source = newTokenSource("r", clock, [&](const Context&) -> Result<Token> {
    ++calls;
    if (fail) return Fail("token refresh failed: offline");
    Token t;
    t.AccessToken = "good";
    t.Expiry = clock.Now() + 10min;
    return t;
  });
  ASSERT_EQ(source(Context::Background()).value_or(""), "good");
  clock.Advance(8min);  // 2 min left: must refresh
  fail = true;
  auto got = source(Context::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "token refresh failed: offline");
  fail = false;
  // The fetch error was passed through unchanged and did not evict the cached token. Moving the
  // clock back makes that token fresh again, so the third call is served from the cache and only
  // two fetches happen.
  clock.Set(clock.Now() - 8min);  // the old token is still cached and fresh again
  EXPECT_EQ(source(Context::Background()).value_or(""), "good");
  EXPECT_EQ(calls, 2);
}

TEST(TokenSourceTest, EmptyRemoteNeverFetches) {
  ManualClock clock;
  CountingFetch fetch{&clock, 1h};
  // An empty remote name fails every time before any fetch, with a message asking for a new
  // sign-in.
  TokenFunc source = newTokenSource("", clock, fetch.func());
  for (int i = 0; i < 2; ++i) {
    auto got = source(Context::Background());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "no account: sign in again");
  }
  EXPECT_EQ(fetch.calls, 0);
  // The public form fails the same way without looking for rclone.
  auto got = TokenSourceFor("")(Context::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "no account: sign in again");
}

TEST(TokenSourceTest, ConcurrentCallersStartOneFetch) {
  constexpr int kCallers = 8;
  ManualClock clock;
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  std::atomic<int> fetches{0};
  // The fetch holds on until every caller has entered the source, so that
  // without the source's lock each of them would find the cache empty.
  TokenFunc source = newTokenSource("r", clock, [&](const Context&) -> Result<Token> {
    ++fetches;
    std::unique_lock<std::mutex> lock(mu);
    // The 10 s bound keeps a missing lock from hanging the test. After a timeout the fetch still
    // returns a token, so a missing lock shows up as a fetch count above one.
    cv.wait_for(lock, 10s, [&] { return entered == kCallers; });
    Token t;
    t.AccessToken = "shared";
    t.Expiry = clock.Now() + 1h;
    return t;
  });
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      {
        std::lock_guard<std::mutex> lock(mu);
        ++entered;
      }
      cv.notify_all();
      if (source(Context::Background()).value_or("") == "shared") ++ok;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok, kCallers);
  // One fetch for eight callers shows that the source holds its lock across the fetch and that
  // later callers read the cached token.
  EXPECT_EQ(fetches, 1);
}

TEST(TokenSourceTest, SourcesOfDifferentRemotesDoNotWaitForEachOther) {
  ManualClock clock;
  std::mutex mu;
  std::condition_variable cv;
  bool b_done = false;
  // The fetch for a waits on b_done. If the two sources shared one lock, b's call on the main
  // thread would block behind a, b_done would never be set, and a would fail after 10 s.
  TokenFunc a = newTokenSource("a", clock, [&](const Context&) -> Result<Token> {
    std::unique_lock<std::mutex> lock(mu);
    // Source a only finishes once source b has been served.
    if (!cv.wait_for(lock, 10s, [&] { return b_done; })) return Fail("b waited for a");
    return Token{"A", "", "", clock.Now() + 1h};
  });
  TokenFunc b = newTokenSource("b", clock, [&](const Context&) -> Result<Token> {
    return Token{"B", "", "", clock.Now() + 1h};
  });
  std::thread ta([&] { EXPECT_EQ(a(Context::Background()).value_or("failed"), "A"); });
  EXPECT_EQ(b(Context::Background()).value_or(""), "B");
  {
    std::lock_guard<std::mutex> lock(mu);
    b_done = true;
  }
  cv.notify_all();
  ta.join();
}

}  // namespace
}  // namespace nimbrel::rclone
