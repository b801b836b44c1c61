/*
 * Runs the drive engine as a service body and serves the service manager's requests.
 * ServiceControls and serviceHandler share one State: Post queues a request and wakes the handler,
 * and the body's detached thread stores its Status there and wakes it too. The handler waits on
 * that condition variable for either event. A stop or shutdown cancels the body's context and
 * waits up to stop_wait for its result; a body that ends by itself ends the handler.
 */
#include "mount/service.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace nimbrel::mount {

// Held through a shared_ptr so the detached body thread can still store its result after the
// handler has returned.
struct ServiceControls::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<ServiceControl> requests;
  std::optional<Status> result;  // the body's, once it has ended
};

ServiceControls::ServiceControls() : state_(std::make_shared<State>()) {}

void ServiceControls::Post(ServiceControl control) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->requests.push_back(control);
  state_->cv.notify_all();
}

Status EngineBody(const Context& ctx, const config::Config& cfg, std::shared_ptr<Logger> log, bool shared,
                  std::string_view version, const EngineHooks& hooks) {
  if (!log) log = DefaultLogger();
  const int drives = cfg.Profiles ? static_cast<int>(cfg.Profiles->size()) : 0;
  log->Info("service starting", {{"drives", drives}, {"version", version}});
  Status result = Run(ctx, cfg, log, shared, hooks);
  log->Info("service stopped", {{"err", result ? nullptr : &result.error()}});
  if (!result && Is(result.error(), kCanceled)) return Ok();
  return result;
}

ServiceExit serviceHandler(ServiceControls& controls, const std::function<void(const ServiceReport&)>& report,
                           std::function<Status(const Context&)> body, std::chrono::milliseconds stop_wait) {
  report({ServiceState::kStartPending, false});
  auto state = controls.state_;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The body owns what it needs; one that outlives the stop wait is left to
  // finish on its own.
  std::thread([state, ctx, body = std::move(body)] {
    Status result = body(ctx);
    std::lock_guard<std::mutex> lock(state->mu);
    state->result = std::move(result);
    state->cv.notify_all();
  }).detach();
  ServiceReport current{ServiceState::kRunning, true};
  report(current);

  std::unique_lock<std::mutex> lock(state->mu);
  for (;;) {
    // Queued requests are handled before a stored result, so a stop that is queued when the body
    // finishes still returns {false, 0}.
    state->cv.wait(lock, [&] { return !state->requests.empty() || state->result.has_value(); });
    if (!state->requests.empty()) {
      ServiceControl control = state->requests.front();
      state->requests.pop_front();
      if (control == ServiceControl::kInterrogate) {
        // The lock is released around report so Post and the body thread are not held up while the
        // report runs.
        lock.unlock();
        report(current);
        lock.lock();
        continue;
      }
      // kOther requests are dropped without any report.
      if (control != ServiceControl::kStop && control != ServiceControl::kShutdown) continue;
      lock.unlock();
      report({ServiceState::kStopPending, false});
      cancel();
      lock.lock();
      // On timeout the body keeps running, and its later result lands in the shared State, which
      // nothing reads any more.
      state->cv.wait_for(lock, stop_wait, [&] { return state->result.has_value(); });
      lock.unlock();
      report({ServiceState::kStopped, false});
      return {false, 0};
    }
    // The body ended by itself.
    const bool failed = !*state->result;
    lock.unlock();
    cancel();
    report({ServiceState::kStopped, false});
    return {failed, failed ? 1u : 0u};
  }
}

}  // namespace nimbrel::mount
