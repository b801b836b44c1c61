// A cpp-httplib server on a loopback port for the length of a test.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/net.h"

namespace nimbrel::support {

class LoopbackHttp {
 public:
  LoopbackHttp() = default;
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;
  ~LoopbackHttp() { Stop(); }

  httplib::Server& server() { return server_; }

  // Binds 127.0.0.1 on a port of the system's choosing and serves in the
  // background until Stop. The socket listens on return, so requests may be
  // sent at once (they queue until the accept loop runs).
  void Start() {
    // An idle kept-alive connection holds Stop until it times out.
    server_.set_keep_alive_timeout(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0) << "cannot listen on 127.0.0.1";
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() does nothing until the accept loop runs, and Stop would then
    // wait for ever: the server is ready only once it runs.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!server_.is_running()) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the loopback server did not start";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void Stop() {
    if (thread_.joinable()) {
      server_.stop();
      // Under Wine a closed listening socket does not wake a blocked accept;
      // a connection does.
      (void)DialTcp("127.0.0.1", port_, std::chrono::milliseconds(500));
      thread_.join();
    }
  }

  int port() const { return port_; }
  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace nimbrel::support
