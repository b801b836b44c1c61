// A manual clock that also counts sleeps, so that a test knows when a loop
// that runs every 5 seconds (the drive engine, the app's mount watcher) has
// finished a pass and is waiting again.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/clock.h"

namespace nimbrel::support {

class StepClock : public Clock {
 public:
  // `who` names the loop in the failure message ("the engine").
  explicit StepClock(std::string who) : who_(std::move(who)) {}

  TimePoint Now() override { return inner_.Now(); }
  bool Sleep(const Context& ctx, Duration d) override {
    ++sleeps_;
    return inner_.Sleep(ctx, d);
  }
  // Waits until the loop sleeps more than `n` times and is asleep.
  void awaitSleep(int n) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sleeps_ <= n || inner_.Sleepers() == 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << who_ << " did not go back to sleep";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Lets one pass of the 5-second loop run.
  void step() {
    const int n = sleeps_;
    inner_.Advance(std::chrono::seconds(5));
    awaitSleep(n);
  }
  int sleeps() const { return sleeps_; }
  ManualClock& inner() { return inner_; }

 private:
  std::string who_;
  ManualClock inner_;
  std::atomic<int> sleeps_{0};
};

}  // namespace nimbrel::support
