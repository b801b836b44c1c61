/*
 * Windows versions of resolve and dialAddress, shaped like the Linux ones but on Winsock. startup
 * runs WSAStartup once per process, and both entry points check its result before any other socket
 * call. dialOne makes the socket non-blocking with ioctlsocket, starts connect, and waits with
 * select in slices of at most 100 ms, checking the context between slices. SO_ERROR then decides
 * the outcome. Socket closes the handle on every return path.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <mutex>

#include "base/win_text.h"
#include "health/probe.h"

namespace nimbrel::health {
namespace {

// call_once runs WSAStartup a single time; its result is kept in a static, so a failed start is
// reported by every later call and never retried.
Status startup() {
  static std::once_flag once;
  static int result = 0;
  std::call_once(once, [] {
    WSADATA data;
    result = WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (result != 0) return Fail("winsock: " + win::SystemMessage(static_cast<unsigned long>(result)));
  return Ok();
}

// The system text of the thread's last Winsock error code.
std::string lastError() { return win::SystemMessage(static_cast<unsigned long>(WSAGetLastError())); }

// Owns one socket handle and closes it on destruction unless it is INVALID_SOCKET; copying is
// deleted so the handle is closed once.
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

Status dialOne(const Context& ctx, const Address& a) {
  Socket s(::socket(a.family, a.socktype, a.protocol));
  if (s.get() == INVALID_SOCKET) return Fail(lastError());
  u_long nonblocking = 1;
  // FIONBIO with 1 makes connect return WSAEWOULDBLOCK while the connection is in progress, so the
  // wait can follow the context.
  if (ioctlsocket(s.get(), FIONBIO, &nonblocking) != 0) return Fail(lastError());
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(a.addr.data()), static_cast<int>(a.addr.size())) == 0) return Ok();
  if (WSAGetLastError() != WSAEWOULDBLOCK) return Fail(lastError());
  for (;;) {
    if (auto err = ctx.Err()) return Fail(Wrap(*err, "i/o timeout"));
    long long slice = 100;
    if (auto deadline = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now()).count();
      // Milliseconds left plus one, held to 1..100: 40 ms left gives 41, a passed deadline gives
      // 1.
      slice = std::clamp<long long>(left + 1, 1, 100);
    }
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s.get(), &writable);
    // Winsock reports a failed non-blocking connect in the exception set rather than the writable
    // one, so both are watched and either ends the wait.
    FD_SET(s.get(), &failed);
    // The slice in microseconds with zero seconds: 100 ms becomes 100000.
    timeval tv{0, static_cast<long>(slice * 1000)};
    // The first argument is ignored by Winsock.
    const int n = ::select(0, nullptr, &writable, &failed, &tv);
    if (n == SOCKET_ERROR) return Fail(lastError());
    // Zero means the slice ran out; the loop checks the context again.
    if (n > 0) break;
  }
  int err = 0;
  int len = sizeof err;
  // When getsockopt itself fails, the current Winsock error becomes the result.
  if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
    err = WSAGetLastError();
  }
  if (err != 0) return Fail(win::SystemMessage(static_cast<unsigned long>(err)));
  return Ok();
}

}  // namespace

Result<std::vector<Address>> resolve(const std::string& host, const std::string& port) {
  // getaddrinfo needs Winsock started, so startup comes first.
  NIMBREL_RETURN_IF_ERROR(startup());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    // getaddrinfo's return value is a Winsock error code, so SystemMessage gives its text.
    return Fail("lookup " + host + ": " + win::SystemMessage(static_cast<unsigned long>(rc)));
  }
  std::vector<Address> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    out.push_back({ai->ai_family, ai->ai_socktype, ai->ai_protocol,
                   std::string(reinterpret_cast<const char*>(ai->ai_addr), ai->ai_addrlen)});
  }
  ::freeaddrinfo(list);
  return out;
}

Status dialAddress(const Context& ctx, const Address& address) {
  // Checked here as well, so dialing works whether or not resolve ran first.
  NIMBREL_RETURN_IF_ERROR(startup());
  return dialOne(ctx, address);
}

}  // namespace nimbrel::health
