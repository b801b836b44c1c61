/*
 * Loopback TCP helpers on POSIX sockets: Socket closes its descriptor on every return,
 * FreeLoopbackPort asks the kernel for a port, and DialTcp connects within a deadline.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/net.h"

namespace nimbrel {

namespace {

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Copies are deleted so that no two objects close the same descriptor.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string errnoText(int err) { return std::strerror(err); }

}  // namespace

Result<int> FreeLoopbackPort() {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd() < 0) return Fail(Sprintf("listen tcp 127.0.0.1:0: %s", errnoText(errno).c_str()));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets bind pick a free port, which getsockname then reads back.
  addr.sin_port = 0;
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.fd(), 1) != 0) {
    return Fail(Sprintf("listen tcp 127.0.0.1:0: %s", errnoText(errno).c_str()));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Fail(Sprintf("listen tcp 127.0.0.1:0: %s", errnoText(errno).c_str()));
  }
  return static_cast<int>(ntohs(addr.sin_port));
}

Status DialTcp(const std::string& host, int port, std::chrono::milliseconds timeout) {
  const std::string where = Sprintf("dial tcp %s:%d", host.c_str(), port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // The port range is checked here because the htons above would silently truncate a value such as
  // 70000.
  if (port <= 0 || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return Fail(where + ": invalid address");
  }
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.fd() < 0) return Fail(where + ": " + errnoText(errno));
  // The socket is non-blocking, so connect usually returns EINPROGRESS, and the outcome is learned
  // by waiting for the socket to become writable.
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return Ok();
  if (errno != EINPROGRESS) return Fail(where + ": " + errnoText(errno));
  pollfd pfd{s.fd(), POLLOUT, 0};
  int n;
  do {
    n = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
  } while (n < 0 && errno == EINTR);
  if (n == 0) return Fail(where + ": i/o timeout");
  if (n < 0) return Fail(where + ": " + errnoText(errno));
  int err = 0;
  socklen_t len = sizeof err;
  // Writability only means the attempt finished; SO_ERROR holds whether it succeeded, for example
  // ECONNREFUSED when nothing listens.
  if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return Fail(where + ": " + errnoText(err));
  return Ok();
}

}  // namespace nimbrel
