/*
 * Runs the mount engine's Run loop against an in-memory mount layer and a step clock. It checks
 * the order of first mounts, the retry backoff, vetting of remotes, manual-remount drives,
 * unresolvable drives and unmounting on stop. EngineTest installs hooks that record every mount
 * attempt, with its clock time, into one World guarded by a single mutex. The engine runs on its
 * own thread while tests advance time with clock_.step() and read World back. Cancelling the
 * engine's context ends Run, which unmounts what it mounted and returns a canceled error.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "mount/mount.h"

#include "support/step_clock.h"

namespace nimbrel::mount {
namespace {

using namespace std::chrono_literals;

using support::StepClock;

// The mount layer as the engine sees it: places that are mounted, attempts
// that fail on request.
struct World {
  // Guards every field below, since both the engine thread and the test thread reach World.
  std::mutex mu;
  std::set<std::string> mounted;
  // A positive count is decremented on each failed attempt, and 0 lets the next attempt mount. -1
  // is never decremented, so every attempt for that label fails.
  std::map<std::string, int> failures_left;  // by label; -1: always
  // The drive is still taken off mounted before this error is returned.
  std::map<std::string, std::string> unmount_error;
  // Every call into the mount layer, failed ones included, in call order, stamped with the step
  // clock's time.
  std::vector<std::pair<std::string, Clock::TimePoint>> attempts;
  std::vector<Options> options;
  std::vector<std::string> unmounted;
  std::vector<std::string> cleaned;
};

// Each FakeMount removes its own folder from World.mounted on Unmount and records its label in
// unmounted.
class FakeMount : public Mount {
 public:
  FakeMount(World* w, std::string dir, std::string label) : w_(w), dir_(std::move(dir)), label_(std::move(label)) {}
  const std::string& Dir() const override { return dir_; }
  Status Unmount(const Context&) override {
    std::lock_guard<std::mutex> lock(w_->mu);
    // Erased before the error check, so a failing unmount still leaves the place unmounted.
    w_->mounted.erase(dir_);
    w_->unmounted.push_back(label_);
    if (auto it = w_->unmount_error.find(label_); it != w_->unmount_error.end()) return Fail(it->second);
    return Ok();
  }

 private:
  World* w_;
  std::string dir_, label_;
};

// The remote is "r-<label>" and the folder is "/mnt/<label>". disappear and mounted rebuild the
// folder from the label the same way, so the two must stay in step.
config::Profile drive(const std::string& label, bool automount = true, bool manual = false) {
  return config::Profile{.Label = label,
                         .Backend = "rclone",
                         .Remote = "r-" + label,
                         .MountDir = "/mnt/" + label,
                         .AutoMount = automount,
                         .ManualRemount = manual};
}

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    // Given to the engine so its sleeps, and the times stored in attempts, follow the step clock
    // rather than real time.
    hooks_.clock = &clock_;
    hooks_.mount_remote = [this](const Context&, const std::string& remote,
                                 const Options& o) -> Result<std::unique_ptr<Mount>> {
      std::lock_guard<std::mutex> lock(world_.mu);
      // Recorded before the failure check, so failed attempts also show up in attemptsOf.
      world_.attempts.emplace_back(o.VolumeName, clock_.Now());
      world_.options.push_back(o);
      auto left = world_.failures_left.find(o.VolumeName);
      // With a count of 2, the first call fails and leaves 1, the second fails and leaves 0, and
      // the third mounts.
      if (left != world_.failures_left.end() && left->second != 0) {
        if (left->second > 0) --left->second;
        return Fail("rclone mount exited: exit status 1\nno such remote " + remote);
      }
      // Stored by Dir, so the is_mount_point hook reports the drive as mounted until disappear or
      // Unmount removes it.
      world_.mounted.insert(o.Dir);
      return std::make_unique<FakeMount>(&world_, o.Dir, o.VolumeName);
    };
    hooks_.is_mount_point = [this](const std::string& dir) {
      std::lock_guard<std::mutex> lock(world_.mu);
      return world_.mounted.contains(dir);
    };
    hooks_.cleanup = [this](const std::string& dir) {
      std::lock_guard<std::mutex> lock(world_.mu);
      world_.cleaned.push_back(dir);
      return Ok();
    };
  }

  // A std::thread that is still joinable at destruction ends the process, so a test that never
  // calls stop is cancelled and joined here.
  ~EngineTest() override { stop(); }

  void start(std::vector<config::Profile> drives, bool shared = false) {
    cfg_.Profiles = std::move(drives);
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    runner_ = std::thread([this, ctx, shared] { result_ = mount::Run(ctx, cfg_, log_, shared, hooks_); });
    // Tests read world_ straight after start and expect the first mount pass to be over. This wait
    // on the step clock is what holds start until then.
    clock_.awaitSleep(0);
  }

  Status stop() {
    // Lets both a test and the destructor call stop; the second call returns Ok without touching
    // the thread.
    if (!runner_.joinable()) return Ok();
    cancel_();
    runner_.join();
    // Written by the runner thread; the join makes the value visible here.
    return result_;
  }

  // Attempts of one label, as seconds after the engine's start.
  std::vector<long> attemptsOf(const std::string& label) {
    std::lock_guard<std::mutex> lock(world_.mu);
    std::vector<long> out;
    for (const auto& [l, t] : world_.attempts) {
      // An attempt stored at start_ plus 100 s gives 100.
      if (l == label) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(t - start_).count());
    }
    return out;
  }

  void disappear(const std::string& label) {
    std::lock_guard<std::mutex> lock(world_.mu);
    world_.mounted.erase("/mnt/" + label);
  }
  bool mounted(const std::string& label) {
    std::lock_guard<std::mutex> lock(world_.mu);
    return world_.mounted.contains("/mnt/" + label);
  }

  StepClock clock_{"the engine"};
  // Declared after clock_, so the clock is already built when its time is read; attemptsOf
  // measures from this point.
  const Clock::TimePoint start_ = clock_.Now();
  World world_;
  EngineHooks hooks_;
  config::Config cfg_;
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  // Declared after sink_, which it writes to; tests search sink_->Text() for the logged lines.
  std::shared_ptr<Logger> log_ =
      std::make_shared<Logger>(Level::kDebug, std::vector<std::shared_ptr<LogSink>>{sink_}, &clock_);
  CancelFunc cancel_;
  std::thread runner_;
  Status result_;
};

TEST(Backoff, GrowsToFiveMinutes) {
  // Backoff stops growing at 5 minutes, so any count from 5 up, such as 50, gives 5min.
  const std::pair<int, std::chrono::seconds> table[] = {{1, 10s}, {2, 30s}, {3, 60s}, {4, 2min}, {5, 5min}, {50, 5min}};
  for (const auto& [n, want] : table) {
    SCOPED_TRACE(n);
    EXPECT_EQ(Backoff(n), want);
  }
}

TEST_F(EngineTest, MountsAutomaticDrivesInSettingsOrderWithTheirOptions) {
  auto ro = drive("B");
  ro.ReadOnly = true;
  // The second argument makes every mount shared; "skip" has AutoMount off.
  start({drive("C"), drive("skip", false), ro, drive("A")}, true);
  EXPECT_EQ(world_.attempts.size(), 3u);
  ASSERT_EQ(world_.options.size(), 3u);
  EXPECT_EQ(world_.options[0].VolumeName, "C");
  EXPECT_EQ(world_.options[1].VolumeName, "B");
  EXPECT_TRUE(world_.options[1].ReadOnly);
  EXPECT_EQ(world_.options[2].VolumeName, "A");
  EXPECT_EQ(world_.options[2].Dir, "/mnt/A");
  for (const auto& o : world_.options) EXPECT_TRUE(o.Shared);
  // Only drives that are attempted are cleaned first, in the same settings order, and "skip" is
  // not among them.
  EXPECT_EQ(world_.cleaned, (std::vector<std::string>{"/mnt/C", "/mnt/B", "/mnt/A"}));

  for (int i = 0; i < 20; ++i) clock_.step();
  EXPECT_TRUE(attemptsOf("skip").empty()) << "a drive without AutoMount is never mounted";

  Status st = stop();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kCanceled));
  // A multiset, because the order of the unmounts on stop is not checked.
  std::multiset<std::string> unmounted(world_.unmounted.begin(), world_.unmounted.end());
  EXPECT_EQ(unmounted, (std::multiset<std::string>{"A", "B", "C"}));
  EXPECT_TRUE(world_.mounted.empty());
}

TEST_F(EngineTest, ARefusedRemoteIsNeverMountedOrCleanedAndAVettedOneGetsItsEnvironment) {
  std::vector<std::string> vetted;
  hooks_.vet_remote = [&](const Context&, const std::string& remote) -> Result<std::map<std::string, std::string>> {
    vetted.push_back(remote);
    // The remote reaches the hook as "r-" + label with a colon appended.
    if (remote == "r-Bad:") return Fail("the service does not mount \"r-Bad:\": it runs a program");
    return std::map<std::string, std::string>{{"RCLONE_CONFIG_R_GOOD_TYPE", "s3"}};
  };
  start({drive("Bad"), drive("Good")}, true);
  // Both drives are vetted in settings order, before any mount attempt.
  EXPECT_EQ(vetted, (std::vector<std::string>{"r-Bad:", "r-Good:"}));
  EXPECT_TRUE(attemptsOf("Bad").empty());
  ASSERT_EQ(world_.options.size(), 1u);
  EXPECT_EQ(world_.options[0].Env, (std::map<std::string, std::string>{{"RCLONE_CONFIG_R_GOOD_TYPE", "s3"}}));
  EXPECT_EQ(world_.cleaned, (std::vector<std::string>{"/mnt/Good"}));
  // retry_in=10s is the first step of the backoff.
  EXPECT_NE(sink_->Text().find("level=ERROR msg=\"mount failed\" label=Bad err=\"the service does not mount "
                               "\\\"r-Bad:\\\": it runs a program\" retry_in=10s"),
            std::string::npos)
      << sink_->Text();
  // Refused again on its retry: nothing reaches the mount layer.
  while (vetted.size() < 3) clock_.step();
  // The third vetting is Bad's first retry, and it still never reaches mount_remote.
  EXPECT_TRUE(attemptsOf("Bad").empty());
}

TEST_F(EngineTest, FailedDriveIsRetriedOnTheBackoffScheduleAndASuccessResetsIt) {
  world_.failures_left["A"] = 6;
  start({drive("A")});
  // 10 s, 30 s, 60 s, 2 min, 5 min, 5 min after each failure.
  while (attemptsOf("A").size() < 7) clock_.step();
  // Each attempt is the previous one plus the backoff for the failure count: 0+10=10, 10+30=40,
  // 40+60=100, 100+120=220, 220+300=520, 520+300=820. The seventh attempt succeeds because only
  // six failures were allowed.
  EXPECT_EQ(attemptsOf("A"), (std::vector<long>{0, 10, 40, 100, 220, 520, 820}));
  EXPECT_TRUE(mounted("A"));
  const std::string log = sink_->Text();
  EXPECT_NE(log.find("level=ERROR msg=\"mount failed\" label=A err=\"rclone mount exited: exit status 1\\nno such "
                     "remote r-A:\" retry_in=10s"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("retry_in=5m0s"), std::string::npos);
  EXPECT_NE(log.find("level=INFO msg=\"re-mounting automatically\" label=A"), std::string::npos);

  // After the success the count starts again: a vanished drive comes back
  // after 5 s, and a failure then waits 10 s, not 5 min.
  world_.failures_left["A"] = 1;
  // 15 s after the success at 820; the loop below steps until the clock reaches this point.
  const long gone = 820 + 15;
  while (std::chrono::duration_cast<std::chrono::seconds>(clock_.Now() - start_).count() < gone) clock_.step();
  disappear("A");
  clock_.step();  // noticed at 840
  EXPECT_NE(sink_->Text().find("msg=\"drive disappeared\" label=A"), std::string::npos);
  while (attemptsOf("A").size() < 9) clock_.step();
  // Noticed at 840 and retried 5 s later at 845, where the one allowed failure is used up. The
  // next retry comes after the first backoff of 10 s, at 855, so the success at 820 reset the
  // count.
  EXPECT_EQ(attemptsOf("A"), (std::vector<long>{0, 10, 40, 100, 220, 520, 820, 845, 855}));
  EXPECT_TRUE(mounted("A"));
}

TEST_F(EngineTest, ManualRemountDrivesAreMountedOnceAtStartOnly) {
  world_.failures_left["Failing"] = -1;
  start({drive("Failing", true, true), drive("Vanishing", true, true), drive("Auto")});
  disappear("Vanishing");
  disappear("Auto");
  // One step moves the clock 5 s in these tests (835 to 840 above), so 200 steps cover 1000 s.
  for (int i = 0; i < 200; ++i) clock_.step();  // over 16 minutes
  EXPECT_EQ(attemptsOf("Failing"), (std::vector<long>{0}));
  EXPECT_EQ(attemptsOf("Vanishing"), (std::vector<long>{0}));
  // Auto vanished at 0 and is back at 10, while each manual drive keeps its single attempt at 0.
  EXPECT_EQ(attemptsOf("Auto"), (std::vector<long>{0, 10}));
  EXPECT_FALSE(mounted("Vanishing"));
  EXPECT_TRUE(mounted("Auto"));
  const std::string log = sink_->Text();
  EXPECT_NE(log.find("msg=\"drive disappeared\" label=Vanishing"), std::string::npos) << log;
  EXPECT_EQ(log.find("msg=\"re-mounting automatically\" label=Vanishing"), std::string::npos) << log;
  EXPECT_EQ(log.find("msg=\"re-mounting automatically\" label=Failing"), std::string::npos) << log;
}

TEST_F(EngineTest, UnresolvableDrivesFailWithoutStoppingTheOthers) {
  auto outside = drive("../../etc");
  // With no MountDir the folder comes from the label, and this label would climb out of the mount
  // folder.
  outside.MountDir.clear();
  auto demo = drive("Demo");
  // A backend the engine refuses to mount with rclone.
  demo.Backend = "demo";
  start({outside, demo, drive("Good")});
  EXPECT_TRUE(attemptsOf("../../etc").empty()) << "never reaches the mount layer";
  EXPECT_TRUE(mounted("Good"));
  const std::string log = sink_->Text();
  EXPECT_NE(log.find("msg=\"mount failed\" label=../../etc err=\"the drive label \\\"../../etc\\\" cannot name a "
                     "folder under the mount folder\" retry_in=10s"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("msg=\"mount failed\" label=Demo err=\"backend \\\"demo\\\" cannot be mounted by rclone\""),
            std::string::npos)
      << log;
  // Two steps reach the bad label's retry at 10 s, whose second failure logs the second backoff of
  // 30s.
  clock_.step();
  clock_.step();
  EXPECT_NE(sink_->Text().find("msg=\"re-mounting automatically\" label=../../etc"), std::string::npos);
  EXPECT_NE(sink_->Text().find("retry_in=30s"), std::string::npos);
}

TEST_F(EngineTest, StopUnmountsEveryDriveAndLogsTheFailures) {
  // B's unmount fails and is logged at WARN; A's succeeds and so logs nothing.
  world_.unmount_error["B"] = "rclone did not exit";
  start({drive("A"), drive("B")});
  Status st = stop();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kCanceled));
  // Both drives are unmounted even though B reports an error.
  EXPECT_EQ(world_.unmounted.size(), 2u);
  EXPECT_NE(sink_->Text().find("level=WARN msg=unmount label=B err=\"rclone did not exit\""), std::string::npos)
      << sink_->Text();
  EXPECT_EQ(sink_->Text().find("msg=unmount label=A"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel::mount
