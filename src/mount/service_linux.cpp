// The service on Linux: a systemd unit runs the foreground body, which stops
// on SIGINT and SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "base/paths.h"
#include "mount/service.h"

namespace nimbrel::mount {
namespace {

// The write end of the pipe that the signal handler wakes the watcher with.
std::atomic<int> g_wake_fd{-1};

void onSignal(int) {
  const int fd = g_wake_fd.load();
  if (fd >= 0) {
    const char b = 1;
    // Nothing to do when the pipe is full: a wake-up is already pending.
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
}

struct Watch {
  int pipe_fds[2] = {-1, -1};
  struct sigaction old_int {};
  struct sigaction old_term {};
  std::thread watcher;
};
std::mutex g_watch_mu;
Watch* g_watch = nullptr;

}  // namespace

InterruptWatch::InterruptWatch() {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  std::lock_guard<std::mutex> lock(g_watch_mu);
  if (g_watch != nullptr) return;  // one watch at a time; a second only has its own cancel
  auto* w = new Watch;
  if (::pipe2(w->pipe_fds, O_CLOEXEC) != 0) {
    delete w;
    return;
  }
  g_wake_fd = w->pipe_fds[1];
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &w->old_int);
  ::sigaction(SIGTERM, &sa, &w->old_term);
  w->watcher = std::thread([fd = w->pipe_fds[0], cancel = cancel_] {
    char b = 0;
    for (;;) {
      ssize_t n = ::read(fd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      // 1: a signal; 0: the watch is closing.
      if (n == 1 && b == 1) cancel();
      return;
    }
  });
  g_watch = w;
  owns_ = true;
}

InterruptWatch::~InterruptWatch() {
  cancel_();
  if (!owns_) return;
  std::lock_guard<std::mutex> lock(g_watch_mu);
  Watch* w = g_watch;
  ::sigaction(SIGINT, &w->old_int, nullptr);
  ::sigaction(SIGTERM, &w->old_term, nullptr);
  g_wake_fd = -1;
  ::close(w->pipe_fds[1]);  // ends the watcher's read
  w->watcher.join();
  ::close(w->pipe_fds[0]);
  delete w;
  g_watch = nullptr;
}

std::optional<Status> RunUnderServiceManager(std::function<Status(const Context&)>, std::shared_ptr<Logger>) {
  return std::nullopt;
}

bool RunsElevated() { return ::geteuid() == 0; }

Result<std::filesystem::path> ServiceLogFolder() { return std::filesystem::path(); }

Result<std::filesystem::path> ServiceCacheFolder() { return std::filesystem::path(); }

std::vector<std::pair<std::string, std::string>> HomeEnvironment(const std::string& home) {
  const auto h = PathFromText(home);
  return {{"USERPROFILE", home},
          {"HOME", home},
          {"APPDATA", PathText(h / "AppData" / "Roaming")},
          {"LOCALAPPDATA", PathText(h / "AppData" / "Local")},
          {"XDG_CONFIG_HOME", PathText(h / ".config")},
          {"XDG_DATA_HOME", PathText(h / ".local" / "share")}};
}

}  // namespace nimbrel::mount
