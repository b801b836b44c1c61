// Cancellation and deadlines.
//
// A Context is cheap to copy; copies share one state. A derived context ends
// when its parent ends, when its own cancel function is called, or when its
// deadline passes. Blocking calls take a Context first and return promptly
// when it ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace nimbrel {

// The identities of a context's error: "context canceled" and
// "context deadline exceeded".
extern const ErrorKind kCanceled;
extern const ErrorKind kDeadlineExceeded;

class Context;
using CancelFunc = std::function<void()>;

namespace detail {
struct ContextState;
}

// Keeps a callback registered with Context::OnDone; unregisters it when
// destroyed. After the destructor returns the callback is not running and will
// not run.
class DoneCallback {
 public:
  DoneCallback() = default;
  DoneCallback(DoneCallback&& other) noexcept;
  DoneCallback& operator=(DoneCallback&& other) noexcept;
  DoneCallback(const DoneCallback&) = delete;
  DoneCallback& operator=(const DoneCallback&) = delete;
  ~DoneCallback();
  void Reset();

 private:
  friend class Context;
  std::shared_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  static Context Background();

  // True once the context has ended.
  bool Done() const;
  // The reason the context ended (an Error of kind kCanceled or
  // kDeadlineExceeded), or nothing while it is live.
  std::optional<Error> Err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;

  // Runs `fn` once when the context ends, on the thread that ends it (or at
  // once, on this thread, when it has already ended).
  [[nodiscard]] DoneCallback OnDone(std::function<void()> fn) const;

  // Sleeps for `d` or until the context ends; true when the full time passed.
  bool SleepFor(Clock::duration d) const;
  // Waits until the context ends or `deadline` passes; true when it ended.
  bool WaitUntil(Clock::time_point deadline) const;
  // Waits until the context ends.
  void Wait() const;

  // Waits on `cv` until `pred` holds or the context ends; returns pred().
  template <class Pred>
  bool Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Pred pred) const {
    // Registered with the lock released: a context that has already ended
    // runs the callback at once, and the callback takes the lock.
    lock.unlock();
    DoneCallback wake = OnDone([&cv, m = lock.mutex()] {
      std::lock_guard<std::mutex> guard(*m);
      cv.notify_all();
    });
    lock.lock();
    while (!pred() && !Done()) cv.wait(lock);
    // Unregistered with the lock released too: a cancel that came at the
    // same time may be running the callback, which waits for the lock while
    // unregistering waits for the callback.
    lock.unlock();
    wake.Reset();
    lock.lock();
    return pred();
  }

  // Internal: a context over an existing state.
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  std::shared_ptr<detail::ContextState> state_;  // null for Background
};

// A child that also ends when the returned function is called.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends at the deadline (or when cancelled).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout);

}  // namespace nimbrel
