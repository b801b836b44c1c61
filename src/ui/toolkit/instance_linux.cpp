// One copy per user and settings folder on Linux: an abstract Unix socket
// whose name carries the user and a digest of the key. The second copy
// writes "show <page>\n" and waits for "ok\n". Each side first checks that
// the other runs as the same user (SO_PEERCRED).
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include "ui/toolkit/instance.h"

namespace nimbrel::ui::tk {

namespace {

sockaddr_un addressFor(const std::string& key, socklen_t* len) {
  const std::string name = InstanceName(key);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  addr.sun_path[0] = '\0';  // abstract: gone with the process, nothing stale on disk
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return addr;
}

// Whether the process at the other end of a connected socket runs as this
// user. Abstract socket names carry no permissions: anyone can bind one.
bool peerIsThisUser(int fd, uid_t* peer = nullptr) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return false;
  if (peer != nullptr) *peer = cred.uid;
  return cred.uid == getuid();
}

bool readLine(int fd, std::string* line, int timeout_ms) {
  line->clear();
  while (line->size() < 4096) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char c;
    const ssize_t n = read(fd, &c, 1);
    if (n <= 0) return false;
    if (c == '\n') return true;
    *line += c;
  }
  return false;
}

bool writeAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

class UnixInstance : public InstanceServer {
 public:
  UnixInstance(int listen_fd, std::function<void(const std::string&)> on_show)
      : fd_(listen_fd), on_show_(std::move(on_show)) {
    stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { loop(); });
  }
  ~UnixInstance() override {
    const uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof(one));
    thread_.join();
    close(fd_);
    close(stop_fd_);
  }

 private:
  void loop() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Only this user's own processes may ask (the name is not a secret).
      std::string line;
      if (peerIsThisUser(c) && readLine(c, &line, 2000) && line.starts_with("show")) {
        const std::string page = line.size() > 5 ? line.substr(5) : "";
        on_show_(page);
        writeAll(c, "ok\n");
      }
      close(c);
    }
  }

  int fd_;
  int stop_fd_ = -1;
  std::function<void(const std::string&)> on_show_;
  std::thread thread_;
};

class SignalWatch : public StopSignals {
 public:
  SignalWatch(int sfd, std::function<void()> on_stop) : sfd_(sfd), on_stop_(std::move(on_stop)) {
    stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { loop(); });
  }
  ~SignalWatch() override {
    const uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof(one));
    thread_.join();
    close(sfd_);
    close(stop_fd_);
  }

 private:
  void loop() {
    for (;;) {
      pollfd fds[2] = {{sfd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      signalfd_siginfo info{};
      if (read(sfd_, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) on_stop_();
    }
  }

  int sfd_;
  int stop_fd_ = -1;
  std::function<void()> on_stop_;
  std::thread thread_;
};

}  // namespace

std::string InstanceName(const std::string& key) {
  // FNV-1a: the key only has to be told apart from other keys of this user.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return Sprintf("nimbrel-%u-%016llx", static_cast<unsigned>(getuid()), static_cast<unsigned long long>(h));
}

Result<InstanceClaim> ClaimInstance(const std::string& key, const std::string& page,
                                    std::function<void(const std::string&)> on_show) {
  socklen_t len = 0;
  const sockaddr_un addr = addressFor(key, &len);
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(Sprintf("single instance: socket: %s", strerror(errno)));
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
      if (listen(fd, 8) != 0) {
        const int e = errno;
        close(fd);
        return Fail(Sprintf("single instance: listen: %s", strerror(e)));
      }
      InstanceClaim claim;
      claim.server = std::make_unique<UnixInstance>(fd, std::move(on_show));
      return claim;
    }
    const int bind_err = errno;
    close(fd);
    if (bind_err != EADDRINUSE) return Fail(Sprintf("single instance: bind: %s", strerror(bind_err)));
    // Another copy holds the name: hand the page over, but only to a copy
    // of this user. A holder of another user squats the name: nothing is
    // said to it, and this copy runs on its own.
    const int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c < 0) return Fail(Sprintf("single instance: socket: %s", strerror(errno)));
    if (connect(c, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
      close(c);
      continue;  // gone between the bind and the connect: take the name
    }
    uid_t holder = 0;
    if (!peerIsThisUser(c, &holder)) {
      close(c);
      return Fail(Sprintf("single instance: the instance is held by a program of another user (uid %u)",
                          static_cast<unsigned>(holder)));
    }
    std::string answer;
    const bool ok = writeAll(c, "show " + page + "\n") && readLine(c, &answer, 5000) && answer == "ok";
    close(c);
    if (ok) return InstanceClaim{nullptr, true};
    // The holder is going away (or hung); try to take the name again.
  }
  return Fail("single instance: another copy holds the instance but does not answer");
}

Result<std::unique_ptr<StopSignals>> WatchStopSignals(std::function<void()> on_stop) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Blocked in this thread and, through inheritance, in every thread started
  // after it, so that only the signalfd sees them.
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return Fail("stop signals: cannot block SIGTERM and SIGINT");
  const int sfd = signalfd(-1, &set, SFD_CLOEXEC);
  if (sfd < 0) return Fail(Sprintf("stop signals: signalfd: %s", strerror(errno)));
  return std::unique_ptr<StopSignals>(std::make_unique<SignalWatch>(sfd, std::move(on_stop)));
}

}  // namespace nimbrel::ui::tk
