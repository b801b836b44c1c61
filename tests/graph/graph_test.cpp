/*
 * Tests the Graph client against a FakeGraph server: how paths and queries are escaped into
 * request targets, how names are cleaned, and how a user is read from token claims. It also checks
 * paging, site search, error decoding, throttled retries, Whoami's fallbacks, body limits,
 * nextLink loops and https rules, the endpoint variable, and ReadRange. The fixture seeds drive d1
 * with a few files before each test. Every Client it builds sleeps on the fixture's ManualClock,
 * so a throttled wait only ends when another thread advances that clock or cancels the context.
 */
#include "graph/graph.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/base64.h"
#include "support/fake_graph.h"
#include "support/scoped_env.h"

namespace nimbrel::graph {
namespace {

using namespace std::chrono_literals;
using support::FakeGraph;

const Context bg = Context::Background();

// Each test gets a fresh fake holding drive d1 with a nested file, a file whose name carries
// URL-reserved characters, and a top-level file.
class GraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.AddDrive("d1", "https://contoso.sharepoint.com/sites/team/Shared Documents");
    fake_.AddFile("d1", "Docs/Q1 plan/notes.txt", "notes");
    fake_.AddFile("d1", "Docs/a#b?c%d+e&f", "odd");
    fake_.AddFile("d1", "top.txt", "top");
  }
  Client NewClient() {
    Client c(fake_.token, fake_.root());
    // Throttle waits go to the manual clock instead of real time, so the tests control how long
    // each wait lasts.
    c.Sleeper = &clock_;
    return c;
  }
  // Moves the clock on by `d` each time a throttled call starts to wait,
  // `times` times, from another thread.
  std::thread AdvanceWhenWaiting(int times, std::chrono::seconds d) {
    // In each round the helper polls every millisecond for a sleeper, then advances the clock by
    // d. It next waits until the sleeper count drops back to zero, so each advance ends exactly
    // one wait. The 10-second limit is reset per round, so a round with no wait ends instead of
    // hanging the test.
    return std::thread([this, times, d] {
      for (int i = 0; i < times; ++i) {
        auto limit = std::chrono::steady_clock::now() + 10s;
        while (clock_.Sleepers() == 0 && std::chrono::steady_clock::now() < limit) {
          std::this_thread::sleep_for(1ms);
        }
        clock_.Advance(d);
        while (clock_.Sleepers() != 0 && std::chrono::steady_clock::now() < limit) {
          std::this_thread::sleep_for(1ms);
        }
      }
    });
  }

  FakeGraph fake_;
  ManualClock clock_;
};

// PathEscape escapes /, ;, comma, ?, # and % but leaves -_.~$&+:=@ as they are. QueryEscape turns
// spaces into + and escapes & = /. EscapePath keeps the slashes and escapes within segments.
// ItemURL trims leading and trailing slashes, so "", "/" and "//" all mean the root, and it
// escapes the drive id as one segment ("b!x/y" becomes b%21x%2Fy).
TEST(GraphAddresses, EscapingAndItemAddresses) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {PathEscape("a b/c;d,e?f#g%h"), "a%20b%2Fc%3Bd%2Ce%3Ff%23g%25h"},
      {PathEscape("-_.~$&+:=@AZaz09"), "-_.~$&+:=@AZaz09"},
      {PathEscape("é"), "%C3%A9"},
      {QueryEscape(" team "), "+team+"},
      {QueryEscape("a&b=c/d~e"), "a%26b%3Dc%2Fd~e"},
      {EscapePath("A//B C/"), "A//B%20C/"},
      {ItemURL("d1", ""), "/v1.0/drives/d1/root"},
      {ItemURL("d1", "/"), "/v1.0/drives/d1/root"},
      {ItemURL("d1", "//"), "/v1.0/drives/d1/root"},
      {ItemURL("d1", "/Docs/Q1 plan/"), "/v1.0/drives/d1/root:/Docs/Q1%20plan"},
      {ItemURL("b!x/y", "a"), "/v1.0/drives/b%21x%2Fy/root:/a"},
      {ChildrenURL("d1", ""), "/v1.0/drives/d1/root/children"},
      {ChildrenURL("d1", "Docs"), "/v1.0/drives/d1/root:/Docs:/children"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

// Surrounding space is trimmed and inner runs of whitespace become one space. Emoji, zero-width
// joiners and variation selectors are dropped. The last case shows U+2600 and U+27BF being dropped
// while U+2800 is kept.
TEST(GraphNames, CleanName) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  Sales \u2705 Team \U0001F680  ", "Sales Team"},
      {"Ada\u200D\uFE0F Lovelace", "Ada Lovelace"},
      {"\t\n", ""},
      {"Zo\xC3\xAB  M\xFF", "Zo\xC3\xAB M\xEF\xBF\xBD"},  // an invalid byte is kept as U+FFFD
      {"\u2600\u27BF\u2800", "\u2800"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanName(c.in), c.want);
  }
}

// Builds a three-part token from a fixed first segment, the claims in unpadded URL-safe base64,
// and a dummy signature; only the middle part is read.
std::string TokenWith(const std::string& claims) {
  return "eyJhbGciOiJub25lIn0." + base64::Encode(claims, base64::Alphabet::kUrl, base64::Padding::kRaw) + ".sig";
}

// oid becomes ID and name passes through CleanName. Email() prefers email over upn, and when upn
// is absent unique_name fills UserPrincipalName. The failing inputs are a token without three
// parts, an undecodable payload, a non-object, a missing or non-string oid, and text that is not
// JSON.
TEST(GraphNames, ClaimsUser) {
  auto full = ClaimsUser(TokenWith(R"({"oid":"o1","name":" Ada  \u2705 L ","upn":"ada@x","email":"a@y"})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->ID, "o1");
  EXPECT_EQ(full->DisplayName, "Ada L");
  EXPECT_EQ(full->UserPrincipalName, "ada@x");
  EXPECT_EQ(full->Email(), "a@y");
  auto unique = ClaimsUser(TokenWith(R"({"oid":"o2","unique_name":"u@x"})"));
  ASSERT_TRUE(unique);
  EXPECT_EQ(unique->UserPrincipalName, "u@x");
  EXPECT_EQ(unique->Email(), "u@x");
  // Padding on the payload is tolerated.
  EXPECT_TRUE(ClaimsUser("h." + base64::Encode(R"({"oid":"o3"})", base64::Alphabet::kUrl) + ".s"));
  for (std::string bad : {std::string("opaque"), std::string("a.%%%.c"), TokenWith("[1]"), TokenWith("{\"name\":\"x\"}"),
                          TokenWith("{\"oid\":5}"), TokenWith("not json")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ClaimsUser(bad));
  }
}

// The six calls each log one request, in order. The targets below show # ? % escaped while + and &
// are kept in the odd file name. Listings add $top=200, GetItemByID addresses /items/<id>, and
// GetDrive uses its own $select. Every request carries the bearer token.
TEST_F(GraphTest, RequestsCarryTheTokenAndTheirSelect) {
  Client c = NewClient();
  auto item = c.GetItem(bg, "d1", "/Docs/Q1 plan/");
  ASSERT_TRUE(item) << item.error().Message();
  EXPECT_TRUE(item->IsDir());
  EXPECT_EQ(item->Name, "Q1 plan");
  auto odd = c.GetItem(bg, "d1", "Docs/a#b?c%d+e&f");
  ASSERT_TRUE(odd) << odd.error().Message();
  EXPECT_EQ(odd->Size, 3);
  EXPECT_FALSE(odd->IsDir());
  ASSERT_TRUE(odd->File);
  EXPECT_EQ(odd->LastModified, std::chrono::system_clock::time_point(std::chrono::seconds(1767323045)));
  ASSERT_TRUE(c.ListChildren(bg, "d1", ""));
  ASSERT_TRUE(c.ListChildren(bg, "d1", "Docs"));
  ASSERT_TRUE(c.GetItemByID(bg, "d1", fake_.IdOf("d1", "top.txt")));
  auto drive = c.GetDrive(bg, "d1");
  ASSERT_TRUE(drive);
  EXPECT_EQ(drive->Owner.User.DisplayName, "Ada Lovelace");
  EXPECT_EQ(drive->Quota.Remaining, 600);

  const std::string item_select =
      "$select=id,name,size,eTag,lastModifiedDateTime,webUrl,file,folder,content.downloadUrl";
  auto log = fake_.Log();
  ASSERT_EQ(log.size(), 6u);
  std::string want[] = {
      "/v1.0/drives/d1/root:/Docs/Q1%20plan?" + item_select,
      "/v1.0/drives/d1/root:/Docs/a%23b%3Fc%25d+e&f?" + item_select,
      "/v1.0/drives/d1/root/children?" + item_select + "&$top=200",
      "/v1.0/drives/d1/root:/Docs:/children?" + item_select + "&$top=200",
      "/v1.0/drives/d1/items/" + fake_.IdOf("d1", "top.txt") + "?" + item_select,
      "/v1.0/drives/d1?$select=id,name,driveType,webUrl,owner,quota",
  };
  for (size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i].target, want[i]);
    EXPECT_EQ(log[i].auth, "Bearer good-token");
  }
}

TEST_F(GraphTest, ListingsFollowEveryPageInOrder) {
  for (int i = 0; i < 5; ++i) fake_.AddFile("d1", "Many/f" + std::to_string(i), "x");
  fake_.AddFolder("d1", "Many/sub");
  // Five files and a folder at two entries per page make three pages. The second request is the
  // first target plus &$skiptoken=2, and the names come back in page order.
  fake_.page_size = 2;
  Client c = NewClient();
  auto items = c.ListChildren(bg, "d1", "Many");
  ASSERT_TRUE(items) << items.error().Message();
  std::vector<std::string> names;
  for (const auto& it : *items) names.push_back(it.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"f0", "f1", "f2", "f3", "f4", "sub"}));
  auto log = fake_.Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1].target, log[0].target + "&$skiptoken=2");
  EXPECT_EQ(log[2].auth, "Bearer good-token");

  // Folders keeps only the folder entries of the listing.
  auto folders = c.Folders(bg, "d1", "Many");
  ASSERT_TRUE(folders);
  ASSERT_EQ(folders->size(), 1u);
  EXPECT_EQ((*folders)[0].Name, "sub");
}

TEST_F(GraphTest, SitesAndLibraries) {
  fake_.AddDrive("lib1");
  fake_.AddDrive("lib2");
  fake_.AddSite("s1", "team", {"lib1", "lib2"});
  fake_.AddSite("s2", "sales", {});
  Client c = NewClient();
  // A query that is all spaces is sent as search=%2A, while " team " keeps its spaces and is sent
  // as +team+.
  auto all = c.SearchSites(bg, "   ");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  auto some = c.SearchSites(bg, " team ");
  ASSERT_TRUE(some);
  auto log = fake_.Log();
  EXPECT_EQ(log[0].target, "/v1.0/sites?search=%2A&$select=id,displayName,name,webUrl&$top=100");
  EXPECT_EQ(log[1].target, "/v1.0/sites?search=+team+&$select=id,displayName,name,webUrl&$top=100");
  auto libs = c.SiteDrives(bg, "s1");
  ASSERT_TRUE(libs) << libs.error().Message();
  ASSERT_EQ(libs->size(), 2u);
  EXPECT_EQ((*libs)[1].ID, "lib2");
  EXPECT_EQ((*libs)[1].DriveType, "documentLibrary");
}

// The message takes the form "graph: <status> <code>: <message>". When the body is empty, not
// JSON, or has a non-string code, both code and message are empty, giving "graph: 500 : ". The
// numeric status is still available through As<graph::Error>.
TEST_F(GraphTest, ErrorsCarryStatusCodeAndMessage) {
  Client c = NewClient();
  struct Case {
    int status;
    std::string body;
    std::string text;
  } cases[] = {
      {404, R"({"error":{"code":"itemNotFound","message":"gone"}})", "graph: 404 itemNotFound: gone"},
      {500, "", "graph: 500 : "},
      {403, "<html>not json</html>", "graph: 403 : "},
      {401, R"({"error":{"code":5}})", "graph: 401 : "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.status);
    fake_.Fail("/root:/top.txt", k.status, k.body);
    auto r = c.GetItem(bg, "d1", "top.txt");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), k.text);
    const graph::Error* e = As<graph::Error>(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Status, k.status);
  }
  // A wrong token is the service's 401.
  Client wrong(fake_.token + "x", fake_.root());
  auto r = wrong.Me(bg);
  ASSERT_FALSE(r);
  ASSERT_NE(As<graph::Error>(r.error()), nullptr);
  EXPECT_EQ(As<graph::Error>(r.error())->Status, 401);
}

TEST_F(GraphTest, ThrottledRequestsWaitAndRetry) {
  Client c = NewClient();
  // Retry-After 0 (and a negative value) is retried at once.
  fake_.Throttle("top.txt", "0");
  // Two throttled answers, the second with status 503, followed by the real reply make three
  // requests in all. No clock advance is needed because both waits are zero.
  fake_.Throttle("top.txt", "-3", 503);
  ASSERT_TRUE(c.GetItem(bg, "d1", "top.txt"));
  EXPECT_EQ(fake_.Count("top.txt"), 3);

  // A date, or no header, waits 2 seconds; a number waits that long.
  struct Case {
    std::string retry_after;
    std::chrono::seconds wait;
  } cases[] = {{"Wed, 21 Oct 2026 07:28:00 GMT", 2s},
               {"", 2s},
               {"+7", 7s},
               {"1.5", 2s},
               // A service asking for longer waits at most a minute.
               {"60", 60s},
               {"61", 60s},
               {"3600", 60s},
               {"999999999", 60s}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.retry_after);
    fake_.Throttle("top.txt", k.retry_after);
    auto before = clock_.Now();
    // The helper advances the clock once by exactly the expected wait, so the elapsed manual time
    // must equal it: 2s for a date, an empty header or "1.5", 7s for "+7", and 60s for anything
    // above a minute.
    std::thread t = AdvanceWhenWaiting(1, k.wait);
    auto r = c.GetItem(bg, "d1", "top.txt");
    t.join();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(clock_.Now() - before, k.wait);
  }

  // Three throttled answers: the third wait still happens, then the call fails.
  for (int i = 0; i < 3; ++i) fake_.Throttle("top.txt", "1");
  fake_.ClearLog();
  auto before = clock_.Now();
  std::thread t = AdvanceWhenWaiting(3, 1s);
  auto r = c.GetItem(bg, "d1", "top.txt");
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrThrottled));
  EXPECT_EQ(r.error().Message(), "graph: throttled, gave up");
  // Three throttled answers produce three 1-second waits and three requests, with no fourth
  // request after the last wait.
  EXPECT_EQ(clock_.Now() - before, 3s);
  EXPECT_EQ(fake_.Count("top.txt"), 3);

  // The context ends a wait at once.
  fake_.Throttle("top.txt", "600");
  auto [ctx, cancel] = WithCancel(bg);
  // The clock is never advanced here, so only the cancellation can end the 600-second wait.
  std::thread canceller([&, cancel = cancel] {
    while (clock_.Sleepers() == 0) std::this_thread::sleep_for(1ms);
    cancel();
  });
  auto cancelled = c.GetItem(ctx, "d1", "top.txt");
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), kCanceled));
}

// Whoami uses Me when it answers with an id. When Me fails it reads the user from the token's
// claims, and if the token is opaque it builds the user from the drive owner with ID "drive:<drive
// id>" and an empty Mail.
TEST_F(GraphTest, WhoamiFallsBackToClaimsThenToTheDrive) {
  fake_.SetMyDrive("d1");
  {
    fake_.SetMe({{"id", "u1"}, {"displayName", "Ada"}, {"userPrincipalName", "ada@x"}});
    auto u = NewClient().Whoami(bg);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->ID, "u1");
    EXPECT_EQ(u->Email(), "ada@x");
  }
  fake_.SetMe(nullptr);  // Me answers 403
  {
    fake_.token = TokenWith(R"({"oid":"claimed","name":"Grace"})");
    auto u = NewClient().Whoami(bg);
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(u->ID, "claimed");
    EXPECT_EQ(u->DisplayName, "Grace");
  }
  {
    fake_.token = "opaque";
    auto u = NewClient().Whoami(bg);
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(u->ID, "drive:d1");
    EXPECT_EQ(u->DisplayName, "Ada Lovelace");
    EXPECT_EQ(u->Mail, "");
  }
  {
    // With the token still opaque, a Me reply without an id is treated as no user rather than as a
    // failure, so the error returned is MyDrive's 404. Once Me itself fails, its 403 is what comes
    // back.
    fake_.SetMe({{"displayName", "no id"}});
    fake_.SetMyDrive("none");
    auto u = NewClient().Whoami(bg);
    ASSERT_FALSE(u);
    EXPECT_EQ(As<graph::Error>(u.error())->Status, 404);  // MyDrive's failure: Me did not fail
    fake_.SetMe(nullptr);
    u = NewClient().Whoami(bg);
    ASSERT_FALSE(u);
    EXPECT_EQ(As<graph::Error>(u.error())->Status, 403);  // Me's failure
  }
}

TEST_F(GraphTest, BadBodiesFailToDecode) {
  Client c = NewClient();
  // One hundred thousand opening brackets and a string of kMaxBody bytes check that deep nesting
  // and oversized bodies end as decoding errors.
  std::string deep(100000, '[');
  std::string huge = R"({"id":")" + std::string(kMaxBody, 'x') + R"("})";
  struct Case {
    std::string name, body;
  } cases[] = {
      {"truncated", R"({"id":"x","name":)"},
      {"wrong type", R"({"id":"x","size":"big"})"},
      {"facet of wrong type", R"({"id":"x","folder":{"childCount":"3"}})"},
      {"array", R"([1,2])"},
      {"bad time", R"({"lastModifiedDateTime":"yesterday"})"},
      {"deeply nested", deep},
      {"longer than the cap", huge},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fake_.Fail("/root:/top.txt", 200, k.body);
    auto r = c.GetItem(bg, "d1", "top.txt");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("graph: decode: ")) << r.error().Message().substr(0, 200);
  }
  fake_.Fail("/children", 200, R"({"value":{"id":"x"}})");
  auto list = c.ListChildren(bg, "d1", "");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "graph: decode: \"value\" is not a list");

  // A connection dropped in the middle of a body.
  fake_.Fail("/children", -1);
  list = c.ListChildren(bg, "d1", "");
  ASSERT_FALSE(list);
  EXPECT_TRUE(Is(list.error(), http::kUnexpectedEof)) << list.error().Message();
}

TEST_F(GraphTest, ANextLinkSeenBeforeEndsTheListing) {
  Client c = NewClient();
  // A page that names itself as the next one, and two pages that name each
  // other: each listing ends with an error after the pages it was given.
  const std::string self = fake_.root() + "/v1.0/drives/d1/root/children?loop=1";
  fake_.Fail("/children", 200, R"({"value":[],"@odata.nextLink":")" + self + R"("})");
  // The last argument lets the page answer up to five times, yet it is fetched only once: the
  // client stops when a nextLink repeats one it has already followed, before requesting it again.
  fake_.Fail("loop=1", 200, R"({"value":[],"@odata.nextLink":")" + self + R"("})", 5);
  auto r = c.ListChildren(bg, "d1", "");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("repeats an earlier one"), std::string::npos) << r.error().Message();
  EXPECT_EQ(fake_.Count("loop=1"), 1);
  fake_.ClearFailures();
  const std::string a = fake_.root() + "/v1.0/drives/d1/root/children?page=a";
  const std::string b = fake_.root() + "/v1.0/drives/d1/root/children?page=b";
  fake_.Fail("/children", 200, R"({"value":[],"@odata.nextLink":")" + a + R"("})");
  fake_.Fail("page=a", 200, R"({"value":[],"@odata.nextLink":")" + b + R"("})", 5);
  // Page a leads to b, and b leads back to a. Each is fetched once, and the error comes when b
  // names a.
  fake_.Fail("page=b", 200, R"({"value":[],"@odata.nextLink":")" + a + R"("})", 5);
  fake_.ClearLog();
  r = c.ListChildren(bg, "d1", "");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("repeats an earlier one"), std::string::npos) << r.error().Message();
  EXPECT_EQ(fake_.Count("page=a"), 1);
  EXPECT_EQ(fake_.Count("page=b"), 1);
}

TEST_F(GraphTest, NextLinksLeaveTheServiceOnlyOverHttps) {
  Client c = NewClient();
  // The next link points to a plain-http host that is not loopback, so the client refuses it, and
  // the fake never sees a request for it.
  fake_.Fail("/children", 200, R"({"value":[],"@odata.nextLink":"http://evil.example/v1.0/steal"})");
  auto r = c.ListChildren(bg, "d1", "");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("refusing"), std::string::npos) << r.error().Message();
  EXPECT_EQ(fake_.Count("steal"), 0);
  // A client never sends its token in the clear to a non-loopback host.
  Client plain("t", "http://example.org");
  auto me = plain.Me(bg);
  ASSERT_FALSE(me);
  EXPECT_NE(me.error().Message().find("refusing to send the token"), std::string::npos);
}

TEST(GraphRoot, EnvironmentReplacesTheRootOnlyWithSafeAddresses) {
  {
    support::ScopedEnv env("NIMBREL_GRAPH_ENDPOINT", std::nullopt);
    EXPECT_EQ(*ServiceRoot(), "https://graph.microsoft.com");
  }
  {
    // A loopback http address is accepted and its trailing slash dropped; a non-loopback http host
    // is refused, with the variable's name leading the message.
    support::ScopedEnv env("NIMBREL_GRAPH_ENDPOINT", "http://127.0.0.1:8080/");
    EXPECT_EQ(*ServiceRoot(), "http://127.0.0.1:8080");
  }
  {
    support::ScopedEnv env("NIMBREL_GRAPH_ENDPOINT", "http://graph.example.org");
    auto r = ServiceRoot();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("NIMBREL_GRAPH_ENDPOINT: ")) << r.error().Message();
  }
}

TEST_F(GraphTest, ReadRange) {
  std::string hundred(100, 'h');
  // The bytes cycle through a to z, so a read at the wrong offset returns visibly different
  // content.
  for (int i = 0; i < 100; ++i) hundred[i] = static_cast<char>('a' + i % 26);
  fake_.AddFile("d1", "h.bin", hundred);
  Client c = NewClient();
  auto item = c.GetItem(bg, "d1", "h.bin");
  ASSERT_TRUE(item);
  const std::string url = item->DownloadURL;
  struct Case {
    std::string name;
    bool ranges, redirect;
    int64_t offset, length;
    std::string want;
    const ErrorKind* err;
  } cases[] = {
      {"inside", true, false, 10, 5, hundred.substr(10, 5), nullptr},
      {"longer than the file", true, false, 0, 4096, hundred, nullptr},
      {"tail", true, false, 95, 10, hundred.substr(95), nullptr},
      {"past the end", true, false, 100, 10, "", &ErrEndOfFile},
      {"server ignores the range", false, false, 30, 20, hundred.substr(30, 20), nullptr},
      {"ignored range, tail", false, false, 90, 20, hundred.substr(90), nullptr},
      {"ignored range, past the end", false, false, 150, 10, "", &http::kUnexpectedEof},
      {"redirected", true, true, 20, 3, hundred.substr(20, 3), nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fake_.ranges = k.ranges;
    fake_.redirect_downloads = k.redirect;
    auto r = ReadRange(bg, url, k.offset, k.length);
    if (k.err) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(Is(r.error(), *k.err)) << r.error().Message();
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, k.want);
    }
  }
  fake_.ranges = true;
  fake_.redirect_downloads = false;
  // Download addresses must never receive the Authorization header, whether reached directly or
  // through a redirect.
  for (const auto& l : fake_.Log()) {
    if (l.target.starts_with("/download/")) {
      EXPECT_EQ(l.auth, "") << "a download sent the token";
    }
  }
  // The last logged request is the redirected case's: offset 20 and length 3 give the inclusive
  // range 20 to 22, that is, offset plus length minus one.
  EXPECT_EQ(fake_.Log().back().range, "bytes=20-22");

  // Expired addresses, and other failures with their status line.
  fake_.ExpireLinks();
  auto expired = ReadRange(bg, url, 0, 10);
  ASSERT_FALSE(expired);
  EXPECT_TRUE(Is(expired.error(), ErrLinkExpired));
  EXPECT_EQ(expired.error().Message(), "graph: download link expired");
  // Expired links, and 401 or 404 answers from a download address, all report ErrLinkExpired. Any
  // other status becomes a graph::Error with Code "download" and the status line in its message.
  for (int status : {401, 404}) {
    fake_.Fail("/download/", status);
    auto r = ReadRange(bg, url, 0, 10);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrLinkExpired)) << status;
  }
  fake_.Fail("/download/", 500);
  auto failed = ReadRange(bg, url, 0, 10);
  ASSERT_FALSE(failed);
  const graph::Error* e = As<graph::Error>(failed.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "download");
  EXPECT_EQ(failed.error().Message(), "graph: 500 download: 500 Internal Server Error");
}

}  // namespace
}  // namespace nimbrel::graph
