// The health monitor: can drives be used right now?
//
// Up to three probes run one after another (network, sign-in, path) on a
// schedule; their outcome becomes one State. Every change of state is logged
// and offered to each subscriber's queue without blocking.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/queue.h"

namespace nimbrel::health {

// The one offline error, "drive is offline". The virtual file system returns
// this same value for a drive it cannot reach, and Ready wraps it; callers
// test for it with Is().
extern const ErrorKind ErrOffline;

enum class State : int {
  kStarting = 0,   // no check has finished yet
  kOnline = 1,     // every configured probe passed
  kDegraded = 2,   // network and sign-in passed, the path probe failed
  kOffline = 3,    // the network probe failed
  kSignedOut = 4,  // the network passed, the sign-in probe failed
};

// "starting", "online", "degraded", "offline", "signed-out"; "state(7)" for
// any other number.
std::string String(State s);

// A check: success, or the reason it failed. It must return promptly when the
// context ends.
using Probe = std::function<Status(const Context&)>;

// A probe that opens a TCP connection to "host:port" (a name or an address;
// IPv6 addresses in brackets) within the probe's context and closes it again.
Probe TCPProbe(const std::string& address);

// The address the default network probe dials: $NIMBREL_PROBE_ADDR when set,
// else the Microsoft sign-in host on port 443.
std::string DefaultProbeAddress();
inline constexpr const char* kDefaultProbeAddress = "login.microsoftonline.com:443";

struct Config {
  Probe Network;  // default: TCPProbe(DefaultProbeAddress())
  Probe Auth;     // absent: passes
  Probe Path;     // absent: passes
  std::chrono::nanoseconds OnlineInterval{0};   // 0 or less: 60 s
  std::chrono::nanoseconds OfflineInterval{0};  // 0 or less: 5 s
  std::chrono::nanoseconds ProbeTimeout{0};     // 0 or less: 5 s
  std::shared_ptr<nimbrel::Logger> Logger;      // absent: the default logger
  // The service the monitor watches, named in its log when set.
  std::string Name;
  // The clock of the intervals and of the change times; absent: the system
  // clock. Tests pass a ManualClock.
  nimbrel::Clock* Clock = nullptr;
};

// One change of state as delivered to subscribers.
struct Change {
  State From = State::kStarting;
  State To = State::kStarting;
  std::optional<Error> Err;  // the probe error; absent when To is online
  Clock::TimePoint At;
};

// A subscriber's queue of changes: room for 8, filled without blocking (a
// full queue misses changes), closed when the subscription ends.
class ChangeQueue {
 public:
  static constexpr size_t kCapacity = 8;

  // Adds the change when there is room and the queue is open.
  bool Offer(Change c);
  // The oldest change, without waiting.
  std::optional<Change> Poll();
  // Waits for a change; nothing once the queue is closed and empty, or when
  // the context ends.
  std::optional<Change> Take(const Context& ctx);
  void Close();
  bool Closed();
  size_t Size();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Change> items_;
  bool closed_ = false;
};

using Subscription = std::shared_ptr<ChangeQueue>;

class Monitor {
 public:
  explicit Monitor(Config config);  // see New
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // The loop: a check at once, then one every OnlineInterval while online and
  // every OfflineInterval otherwise, or at once after Kick. Returns when the
  // context ends.
  void Run(const Context& ctx);

  // One evaluation of the probes; the resulting state becomes current.
  health::State Check(const Context& ctx);

  health::State State() const;

  // Success when online; otherwise "drive is offline (<state>)" wrapping
  // ErrOffline.
  [[nodiscard]] Status Ready() const;

  // A queue that receives every later change (room for 8; a full queue misses
  // changes) and the function that ends the subscription and closes the
  // queue (calling it again does nothing; call it while the monitor lives).
  std::pair<Subscription, std::function<void()>> Subscribe();

  // The error of the last evaluation (nothing after a passing one).
  std::optional<Error> LastError() const;

  // Asks the loop for a check now.
  void Kick();

  const Config& config() const { return config_; }

 private:
  std::pair<health::State, std::optional<Error>> evaluate(const Context& ctx);
  void set(health::State next, std::optional<Error> err);

  Config config_;
  mutable std::shared_mutex mu_;
  health::State state_ = health::State::kStarting;
  std::optional<Error> last_err_;
  std::map<uint64_t, Subscription> subs_;
  uint64_t next_sub_ = 0;

  Queue<bool> kick_{1};
  std::mutex wake_mu_;
  CancelFunc wake_;  // ends the loop's current wait
};

// A monitor with the defaults filled in, in the starting state. It starts
// nothing; call Run on a task of its own.
std::shared_ptr<Monitor> New(Config config = {});

}  // namespace nimbrel::health
