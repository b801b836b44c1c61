/*
 * Implements contexts as shared ContextState objects that end once, with a reason, and run their
 * registered callbacks on the thread that ends them. A child links to its parent through an OnDone
 * callback whose registration is kept in the child's state. Ending a parent therefore ends each
 * live child with the parent's reason, and destroying a child's state unregisters the link. One
 * timer thread ends contexts at their deadlines, holding them only by weak pointers, as cancel
 * functions do too.
 */
#include "base/context.h"

#include <map>
#include <thread>
#include <vector>

namespace nimbrel {

const ErrorKind kCanceled{"context canceled"};
const ErrorKind kDeadlineExceeded{"context deadline exceeded"};

namespace detail {

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  const ErrorKind* err = nullptr;
  std::optional<Context::Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  // Together with running_thread, this lets Reset tell whether it is waiting on a callback that is
  // running on its own thread.
  uint64_t running_id = 0;  // the callback being run by End, if any
  std::thread::id running_thread;
  DoneCallback parent_link;  // unregisters from the parent when this state goes

  void End(const ErrorKind& why) {
    std::unique_lock<std::mutex> lock(mu);
    // Only the first End counts; any later reason is ignored.
    if (done) return;
    done = true;
    err = &why;
    running_thread = std::this_thread::get_id();
    // Callbacks are taken one at a time and run with the lock released, so a callback may lock
    // this state or unregister itself. The notify after each callback releases a Reset that is
    // waiting for that id.
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      uint64_t id = it->first;
      std::function<void()> fn = std::move(it->second);
      callbacks.erase(it);
      running_id = id;
      lock.unlock();
      fn();
      lock.lock();
      running_id = 0;
      cv.notify_all();
    }
    cv.notify_all();
  }
};

namespace {

// One thread ends every context whose deadline has passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // Never destroyed, so the detached thread never works on a destroyed timer during exit.
    static DeadlineTimer* timer = new DeadlineTimer();  // lives until exit
    return *timer;
  }

  void Add(Context::Clock::time_point when, std::weak_ptr<ContextState> state) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.emplace(when, std::move(state));
    cv_.notify_all();
  }

 private:
  DeadlineTimer() { std::thread([this] { Run(); }).detach(); }

  // Sleeps until the earliest entry is due and checks again after each wake, because Add may bring
  // an earlier entry. The lock is released while a context ends, so its callbacks can add
  // deadlines.
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      if (Context::Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      std::weak_ptr<ContextState> weak = std::move(first->second);
      entries_.erase(first);
      lock.unlock();
      // A context dropped before its deadline leaves a weak pointer that no longer locks, and its
      // entry is just discarded.
      if (auto state = weak.lock()) state->End(kDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<ContextState>> entries_;
};

std::shared_ptr<ContextState> NewChild(const std::shared_ptr<ContextState>& parent) {
  auto state = std::make_shared<ContextState>();
  if (parent) {
    {
      std::lock_guard<std::mutex> lock(parent->mu);
      // The child starts from the parent's deadline, so Deadline reports the earliest one along
      // the chain.
      state->deadline = parent->deadline;
    }
    std::weak_ptr<ContextState> weak = state;
    std::weak_ptr<ContextState> weak_parent = parent;
    state->parent_link = Context(parent).OnDone([weak, weak_parent] {
      auto child = weak.lock();
      auto p = weak_parent.lock();
      if (!child) return;
      // The child takes the parent's reason, e.g. deadline exceeded. When the parent is already
      // gone or has no reason set, the child ends as canceled.
      const ErrorKind* why = &kCanceled;
      if (p) {
        std::lock_guard<std::mutex> lock(p->mu);
        if (p->err) why = p->err;
      }
      child->End(*why);
    });
  }
  return state;
}

}  // namespace
}  // namespace detail

DoneCallback::DoneCallback(DoneCallback&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

DoneCallback& DoneCallback::operator=(DoneCallback&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

DoneCallback::~DoneCallback() { Reset(); }

// Does nothing on a default or moved-from registration, which has no state.
void DoneCallback::Reset() {
  if (!state_) return;
  std::unique_lock<std::mutex> lock(state_->mu);
  if (state_->callbacks.erase(id_) == 0) {
    // Already taken by End: wait until it has run, unless this is that very
    // callback unregistering itself.
    state_->cv.wait(lock, [&] {
      return state_->running_id != id_ || state_->running_thread == std::this_thread::get_id();
    });
  }
  lock.unlock();
  state_.reset();
  id_ = 0;
}

Context Context::Background() { return Context(nullptr); }

bool Context::Done() const {
  if (!state_) return false;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->done;
}

std::optional<Error> Context::Err() const {
  if (!state_) return std::nullopt;
  std::lock_guard<std::mutex> lock(state_->mu);
  if (!state_->done) return std::nullopt;
  return Error(*state_->err);
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->deadline;
}

DoneCallback Context::OnDone(std::function<void()> fn) const {
  DoneCallback reg;
  if (!state_) return reg;  // never ends
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->done) {
      reg.state_ = state_;
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  // The context has already ended, so the callback runs at once on this thread, outside the lock,
  // and the returned registration is empty.
  fn();
  return reg;
}

bool Context::WaitUntil(Clock::time_point deadline) const {
  if (!state_) {
    // Background never ends, so this only sleeps and reports false.
    std::this_thread::sleep_until(deadline);
    return false;
  }
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_until(lock, deadline, [&] { return state_->done; });
}

// The full time passed exactly when WaitUntil did not see the context end.
bool Context::SleepFor(Clock::duration d) const { return !WaitUntil(Clock::now() + d); }

void Context::Wait() const {
  if (!state_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = detail::NewChild(parent.state_);
  std::weak_ptr<detail::ContextState> weak = state;
  return {Context(state), [weak] {
            if (auto s = weak.lock()) s->End(kCanceled);
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  auto state = detail::NewChild(parent.state_);
  {
    std::lock_guard<std::mutex> lock(state->mu);
    // The earlier of the inherited and the new deadline is kept. E.g. a parent due in 5 s and a
    // child asked for 10 s keeps 5 s; the parent ends the child at 5 s in any case.
    if (!state->deadline || deadline < *state->deadline) state->deadline = deadline;
  }
  // A deadline that has already passed ends the context before it is returned, without using the
  // timer.
  if (Context::Clock::now() >= deadline) {
    state->End(kDeadlineExceeded);
  } else {
    detail::DeadlineTimer::Get().Add(deadline, state);
  }
  std::weak_ptr<detail::ContextState> weak = state;
  return {Context(state), [weak] {
            if (auto s = weak.lock()) s->End(kCanceled);
          }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

}  // namespace nimbrel
