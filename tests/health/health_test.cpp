// The health monitor with probes and a clock of the test's own.
#include "health/health.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "support/scoped_env.h"

namespace nimbrel::health {
namespace {

using namespace std::chrono_literals;

// A probe whose outcome the test sets, counting its calls.
struct FakeProbe {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> failure;  // the error text, or success
  int calls = 0;

  void Set(std::optional<std::string> f) {
    std::lock_guard<std::mutex> lock(mu);
    failure = std::move(f);
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
  // Waits (bounded) until the probe ran at least n times.
  bool WaitCalls(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 10s, [&] { return calls >= n; });
  }
  Probe Fn() {
    return [this](const Context&) -> Status {
      std::lock_guard<std::mutex> lock(mu);
      ++calls;
      cv.notify_all();
      if (failure) return Fail(*failure);
      return Ok();
    };
  }
};

struct Fixture {
  FakeProbe network, auth, path;
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  ManualClock clock;
  std::shared_ptr<Monitor> monitor;

  explicit Fixture(bool with_auth_and_path = true) {
    Config cfg;
    cfg.Network = network.Fn();
    if (with_auth_and_path) {
      cfg.Auth = auth.Fn();
      cfg.Path = path.Fn();
    }
    cfg.Logger = std::make_shared<Logger>(Level::kDebug, std::vector<std::shared_ptr<LogSink>>{sink}, &clock);
    cfg.Clock = &clock;
    monitor = New(cfg);
  }
};

TEST(HealthState, Texts) {
  const std::pair<State, const char*> cases[] = {
      {State::kStarting, "starting"}, {State::kOnline, "online"},         {State::kDegraded, "degraded"},
      {State::kOffline, "offline"},   {State::kSignedOut, "signed-out"},  {static_cast<State>(7), "state(7)"},
      {static_cast<State>(-1), "state(-1)"},
  };
  for (const auto& [state, text] : cases) EXPECT_EQ(String(state), text);
}

TEST(HealthMonitor, NewFillsTheDefaultsAndStartsNothing) {
  auto m = New({});
  EXPECT_EQ(m->config().OnlineInterval, 60s);
  EXPECT_EQ(m->config().OfflineInterval, 5s);
  EXPECT_EQ(m->config().ProbeTimeout, 5s);
  EXPECT_TRUE(m->config().Network);
  EXPECT_FALSE(m->config().Auth);
  EXPECT_FALSE(m->config().Path);
  EXPECT_TRUE(m->config().Logger);
  EXPECT_EQ(m->State(), State::kStarting);
  EXPECT_FALSE(m->LastError());

  Config negative;
  negative.OnlineInterval = -1s;
  negative.OfflineInterval = 0s;
  negative.ProbeTimeout = -5ms;
  auto n = New(negative);
  EXPECT_EQ(n->config().OnlineInterval, 60s);
  EXPECT_EQ(n->config().OfflineInterval, 5s);
  EXPECT_EQ(n->config().ProbeTimeout, 5s);
}

TEST(HealthMonitor, ReadyBeforeTheFirstCheckWrapsTheOfflineError) {
  Fixture f;
  Status ready = f.monitor->Ready();
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().Message(), "drive is offline (starting)");
  EXPECT_TRUE(Is(ready.error(), ErrOffline));
}

TEST(HealthMonitor, ProbesRunInOrderAndTheFirstFailureDecides) {
  struct Case {
    const char* name;
    std::optional<std::string> network, auth, path;
    State want;
    int auth_calls, path_calls;
  };
  const Case cases[] = {
      {"all pass", {}, {}, {}, State::kOnline, 1, 1},
      {"network fails", "no route", {}, {}, State::kOffline, 0, 0},
      {"sign-in fails", {}, "token expired", {}, State::kSignedOut, 1, 0},
      {"path fails", {}, {}, "folder gone", State::kDegraded, 1, 1},
      {"network and path fail", "no route", {}, "folder gone", State::kOffline, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.network.Set(c.network);
    f.auth.Set(c.auth);
    f.path.Set(c.path);
    EXPECT_EQ(f.monitor->Check(Context::Background()), c.want);
    EXPECT_EQ(f.monitor->State(), c.want);
    EXPECT_EQ(f.auth.Calls(), c.auth_calls);
    EXPECT_EQ(f.path.Calls(), c.path_calls);
    const std::optional<std::string> cause = c.network ? c.network : c.auth ? c.auth : c.path;
    if (cause) {
      ASSERT_TRUE(f.monitor->LastError());
      EXPECT_EQ(f.monitor->LastError()->Message(), *cause);
      Status ready = f.monitor->Ready();
      ASSERT_FALSE(ready);
      EXPECT_TRUE(Is(ready.error(), ErrOffline));
      EXPECT_EQ(ready.error().Message(), "drive is offline (" + String(c.want) + ")");
    } else {
      EXPECT_FALSE(f.monitor->LastError());
      EXPECT_TRUE(f.monitor->Ready());
    }
  }
}

TEST(HealthMonitor, AbsentProbesPass) {
  Fixture f(/*with_auth_and_path=*/false);
  EXPECT_EQ(f.monitor->Check(Context::Background()), State::kOnline);
}

TEST(HealthMonitor, ChangesAreLoggedOnceAndDelivered) {
  Fixture f;
  auto [queue, cancel] = f.monitor->Subscribe();

  f.network.Set("dial tcp: connection refused");
  f.monitor->Check(Context::Background());
  // The same state again: no line, no change, but the newer error is kept.
  f.network.Set("dial tcp: i/o timeout");
  f.monitor->Check(Context::Background());
  EXPECT_EQ(f.monitor->LastError()->Message(), "dial tcp: i/o timeout");
  f.clock.Advance(5s);
  f.network.Set(std::nullopt);
  f.monitor->Check(Context::Background());

  const auto records = f.sink->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].find(R"(level=INFO msg="health state changed" from=starting to=offline )"
                            R"(err="dial tcp: connection refused")"),
            std::string::npos)
      << records[0];
  EXPECT_NE(records[1].find(R"(msg="health state changed" from=offline to=online err=<nil>)"), std::string::npos)
      << records[1];

  auto first = queue->Poll();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->From, State::kStarting);
  EXPECT_EQ(first->To, State::kOffline);
  ASSERT_TRUE(first->Err);
  EXPECT_EQ(first->Err->Message(), "dial tcp: connection refused");
  auto second = queue->Poll();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->From, State::kOffline);
  EXPECT_EQ(second->To, State::kOnline);
  EXPECT_FALSE(second->Err);
  EXPECT_EQ(second->At - first->At, 5s);
  EXPECT_FALSE(queue->Poll());
  cancel();
}

TEST(HealthMonitor, ASubscriberThatNeverReadsKeepsEightAndOthersGetEverything) {
  Fixture f;
  auto [idle, cancel_idle] = f.monitor->Subscribe();
  auto [reader, cancel_reader] = f.monitor->Subscribe();
  int delivered = 0;
  for (int i = 0; i < 12; ++i) {
    f.network.Set(i % 2 == 0 ? std::optional<std::string>("down") : std::nullopt);
    f.monitor->Check(Context::Background());
    while (reader->Poll()) ++delivered;
  }
  EXPECT_EQ(delivered, 12);
  EXPECT_EQ(idle->Size(), ChangeQueue::kCapacity);
  // The eight kept are the oldest; later ones were dropped.
  auto oldest = idle->Poll();
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->From, State::kStarting);
  cancel_idle();
  cancel_reader();
}

TEST(HealthMonitor, CancellingASubscriptionClosesItsQueueOnce) {
  Fixture f;
  auto [queue, cancel] = f.monitor->Subscribe();
  auto [other, cancel_other] = f.monitor->Subscribe();
  cancel();
  cancel();  // again: nothing
  EXPECT_TRUE(queue->Closed());
  EXPECT_FALSE(other->Closed());
  // A reader waiting on a closed queue is not left hanging.
  EXPECT_FALSE(queue->Take(Context::Background()));
  f.network.Set("down");
  f.monitor->Check(Context::Background());
  EXPECT_EQ(queue->Size(), 0u);
  EXPECT_EQ(other->Size(), 1u);
  cancel_other();
}

TEST(HealthMonitor, AHangingProbeIsCutOffAfterTheProbeTimeout) {
  struct Case {
    const char* name;
    Probe probe;
  };
  const Case cases[] = {
      // Honours its context and reports why it stopped.
      {"returns the context's error",
       [](const Context& ctx) -> Status {
         ctx.Wait();
         return Fail(*ctx.Err());
       }},
      // Waits out its context but then claims success: still a failure.
      {"claims success too late",
       [](const Context& ctx) -> Status {
         ctx.Wait();
         return Ok();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.Network = c.probe;
    cfg.ProbeTimeout = 20ms;
    cfg.Logger = std::make_shared<Logger>(Level::kError, std::vector<std::shared_ptr<LogSink>>{});
    auto m = New(cfg);
    EXPECT_EQ(m->Check(Context::Background()), State::kOffline);
    ASSERT_TRUE(m->LastError());
    EXPECT_TRUE(Is(*m->LastError(), kDeadlineExceeded)) << m->LastError()->Message();
  }
}

TEST(HealthMonitor, RunChecksAtOnceThenOnTheIntervalOfItsState) {
  Fixture f;
  f.network.Set("down");
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread loop([&, ctx = ctx] { f.monitor->Run(ctx); });

  ASSERT_TRUE(f.network.WaitCalls(1));
  // Offline: the next check after 5 seconds, not before.
  while (f.clock.Sleepers() == 0) std::this_thread::yield();
  EXPECT_EQ(f.monitor->State(), State::kOffline);
  f.clock.Advance(4s);
  EXPECT_EQ(f.network.Calls(), 1);
  f.network.Set(std::nullopt);
  f.clock.Advance(1s);
  ASSERT_TRUE(f.network.WaitCalls(2));

  // Online: a minute between checks.
  while (f.clock.Sleepers() == 0 || f.monitor->State() != State::kOnline) std::this_thread::yield();
  f.clock.Advance(59s);
  EXPECT_EQ(f.network.Calls(), 2);
  f.clock.Advance(1s);
  ASSERT_TRUE(f.network.WaitCalls(3));

  // A kick checks at once, without the clock moving.
  while (f.clock.Sleepers() == 0) std::this_thread::yield();
  f.monitor->Kick();
  ASSERT_TRUE(f.network.WaitCalls(4));

  cancel();
  loop.join();
  EXPECT_EQ(f.network.Calls(), 4);
}

TEST(HealthMonitor, RunReturnsWhenItsContextEnds) {
  Fixture f;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread loop([&, ctx = ctx] { f.monitor->Run(ctx); });
  ASSERT_TRUE(f.network.WaitCalls(1));
  cancel();
  loop.join();  // hangs here if the loop ignored the end of its context
  SUCCEED();
}

TEST(HealthTCPProbe, DialsTheAddress) {
  // A loopback listener: the probe passes, by address and by name.
  httplib::Server server;
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // Bound means listening: connections queue before the accept loop runs.
  std::thread serving([&] { server.listen_after_bind(); });
  EXPECT_TRUE(TCPProbe("127.0.0.1:" + std::to_string(port))(Context::Background()));
  EXPECT_TRUE(TCPProbe("localhost:" + std::to_string(port))(Context::Background()));
  // stop() only reaches a loop that is already running.
  while (!server.is_running()) std::this_thread::yield();
  server.stop();
  serving.join();

  // Nobody listens there any more.
  auto closed = TCPProbe("127.0.0.1:" + std::to_string(port))(Context::Background());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message().rfind("dial tcp 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u)
      << closed.error().Message();

  // An ended context ends the dial.
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(TCPProbe("127.0.0.1:" + std::to_string(port))(ended));

  const std::pair<const char*, const char*> bad[] = {
      {"localhost", "missing port in address"},
      {"127.0.0.1:", "missing port in address"},
      {"127.0.0.1:http", "invalid port"},
      {"127.0.0.1:70000", "invalid port"},
      {"::1:443", "too many colons in address"},
  };
  for (const auto& [addr, want] : bad) {
    SCOPED_TRACE(addr);
    auto st = TCPProbe(addr)(Context::Background());
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find(want), std::string::npos) << st.error().Message();
  }
}

TEST(HealthTCPProbe, DefaultAddressAndItsOverride) {
  {
    support::ScopedEnv env("NIMBREL_PROBE_ADDR", std::nullopt);
    EXPECT_EQ(DefaultProbeAddress(), "login.microsoftonline.com:443");
  }
  support::ScopedEnv env("NIMBREL_PROBE_ADDR", "127.0.0.1:9");
  EXPECT_EQ(DefaultProbeAddress(), "127.0.0.1:9");
}

}  // namespace
}  // namespace nimbrel::health
