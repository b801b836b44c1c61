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

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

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
bool peerIsThisUser(int fd, uid_t* peer = nullptr, pid_t* pid = nullptr) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return false;
  if (peer != nullptr) *peer = cred.uid;
  if (pid != nullptr) *pid = cred.pid;
  return cred.uid == getuid();
}

using Clock = std::chrono::steady_clock;

int msUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

// Reads one line before `deadline` (the whole line, not each byte); sets
// `closed` when the peer hung up first.
bool readLine(int fd, std::string* line, Clock::time_point deadline, bool* closed = nullptr) {
  line->clear();
  char buf[256];
  while (line->size() < 4096) {
    pollfd p{fd, POLLIN, 0};
    const int left = msUntil(deadline);
    if (left <= 0 || poll(&p, 1, left) <= 0) return false;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed != nullptr) *closed = true;
      return false;
    }
    line->append(buf, static_cast<size_t>(n));
    if (const size_t nl = line->find('\n'); nl != std::string::npos) {
      line->resize(nl);
      return true;
    }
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

// The answer to one request line: "ok", "closing", or nothing (the line is
// not a request).
std::string answerFor(const std::string& line, const InstanceHandler& handler) {
  const auto asked = ParseInstanceRequest(line);
  if (!asked) return "";
  return handler(asked->request, asked->page) ? "ok\n" : "closing\n";
}

// The listener serves several peers at once, each for one exchange of at
// most `exchange`: a peer that connects and says nothing (or dribbles) holds
// no one up and is let go.
class UnixInstance : public InstanceServer {
 public:
  UnixInstance(int listen_fd, InstanceHandler handler, std::chrono::milliseconds exchange)
      : fd_(listen_fd), handler_(std::move(handler)), exchange_(exchange) {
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
  struct Peer {
    int fd;
    std::string got;
    Clock::time_point deadline;
  };
  static constexpr size_t kMaxPeers = 32;

  void loop() {
    std::vector<Peer> peers;
    for (;;) {
      std::vector<pollfd> fds = {{stop_fd_, POLLIN, 0},
                                 {fd_, static_cast<short>(peers.size() < kMaxPeers ? POLLIN : 0), 0}};
      int timeout = -1;
      for (const Peer& p : peers) {
        fds.push_back({p.fd, POLLIN, 0});
        const int left = msUntil(p.deadline);
        if (timeout < 0 || left < timeout) timeout = left;
      }
      if (poll(fds.data(), fds.size(), timeout) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents) break;
      if (fds[1].revents & POLLIN) {
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        // Only this user's own processes may ask (the name is not a secret).
        if (c >= 0 && peerIsThisUser(c)) {
          peers.push_back({c, "", Clock::now() + exchange_});
        } else if (c >= 0) {
          close(c);
        }
      }
      const auto now = Clock::now();
      for (size_t i = 2; i < fds.size(); ++i) {
        Peer& p = peers[i - 2];
        bool done = false;
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          char buf[256];
          const ssize_t n = recv(p.fd, buf, sizeof buf, 0);
          if (n <= 0) {
            done = n == 0 || (errno != EAGAIN && errno != EINTR);
          } else {
            p.got.append(buf, static_cast<size_t>(n));
            if (const size_t nl = p.got.find('\n'); nl != std::string::npos) {
              const std::string answer = answerFor(p.got.substr(0, nl), handler_);
              if (!answer.empty()) writeAll(p.fd, answer);  // a few bytes: they fit the socket's buffer
              done = true;
            } else if (p.got.size() > 4096) {
              done = true;
            }
          }
        }
        if (!done && now >= p.deadline) done = true;
        if (done) {
          close(p.fd);
          p.fd = -1;
        }
      }
      std::erase_if(peers, [](const Peer& p) { return p.fd < 0; });
    }
    for (const Peer& p : peers) close(p.fd);
  }

  int fd_;
  int stop_fd_ = -1;
  InstanceHandler handler_;
  std::chrono::milliseconds exchange_;
  std::thread thread_;
};

class SignalWatch : public StopSignals {
 public:
  SignalWatch(int sfd, sigset_t before, std::function<void()> on_stop)
      : sfd_(sfd), before_(before), on_stop_(std::move(on_stop)) {
    stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { loop(); });
  }
  ~SignalWatch() override {
    const uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof(one));
    thread_.join();
    close(sfd_);
    close(stop_fd_);
    // The final teardown runs with the mask of before: a further SIGTERM
    // then ends a teardown that hangs, as it ends any program.
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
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
  sigset_t before_;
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

namespace {

// What came of one try to reach the holder of the name.
struct Asked {
  enum Reply { kFree, kOk, kClosing, kSilent, kRefused, kGone, kOtherUser } reply = kGone;
  int bound = -1;  // kFree: the socket now bound to the name
  uid_t uid = 0;   // kOtherUser: the holder's user
  pid_t pid = 0;   // kOk, kClosing: the holder's process
};

// Takes the name when it is free; otherwise sends `request` to its holder (a
// program of this user only) and reads the answer, both within `exchange`.
Result<Asked> ask(const std::string& key, const std::string& request, std::chrono::milliseconds exchange) {
  socklen_t len = 0;
  const sockaddr_un addr = addressFor(key, &len);
  Asked a;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Sprintf("single instance: socket: %s", strerror(errno)));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
    a.reply = Asked::kFree;
    a.bound = fd;
    return a;
  }
  const int bind_err = errno;
  close(fd);
  if (bind_err != EADDRINUSE) return Fail(Sprintf("single instance: bind: %s", strerror(bind_err)));
  const int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c < 0) return Fail(Sprintf("single instance: socket: %s", strerror(errno)));
  if (connect(c, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    close(c);
    return a;  // gone between the bind and the connect (or its queue is full)
  }
  if (!peerIsThisUser(c, &a.uid, &a.pid)) {
    close(c);
    a.reply = Asked::kOtherUser;
    return a;
  }
  std::string answer;
  bool closed = false;
  const bool answered = writeAll(c, request) && readLine(c, &answer, Clock::now() + exchange, &closed);
  close(c);
  if (!answered) {
    // Hung up without a word: a copy that does not know the request (an
    // older version asked to quit); otherwise it is busy or hung.
    a.reply = closed ? Asked::kRefused : Asked::kSilent;
  } else {
    a.reply = answer == "ok" ? Asked::kOk : answer == "closing" ? Asked::kClosing : Asked::kRefused;
  }
  return a;
}

// Whether nothing holds the name (without a word to its holder).
bool nameFree(const std::string& key) {
  socklen_t len = 0;
  const sockaddr_un addr = addressFor(key, &len);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool free = bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0;
  close(fd);
  return free;
}

Error heldByAnotherUser(uid_t uid) {
  return Error(Sprintf("single instance: the instance is held by a program of another user (uid %u)",
                       static_cast<unsigned>(uid)));
}

// Whether process `pid` has ended (a zombie has: its parent just has not
// collected it yet).
bool ended(pid_t pid) {
  if (kill(pid, 0) != 0) return errno == ESRCH;
  FILE* f = std::fopen(Sprintf("/proc/%d/stat", static_cast<int>(pid)).c_str(), "r");
  if (f == nullptr) return true;
  char state = 0;
  const int got = std::fscanf(f, "%*d (%*[^)]) %c", &state);
  std::fclose(f);
  return got == 1 && (state == 'Z' || state == 'X');
}

}  // namespace

Result<InstanceClaim> ClaimInstance(const std::string& key, const std::string& page, InstanceHandler handler,
                                    InstanceTimes times) {
  const auto give_up = Clock::now() + times.closing;
  for (;;) {
    NIMBREL_ASSIGN_OR_RETURN(Asked a, ask(key, "show " + page + "\n", times.exchange));
    switch (a.reply) {
      case Asked::kFree: {
        if (listen(a.bound, 16) != 0) {
          const int e = errno;
          close(a.bound);
          return Fail(Sprintf("single instance: listen: %s", strerror(e)));
        }
        InstanceClaim claim;
        claim.server = std::make_unique<UnixInstance>(a.bound, std::move(handler), times.exchange);
        return claim;
      }
      case Asked::kOk:
        return InstanceClaim{nullptr, true};
      case Asked::kOtherUser:
        // A holder of another user squats the name: nothing is said to it,
        // and this copy runs on its own.
        return Fail(heldByAnotherUser(a.uid));
      case Asked::kGone:
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      case Asked::kClosing:
      case Asked::kSilent:
      case Asked::kRefused:
        // The holder is closing (it lets go of the name at its end) or does
        // not answer in time: wait for it, but never run beside it.
        if (Clock::now() >= give_up) {
          InstanceClaim claim;
          claim.held = true;
          return claim;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
    }
  }
}

Result<bool> AskToQuit(const std::string& key, std::chrono::milliseconds wait, InstanceTimes times) {
  const auto give_up = Clock::now() + wait;
  for (;;) {
    NIMBREL_ASSIGN_OR_RETURN(Asked a, ask(key, "quit\n", times.exchange));
    switch (a.reply) {
      case Asked::kFree:
        close(a.bound);
        return false;
      case Asked::kOtherUser:
        return Fail(heldByAnotherUser(a.uid));
      case Asked::kRefused:
        return Fail("single instance: the running copy does not take the request to quit (an older version?)");
      case Asked::kGone:
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      case Asked::kSilent:
        if (Clock::now() >= give_up) return Fail("single instance: the running copy does not answer");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      case Asked::kOk:
      case Asked::kClosing:
        // Asked: it lets go of the name at its end, and then its process
        // ends (a process never waits for its own end).
        for (;;) {
          if (nameFree(key) && (a.pid == getpid() || ended(a.pid))) return true;
          if (Clock::now() >= give_up) {
            return Fail("single instance: the running copy was asked to quit but still runs");
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
  }
}

Result<std::unique_ptr<StopSignals>> WatchStopSignals(std::function<void()> on_stop) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // The terminal or the session going away: a quit like the others.
  sigaddset(&set, SIGHUP);
  // Blocked in this thread and, through inheritance, in every thread started
  // after it, so that only the signalfd sees them.
  sigset_t before;
  if (pthread_sigmask(SIG_BLOCK, &set, &before) != 0) {
    return Fail("stop signals: cannot block SIGTERM, SIGINT and SIGHUP");
  }
  const int sfd = signalfd(-1, &set, SFD_CLOEXEC);
  if (sfd < 0) {
    const int e = errno;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return Fail(Sprintf("stop signals: signalfd: %s", strerror(e)));
  }
  return std::unique_ptr<StopSignals>(std::make_unique<SignalWatch>(sfd, before, std::move(on_stop)));
}

}  // namespace nimbrel::ui::tk
