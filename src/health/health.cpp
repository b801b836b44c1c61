/*
 * Keeps a service's health state by running up to three probes in a fixed order: network, then
 * sign-in, then path. The first failure sets offline, signed-out or degraded. Monitor keeps the
 * state and last error under a shared mutex, logs each change and offers it to every subscriber's
 * ChangeQueue. Run alternates Check with a sleep whose length depends on the state. Kick cuts a
 * sleep short by cancelling the wait context through wake_, or by leaving a token in kick_ that
 * Run polls before sleeping.
 */
#include "health/health.h"

#include "base/paths.h"

namespace nimbrel::health {

const ErrorKind ErrOffline{"drive is offline"};

// A value outside the enum prints as its number, e.g. "state(7)".
std::string String(State s) {
  switch (s) {
    case State::kStarting:
      return "starting";
    case State::kOnline:
      return "online";
    case State::kDegraded:
      return "degraded";
    case State::kOffline:
      return "offline";
    case State::kSignedOut:
      return "signed-out";
  }
  return Sprintf("state(%d)", static_cast<int>(s));
}

// A set, non-empty NIMBREL_PROBE_ADDR replaces the built-in address.
std::string DefaultProbeAddress() {
  if (auto addr = Getenv("NIMBREL_PROBE_ADDR"); addr && !addr->empty()) return *addr;
  return kDefaultProbeAddress;
}

// Never blocks. A full or closed queue refuses the change, and set ignores the result, so a slow
// subscriber misses changes rather than stalling the monitor.
bool ChangeQueue::Offer(Change c) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || items_.size() >= kCapacity) return false;
  items_.push_back(std::move(c));
  cv_.notify_all();
  return true;
}

std::optional<Change> ChangeQueue::Poll() {
  std::lock_guard<std::mutex> lock(mu_);
  if (items_.empty()) return std::nullopt;
  Change c = std::move(items_.front());
  items_.pop_front();
  return c;
}

// Waits on cv_ until an item arrives or the queue is closed. Items queued before Close are still
// handed out; nothing comes back only when the queue is empty.
std::optional<Change> ChangeQueue::Take(const Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  ctx.Wait(lock, cv_, [&] { return !items_.empty() || closed_; });
  if (items_.empty()) return std::nullopt;
  Change c = std::move(items_.front());
  items_.pop_front();
  return c;
}

// Offer refuses anything after this, but items already queued stay for Poll and Take.
void ChangeQueue::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool ChangeQueue::Closed() {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

size_t ChangeQueue::Size() {
  std::lock_guard<std::mutex> lock(mu_);
  return items_.size();
}

Monitor::Monitor(Config config) : config_(std::move(config)) {
  using namespace std::chrono_literals;
  // Only the network probe gets a default; unset Auth and Path probes are skipped by evaluate.
  if (!config_.Network) config_.Network = TCPProbe(DefaultProbeAddress());
  // Zero or negative durations are replaced: 60 s between checks when online, 5 s otherwise, and 5
  // s per probe.
  if (config_.OnlineInterval <= 0ns) config_.OnlineInterval = 60s;
  if (config_.OfflineInterval <= 0ns) config_.OfflineInterval = 5s;
  if (config_.ProbeTimeout <= 0ns) config_.ProbeTimeout = 5s;
  if (!config_.Logger) config_.Logger = DefaultLogger();
  if (config_.Clock == nullptr) config_.Clock = &SystemClock();
}

std::shared_ptr<Monitor> New(Config config) { return std::make_shared<Monitor>(std::move(config)); }

std::pair<State, std::optional<Error>> Monitor::evaluate(const Context& ctx) {
  struct Step {
    const Probe* probe;
    health::State fails_as;
  };
  // The order decides the state: a network failure reports offline even if sign-in would also
  // fail.
  const Step steps[] = {{&config_.Network, State::kOffline},
                        {&config_.Auth, State::kSignedOut},
                        {&config_.Path, State::kDegraded}};
  for (const Step& step : steps) {
    if (!*step.probe) continue;
    // Each probe gets its own ProbeTimeout, inside the caller's context.
    auto [probe_ctx, cancel] = WithTimeout(ctx, config_.ProbeTimeout);
    Status st = (*step.probe)(probe_ctx);
    // A probe that only gave up because its time ran out still failed, and
    // one that claims success after its deadline is not trusted either.
    std::optional<Error> timed_out = probe_ctx.Err();
    cancel();
    if (!st) return {step.fails_as, std::move(st).error()};
    if (timed_out) return {step.fails_as, std::move(*timed_out)};
  }
  return {State::kOnline, std::nullopt};
}

void Monitor::set(health::State next, std::optional<Error> err) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  // The last error is replaced on every check, even when the state stays the same.
  last_err_ = err;
  if (next == state_) return;
  const health::State from = state_;
  const Clock::TimePoint at = config_.Clock->Now();
  state_ = next;
  if (config_.Name.empty()) {
    config_.Logger->Info("health state changed", {{"from", String(from)}, {"to", String(next)}, {"err", err}});
  } else {
    config_.Logger->Info("health state changed",
                         {{"service", config_.Name}, {"from", String(from)}, {"to", String(next)}, {"err", err}});
  }
  // Changes are offered while the lock is held, so every subscriber sees transitions in the same
  // order.
  for (auto& [id, queue] : subs_) {
    queue->Offer(Change{from, next, err, at});
  }
}

health::State Monitor::Check(const Context& ctx) {
  auto [next, err] = evaluate(ctx);
  set(next, std::move(err));
  return next;
}

health::State Monitor::State() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return state_;
}

// Any state but online fails. A degraded drive gives "drive is offline (degraded)", which still
// wraps ErrOffline.
Status Monitor::Ready() const {
  const health::State s = State();
  if (s == State::kOnline) return Ok();
  Error base(ErrOffline);
  return Fail(Error::Wrapped(base.Message() + " (" + String(s) + ")", base));
}

std::pair<Subscription, std::function<void()>> Monitor::Subscribe() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  // IDs only grow, so a cancelled subscription's ID is never reused.
  const uint64_t id = next_sub_++;
  auto queue = std::make_shared<ChangeQueue>();
  subs_[id] = queue;
  // Erasing first makes a second call do nothing. The function captures this, so it must not be
  // called after the Monitor is destroyed.
  std::function<void()> cancel = [this, id, queue] {
    std::unique_lock<std::shared_mutex> lock(mu_);
    if (subs_.erase(id) > 0) queue->Close();
  };
  return {queue, cancel};
}

std::optional<Error> Monitor::LastError() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return last_err_;
}

void Monitor::Kick() {
  // The token is queued before waking, so a Run that has not set wake_ yet still finds it and
  // skips the coming sleep.
  kick_.Offer(true);
  std::lock_guard<std::mutex> lock(wake_mu_);
  if (wake_) wake_();
}

void Monitor::Run(const Context& ctx) {
  while (!ctx.Done()) {
    Check(ctx);
    if (ctx.Done()) return;
    // The interval follows the state just checked.
    const auto interval = State() == State::kOnline ? config_.OnlineInterval : config_.OfflineInterval;
    auto [wait_ctx, cancel] = WithCancel(ctx);
    {
      std::lock_guard<std::mutex> lock(wake_mu_);
      wake_ = cancel;
    }
    // A kick that came before the waker was in place is still in the queue.
    if (!kick_.Poll()) {
      config_.Clock->Sleep(wait_ctx, std::chrono::duration_cast<Clock::Duration>(interval));
      // Drains the token of a kick that woke this sleep or came during it, so the next round
      // sleeps normally.
      kick_.Poll();
    }
    {
      std::lock_guard<std::mutex> lock(wake_mu_);
      wake_ = nullptr;
    }
    // Releases the wait context once wake_ no longer points to it.
    cancel();
  }
}

}  // namespace nimbrel::health
