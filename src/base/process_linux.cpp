// Child processes on Linux: posix_spawn with close-on-exec pipes, so a child
// inherits only the three descriptors meant for it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "base/paths.h"
#include "base/process.h"
#include "base/process_internal.h"

extern char** environ;

namespace nimbrel {

namespace {

std::string errnoText(int err) {
  std::string text = std::error_code(err, std::generic_category()).message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Moves a descriptor above the standard three, so that setting up the child's
// 0, 1 and 2 never overwrites another end the child still needs.
Result<Fd> aboveStd(Fd fd) {
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Fail(Sprintf("dup: %s", errnoText(errno).c_str()));
  return Fd(moved);
}

Result<std::pair<Fd, Fd>> makePipe() {  // read end, write end
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Sprintf("pipe: %s", errnoText(errno).c_str()));
  Fd r(fds[0]), w(fds[1]);
  NIMBREL_ASSIGN_OR_RETURN(r, aboveStd(std::move(r)));
  NIMBREL_ASSIGN_OR_RETURN(w, aboveStd(std::move(w)));
  return std::make_pair(std::move(r), std::move(w));
}

Result<Fd> openNull(int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return Fail(Sprintf("open /dev/null: %s", errnoText(errno).c_str()));
  return aboveStd(Fd(fd));
}

// The child's environment: ours, less `unset`, with `set` applied.
std::vector<std::string> childEnv(const Command& cmd) {
  std::set<std::string> drop(cmd.unset_env.begin(), cmd.unset_env.end());
  for (const auto& [name, value] : cmd.set_env) drop.insert(name);
  std::vector<std::string> env;
  std::set<std::string> seen;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (drop.count(name) != 0 || !seen.insert(name).second) continue;
    env.push_back(std::move(entry));
  }
  std::set<std::string> unset(cmd.unset_env.begin(), cmd.unset_env.end());
  for (const auto& [name, value] : cmd.set_env) {
    if (unset.count(name) == 0) env.push_back(name + "=" + value);
  }
  return env;
}

}  // namespace

struct Process::Impl : detail::ProcessCommon {
  // Reaping and signalling happen under `mu`, so a signal never reaches a pid
  // that has been reaped (and may have been reused).
  std::mutex mu;
  bool reaped = false;
  ExitStatus status;

  std::mutex stdin_mu;
  Fd stdin_fd;
  Fd stdout_fd, stderr_fd;

  void signal(int sig) {
    std::lock_guard<std::mutex> lock(mu);
    if (!reaped) ::kill(static_cast<pid_t>(pid), sig);
  }

  // Collects the child if it has ended. Called with `mu` held.
  void reapLocked() {
    if (reaped) return;
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(static_cast<pid_t>(pid), &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return;  // still running
    reaped = true;
    if (r < 0) return;  // collected elsewhere: the status is unknown
    if (WIFEXITED(st)) {
      status.exited = true;
      status.code = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
      status.signal = WTERMSIG(st);
    }
  }

  static std::unique_ptr<detail::PipeReader> reader(int fd) {
    return std::make_unique<detail::PipeReader>([fd](char* buf, size_t n) -> std::ptrdiff_t {
      for (;;) {
        ssize_t r = ::read(fd, buf, n);
        if (r < 0 && errno == EINTR) continue;
        return r;
      }
    });
  }
};

Result<std::unique_ptr<Process>> Process::Start(const Context& ctx, Command cmd) {
  const std::string name = cmd.program;
  auto fail = [&](const std::string& why) { return Fail(Sprintf("start %s: %s", name.c_str(), why.c_str())); };
  if (auto err = ctx.Err()) return Fail(Wrap(*err, Sprintf("start %s", name.c_str())));
  if (auto ok = detail::CheckCommand(cmd); !ok) return fail(ok.error().Message());

  // A bare name is looked up on the search path, as a shell would; anything
  // with a slash is taken as a path.
  std::string path = cmd.program;
  if (path.find('/') == std::string::npos) {
    auto found = LookPath(path);
    if (!found) return fail("executable file not found in $PATH");
    // Absolute, so that the child's working folder does not change which
    // file runs when the search path has relative entries.
    std::error_code ec;
    path = std::filesystem::absolute(*found, ec).string();
    if (ec) return fail(Sprintf("%s: %s", found->c_str(), ec.message().c_str()));
  }
  if (!cmd.dir.empty()) {
    struct stat st;
    if (::stat(cmd.dir.c_str(), &st) != 0)
      return fail(Sprintf("chdir %s: %s", cmd.dir.c_str(), errnoText(errno).c_str()));
    if (!S_ISDIR(st.st_mode)) return fail(Sprintf("chdir %s: not a directory", cmd.dir.c_str()));
  }

  std::vector<std::string> env = childEnv(cmd);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  argv.push_back(cmd.program.data());
  for (auto& a : cmd.args) argv.push_back(a.data());
  argv.push_back(nullptr);

  auto impl = std::make_unique<Impl>();
  // The child's ends, closed here once the child has its copies.
  Fd child_in, child_out, child_err;
  switch (cmd.stdin_mode) {
    case Stream::kNull: {
      auto fd = openNull(O_RDONLY);
      if (!fd) return fail(fd.error().Message());
      child_in = std::move(*fd);
      break;
    }
    case Stream::kPipe: {
      auto p = makePipe();
      if (!p) return fail(p.error().Message());
      child_in = std::move(p->first);
      impl->stdin_fd = std::move(p->second);
      break;
    }
    default:
      break;
  }
  for (auto [mode, child, ours] : {std::tuple{cmd.stdout_mode, &child_out, &impl->stdout_fd},
                                   std::tuple{cmd.stderr_mode, &child_err, &impl->stderr_fd}}) {
    if (mode == Stream::kNull) {
      auto fd = openNull(O_WRONLY);
      if (!fd) return fail(fd.error().Message());
      *child = std::move(*fd);
    } else if (mode == Stream::kPipe) {
      auto p = makePipe();
      if (!p) return fail(p.error().Message());
      *ours = std::move(p->first);
      *child = std::move(p->second);
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (child_in.get() >= 0) posix_spawn_file_actions_adddup2(&actions, child_in.get(), 0);
  if (child_out.get() >= 0) posix_spawn_file_actions_adddup2(&actions, child_out.get(), 1);
  if (cmd.stderr_mode == Stream::kStdout) {
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else if (child_err.get() >= 0) {
    posix_spawn_file_actions_adddup2(&actions, child_err.get(), 2);
  }
  // Descriptors this process inherited without close-on-exec stop here too.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, cmd.dir.c_str());

  // The child starts with no blocked signals and SIGPIPE at its default, even
  // when this thread blocks signals or this process ignores SIGPIPE.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t mask, defaults;
  sigemptyset(&mask);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // glibc's posix_spawn reports a failed exec (a missing program, a folder
  // that cannot be entered) as its result.
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(errnoText(rc));

  impl->pid = pid;
  if (impl->stdout_fd.get() >= 0) impl->out = Impl::reader(impl->stdout_fd.get());
  if (impl->stderr_fd.get() >= 0) impl->err = Impl::reader(impl->stderr_fd.get());
  Impl* raw = impl.get();
  impl->on_done = ctx.OnDone([raw] { raw->signal(SIGKILL); });
  return std::unique_ptr<Process>(new Process(std::move(impl)));
}

detail::ProcessCommon& detail::Common(Process::Impl& impl) { return impl; }

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Process::~Process() {
  impl_->on_done.Reset();
  if (!TryWait()) Kill();
  Wait();
}

Status Process::WriteStdin(std::string_view data) {
  std::lock_guard<std::mutex> lock(impl_->stdin_mu);
  if (impl_->stdin_fd.get() < 0) return Fail("write to standard input: not open");
  // A child that has closed its end would raise SIGPIPE and end this whole
  // process; block it for this thread and take a pending one back.
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  Status result = Ok();
  while (!data.empty()) {
    ssize_t n = ::write(impl_->stdin_fd.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      if (err == EPIPE && !was_pending) {
        struct timespec zero {};
        sigtimedwait(&pipe_set, nullptr, &zero);
      }
      result = Fail(Sprintf("write to standard input: %s", errnoText(err).c_str()));
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return result;
}

void Process::CloseStdin() {
  std::lock_guard<std::mutex> lock(impl_->stdin_mu);
  impl_->stdin_fd.reset();
}

void Process::Kill() { impl_->signal(SIGKILL); }

void Process::Terminate() { impl_->signal(SIGTERM); }

ExitStatus Process::Wait() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->reaped) return impl_->status;
  }
  // Block until the child has ended without collecting it; collecting happens
  // under the lock, so Kill never races with the pid being freed.
  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->reapLocked();
  if (!impl_->reaped) {
    // waitid returned without the child having ended (it was collected
    // elsewhere): nothing more can be known.
    impl_->reaped = true;
  }
  return impl_->status;
}

std::optional<ExitStatus> Process::TryWait() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->reapLocked();
  if (!impl_->reaped) return std::nullopt;
  return impl_->status;
}

}  // namespace nimbrel
