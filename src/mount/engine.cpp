// The drive engine: mounts the automatic drives of a settings file and keeps
// them mounted, on one task, one mount attempt at a time.
#include <map>
#include <mutex>

#include "mount/mount.h"

namespace nimbrel::mount {
namespace {

using namespace std::chrono_literals;

// Each unmount and mount gets its own timeout context, so one stuck drive holds the loop for at
// most its limit.
constexpr auto kWatchInterval = 5s;     // how often live drives are checked
constexpr auto kVanishedDelay = 5s;     // a vanished drive waits this long
constexpr auto kMountLimit = 60s;       // one mount attempt
constexpr auto kVanishedUnmount = 10s;  // unmounting a vanished drive
constexpr auto kStopUnmount = 15s;      // unmounting each drive at the stop

// One engine serves one Run. live_, failures_ and retry_ are keyed by profile label and guarded by
// mu_.
class Engine {
 public:
  // drives_ stays empty when the settings have no profiles. hooks_ is held by reference, so the
  // hooks must outlive Run.
  Engine(const Context& ctx, const config::Config& cfg, std::shared_ptr<Logger> log, bool shared,
         const EngineHooks& hooks)
      : ctx_(ctx), log_(log ? std::move(log) : DefaultLogger()), shared_(shared), hooks_(hooks) {
    if (cfg.Profiles) drives_ = *cfg.Profiles;
    cfg_ = cfg;
  }

  // Mounts every AutoMount drive once, in settings order. Then, each interval until the context
  // ends or Sleep returns false, it drops vanished drives and re-mounts those whose retry time has
  // come.
  Status run() {
    for (const auto& p : drives_) {
      if (ctx_.Done()) break;
      if (p.AutoMount) mountOne(p);
    }
    while (!ctx_.Done() && hooks_.clock->Sleep(ctx_, kWatchInterval)) {
      const Clock::TimePoint now = hooks_.clock->Now();
      std::vector<config::Profile> due;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // A drive whose folder is no longer a mount point is unmounted, limited to 10s, and
        // removed from live_.
        for (auto it = live_.begin(); it != live_.end();) {
          if (hooks_.is_mount_point(it->second.mount->Dir())) {
            ++it;
            continue;
          }
          log_->Info("drive disappeared", {{"label", it->first}});
          unmount(*it->second.mount, kVanishedUnmount);
          // A ManualRemount drive is not scheduled again; the user must remount it.
          if (!it->second.profile.ManualRemount) retry_[it->first] = now + kVanishedDelay;
          it = live_.erase(it);
        }
        // Due drives are collected under the lock but mounted after it is released, since each
        // attempt can take up to 60s. A drive is due only if a failure or a vanish gave it a retry
        // time.
        for (const auto& p : drives_) {
          if (!p.AutoMount || p.ManualRemount || live_.contains(p.Label)) continue;
          auto retry = retry_.find(p.Label);
          if (retry != retry_.end() && retry->second <= now) due.push_back(p);
        }
      }
      for (const auto& p : due) {
        if (ctx_.Done()) break;
        log_->Info("re-mounting automatically", {{"label", p.Label}});
        mountOne(p);
      }
    }

    // The engine's own context is over by now, so each unmount gets a fresh 15s limit.
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [label, drive] : live_) {
      auto [stop_ctx, cancel] = WithTimeout(Context::Background(), kStopUnmount);
      if (Status st = drive.mount->Unmount(stop_ctx); !st)
        log_->Warn("unmount", {{"label", label}, {"err", st.error()}});
      cancel();
    }
    live_.clear();
    if (auto err = ctx_.Err()) return Fail(*err);
    // Reached when Sleep stopped the loop without the context reporting an error.
    return Fail(kCanceled);
  }

 private:
  struct Live {
    config::Profile profile;
    std::unique_ptr<Mount> mount;
  };

  // One 60s context covers both the remote check and the mount. vet_remote may supply the
  // environment for rclone, and a failed cleanup of the place does not stop the attempt.
  Result<std::unique_ptr<Mount>> attempt(const config::Profile& p) {
    NIMBREL_ASSIGN_OR_RETURN(std::string remote, RemotePath(cfg_, p));
    NIMBREL_ASSIGN_OR_RETURN(std::string place, MountPoint(p));
    auto [mount_ctx, cancel] = WithTimeout(ctx_, kMountLimit);
    std::map<std::string, std::string> env;
    if (hooks_.vet_remote) {
      auto vetted = hooks_.vet_remote(mount_ctx, remote);
      if (!vetted) {
        cancel();
        return Fail(std::move(vetted).error());
      }
      env = std::move(*vetted);
    }
    (void)hooks_.cleanup(place);
    auto m = hooks_.mount_remote(mount_ctx, remote, Options{p.Label, place, p.ReadOnly, shared_, log_, std::move(env)});
    cancel();
    return m;
  }

  // A failure raises the label's count and sets its retry time by Backoff (a third failure waits
  // 60s). A success clears both and records the drive as live.
  void mountOne(const config::Profile& p) {
    auto m = attempt(p);
    std::lock_guard<std::mutex> lock(mu_);
    if (!m) {
      const int failures = ++failures_[p.Label];
      const auto delay = Backoff(failures);
      retry_[p.Label] = hooks_.clock->Now() + delay;
      log_->Error("mount failed", {{"label", p.Label}, {"err", m.error()}, {"retry_in", delay}});
      return;
    }
    failures_.erase(p.Label);
    retry_.erase(p.Label);
    live_[p.Label] = Live{p, std::move(*m)};
  }

  void unmount(Mount& m, std::chrono::seconds limit) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
    (void)m.Unmount(ctx);
    cancel();
  }

  const Context ctx_;
  config::Config cfg_;
  std::vector<config::Profile> drives_;
  std::shared_ptr<Logger> log_;
  const bool shared_;
  const EngineHooks& hooks_;

  std::mutex mu_;
  std::map<std::string, Live> live_;
  std::map<std::string, int> failures_;
  std::map<std::string, Clock::TimePoint> retry_;
};

}  // namespace

// 1 failure or fewer gives 10s, 2 gives 30s, 3 gives 60s, 4 gives 2min, and 5 or more give 5min.
std::chrono::seconds Backoff(int failures) {
  if (failures <= 1) return 10s;
  if (failures == 2) return 30s;
  if (failures == 3) return 60s;
  if (failures == 4) return 2min;
  return 5min;
}

// Blocks until the context ends, then returns its error after unmounting every live drive.
Status Run(const Context& ctx, const config::Config& cfg, std::shared_ptr<Logger> log, bool shared,
           const EngineHooks& hooks) {
  Engine engine(ctx, cfg, std::move(log), shared, hooks);
  return engine.run();
}

}  // namespace nimbrel::mount
