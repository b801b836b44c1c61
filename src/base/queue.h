// A bounded queue with a non-blocking offer, for hand-overs such as a
// process's one exit result or a subscriber's last eight changes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace nimbrel {

template <class T>
class Queue {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity) {}

  // Adds the value when there is room; false (and the value dropped) when full.
  bool Offer(T value) {
    std::lock_guard<std::mutex> lock(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    cv_.notify_all();
    return true;
  }

  // Takes the oldest value without waiting.
  std::optional<T> Poll() {
    std::lock_guard<std::mutex> lock(mu_);
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return value;
  }

  // Waits for a value until the context ends (nothing then).
  std::optional<T> Take(const Context& ctx) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!ctx.Wait(lock, cv_, [&] { return !items_.empty(); })) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return value;
  }

  // Waits for a value until `deadline` (steady clock) or the context ends.
  std::optional<T> TakeUntil(const Context& ctx, Context::Clock::time_point deadline) {
    auto [sub, cancel] = WithDeadline(ctx, deadline);
    auto value = Take(sub);
    cancel();
    return value;
  }

  size_t Size() {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

}  // namespace nimbrel
