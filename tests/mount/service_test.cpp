/*
 * Tests serviceHandler, which runs an engine body, reports state changes through a callback and
 * turns controls posted through ServiceControls into cancellation of that body. The Reports
 * collector records every report under a mutex. This lets the test thread wait for a given count
 * before posting the next control, which keeps the expected report order fixed. Cases cover stop
 * and shutdown, an engine ending by itself, an engine that ignores cancellation past a time limit,
 * and EngineBody's start and stop log lines.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "mount/service.h"

namespace nimbrel::mount {
namespace {

using namespace std::chrono_literals;

// What the handler reported, in order, and a way to wait for a report.
class Reports {
 public:
  // Called on the handler's thread. notify_all wakes awaitCount after each new report.
  void operator()(const ServiceReport& r) {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(r);
    cv_.notify_all();
  }
  // Fails the test after 20 seconds rather than hanging when reports stop coming.
  void awaitCount(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 20s, [&] { return seen_.size() >= n; })) << "only " << seen_.size() << " reports";
  }
  // Returns a copy, so callers can inspect it without holding the lock.
  std::vector<ServiceReport> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ServiceReport> seen_;
};

// In these expectations the second field is true only for the running report.
const ServiceReport kStartPending{ServiceState::kStartPending, false};
const ServiceReport kRunning{ServiceState::kRunning, true};
const ServiceReport kStopPending{ServiceState::kStopPending, false};
const ServiceReport kStopped{ServiceState::kStopped, false};

// A body that runs until its context ends, then returns what it was given.
std::function<Status(const Context&)> untilStopped(Status outcome, std::atomic<bool>* saw_cancel) {
  // Sets the flag only after the context ends, so the test can tell that cancellation reached the
  // body rather than the body ending early.
  return [outcome, saw_cancel](const Context& ctx) {
    ctx.Wait();
    *saw_cancel = true;
    return outcome;
  };
}

TEST(ServiceHandler, StopAndShutdownCancelTheEngineAndReportStopped) {
  for (ServiceControl control : {ServiceControl::kStop, ServiceControl::kShutdown}) {
    SCOPED_TRACE(static_cast<int>(control));
    ServiceControls controls;
    Reports reports;
    std::atomic<bool> cancelled{false};
    ServiceExit exit;
    std::thread handler(
        [&] { exit = serviceHandler(controls, std::ref(reports), untilStopped(Fail(kCanceled), &cancelled)); });
    // Waits for start-pending and running before posting, so the controls land after the engine is
    // up.
    reports.awaitCount(2);
    controls.Post(ServiceControl::kOther);  // ignored
    controls.Post(ServiceControl::kInterrogate);
    // The ignored control adds no report, while interrogate repeats the running report, making
    // three.
    reports.awaitCount(3);
    controls.Post(control);
    handler.join();
    EXPECT_TRUE(cancelled);
    // The body returns kCanceled, yet after a requested stop or shutdown the handler still reports
    // a clean exit with code 0.
    EXPECT_EQ(exit, (ServiceExit{false, 0}));
    EXPECT_EQ(reports.seen(), (std::vector<ServiceReport>{kStartPending, kRunning, kRunning, kStopPending, kStopped}));
  }
}

TEST(ServiceHandler, EngineEndingByItselfGivesItsExitCode) {
  struct Case {
    std::string name;
    Status outcome;
    ServiceExit want;
  } cases[] = {
      {"failed", Fail("load settings: broken"), {true, 1}},
      {"succeeded", Ok(), {false, 0}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceControls controls;
    Reports reports;
    // With no control posted, the handler returns once the body does. A failure gives {true, 1}
    // and success gives {false, 0}, with no stop-pending report in between.
    ServiceExit exit = serviceHandler(controls, std::ref(reports), [&](const Context&) { return c.outcome; });
    EXPECT_EQ(exit, c.want);
    EXPECT_EQ(reports.seen(), (std::vector<ServiceReport>{kStartPending, kRunning, kStopped}));
  }
}

TEST(ServiceHandler, StopGivesUpOnAnEngineThatDoesNotEnd) {
  ServiceControls controls;
  Reports reports;
  // The flag is shared so the body can keep reading it after the handler gives up. It is set only
  // after join, so the body is still looping when the handler returns.
  auto release = std::make_shared<std::atomic<bool>>(false);
  std::thread handler_thread;
  ServiceExit exit;
  handler_thread = std::thread([&] {
    // The trailing 50ms bounds how long a stop waits for the body. This body cannot end before
    // join, so the handler must return on that limit and still report stopped.
    exit = serviceHandler(
        controls, std::ref(reports),
        [release](const Context&) {
          // Ignores the cancellation, like a drive that does not unmount.
          while (!*release) std::this_thread::sleep_for(1ms);
          return Ok();
        },
        50ms);
  });
  reports.awaitCount(2);
  controls.Post(ServiceControl::kStop);
  handler_thread.join();
  *release = true;
  EXPECT_EQ(exit, (ServiceExit{false, 0}));
  EXPECT_EQ(reports.seen().back(), kStopped);
}

TEST(EngineBody, LogsStartAndStopAndTakesCancellationAsSuccess) {
  auto sink = std::make_shared<MemorySink>();
  auto log = std::make_shared<Logger>(Level::kInfo, std::vector<std::shared_ptr<LogSink>>{sink});
  config::Config cfg;
  cfg.Profiles = std::vector<config::Profile>{{.Label = "A"}, {.Label = "B"}};
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the call, so EngineBody starts and stops at once. The test expects success, a
  // start line with the profile count and version, and a stop line carrying the cancellation.
  cancel();
  EXPECT_TRUE(EngineBody(ctx, cfg, log, false, "0.3.3"));
  const std::string text = sink->Text();
  EXPECT_NE(text.find("level=INFO msg=\"service starting\" drives=2 version=0.3.3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("level=INFO msg=\"service stopped\" err=\"context canceled\"\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace nimbrel::mount
