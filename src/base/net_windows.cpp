/*
 * Provides Winsock helpers for loopback TCP: finding a free port by binding to port 0 and reading
 * back the port the system picked, and checking that an IPv4 address accepts a connection within a
 * time limit. Both functions first call startup, which initialises Winsock once per process and
 * keeps that result for every later call. Sockets are held in Socket, which closes the handle when
 * it leaves scope, so each early return releases it.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "base/net.h"
#include "base/win_text.h"

namespace nimbrel {

namespace {

Status startup() {
  static std::once_flag once;
  static int result = 0;
  // call_once runs WSAStartup a single time even with concurrent callers; a failed start is
  // reported again on each call.
  std::call_once(once, [] {
    WSADATA data;
    result = WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (result != 0) return Fail(Sprintf("winsock: %s", win::SystemMessage(static_cast<unsigned long>(result)).c_str()));
  return Ok();
}

// Owns one SOCKET; copying is deleted so the handle is closed exactly once.
class Socket {
 public:
  explicit Socket(SOCKET s) : s_(s) {}
  ~Socket() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  SOCKET get() const { return s_; }

 private:
  SOCKET s_;
};

// Must run right after the failing call, before another Winsock call replaces the error code.
std::string lastError() { return win::SystemMessage(static_cast<unsigned long>(WSAGetLastError())); }

}  // namespace

Result<int> FreeLoopbackPort() {
  NIMBREL_RETURN_IF_ERROR(startup());
  Socket s(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (s.get() == INVALID_SOCKET) return Fail("listen tcp 127.0.0.1:0: " + lastError());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname below reveals the choice. The socket closes on
  // return, so the caller gets a number, not a held port.
  addr.sin_port = 0;
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.get(), 1) != 0) {
    return Fail("listen tcp 127.0.0.1:0: " + lastError());
  }
  int len = sizeof addr;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Fail("listen tcp 127.0.0.1:0: " + lastError());
  }
  return static_cast<int>(ntohs(addr.sin_port));
}

Status DialTcp(const std::string& host, int port, std::chrono::milliseconds timeout) {
  NIMBREL_RETURN_IF_ERROR(startup());
  const std::string where = Sprintf("dial tcp %s:%d", host.c_str(), port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  // inet_pton with AF_INET accepts only dotted IPv4 text, so a name such as "localhost" gives
  // "invalid address".
  if (port <= 0 || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return Fail(where + ": invalid address");
  }
  Socket s(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (s.get() == INVALID_SOCKET) return Fail(where + ": " + lastError());
  u_long nonblocking = 1;
  // Non-blocking, so connect returns at once with WSAEWOULDBLOCK and select bounds the wait.
  if (::ioctlsocket(s.get(), FIONBIO, &nonblocking) != 0) return Fail(where + ": " + lastError());
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return Ok();
  if (WSAGetLastError() != WSAEWOULDBLOCK) return Fail(where + ": " + lastError());
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(s.get(), &writable);
  FD_SET(s.get(), &failed);
  // Splits milliseconds into seconds and microseconds, e.g. 2500 ms becomes 2 s and 500000 µs.
  timeval tv{static_cast<long>(timeout.count() / 1000), static_cast<long>((timeout.count() % 1000) * 1000)};
  // Winsock ignores the first argument; a finished connect shows as writable, a failed one in the
  // exception set.
  int n = ::select(0, nullptr, &writable, &failed, &tv);
  if (n == 0) return Fail(where + ": i/o timeout");
  if (n == SOCKET_ERROR) return Fail(where + ": " + lastError());
  if (FD_ISSET(s.get(), &failed)) {
    int err = 0;
    // SO_ERROR holds the reason the connection failed.
    int len = sizeof err;
    ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
    return Fail(where + ": " + win::SystemMessage(static_cast<unsigned long>(err)));
  }
  return Ok();
}

}  // namespace nimbrel
