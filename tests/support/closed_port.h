// A loopback port where nothing listens, held for the length of a test: a
// socket bound to 127.0.0.1 on a port of the system's choosing that never
// listens. A connection to it is refused, and no other program (another test
// running at the same time, a server asking for any free port) can take the
// port while the test uses it, as it could one looked up and let go.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <string>

namespace nimbrel::support {

class ClosedPort {
 public:
  ClosedPort() {
#ifdef _WIN32
    WSADATA data;
    started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    fd_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const bool opened = fd_ != INVALID_SOCKET;
#else
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool opened = fd_ >= 0;
#endif
    EXPECT_TRUE(opened) << "no socket for a closed loopback port";
    if (!opened) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "cannot bind a loopback port";
      return;
    }
#ifdef _WIN32
    int len = sizeof addr;
#else
    socklen_t len = sizeof addr;
#endif
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot read the bound loopback port";
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~ClosedPort() {
#ifdef _WIN32
    if (fd_ != INVALID_SOCKET) ::closesocket(fd_);
    if (started_) WSACleanup();
#else
    if (fd_ >= 0) ::close(fd_);
#endif
  }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  // 0 when no port could be held (the test has failed then).
  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
#ifdef _WIN32
  SOCKET fd_ = INVALID_SOCKET;
  bool started_ = false;
#else
  int fd_ = -1;
#endif
  int port_ = 0;
};

}  // namespace nimbrel::support
