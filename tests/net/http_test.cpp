/*
 * Tests the HTTP client against a loopback server whose handlers, registered in SetUp, each shape
 * one case: echoed headers, a posted body, chosen status codes, a 3 MiB body sent with and without
 * an announced length, a body cut short, and handlers that stall on a latch. The tests send
 * requests with Client::Get or Client::Do and read the response through Read, ReadUpTo or ReadAll,
 * checking status lines, headers, bodies and the kind of each error. TearDown opens the latch
 * before stopping the server so that stalled handlers can return. The last two tests check the
 * address helpers CheckServiceRoot, SafeForToken, Origin and RedactedUrl without any server.
 */
#include "net/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/net.h"
#include "support/closed_port.h"
#include "support/loopback_http.h"

namespace nimbrel::http {
namespace {

using namespace std::chrono_literals;

// A gate that server handlers block on until the test opens it (or ends).
class Latch {
 public:
  // Sets the flag under the mutex before waking the waiters, so a waiter that checks the predicate
  // afterwards cannot miss it; the latch never closes again, so every later Wait returns at once.
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns when the latch opens or after 20 s, whichever comes first, and does not report which;
  // a handler therefore never holds the server for more than 20 s, even in a test that never opens
  // the latch.
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Read and written only under mu_.
  bool open_ = false;
};

class HttpTest : public ::testing::Test {
 protected:
  // Routes must all be registered before server_.Start() at the end of this method.
  void SetUp() override {
    auto& s = server_.server();
    s.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 200;
      // Echoes the request's X-Token back as X-Echo, so a test can see that its headers reached
      // the server; an absent X-Token echoes as an empty value.
      res.set_header("X-Echo", req.get_header_value("X-Token"));
      res.set_content("hello world", "text/plain");
    });
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      // Prefixing the method shows that the request really went out as a POST and carried its
      // body.
      res.set_content(req.method + ":" + req.body, "text/plain");
    });
    s.Get("/status/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      // matches[1] is the digit group of the route, so /status/416 answers with status 416.
      res.status = std::stoi(req.matches[1]);
      res.set_content("status body", "text/plain");
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(Big(), "application/octet-stream");
    });
    // The same body without an announced length, in pieces of 100 000 bytes.
    s.Get("/big-chunked", [](const httplib::Request&, httplib::Response& res) {
      // offset counts the bytes already written, so each call sends the next piece of at most 100
      // 000 bytes: the 3 145 745-byte body goes as 31 full pieces and one of 45 745, and the
      // following call, with offset equal to the size, ends the stream.
      res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
        // Static, so the body is built once, on the first call, and shared by every later request
        // to this route.
        static const std::string big = Big();
        if (offset >= big.size()) {
          sink.done();
          return true;
        }
        // A failed write returns false, which ends the response.
        return sink.write(big.data() + offset, std::min<size_t>(100000, big.size() - offset));
      });
    });
    s.Get("/range", [](const httplib::Request& req, httplib::Response& res) {
      // Only echoes the Range header; the 206 status and the sliced body that RangeHeaderIsSent
      // expects come from the server library answering the range against this ten-byte content.
      res.set_header("X-Range", req.get_header_value("Range"));
      res.set_content("0123456789", "application/octet-stream");
    });
    s.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
      // The client's source port: equal ports on successive requests mean that they shared one
      // connection.
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    s.Get("/redirect", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(server_.url("/hello"), 302);
    });
    s.Get("/slow-headers", [this](const httplib::Request&, httplib::Response& res) {
      // Holds back the headers until the latch opens or its 20 s run out.
      release_.Wait();
      res.set_content("late", "text/plain");
    });
    s.Get("/slow-body", [this](const httplib::Request&, httplib::Response& res) {
      // Announces 1000 bytes but sends only the first ten; the next call then stalls on the latch
      // and returns false, so the client has its headers and is left waiting inside the body.
      res.set_content_provider(1000, "application/octet-stream",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) {
                                   sink.write("0123456789", 10);
                                   return true;
                                 }
                                 release_.Wait();
                                 return false;
                               });
    });
    s.Get("/short", [](const httplib::Request&, httplib::Response& res) {
      // Announces 100 bytes, sends 10 and drops the connection.
      res.set_content_provider(100, "application/octet-stream",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 // Any call after the first ten bytes fails, leaving 90 announced
                                 // bytes unsent.
                                 if (offset > 0) return false;
                                 sink.write("0123456789", 10);
                                 return true;
                               });
    });
    server_.Start();
  }
  void TearDown() override {
    // The latch opens before Stop, so handlers still blocked in Wait return at once instead of
    // after their 20 s limit.
    release_.Open();
    server_.Stop();
  }

  // 3 MiB plus 17 bytes, so the size is no multiple of any power-of-two buffer; the (i >> 12) term
  // changes the pattern every 4096 bytes, so blocks in the wrong order differ: byte 4096 is
  // (4096*131 ^ 1) cut to a char, which is 1.
  static std::string Big() {
    std::string data(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 12));
    return data;
  }

  support::LoopbackHttp server_;
  Latch release_;
};

TEST_F(HttpTest, StatusHeadersAndBody) {
  Client client;
  // The third argument holds the request headers.
  auto resp = client.Get(Context::Background(), server_.url("/hello"), {{"X-Token", "abc"}});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ((*resp)->Status(), 200);
  EXPECT_EQ((*resp)->StatusLine(), "200 OK");
  // Header lookup ignores case ("x-echo" finds X-Echo), and an absent header reads as an empty
  // string.
  EXPECT_EQ((*resp)->Header("x-echo"), "abc");
  EXPECT_EQ((*resp)->Header("Content-Type"), "text/plain");
  EXPECT_EQ((*resp)->Header("X-Missing"), "");
  // The 1 MiB cap lies far above the 11-byte body, so the whole body comes back.
  auto body = (*resp)->ReadAll(Context::Background(), 1 << 20);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "hello world");
}

TEST_F(HttpTest, PostSendsItsBody) {
  Client client;
  Request req;
  req.method = "POST";
  req.url = server_.url("/echo");
  req.body = "a=1&b=2";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // Do takes a full Request, with method, body and headers, where Get only takes headers.
  auto resp = client.Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ((*resp)->Status(), 201);
  EXPECT_EQ(*(*resp)->ReadAll(Context::Background(), 100), "POST:a=1&b=2");
}

TEST_F(HttpTest, StatusLinesCarryTheReasonPhrase) {
  struct Case {
    int status;
    std::string line;
  } cases[] = {{404, "404 Not Found"},
               {416, "416 Range Not Satisfiable"},
               {500, "500 Internal Server Error"},
               {503, "503 Service Unavailable"}};
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto resp = client.Get(Context::Background(), server_.url("/status/" + std::to_string(c.status)));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ((*resp)->Status(), c.status);
    // The server's own phrase wins over the standard one (416's differs).
    EXPECT_EQ((*resp)->StatusLine(), c.line);
    EXPECT_EQ(*(*resp)->ReadAll(Context::Background(), 100), "status body");
  }
  // ReasonPhrase has no phrase for a code it does not know, such as 799, and returns an empty
  // string.
  EXPECT_EQ(ReasonPhrase(401), "Unauthorized");
  EXPECT_EQ(ReasonPhrase(799), "");
}

TEST_F(HttpTest, BodiesStreamAndAreCutAtTheCap) {
  Client client;
  const std::string want = Big();
  {
    auto resp = client.Get(Context::Background(), server_.url("/big"));
    ASSERT_TRUE(resp);
    std::string got;
    // 7000 does not divide the body size, so the last read comes back short; a read of 0 bytes
    // marks the end of the body.
    char buf[7000];
    for (;;) {
      auto n = (*resp)->Read(Context::Background(), buf, sizeof(buf));
      ASSERT_TRUE(n) << n.error().Message();
      if (*n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  }
  {
    auto resp = client.Get(Context::Background(), server_.url("/big"));
    ASSERT_TRUE(resp);
    // The cap cuts the body rather than failing the read: exactly the first 1 048 576 bytes come
    // back.
    auto cut = (*resp)->ReadAll(Context::Background(), 1048576);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->size(), 1048576u);
    EXPECT_TRUE(*cut == want.substr(0, 1048576));
  }
}

// The body reaches the reader whole and in order whatever the reader's
// buffer size: pieces smaller than what the socket delivers (the rest is
// kept for the next read), larger ones (filled straight from the transfer),
// and sizes that change from read to read.
TEST_F(HttpTest, BodiesArriveWholeWhateverTheReadSize) {
  Client client;
  const std::string want = Big();
  // {1} reads one byte at a time (3 145 745 reads), {4 << 20} asks for 4 MiB, more than the whole
  // body, and the last case changes its size on every read.
  const std::vector<std::vector<size_t>> cases = {{1}, {4096}, {300 * 1024}, {4 << 20}, {1, 700 * 1024, 3, 65536}};
  for (const auto& sizes : cases) {
    SCOPED_TRACE(testing::PrintToString(sizes));
    auto resp = client.Get(Context::Background(), server_.url("/big"));
    ASSERT_TRUE(resp);
    std::string got;
    std::string buf;
    for (size_t i = 0;; ++i) {
      // The sizes repeat in turn through i % sizes.size(), so the mixed case reads 1, 716 800, 3,
      // 65 536, then 1 again and so on.
      buf.resize(sizes[i % sizes.size()]);
      auto n = (*resp)->Read(Context::Background(), buf.data(), buf.size());
      ASSERT_TRUE(n) << n.error().Message();
      // A read must never report more bytes than the buffer holds.
      ASSERT_LE(*n, buf.size());
      if (*n == 0) break;
      got.append(buf.data(), *n);
    }
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  }
  // ReadUpTo stops at the count or at the end of the body, whether its
  // length was announced or not.
  for (const char* path : {"/big", "/big-chunked"}) {
    // One byte, one byte past 64 KiB, 1 MiB, exactly the body size, and five bytes past the end.
    for (size_t n : {size_t{1}, size_t{65537}, size_t{1} << 20, want.size(), want.size() + 5}) {
      SCOPED_TRACE(testing::Message() << path << " " << n);
      auto resp = client.Get(Context::Background(), server_.url(path));
      ASSERT_TRUE(resp);
      auto got = (*resp)->ReadUpTo(Context::Background(), n);
      ASSERT_TRUE(got) << got.error().Message();
      // substr clamps n to the body size, so asking for size + 5 expects the whole body.
      EXPECT_TRUE(*got == want.substr(0, n));
    }
  }
}

TEST_F(HttpTest, RangeHeaderIsSent) {
  Client client;
  auto resp = client.Get(Context::Background(), server_.url("/range"), {{"Range", "bytes=5-8"}});
  ASSERT_TRUE(resp);
  // The handler sets no status; the 206 and "5678", bytes 5 to 8 inclusive of "0123456789", come
  // from the server answering the range.
  EXPECT_EQ((*resp)->Status(), 206);
  EXPECT_EQ((*resp)->Header("X-Range"), "bytes=5-8");
  EXPECT_EQ(*(*resp)->ReadAll(Context::Background(), 100), "5678");
}

TEST_F(HttpTest, ConnectionsAreReused) {
  Client client;
  std::set<std::string> ports;
  for (int i = 0; i < 3; ++i) {
    auto resp = client.Get(Context::Background(), server_.url("/port"));
    ASSERT_TRUE(resp);
    // Each body is read to its end before the next request is made.
    ports.insert(*(*resp)->ReadAll(Context::Background(), 100));
  }
  // A single source port across all three requests means they all went over one connection.
  EXPECT_EQ(ports.size(), 1u) << "each request opened its own connection";
}

TEST_F(HttpTest, RedirectsAreFollowedOnlyWhenAsked) {
  {
    Client client;
    auto resp = client.Get(Context::Background(), server_.url("/redirect"));
    ASSERT_TRUE(resp);
    EXPECT_EQ((*resp)->Status(), 302);
    EXPECT_EQ((*resp)->Header("Location"), server_.url("/hello"));
  }
  {
    // A default Client returns the 302 itself, as the block above shows; only this option makes it
    // follow the Location.
    Client client(Client::Options{.follow_redirects = true});
    auto resp = client.Get(Context::Background(), server_.url("/redirect"));
    ASSERT_TRUE(resp);
    EXPECT_EQ((*resp)->Status(), 200);
    EXPECT_EQ(*(*resp)->ReadAll(Context::Background(), 100), "hello world");
  }
}

TEST_F(HttpTest, TimeLimitEndsAWaitForHeadersAndForBody) {
  // The 300 ms limit ends the wait for headers on /slow-headers and, further down, the wait inside
  // the body of /slow-body, where the handlers would otherwise stall for up to 20 s.
  Client client(Client::Options{.timeout = 300ms});
  auto resp = client.Get(Context::Background(), server_.url("/slow-headers"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), kTimeout)) << resp.error().Message();
  EXPECT_TRUE(IsNetworkError(resp.error()));
  // A time-out is its own error kind, also counts as a network error, and its message carries "i/o
  // timeout".
  EXPECT_NE(resp.error().Message().find("i/o timeout"), std::string::npos);

  // The headers of /slow-body arrive at once, so here the request succeeds and only ReadAll runs
  // out of time.
  auto body = client.Get(Context::Background(), server_.url("/slow-body"));
  ASSERT_TRUE(body) << body.error().Message();
  auto all = (*body)->ReadAll(Context::Background(), 1000);
  ASSERT_FALSE(all);
  EXPECT_TRUE(Is(all.error(), kTimeout)) << all.error().Message();
}

TEST_F(HttpTest, CancellationEndsARequestAndABodyReadAtOnce) {
  Client client;
  for (const char* path : {"/slow-headers", "/slow-body"}) {
    SCOPED_TRACE(path);
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Cancels from a second thread after 100 ms, while this thread is blocked in Get
    // (/slow-headers) or in ReadAll (/slow-body).
    std::thread canceller([&, cancel = cancel] {
      std::this_thread::sleep_for(100ms);  // let the request reach the server
      cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto resp = client.Get(ctx, server_.url(path));
    // Holds the error of whichever stage failed: the request itself or the read of its body.
    Status result = Ok();
    if (!resp) {
      result = Fail(resp.error());
    } else {
      auto all = (*resp)->ReadAll(ctx, 1000);
      if (!all) result = Fail(all.error());
    }
    // Joined before the ASSERT, since an early return would destroy a joinable thread, and that
    // calls std::terminate.
    canceller.join();
    ASSERT_FALSE(result);
    EXPECT_TRUE(Is(result.error(), kCanceled)) << result.error().Message();
    // Well under the handlers' 20 s latch limit, so the cancellation ended the wait, not the
    // latch.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  // An ended context fails before anything is sent.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before Get is called, so the request fails as canceled.
  cancel();
  auto resp = client.Get(ctx, server_.url("/hello"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), kCanceled));
}

TEST_F(HttpTest, ABodyCutShortIsAnUnexpectedEnd) {
  Client client;
  auto resp = client.Get(Context::Background(), server_.url("/short"));
  ASSERT_TRUE(resp) << resp.error().Message();
  auto all = (*resp)->ReadAll(Context::Background(), 1000);
  ASSERT_FALSE(all);
  // /short announces 100 bytes and sends 10; the missing rest is an unexpected end, which, unlike
  // a time-out or a refused connection, is not a network error.
  EXPECT_TRUE(Is(all.error(), kUnexpectedEof)) << all.error().Message();
  EXPECT_FALSE(IsNetworkError(all.error()));
}

TEST(HttpTransport, RefusedAndUnresolvableAreNetworkErrors) {
  support::ClosedPort port;
  // The test expects nothing to listen on this port, so the connection below is refused.
  ASSERT_NE(port.port(), 0);
  Client client(Client::Options{.timeout = 10s});
  auto refused = client.Get(Context::Background(), "http://" + port.address() + "/x?secret=1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kNetwork)) << refused.error().Message();
  EXPECT_TRUE(IsNetworkError(refused.error()));
  EXPECT_NE(refused.error().Message().find("connection refused"), std::string::npos)
      << refused.error().Message();
  EXPECT_EQ(refused.error().Message().find("secret"), std::string::npos) << "the query reached the message";

  // ".invalid" never resolves (RFC 6761), so no query leaves the machine.
  auto unknown = client.Get(Context::Background(), "http://nimbrel-test.invalid/");
  // The name cannot be looked up, which is its own error kind and also a network error.
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), kNameResolution)) << unknown.error().Message();
  EXPECT_TRUE(IsNetworkError(unknown.error()));

  // Other schemes, and text that is no address at all, fail as bad requests.
  for (const char* bad : {"ftp://127.0.0.1/", "file:///etc/passwd", "no address"}) {
    SCOPED_TRACE(bad);
    auto r = client.Get(Context::Background(), bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), kBadRequest)) << r.error().Message();
  }
}

TEST(HttpAddresses, ServiceRootsAreHttpsOrLoopbackHttp) {
  struct Case {
    std::string in;
    std::string want;  // "" when refused
  } cases[] = {
      {"https://graph.microsoft.com", "https://graph.microsoft.com"},
      {"https://example.org:8443/", "https://example.org:8443"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"http://localhost:1234/", "http://localhost:1234"},
      {"HTTP://LOCALHOST:1", "HTTP://LOCALHOST:1"},
      {"http://example.org", ""},
      {"http://127.0.0.2:80", ""},
      {"http://localhost.example.org", ""},
      {"http://127.0.0.1@example.org", ""},
      {"https://user:pw@example.org", ""},
      {"https://example.org/v1.0", ""},
      {"https://example.org?x=1", ""},
      {"ftp://127.0.0.1", ""},
      {"127.0.0.1:8080", ""},
      {"", ""},
      {"http://127.0.0.1:80x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = CheckServiceRoot(c.in);
    if (c.want.empty()) {
      // On an unexpected success the message prints the address that came back.
      ASSERT_FALSE(got) << *got;
      EXPECT_FALSE(got.error().Message().empty());
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(HttpAddresses, TokensGoOnlyOverHttpsOrToLoopback) {
  struct Case {
    const char* url;
    bool safe;
  } cases[] = {
      {"https://graph.microsoft.com/v1.0/me?x=1", true},
      {"http://127.0.0.1:5/v1.0/me", true},
      {"http://[::1]/x", true},
      {"http://localhost/x", true},
      {"http://evil.example/v1.0/me", false},
      {"http://127.0.0.1.evil.example/x", false},
      {"http://localhost@evil.example/x", false},
      {"ftp://127.0.0.1/x", false},
      {"/v1.0/me", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(SafeForToken(c.url), c.safe);
  }
  // Origin lowercases the scheme and host, adds the default port 443 and drops the path and the
  // query.
  EXPECT_EQ(Origin("HTTPS://Graph.Example/x"), "https://graph.example:443");
  EXPECT_EQ(Origin("http://127.0.0.1:8080/a?b"), "http://127.0.0.1:8080");
  // RedactedUrl keeps only the scheme and the host, so the token in the query never shows.
  EXPECT_EQ(RedactedUrl("https://dl.example/file?token=secret"), "https://dl.example");
}

}  // namespace
}  // namespace nimbrel::http
