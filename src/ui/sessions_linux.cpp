// Linux: the demo drive served by our own FUSE server inside the
// application, FUSE as the file-system driver (installed as the fuse3
// package), and POSIX mount places.
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/paths.h"
#include "base/process.h"
#include "ui/apt_linux.h"
#include "ui/sessions_os.h"
#include "vfs/fuse/fuse.h"
#include "vfs/memfs/memfs.h"

namespace nimbrel::ui::os {

namespace {

using namespace std::chrono_literals;

// The demo tree served at a folder until unmounted. The server runs on a
// thread of its own; Unmount ends it and waits for it.
class ServedMount : public mount::Mount {
 public:
  // Shared by the mount, the server thread and the OnReady callback: OnReady sets ready, and the
  // thread sets ended and result when Serve returns. All of it is guarded by mu, and cv wakes the
  // waiters.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    bool ended = false;
    Status result;
  };

  ServedMount(std::string dir, CancelFunc cancel, std::shared_ptr<State> state)
      : dir_(std::move(dir)), cancel_(std::move(cancel)), state_(std::move(state)) {}
  // Cancelling before the join stops the server even when Unmount was never called or gave up
  // early.
  ~ServedMount() override {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  const std::string& Dir() const override { return dir_; }

  // Polls every 50ms for the thread's end. If ctx finishes first, it returns ctx's error without
  // joining, and the destructor joins later.
  Status Unmount(const Context& ctx) override {
    cancel_();
    std::unique_lock<std::mutex> lock(state_->mu);
    while (!state_->ended) {
      if (ctx.Done()) return Fail(*ctx.Err());
      state_->cv.wait_for(lock, 50ms);
    }
    lock.unlock();
    if (thread_.joinable()) thread_.join();
    return Ok();
  }

  // Public so serveDemo can start the thread after the mount exists, since the thread captures the
  // same state.
  std::thread thread_;

 private:
  std::string dir_;
  CancelFunc cancel_;
  std::shared_ptr<State> state_;
};

Result<std::unique_ptr<mount::Mount>> serveDemo(const Context& ctx, const mount::Options& o) {
  if (mount::IsDriveLetter(o.Dir)) {
    return Fail(Sprintf("%s is a drive letter; on Linux a drive mounts on a folder", o.Dir.c_str()));
  }
  auto state = std::make_shared<ServedMount::State>();
  // Comes from Background rather than ctx, so the server outlives the start context and only
  // cancel_ ends it.
  auto [serve_ctx, cancel] = WithCancel(Context::Background());
  auto m = std::make_unique<ServedMount>(o.Dir, cancel, state);
  vfs::fuse::Options options;
  options.Dir = o.Dir;
  options.VolumeName = o.VolumeName;
  options.ReadOnly = o.ReadOnly;
  // Nothing but this mount changes the in-memory tree.
  options.ChangesOnlyHere = true;
  options.CacheTimeout = 10s;
  options.Log = o.Log;
  options.OnReady = [state] {
    std::lock_guard<std::mutex> lock(state->mu);
    state->ready = true;
    state->cv.notify_all();
  };
  // Serve's status is stored before ended is set, so any waiter that sees ended can also read
  // result.
  m->thread_ = std::thread([state, serve_ctx, options] {
    Status st = vfs::fuse::Serve(serve_ctx, vfs::memfs::Demo(), options);
    std::lock_guard<std::mutex> lock(state->mu);
    state->result = std::move(st);
    state->ended = true;
    state->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(state->mu);
  while (!state->ready && !state->ended && !ctx.Done()) state->cv.wait_for(lock, 20ms);
  // It counts as mounted only if the tree appeared, the server is still running and the caller is
  // still waiting. Any other outcome tears the server down.
  if (state->ready && !state->ended && !ctx.Done()) {
    if (o.Log) o.Log->Info("mounted", {{"label", o.VolumeName}, {"dir", o.Dir}, {"remote", "demo"}});
    return std::unique_ptr<mount::Mount>(std::move(m));
  }
  // These are copied and the lock is released before the reset, because the destructor joins a
  // thread that must take state->mu to finish.
  const bool ended = state->ended;
  Status result = state->result;
  lock.unlock();
  m.reset();  // stops the server and waits for it
  // The server's own error comes first, then the caller's cancellation. Otherwise the server ended
  // cleanly without ever becoming ready.
  if (ended && !result) return Fail(Wrap(std::move(result).error(), "serve the demo drive"));
  if (ctx.Done()) return Fail(*ctx.Err());
  return Fail("serve the demo drive: the server ended before the drive appeared");
}

// Both must hold: the Debian marker file and apt-get on PATH. A filesystem error counts as absent,
// since ec is passed.
bool debianLike() {
  std::error_code ec;
  return std::filesystem::exists("/etc/debian_version", ec) && LookPath("apt-get").has_value();
}

}  // namespace

std::function<Result<std::unique_ptr<mount::Mount>>(const Context&, const mount::Options&)> DemoServer() {
  return serveDemo;
}

DriverSetup DriverSetupInfo() {
  DriverSetup s;
  s.project_url = "https://github.com/libfuse/libfuse";
  // Installing needs root or pkexec to raise the apt-get run.
  s.can_install = debianLike() && (::geteuid() == 0 || LookPath("pkexec").has_value());
  s.cannot_text = debianLike() ? "Install the package fuse3 (sudo apt-get install fuse3), then click Re-mount."
                               : "Install the package fuse3 with your system's package manager, then click Re-mount.";
  s.still_missing_text =
      "FUSE still is not usable. Install the package fuse3 (it provides /dev/fuse and fusermount3), then "
      "click Re-mount.";
  return s;
}

Status InstallDriver(const Context& ctx) {
  return RunAptGet(ctx, "install", "fuse3",
                   "apt-get is not installed: install the package fuse3 with your package manager");
}

bool PosixPaths() { return true; }

std::string MountAtMessage() { return "Mount at must be a full folder path such as /home/you/Drives/Team"; }

}  // namespace nimbrel::ui::os
