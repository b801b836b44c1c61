/*
 * Linux versions of the two resolution and connection steps that TCPProbe runs. resolve turns a
 * host and a numeric port into Address records that hold raw sockaddr bytes. dialOne opens a
 * non-blocking socket for one record and starts connect. It then polls for writability in slices
 * of at most 100 ms, checking the context between slices, and reads SO_ERROR for the outcome. Fd
 * closes the socket on every return path.
 */
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "health/probe.h"

namespace nimbrel::health {
namespace {

// Owns one descriptor and closes it on destruction when it is non-negative, so each early return
// in dialOne releases the socket; copying is deleted so the descriptor is closed once.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Connects to one resolved address, polling in short slices so that the end
// of the context is noticed.
Status dialOne(const Context& ctx, const Address& a) {
  // SOCK_NONBLOCK makes connect return at once with EINPROGRESS instead of blocking, so the wait
  // can follow the context; SOCK_CLOEXEC keeps the descriptor out of child processes.
  Fd s(::socket(a.family, a.socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.protocol));
  if (s.get() < 0) return Fail(std::string(std::strerror(errno)));
  // A connect that completes at once succeeds without polling.
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(a.addr.data()), static_cast<socklen_t>(a.addr.size())) == 0) return Ok();
  if (errno != EINPROGRESS) return Fail(std::string(std::strerror(errno)));
  for (;;) {
    if (auto err = ctx.Err()) return Fail(Wrap(*err, "i/o timeout"));
    int slice = 100;
    if (auto deadline = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now()).count();
      // Milliseconds left plus one (the cast truncates), held to 1..100: 250 ms left gives 100, 40
      // gives 41, a passed deadline gives 1.
      slice = static_cast<int>(std::clamp<long long>(left + 1, 1, 100));
    }
    pollfd pfd{s.get(), POLLOUT, 0};
    const int n = ::poll(&pfd, 1, slice);
    // EINTR counts as an empty slice: the loop checks the context and polls again.
    if (n < 0 && errno != EINTR) return Fail(std::string(std::strerror(errno)));
    // Any reported event ends the wait, a failed connect included; SO_ERROR then tells success
    // from failure.
    if (n > 0) break;
  }
  int err = 0;
  socklen_t len = sizeof err;
  // When getsockopt itself fails, its errno becomes the reported error.
  if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return Fail(std::string(std::strerror(err)));
  return Ok();
}

}  // namespace

Result<std::vector<Address>> resolve(const std::string& host, const std::string& port) {
  addrinfo hints{};
  // AF_UNSPEC asks for both IPv4 and IPv6 results; AI_NUMERICSERV takes the port as digits only,
  // with no service-name lookup.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return Fail(Sprintf("lookup %s: %s", host.c_str(), ::gai_strerror(rc)));
  }
  std::vector<Address> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // The sockaddr is copied into a string so that the list outlives freeaddrinfo.
    out.push_back({ai->ai_family, ai->ai_socktype, ai->ai_protocol,
                   std::string(reinterpret_cast<const char*>(ai->ai_addr), ai->ai_addrlen)});
  }
  ::freeaddrinfo(list);
  return out;
}

Status dialAddress(const Context& ctx, const Address& address) { return dialOne(ctx, address); }

}  // namespace nimbrel::health
