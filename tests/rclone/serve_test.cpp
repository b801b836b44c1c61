/*
 * Tests Serve, which starts `serve nfs` on a free loopback port for one remote path, forwards
 * rclone's output to the log, and returns a server whose Stop ends rclone. It also tests freePort,
 * which picks that port.
 */
#include "rclone/serve.h"

#include <gtest/gtest.h>

#include "base/net.h"
#include "rclone/test_support.h"

namespace nimbrel::rclone {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

class ServeTest : public testing::FakeRcloneTest {
 protected:
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  Logger log_{Level::kDebug, {sink_}};
};

// The expected arguments have fixed cache settings, --read-only only when asked, then "--" and the
// remote path last.
Args serveArgs(const std::string& remote_path, int port, bool read_only) {
  Args a = {"serve",
            "nfs",
            "--addr",
            "127.0.0.1:" + std::to_string(port),
            "--nfs-cache-type",
            "memory",
            "--vfs-cache-mode",
            "writes",
            "--vfs-cache-max-age",
            "2m",
            "--dir-cache-time",
            "30s",
            "--log-level",
            "INFO"};
  if (read_only) a.push_back("--read-only");
  a.insert(a.end(), {"--", remote_path});
  return a;
}

// Contract line played: `serve nfs --addr 127.0.0.1:PORT ... -- REMOTE:PATH` keeps
// running and accepts TCP connections on PORT; killing it stops serving.
TEST_F(ServeTest, ServesUntilStopped) {
  for (bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "read-only" : "read-write");
    auto server = Serve(Context::Background(), "r,drive_id=x:Docs", read_only, &log_);
    ASSERT_TRUE(server) << server.error().Message();
    const int port = (*server)->Port;
    EXPECT_GT(port, 0);
    EXPECT_EQ((*server)->RemotePath, "r,drive_id=x:Docs");
    EXPECT_EQ(Calls().back(), serveArgs("r,drive_id=x:Docs", port, read_only));
    // DialTcp succeeds only if rclone is already listening, so Serve returned a live server.
    EXPECT_TRUE(DialTcp("127.0.0.1", port, 2s));

    Status st = (*server)->Stop();
    EXPECT_TRUE(st) << st.error().Message();
    // After Stop, the port must refuse connections.
    EXPECT_FALSE(DialTcp("127.0.0.1", port, 2s));
    EXPECT_TRUE((*server)->Stop());  // a second stop does nothing

    std::string logged = sink_->Text();
    EXPECT_NE(logged.find("msg=\"rclone serving\" remote=\"r,drive_id=x:Docs\" port=" + std::to_string(port)),
              std::string::npos)
        << logged;
    // rclone's own log lines are forwarded under msg=rclone, each whole line quoted.
    EXPECT_NE(logged.find("msg=rclone msg=\"2026/12/16 09:30:01 NOTICE: NFS server listening"), std::string::npos)
        << logged;
  }
}

TEST_F(ServeTest, TwoServersGetDifferentPorts) {
  auto a = Serve(Context::Background(), "a:", false, &log_);
  auto b = Serve(Context::Background(), "b:", false, &log_);
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  // Each server takes its own port from freePort.
  EXPECT_NE((*a)->Port, (*b)->Port);
  EXPECT_TRUE((*a)->Stop());
  EXPECT_TRUE((*b)->Stop());
}

// Contract line played: rclone refusing the arguments exits at once.
TEST_F(ServeTest, RefusedConnectionStringCarriesTheLastLines) {
  FailCommand("serve", "Error: unknown flag: --addr\nUsage:\n  rclone serve nfs remote:path [flags]");
  auto server = Serve(Context::Background(), "r:", false, &log_);
  ASSERT_FALSE(server);
  // When rclone exits at once, the error holds the exit status followed by every standard-error
  // line, not only the last.
  EXPECT_EQ(
      server.error().Message(),
      "rclone exited: exit status 1\nError: unknown flag: --addr\nUsage:\n  rclone serve nfs remote:path [flags]");
}

TEST_F(ServeTest, EndedContextStopsTheServer) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The context is cancelled before Serve starts, so Serve returns the cancellation error.
  cancel();
  auto server = Serve(ctx, "r:", false, &log_);
  ASSERT_FALSE(server);
  EXPECT_TRUE(Is(server.error(), kCanceled)) << server.error().Message();
}

TEST(FreePortTest, PortIsFreeAfterwards) {
  auto port = freePort();
  ASSERT_TRUE(port) << port.error().Message();
  EXPECT_GT(*port, 0);
  EXPECT_LT(*port, 65536);
  // freePort closes its listener before returning, so nothing answers on the port until rclone
  // binds it.
  EXPECT_FALSE(DialTcp("127.0.0.1", *port, 1s));  // the listener is closed again
}

}  // namespace
}  // namespace nimbrel::rclone
