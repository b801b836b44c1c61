// The health of the services drives reach besides Microsoft's: the address
// probed for an endpoint, and monitors that follow a real listener.
#include "health/services.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace nimbrel::health {
namespace {

using namespace std::chrono_literals;

TEST(EndpointAddressTest, TheHostAndPortAProbeDials) {
  const struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://s3.example.com", "s3.example.com:443"},
      {"https://s3.example.com/", "s3.example.com:443"},
      {"http://127.0.0.1:4568", "127.0.0.1:4568"},
      {"http://minio.local", "minio.local:80"},
      {"HTTP://minio.local:9000/bucket?x=1", "minio.local:9000"},
      {"  https://s3.eu-central-1.wasabisys.com  ", "s3.eu-central-1.wasabisys.com:443"},
      {"storage.example.org", "storage.example.org:443"},
      {"storage.example.org:8443", "storage.example.org:8443"},
      {"https://user:secret@host.example:444/path", "host.example:444"},
      {"http://[::1]:9000", "[::1]:9000"},
      {"https://[2001:db8::5]", "[2001:db8::5]:443"},
      // Nothing a probe could dial.
      {"", ""},
      {"https://", ""},
      {"ftp://host.example", ""},
      {"host.example:", ""},
      {"host.example:0", ""},
      {"host.example:65536", ""},
      {"host.example:12ab", ""},
      {"::1", ""},
      {"http://[::1", ""},
      {"http://[::1]x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(EndpointAddress(c.url), c.want);
  }
}

#ifndef _WIN32
// A loopback port that the test opens and closes for connections: bound
// again at once when closed, so that no other test takes it meanwhile.
class Listener {
 public:
  Listener() { bind(0); }
  ~Listener() { ::close(fd_); }
  void Open() { EXPECT_EQ(::listen(fd_, 16), 0); }
  void Close() {
    ::close(fd_);
    bind(port_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void bind(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "port " << port;
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }

  int fd_ = -1;
  int port_ = 0;
};

// Every service has a monitor of its own: one that is out of reach does not
// change another's state, each follows its own listener down and up again,
// the page hears of every change, and a service watched twice is probed by
// one monitor.
TEST(ServicesTest, EachServiceFollowsItsOwnAddress) {
  Listener s3;
  s3.Open();
  Listener google;  // never listening

  std::vector<std::thread> tasks;
  std::mutex tasks_mu;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> changes{0};
  Config base;
  base.OnlineInterval = 50ms;
  base.OfflineInterval = 50ms;
  base.ProbeTimeout = 2s;
  {
    Services services(
        base, ctx,
        [&](std::function<void()> fn) {
          std::lock_guard<std::mutex> lock(tasks_mu);
          tasks.emplace_back(std::move(fn));
        },
        [&] { changes.fetch_add(1); });
    EXPECT_EQ(services.StateOf(s3.address()), State::kStarting);
    EXPECT_EQ(services.Watch("s3", ""), nullptr);

    auto m = services.Watch("127.0.0.1", s3.address());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(services.Watch("again", s3.address()), m) << "a second monitor for one address";
    services.Watch("Google", google.address());

    EXPECT_TRUE(support::WaitFor([&] { return services.StateOf(s3.address()) == State::kOnline; }, 10s));
    EXPECT_TRUE(support::WaitFor([&] { return services.StateOf(google.address()) == State::kOffline; }, 10s));
    EXPECT_TRUE(support::WaitFor([&] { return changes.load() >= 2; }, 10s)) << changes.load();
    const auto listed = services.List();
    ASSERT_EQ(listed.size(), 2u);
    for (const ServiceState& s : listed) {
      EXPECT_EQ(s.name, s.address == s3.address() ? "127.0.0.1" : "Google");
    }

    s3.Close();
    EXPECT_TRUE(support::WaitFor([&] { return services.StateOf(s3.address()) == State::kOffline; }, 10s));
    s3.Open();
    EXPECT_TRUE(support::WaitFor([&] { return services.StateOf(s3.address()) == State::kOnline; }, 10s));
    EXPECT_EQ(services.StateOf(google.address()), State::kOffline);
    EXPECT_GE(changes.load(), 4);
    cancel();
  }
  std::lock_guard<std::mutex> lock(tasks_mu);
  EXPECT_EQ(tasks.size(), 4u) << "two tasks per service";
  for (std::thread& t : tasks) t.join();
}
#endif

}  // namespace
}  // namespace nimbrel::health
