// The running drives of the application and their one owner. Every drive has
// one record here with an explicit state (stopped, starting, mounted,
// stopping, waiting to retry) and its marks (last error, failed starts,
// next retry). Every operation on a drive goes through DriveSessions and is
// ordered per drive: start, stop, re-mount, the drive dialog's changes,
// Forget, an account's sign-out and shutdown. The window reads a snapshot;
// nothing here runs on the UI thread but Snapshot and the short record
// updates.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/process.h"
#include "config/config.h"
#include "mount/mount.h"
#include "shell/shell.h"
#include "ui/model/drives.h"
#include "ui/sessions_os.h"

namespace nimbrel::ui {

// A drive the application has mounted and keeps mounted: the drive's record
// as it was when mounted, and its mount.
class session {
 public:
  session() = default;
  session(config::Profile p, std::unique_ptr<mount::Mount> m, std::function<Status(std::string_view)> remove_entry)
      : profile(std::move(p)), wmount(std::move(m)), remove_entry_(std::move(remove_entry)) {}
  virtual ~session() = default;
  // Removes the drive's sidebar entry, then unmounts it within the context's
  // time; failures are logged, not returned, so that one drive does not hold
  // up the others.
  virtual void stop(const Context& ctx, Logger& log);

  config::Profile profile;
  std::unique_ptr<mount::Mount> wmount;

 private:
  std::function<Status(std::string_view)> remove_entry_;
};

// What the drive sessions run on; tests replace the clock and the mount
// layer, as they do for the service's drive engine.
struct SessionHooks {
  Clock* clock = &SystemClock();
  std::function<Result<std::unique_ptr<mount::Mount>>(const Context&, const std::string&, const mount::Options&)>
      mount_remote = mount::MountRemote;
  // Serves the in-memory demo tree at a place (Linux: our own FUSE server);
  // empty where the demo drive cannot be mounted.
  std::function<Result<std::unique_ptr<mount::Mount>>(const Context&, const mount::Options&)> serve_demo =
      os::DemoServer();
  std::function<bool(const std::string&)> is_mount_point = mount::IsMountPoint;
  std::function<Status(const std::string&)> cleanup = mount::Cleanup;
  std::function<bool()> service_installed = shell::ServiceInstalled;
  std::function<Status(std::string_view, const std::filesystem::path&, const std::filesystem::path&)>
      add_sidebar_entry = shell::AddSidebarEntry;
  std::function<Status(std::string_view)> remove_sidebar_entry = shell::RemoveSidebarEntry;
  // Runs rclone with the arguments, output and errors together; a start
  // failure (rclone missing) is the error.
  std::function<Result<RunOutput>(const Context&, const std::vector<std::string>&)> run_rclone;
};

enum class DriveState { kStopped, kStarting, kMounted, kStopping, kWaiting };

// One drive as the window shows it, copied out of its record.
struct DriveView {
  DriveState state = DriveState::kStopped;
  config::Profile profile;  // the record the running drive was started with
  std::string mounted_at;   // the running mount's place (mounted only)
  std::string last_error;
  int failures = 0;
  std::optional<Clock::TimePoint> retry_at;
  // With the service installed: the watcher's last look found a live mount
  // at the drive's place.
  bool service_mounted = false;
  bool forgetting = false;  // Forget is removing the drive
};

// What the drives page reads: every drive's view and whether the service
// mounts the drives, as the watcher (or the last service change) found.
struct SessionsView {
  std::map<std::string, DriveView> drives;
  bool service_installed = false;
};

class DriveSessions {
 public:
  struct Callbacks {
    // A copy of the settings as saved now.
    std::function<config::Config()> settings;
    // One start attempt up to a mounted drive that is not yet filed; its
    // checks and mount end with the context.
    std::function<Result<std::shared_ptr<session>>(const Context&, const config::Profile&)> mount;
    // Runs a re-mount of a drive whose retry is due on a task of its own.
    std::function<void(const config::Profile&)> retry;
    // What the drives page shows changed (any thread).
    std::function<void()> changed;
  };

  // The watcher and every start end with `parent` as well as at Shutdown.
  DriveSessions(SessionHooks* hooks, std::shared_ptr<Logger> log, Callbacks cb, const Context& parent);
  ~DriveSessions();
  DriveSessions(const DriveSessions&) = delete;
  DriveSessions& operator=(const DriveSessions&) = delete;

  // Starts a drive and blocks until the attempt has ended. Returns at once
  // (without an error) while another operation on the drive runs, while it
  // is mounted, being forgotten or the application shuts down. The error is
  // that of a failed attempt; an attempt overtaken by a stop, rename, Forget
  // or shutdown ends without one, its mount stopped.
  [[nodiscard]] Status Start(const config::Profile& p);
  // Stops the drive if it runs, clears its place, starts it. Returns at once
  // while another operation on the drive runs (a second "Re-mount" during a
  // start leaves the place alone).
  [[nodiscard]] Status Remount(const config::Profile& p);
  // Stops the drive: a start under way is overtaken and its mount stopped.
  // Waits for the drive's operation under way. True when it was mounted or
  // starting. A planned retry is dropped.
  bool Stop(const std::string& label);
  // Stops every drive of the account, those still starting included.
  void StopAccount(const std::string& account_id);
  // Stops every drive (uninstall): the sessions are stopped within ctx.
  void StopAll(const Context& ctx);
  // The drive dialog's changes, after they were saved: a running or starting
  // drive is stopped under its old label and mounted again under the new
  // record when the change needs it; the old label's marks go with a
  // rename. Blocks (background task).
  [[nodiscard]] Status Apply(const config::Profile& old_record, const config::Profile& new_record);
  // Forget, first half: the drive refuses starts (retries included) and is
  // stopped. Blocks (background task).
  void BeginForget(const std::string& label);
  // Forget, second half: the record is gone from the settings; so is its
  // record here.
  void EndForget(const std::string& label);
  // Files a session that runs already (the hand-over of a running drive).
  void Adopt(const std::string& label, std::shared_ptr<session> s);

  // The mount watcher: every 5 s until Shutdown, one WatchOnce.
  void Watch();
  // Stops vanished drives, plans their retry, starts due retries through
  // Callbacks::retry, learns whether the service is installed and with it
  // looks at the service's mounts. Never on the UI thread: it looks at mount
  // places and asks the system about the service.
  void WatchOnce();
  // Whether the service is installed, as a caller off the UI thread just
  // learned it (the start, the service switch); the page follows.
  void NoteService(bool installed);

  // Stops the watcher, refuses new starts, then stops every drive, those
  // still starting included, within `limit`. Blocks.
  void Shutdown(std::chrono::milliseconds limit);
  bool Closing() const { return closing_.load(); }

  // Snapshot of every drive that has a record (a drive without one is
  // stopped with no marks).
  std::map<std::string, DriveView> Snapshot();
  // The same with what the watcher last learned of the service, taken
  // together.
  SessionsView Published();
  DriveView View(const std::string& label);
  // Every running drive: the record it runs with and whether it has a mount.
  std::vector<std::pair<config::Profile, bool>> Running();

 private:
  struct Record {
    DriveState state = DriveState::kStopped;
    config::Profile profile;
    std::shared_ptr<session> running;
    model::DriveMarks marks;
    bool service_mounted = false;
    bool forgetting = false;
    // A start or re-mount holds the operation lock and will mount the drive
    // unless overtaken.
    bool starting_op = false;
    // Bumped by every stop, rename, Forget and shutdown: a start that began
    // under an older value is overtaken and does not file its mount.
    uint64_t gen = 0;
    CancelFunc cancel_start;  // ends the start under way
    // Held by the operation under way on this drive.
    std::shared_ptr<std::timed_mutex> op = std::make_shared<std::timed_mutex>();
  };

  Record& rec(const std::string& label);  // mu_ held
  std::shared_ptr<std::timed_mutex> opOf(const std::string& label);
  // Overtakes a start under way; mu_ held.
  void overtake(Record& r);
  // The op lock held: one attempt, begun only when the generation is still
  // `gen`.
  Status startHeld(const config::Profile& p, uint64_t gen);
  // The op lock held: stops a mounted drive; true when one ran.
  bool stopHeld(const std::string& label, std::chrono::milliseconds limit);
  // The start or re-mount holding the operation lock has ended.
  void endOp(const std::string& label);
  void changed();

  SessionHooks* hooks_;
  std::shared_ptr<Logger> log_;
  Callbacks cb_;
  Context ctx_ = Context::Background();  // ends at Shutdown: the watcher and every start
  CancelFunc cancel_;
  std::atomic<bool> closing_{false};
  std::mutex mu_;  // guards records_; never held across a mount, stop or settings read
  std::condition_variable cv_;
  std::map<std::string, Record> records_;
  bool service_installed_ = false;  // guarded by mu_
};

}  // namespace nimbrel::ui
