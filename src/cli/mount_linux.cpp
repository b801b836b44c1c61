#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "base/paths.h"
#include "cli/mount_command.h"
#include "mount/mount.h"
#include "vfs/fuse/fuse.h"

namespace nimbrel::cli {
namespace {

// ~/Mounts/<label> unless -dir names the place.
Result<std::string> mountDir(const MountOptions& opts) {
  if (!opts.dir.empty()) return opts.dir;
  if (opts.label == "." || opts.label == ".." || opts.label.find('/') != std::string::npos) {
    return Fail("-label cannot name a folder under ~/Mounts; give -dir");
  }
  NIMBREL_ASSIGN_OR_RETURN(auto home, HomeDir());
  return PathText(home / "Mounts" / PathFromText(opts.label));
}

}  // namespace

std::pair<Context, CancelFunc> signalContext() {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The signals are taken by one listening thread: every thread started from
  // here on (health monitor, file-system workers) inherits the blocked mask.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto listener = std::make_shared<std::thread>([set, stop, cancel] {
    const timespec slice{0, 100'000'000};
    while (!stop->load()) {
      siginfo_t info;
      if (sigtimedwait(&set, &info, &slice) > 0) {
        cancel();
        return;
      }
    }
  });
  CancelFunc release = [cancel, stop, listener, old] {
    cancel();
    stop->store(true);
    if (listener->joinable()) listener->join();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  };
  return {ctx, release};
}

Status serveVolume(const Context& ctx, std::shared_ptr<vfs::FS> fs, const MountOptions& opts,
                   bool changes_only_here, std::shared_ptr<Logger> log) {
  NIMBREL_ASSIGN_OR_RETURN(std::string dir, mountDir(opts));
  vfs::fuse::Options options;
  options.Dir = dir;
  options.VolumeName = opts.label;
  options.ReadOnly = opts.ro;
  options.ChangesOnlyHere = changes_only_here;
  // Names and attributes of a tree that only this mount changes stay true
  // until the kernel itself changes them.
  options.CacheTimeout = changes_only_here ? std::chrono::milliseconds(10'000) : std::chrono::milliseconds(1'000);
  options.Log = log;
  return vfs::fuse::Serve(ctx, std::move(fs), options);
}

Status serveRemote(const Context& ctx, const MountOptions& opts, std::shared_ptr<Logger> log) {
  NIMBREL_ASSIGN_OR_RETURN(std::string dir, mountDir(opts));
  mount::Options options;
  options.VolumeName = opts.label;
  options.Dir = dir;
  options.ReadOnly = opts.ro;
  options.Log = log;
  auto mounted = mount::MountRemote(ctx, opts.rclone, options);
  if (!mounted && ctx.Done()) {
    // Asked to stop while the mount was still coming up: nothing to undo.
    log->Info("mount interrupted", {{"dir", dir}, {"err", mounted.error()}});
    return Ok();
  }
  if (!mounted) return Fail(std::move(mounted).error());
  auto m = std::move(*mounted);
  ctx.Wait();
  auto [stop_ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(15));
  Status st = m->Unmount(stop_ctx);
  cancel();
  if (!st) return Fail(Wrap(std::move(st).error(), "unmount"));
  log->Info("unmounted", {{"dir", dir}, {"label", opts.label}});
  return Ok();
}

}  // namespace nimbrel::cli
