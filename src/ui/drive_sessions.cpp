// The running drives and their records. Locks: a drive's operation lock
// (Record::op) orders the operations on one drive and is held across its
// mount and stop; mu_ guards the records and is taken only for short
// updates, never across a mount, a stop, a look at a mount place or a
// settings read. An operation lock is always taken before mu_, never while
// mu_ is held.
//
// A stop, rename, Forget or shutdown first "overtakes" the drive: the record
// gets a new generation and the start under way is cancelled. The start,
// when its attempt ends, files its mount only when the generation is still
// the one it began under; otherwise it stops the mount itself. So a mount
// never outlives the record it was started for.
#include "ui/drive_sessions.h"

namespace nimbrel::ui {

namespace {

using namespace std::chrono_literals;

constexpr auto kStopLimit = 15s;          // stopping one drive
constexpr auto kVanishedStopLimit = 10s;  // stopping a drive that vanished
// How long a stop waits for the drive's operation under way (a mount
// attempt ends within 60 s, sooner once cancelled).
constexpr auto kOpWait = 90s;

std::atomic<uint64_t> next_gen{1};
uint64_t newGen() { return next_gen.fetch_add(1); }

// The drive's record as saved now, if it still exists.
std::optional<config::Profile> savedRecord(const config::Config& cfg, const std::string& label) {
  if (cfg.Profiles) {
    for (const config::Profile& p : *cfg.Profiles) {
      if (p.Label == label) return p;
    }
  }
  return std::nullopt;
}

}  // namespace

void session::stop(const Context& ctx, Logger& log) {
  if (remove_entry_) {
    if (Status st = remove_entry_(profile.Label); !st) {
      log.Warn("remove sidebar entry", {{"label", profile.Label}, {"err", st.error()}});
    }
  }
  if (wmount) {
    if (Status st = wmount->Unmount(ctx); !st) log.Warn("unmount", {{"label", profile.Label}, {"err", st.error()}});
  }
}

DriveSessions::DriveSessions(SessionHooks* hooks, std::shared_ptr<Logger> log, Callbacks cb, const Context& parent)
    : hooks_(hooks), log_(std::move(log)), cb_(std::move(cb)) {
  auto [c, cancel] = WithCancel(parent);
  ctx_ = c;
  cancel_ = cancel;
}

DriveSessions::~DriveSessions() { cancel_(); }

DriveSessions::Record& DriveSessions::rec(const std::string& label) {
  auto it = records_.find(label);
  if (it == records_.end()) {
    it = records_.emplace(label, Record{}).first;
    it->second.gen = newGen();
  }
  return it->second;
}

void DriveSessions::overtake(Record& r) {
  r.gen = newGen();
  if (r.cancel_start) r.cancel_start();
}

void DriveSessions::endOp(const std::string& label) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = records_.find(label); it != records_.end()) it->second.starting_op = false;
}

void DriveSessions::changed() {
  if (cb_.changed) cb_.changed();
}

Status DriveSessions::Start(const config::Profile& p) {
  std::shared_ptr<std::timed_mutex> op;
  {
    std::lock_guard<std::mutex> lock(mu_);
    op = rec(p.Label).op;
  }
  std::unique_lock<std::timed_mutex> held(*op, std::try_to_lock);
  if (!held.owns_lock()) return Ok();  // another operation on the drive runs
  uint64_t gen;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Record& r = rec(p.Label);
    if (r.state == DriveState::kMounted) return Ok();
    gen = r.gen;
    r.starting_op = true;
  }
  Status st = startHeld(p, gen);
  endOp(p.Label);
  return st;
}

Status DriveSessions::Remount(const config::Profile& p) {
  std::shared_ptr<std::timed_mutex> op;
  {
    std::lock_guard<std::mutex> lock(mu_);
    op = rec(p.Label).op;
  }
  // A second "Re-mount" while the drive starts (or stops) returns here: the
  // place under a starting mount is left alone.
  std::unique_lock<std::timed_mutex> held(*op, std::try_to_lock);
  if (!held.owns_lock()) return Ok();
  uint64_t gen;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Record& r = rec(p.Label);
    if (closing_ || r.forgetting) return Ok();
    gen = r.gen;
    r.starting_op = true;
  }
  stopHeld(p.Label, kStopLimit);
  std::string place;
  if (auto mp = mount::MountPoint(p)) place = *mp;
  if (Status st = hooks_->cleanup(place); !st) {
    log_->Warn("cleanup before re-mount", {{"label", p.Label}, {"err", st.error()}});
  }
  Status st = startHeld(p, gen);
  endOp(p.Label);
  return st;
}

Status DriveSessions::startHeld(const config::Profile& p, uint64_t gen) {
  Context start_ctx = Context::Background();
  CancelFunc cancel;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Record& r = rec(p.Label);
    if (closing_ || r.forgetting || r.gen != gen || r.state == DriveState::kMounted) return Ok();
    auto [c, cancel_fn] = WithCancel(ctx_);
    start_ctx = c;
    cancel = cancel_fn;
    r.state = DriveState::kStarting;
    r.profile = p;
    r.cancel_start = cancel;
  }
  changed();
  const auto started = std::chrono::steady_clock::now();
  Result<std::shared_ptr<session>> res = cb_.mount(start_ctx, p);
  cancel();
  log_->Debug(
      "start ended",
      {{"label", p.Label},
       {"took_us",
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count()}});
  // Whether a failure is retried follows the record as saved now: its
  // switch may have changed during the attempt.
  bool manual = p.ManualRemount;
  if (cb_.settings) {
    if (auto saved = savedRecord(cb_.settings(), p.Label)) manual = saved->ManualRemount;
  }
  const Clock::TimePoint now = hooks_->clock->Now();
  bool overtaken = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = records_.find(p.Label);
    if (closing_ || it == records_.end() || it->second.gen != gen) {
      // Overtaken (or forgotten): the mount it made is stopped below.
      overtaken = true;
      if (it != records_.end()) {
        it->second.cancel_start = nullptr;
        it->second.state = res ? DriveState::kStopping : DriveState::kStopped;
      }
    } else {
      Record& r = it->second;
      r.cancel_start = nullptr;
      if (res) {
        r.state = DriveState::kMounted;
        r.running = *res;
        model::EndStart(r.marks, manual, std::nullopt, now);
      } else {
        model::EndStart(r.marks, manual, res.error().Message(), now);
        r.state = r.marks.retry_at ? DriveState::kWaiting : DriveState::kStopped;
      }
    }
  }
  if (overtaken) {
    if (res) {
      log_->Info("start overtaken; stopping its mount", {{"label", p.Label}});
      auto [stop_ctx, stop_cancel] = WithTimeout(Context::Background(), kStopLimit);
      (*res)->stop(stop_ctx, *log_);
      stop_cancel();
      std::lock_guard<std::mutex> lock(mu_);
      auto it = records_.find(p.Label);
      if (it != records_.end() && it->second.state == DriveState::kStopping) it->second.state = DriveState::kStopped;
    }
    cv_.notify_all();
    changed();
    return Ok();
  }
  cv_.notify_all();
  changed();
  if (!res) return Fail(std::move(res).error());
  return Ok();
}

bool DriveSessions::stopHeld(const std::string& label, std::chrono::milliseconds limit) {
  std::shared_ptr<session> s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = records_.find(label);
    if (it == records_.end() || it->second.state != DriveState::kMounted) return false;
    s = std::move(it->second.running);
    it->second.state = DriveState::kStopping;
  }
  changed();
  if (s) {
    auto [stop_ctx, cancel] = WithTimeout(Context::Background(), limit);
    s->stop(stop_ctx, *log_);
    cancel();
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = records_.find(label);
    if (it != records_.end() && it->second.state == DriveState::kStopping) it->second.state = DriveState::kStopped;
  }
  cv_.notify_all();
  changed();
  return true;
}

bool DriveSessions::Stop(const std::string& label) {
  std::shared_ptr<std::timed_mutex> op;
  bool was;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = records_.find(label);
    if (it == records_.end()) return false;
    Record& r = it->second;
    was = r.state == DriveState::kMounted || r.state == DriveState::kStarting || r.starting_op;
    overtake(r);
    r.marks.retry_at.reset();
    if (r.state == DriveState::kWaiting) r.state = DriveState::kStopped;
    op = r.op;
  }
  std::unique_lock<std::timed_mutex> held(*op, std::defer_lock);
  if (!held.try_lock_for(kOpWait)) {
    log_->Warn("stop: the drive's operation under way did not end", {{"label", label}});
    return was;
  }
  stopHeld(label, kStopLimit);
  changed();
  return was;
}

void DriveSessions::StopAccount(const std::string& account_id) {
  std::vector<std::string> labels;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [label, r] : records_) {
      if (r.profile.Account != account_id) continue;
      if (r.state == DriveState::kStopped && !r.starting_op && !r.marks.retry_at) continue;
      labels.push_back(label);
    }
  }
  for (const std::string& label : labels) Stop(label);
}

void DriveSessions::StopAll(const Context& ctx) {
  std::vector<std::shared_ptr<session>> taken;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [label, r] : records_) {
      overtake(r);
      r.marks.retry_at.reset();
      if (r.state == DriveState::kMounted) {
        taken.push_back(std::move(r.running));
        r.state = DriveState::kStopped;
      } else if (r.state == DriveState::kWaiting) {
        r.state = DriveState::kStopped;
      }
    }
  }
  for (auto& s : taken) {
    if (s) s->stop(ctx, *log_);
  }
  cv_.notify_all();
  changed();
}

Status DriveSessions::Apply(const config::Profile& old_record, const config::Profile& new_record) {
  const bool rename = old_record.Label != new_record.Label;
  if (!rename && !model::NeedsRemount(old_record, new_record)) {
    // The two mounting switches only: the watcher reads them from the
    // settings; the running drive's record follows.
    std::lock_guard<std::mutex> lock(mu_);
    auto it = records_.find(old_record.Label);
    if (it != records_.end() && it->second.state != DriveState::kStopped) it->second.profile = new_record;
    return Ok();
  }
  const bool was = Stop(old_record.Label);
  if (rename) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = records_.find(old_record.Label);
    if (it != records_.end() && it->second.state == DriveState::kStopped && !it->second.starting_op) {
      records_.erase(it);
    }
  }
  if (!was) return Ok();
  return Remount(new_record);
}

void DriveSessions::BeginForget(const std::string& label) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    Record& r = rec(label);
    r.forgetting = true;
    r.marks.retry_at.reset();
  }
  Stop(label);
}

void DriveSessions::EndForget(const std::string& label) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = records_.find(label);
    if (it != records_.end()) {
      // A start still under way finds a record of another generation and
      // stops its mount.
      overtake(it->second);
      records_.erase(it);
    }
  }
  cv_.notify_all();
}

void DriveSessions::Adopt(const std::string& label, std::shared_ptr<session> s) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    Record& r = rec(label);
    if (s) r.profile = s->profile;
    r.running = std::move(s);
    r.state = DriveState::kMounted;
  }
  changed();
}

void DriveSessions::NoteService(bool installed) {
  bool moved = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    moved = service_installed_ != installed;
    service_installed_ = installed;
  }
  if (moved) changed();
}

void DriveSessions::Watch() {
  // The page learns about the service at once, not only after the first
  // interval.
  if (!closing_ && hooks_->service_installed) NoteService(hooks_->service_installed());
  while (!closing_ && hooks_->clock->Sleep(ctx_, model::kWatchInterval)) WatchOnce();
}

void DriveSessions::WatchOnce() {
  if (closing_) return;
  const Clock::TimePoint now = hooks_->clock->Now();
  const config::Config cfg = cb_.settings ? cb_.settings() : config::Config{};
  const bool service = hooks_->service_installed && hooks_->service_installed();

  // Places are looked at without mu_: a stat of a FUSE mount whose server
  // hangs must not hold up the window.
  std::vector<std::pair<std::string, std::shared_ptr<session>>> seen;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [label, r] : records_) {
      if (r.state == DriveState::kMounted) seen.emplace_back(label, r.running);
    }
  }
  std::map<std::string, bool> alive;
  for (const auto& [label, s] : seen) alive[label] = !s || !s->wmount || hooks_->is_mount_point(s->wmount->Dir());
  // With the service installed, its mounts are looked at here rather than
  // by the page.
  std::map<std::string, bool> service_live;
  if (service && cfg.Profiles) {
    for (const config::Profile& p : *cfg.Profiles) {
      if (alive.contains(p.Label)) continue;
      auto mp = mount::MountPoint(p);
      service_live[p.Label] = mp && hooks_->is_mount_point(*mp);
    }
  }

  std::vector<std::pair<std::shared_ptr<session>, bool>> vanished;  // and whether it comes back
  std::vector<config::Profile> due;
  bool service_changed = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closing_) return;
    if (service_installed_ != service) service_changed = true;
    service_installed_ = service;
    for (const auto& [label, s] : seen) {
      auto it = records_.find(label);
      // A drive stopped or started again since the look above is left alone.
      if (it == records_.end() || it->second.state != DriveState::kMounted || it->second.running != s) continue;
      if (alive[label]) continue;
      Record& r = it->second;
      // The switch as saved now, not as the drive was started with.
      const auto saved = savedRecord(cfg, label);
      const bool comes_back = saved && !saved->ManualRemount && !r.forgetting;
      vanished.emplace_back(std::move(r.running), comes_back);
      model::Vanished(r.marks, !comes_back, now);
      r.state = comes_back ? DriveState::kWaiting : DriveState::kStopped;
    }
    for (const auto& [label, live] : service_live) {
      auto it = records_.find(label);
      if (it == records_.end()) {
        if (!live) continue;
        it = records_.emplace(label, Record{}).first;
        it->second.gen = newGen();
      }
      if (it->second.service_mounted != live) service_changed = true;
      it->second.service_mounted = live;
    }
    if (!service) {
      for (auto& [label, r] : records_) {
        if (r.service_mounted) service_changed = true;
        r.service_mounted = false;
      }
    }
    if (cfg.Profiles) {
      for (const config::Profile& p : *cfg.Profiles) {
        auto it = records_.find(p.Label);
        if (it == records_.end()) continue;
        Record& r = it->second;
        if (r.forgetting || r.starting_op) continue;
        if (r.state != DriveState::kStopped && r.state != DriveState::kWaiting) continue;
        if (!model::RetryDue(r.marks, cfg, p, now)) continue;
        r.marks.retry_at.reset();
        r.state = DriveState::kStopped;
        due.push_back(p);
      }
    }
  }
  for (auto& [s, comes_back] : vanished) {
    if (!s) continue;
    log_->Info("drive disappeared", {{"label", s->profile.Label}, {"auto_remount", comes_back}});
    auto [stop_ctx, cancel] = WithTimeout(Context::Background(), kVanishedStopLimit);
    s->stop(stop_ctx, *log_);
    cancel();
  }
  if (!vanished.empty() || service_changed) changed();
  if (closing_) return;
  if (log_->Enabled(Level::kDebug)) {
    log_->Debug("mount watcher pass", {{"sessions", static_cast<int64_t>(seen.size())},
                                       {"vanished", static_cast<int64_t>(vanished.size())},
                                       {"due", static_cast<int64_t>(due.size())}});
  }
  for (const config::Profile& p : due) {
    if (closing_) return;
    log_->Info("re-mounting automatically", {{"label", p.Label}});
    if (cb_.retry) cb_.retry(p);
  }
}

void DriveSessions::Shutdown(std::chrono::milliseconds limit) {
  if (closing_.exchange(true)) return;
  // The watcher's sleep and every start under way end here.
  cancel_();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::pair<std::string, std::shared_ptr<std::timed_mutex>>> drives;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [label, r] : records_) {
      overtake(r);
      r.marks.retry_at.reset();
      drives.emplace_back(label, r.op);
    }
  }
  for (auto& [label, op] : drives) {
    // A drive still starting is waited for: its start sees the shutdown and
    // stops the mount it made.
    std::unique_lock<std::timed_mutex> held(*op, std::defer_lock);
    if (!held.try_lock_until(deadline)) {
      log_->Warn("shutdown: the drive's operation under way did not end", {{"label", label}});
      continue;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    stopHeld(label, std::max(left, std::chrono::milliseconds(1)));
  }
}

std::map<std::string, DriveView> DriveSessions::Snapshot() { return Published().drives; }

SessionsView DriveSessions::Published() {
  SessionsView view;
  std::map<std::string, DriveView>& out = view.drives;
  std::lock_guard<std::mutex> lock(mu_);
  view.service_installed = service_installed_;
  for (const auto& [label, r] : records_) {
    DriveView v;
    v.state = r.state;
    v.profile = r.profile;
    if (r.state == DriveState::kMounted) {
      if (r.running && r.running->wmount) {
        v.mounted_at = r.running->wmount->Dir();
      } else {
        v.mounted_at = mount::MountPoint(r.profile).value_or("");
      }
    }
    v.last_error = r.marks.last_error;
    v.failures = r.marks.failures;
    v.retry_at = r.marks.retry_at;
    v.service_mounted = r.service_mounted;
    v.forgetting = r.forgetting;
    out.emplace(label, std::move(v));
  }
  return view;
}

DriveView DriveSessions::View(const std::string& label) {
  auto all = Snapshot();
  auto it = all.find(label);
  return it == all.end() ? DriveView{} : it->second;
}

std::vector<std::pair<config::Profile, bool>> DriveSessions::Running() {
  std::vector<std::pair<config::Profile, bool>> out;
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [label, r] : records_) {
    if (r.state == DriveState::kMounted && r.running)
      out.emplace_back(r.running->profile, r.running->wmount != nullptr);
  }
  return out;
}

}  // namespace nimbrel::ui
