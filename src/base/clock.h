// An injectable clock: wall time and sleeping, so that caches, back-off tables
// and intervals can be tested without waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/context.h"

namespace nimbrel {

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using Duration = std::chrono::system_clock::duration;

  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Sleeps for `d` or until the context ends; true when the full time passed.
  virtual bool Sleep(const Context& ctx, Duration d) = 0;
};

// The real wall clock.
Clock& SystemClock();

// A clock that only moves when told to. Sleepers wake when Advance carries the
// time past their wake-up point.
class ManualClock : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000)));
  TimePoint Now() override;
  bool Sleep(const Context& ctx, Duration d) override;
  void Advance(Duration d);
  void Set(TimePoint t);
  // Number of callers sleeping right now.
  int Sleepers();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  TimePoint now_;
  int sleepers_ = 0;
};

}  // namespace nimbrel
