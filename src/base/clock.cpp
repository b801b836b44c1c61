/*
 * Supplies the real clock, which reads the system clock and sleeps through the context, and a
 * manual clock whose time moves only through Advance or Set. ManualClock guards its time and
 * sleeper count with one mutex. Sleepers wait on its condition variable, which every change of
 * time or count signals.
 */
#include "base/clock.h"

namespace nimbrel {

namespace {
class RealClock : public Clock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }
  bool Sleep(const Context& ctx, Duration d) override {
    return ctx.SleepFor(std::chrono::duration_cast<Context::Clock::duration>(d));
  }
};
}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

ManualClock::ManualClock(TimePoint start) : now_(start) {}

Clock::TimePoint ManualClock::Now() {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

bool ManualClock::Sleep(const Context& ctx, Duration d) {
  std::unique_lock<std::mutex> lock(mu_);
  const TimePoint wake = now_ + d;
  ++sleepers_;
  cv_.notify_all();
  // Waiting through the context lets a cancel wake the sleeper as well as a change of time.
  bool full = ctx.Wait(lock, cv_, [&] { return now_ >= wake; });
  --sleepers_;
  cv_.notify_all();
  // A context that has ended counts as an interrupted sleep, even when the wake time was also
  // reached.
  return full && !ctx.Done();
}

void ManualClock::Advance(Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ += d;
  cv_.notify_all();
}

void ManualClock::Set(TimePoint t) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = t;
  cv_.notify_all();
}

int ManualClock::Sleepers() {
  std::lock_guard<std::mutex> lock(mu_);
  return sleepers_;
}

}  // namespace nimbrel
