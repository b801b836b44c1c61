// Drive sessions of the application without a window: starts and their
// marks, the mount watcher on a stepped clock, stops by label and account,
// the reachability check of rclone drives, the demo drive, removal and the
// settings dialog's store, all over a mount layer that the test controls.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "base/paths.h"
#include "support/fake_graph.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/step_clock.h"
#include "ui/app.h"

namespace nimbrel::ui {
namespace {

using namespace std::chrono_literals;

using support::StepClock;

// The mount layer as the sessions see it.
struct World {
  // mu guards every field below. The two hooks are read under it but called after it is released,
  // so a hook may block without stopping other threads from reading this struct.
  std::mutex mu;
  // is_mount_point answers from this set. Clearing it makes every running drive look vanished to
  // the next watcher pass.
  std::set<std::string> mounted;             // places
  // Each failed attempt counts the number down, and a drive mounts once it reaches 0 or has no
  // entry. Example: a value of 4 fails the first four attempts and lets the fifth mount.
  std::map<std::string, int> failures_left;  // by label; -1: always
  // These are the volume name and step-clock time of every mount attempt, failed or not, in order.
  // attemptsOf turns them into seconds since start_.
  std::vector<std::pair<std::string, Clock::TimePoint>> attempts;
  // The full options of every attempt are kept, so tests can read back Dir, Shared, ReadOnly and
  // VolumeName.
  std::vector<mount::Options> options;
  std::vector<std::string> unmounted;  // labels
  std::vector<std::string> entries_added, entries_removed;
  std::vector<std::vector<std::string>> rclone_runs;
  // holdFirstAttempt sets this hook so it blocks inside an attempt while the test acts. The
  // shutdown test sets on_unmount so it can advance the clock in the middle of a stop.
  std::function<void(const std::string&)> on_attempt;  // runs inside an attempt, without the lock
  std::function<void(const std::string&)> on_unmount;  // runs inside an unmount, without the lock
};

// This handle is returned by a successful fake attempt. Unmounting it runs on_unmount, then drops
// its dir from mounted and records its label in unmounted.
class FakeMount : public mount::Mount {
 public:
  FakeMount(World* w, std::string dir, std::string label) : w_(w), dir_(std::move(dir)), label_(std::move(label)) {}
  const std::string& Dir() const override { return dir_; }
  // The hook is copied under the lock and called without it. The shutdown test's hook waits for
  // other threads that themselves take world_.mu, so calling it under the lock would deadlock.
  Status Unmount(const Context&) override {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard<std::mutex> lock(w_->mu);
      hook = w_->on_unmount;
    }
    if (hook) hook(label_);
    std::lock_guard<std::mutex> lock(w_->mu);
    w_->mounted.erase(dir_);
    w_->unmounted.push_back(label_);
    return Ok();
  }

 private:
  World* w_;
  std::string dir_, label_;
};

// This builds an automatic rclone drive with remote "r-<label>" mounted at "/mnt/<label>". Passing
// manual sets ManualRemount, which ManualDrivesAreNeverRetried shows stops all retries.
config::Profile drive(const std::string& label, const std::string& account = "", bool manual = false) {
  return config::Profile{.Label = label,
                         .Backend = "rclone",
                         .Account = account,
                         .Remote = "r-" + label,
                         .MountDir = "/mnt/" + label,
                         .AutoMount = true,
                         .ManualRemount = manual};
}

// Each test gets an App whose mount, sidebar, rclone and service hooks all act on world_. The
// App's watcher and log both run on the step clock, so time moves only when a test steps it.
class SessionsTest : public ::testing::Test {
 protected:
  SessionsTest() {
    // The config path points into the temporary home, so saves made by addDemo, removeDrive or
    // applyDriveSettings can be read back with config::Load.
    config::SetPathOverride(home_.path() / "config.json");
    app_ = std::make_unique<App>("0.3.3", log_, config::Config{});
    SessionHooks& h = app_->hooks;
    h.clock = &clock_;
    // An attempt is recorded before its hook runs and before it decides to fail, so a failed
    // attempt still counts in attemptsOf. On success the dir joins mounted and a FakeMount is
    // handed back.
    auto attempt = [this](const mount::Options& o) -> Result<std::unique_ptr<mount::Mount>> {
      std::function<void(const std::string&)> hook;
      {
        std::lock_guard<std::mutex> lock(world_.mu);
        world_.attempts.emplace_back(o.VolumeName, clock_.Now());
        world_.options.push_back(o);
        hook = world_.on_attempt;
      }
      if (hook) hook(o.VolumeName);
      std::lock_guard<std::mutex> lock(world_.mu);
      auto left = world_.failures_left.find(o.VolumeName);
      if (left != world_.failures_left.end() && left->second != 0) {
        if (left->second > 0) --left->second;
        return Fail("rclone mount exited: exit status 1");
      }
      world_.mounted.insert(o.Dir);
      return std::make_unique<FakeMount>(&world_, o.Dir, o.VolumeName);
    };
    // As the real mount does, the storage's check must pass for the drive to
    // stay mounted.
    h.mount_remote = [attempt](const Context& ctx, const std::string&,
                               const mount::Options& o) -> Result<std::unique_ptr<mount::Mount>> {
      // The storage check runs before the attempt is recorded. A failing check therefore leaves
      // zero attempts, which the reachability tests assert as "rclone mount is not started".
      if (o.Check) NIMBREL_RETURN_IF_ERROR(o.Check(ctx));
      return attempt(o);
    };
    // The demo path skips the check. Setting this hook to null (as the demo test does) sends the
    // demo drive down the rclone path instead.
    h.serve_demo = [attempt](const Context&, const mount::Options& o) { return attempt(o); };
    h.is_mount_point = [this](const std::string& dir) {
      std::lock_guard<std::mutex> lock(world_.mu);
      return world_.mounted.contains(dir);
    };
    // This cleanup succeeds without doing anything. ASecondRemountDuringAStartDoesNotCleanThePlace
    // replaces it with one that counts its calls.
    h.cleanup = [](const std::string&) { return Ok(); };
    h.service_installed = [this] { return service_.load(); };
    h.add_sidebar_entry = [this](std::string_view label, const std::filesystem::path&,
                                 const std::filesystem::path& icon) {
      // The icon is checked on every added entry, which enforces the order: icon file first, then
      // the sidebar entry.
      EXPECT_TRUE(std::filesystem::exists(icon)) << "the entry's icon file is written first";
      std::lock_guard<std::mutex> lock(world_.mu);
      world_.entries_added.emplace_back(label);
      return Ok();
    };
    h.remove_sidebar_entry = [this](std::string_view label) {
      std::lock_guard<std::mutex> lock(world_.mu);
      world_.entries_removed.emplace_back(label);
      return Ok();
    };
    // Each rclone run has its arguments recorded and answers with rclone_exit_. A nonzero exit
    // also sets the output text that the checked-drive errors quote after "rclone: ".
    h.run_rclone = [this](const Context&, const std::vector<std::string>& args) -> Result<RunOutput> {
      std::lock_guard<std::mutex> lock(world_.mu);
      world_.rclone_runs.push_back(args);
      RunOutput out;
      out.status.exited = true;
      out.status.code = rclone_exit_;
      if (rclone_exit_ != 0) out.out = "Failed to create file system: didn't find section in config file";
      return out;
    };
  }
  ~SessionsTest() override {
    // The App is destroyed before the path override is cleared, so anything it writes while being
    // torn down still lands in the temporary folder.
    app_.reset();
    config::SetPathOverride({});
  }

  void setDrives(std::vector<config::Profile> drives, std::vector<config::Account> accounts = {}) {
    // app_->mu is the lock the tests also take to read app_->cfg. Replacing both lists under it
    // keeps the App from seeing drives without their accounts.
    std::lock_guard<std::mutex> lock(app_->mu);
    app_->cfg.Profiles = std::move(drives);
    app_->cfg.Accounts = std::move(accounts);
  }

  // This gives each attempt of the label in seconds since start_. For a drive failing four times
  // it gives {0, 10, 40, 100, 220}.
  std::vector<long> attemptsOf(const std::string& label) {
    std::lock_guard<std::mutex> lock(world_.mu);
    std::vector<long> out;
    for (const auto& [l, t] : world_.attempts) {
      if (l == label) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(t - start_).count());
    }
    return out;
  }
  size_t attempts() {
    std::lock_guard<std::mutex> lock(world_.mu);
    return world_.attempts.size();
  }
  // Every log record containing the text counts once. settle uses this to learn how many re-mounts
  // the watcher has begun.
  int countLog(const std::string& what) {
    int n = 0;
    for (const std::string& r : sink_->Records()) n += r.find(what) != std::string::npos;
    return n;
  }
  // Waits until every re-mount the watcher started has made its attempt and
  // ended.
  void settle(size_t before) {
    // The count before is the number of attempts not started by the watcher. settle returns once
    // no drive is starting and attempts reach before plus the logged re-mounts. It fails after 20
    // s of real time.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      bool idle = true;
      for (const auto& [label, v] : app_->sessions->Snapshot()) idle &= v.state != DriveState::kStarting;
      const size_t want = before + countLog("re-mounting automatically");
      if (idle && attempts() >= want) return;
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "a re-mount did not end";
      std::this_thread::sleep_for(1ms);
    }
  }
  void startWatcher() {
    // The watcher runs on an App task. Each later clock_.step() is then what drives its passes.
    app_->go([this] { app_->watchMounts(); });
    clock_.awaitSleep(0);
  }
  // The drive's card after a rebuild, taken on the "UI thread" (tasks
  // rebuild the page too).
  DriveCard card(const std::string& label) {
    // Holding the UI lock stands in for the window's thread: refreshDrives rebuilds the cards
    // while other tasks cannot.
    auto ui = app_->lockUi();
    app_->refreshDrives();
    for (const DriveCard& c : app_->drivesBox.cards()) {
      if (c.record.Label == label) return c;
    }
    // A missing card fails the test, and an empty card is returned so the caller can go on.
    ADD_FAILURE() << "no card for " << label;
    return {};
  }
  // Holds the first attempt of `label` until the returned promise is set;
  // `entered` is ready once it is held.
  std::shared_future<void> holdFirstAttempt(const std::string& label, std::promise<void>* release) {
    // The promises live in shared_ptrs because the hook outlives this call. The once flag lets
    // only the first attempt of the label block, so later attempts and other labels pass straight
    // through.
    auto entered = std::make_shared<std::promise<void>>();
    std::shared_future<void> entered_future = entered->get_future().share();
    std::shared_future<void> released = release->get_future().share();
    auto once = std::make_shared<std::atomic<bool>>(false);
    world_.on_attempt = [label, entered, released, once](const std::string& l) {
      if (l != label || once->exchange(true)) return;
      entered->set_value();
      released.wait();
    };
    return entered_future;
  }
  std::set<std::string> mountedPlaces() {
    std::lock_guard<std::mutex> lock(world_.mu);
    return world_.mounted;
  }
  std::vector<std::string> cardLabels() {
    auto ui = app_->lockUi();
    std::vector<std::string> out;
    for (const DriveCard& c : app_->drivesBox.cards()) out.push_back(c.record.Label);
    return out;
  }
  // This is true only in state kMounted. A record that is starting, failed or being forgotten
  // gives false.
  bool hasSession(const std::string& label) { return app_->sessions->View(label).state == DriveState::kMounted; }

  // The temporary home and the environment variables are members declared ahead of the App. They
  // are in place before the App is built in the constructor body and are removed only after it is
  // reset.
  support::TempFolder home_;
  support::ScopedEnv env_home_{"HOME", PathText(home_.path())};
  support::ScopedEnv env_profile_{"USERPROFILE", PathText(home_.path())};
  support::ScopedEnv env_xdg_{"XDG_CONFIG_HOME", PathText(home_.path() / "config")};
  support::ScopedEnv env_appdata_{"APPDATA", PathText(home_.path() / "config")};
  StepClock clock_{"the watcher"};
  // The start is taken before any step, so attemptsOf reports the first attempt as 0.
  const Clock::TimePoint start_ = clock_.Now();
  World world_;
  std::atomic<bool> service_{false};
  int rclone_exit_ = 0;
  // sink_ is declared before log_ because log_'s initializer hands it to the Logger. The log's
  // timestamps come from the step clock.
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  std::shared_ptr<Logger> log_ =
      std::make_shared<Logger>(Level::kDebug, std::vector<std::shared_ptr<LogSink>>{sink_}, &clock_);
  std::unique_ptr<App> app_;
};

TEST_F(SessionsTest, StartPinsAndFilesTheDriveAndUnmountLeavesItDown) {
  // The start runs one lsjson --stat check of "r-A:", one mount at /mnt/A that is not shared, and
  // one sidebar entry.
  setDrives({drive("A")});
  app_->startSession(true, drive("A"));
  ASSERT_TRUE(hasSession("A"));
  EXPECT_EQ(world_.entries_added, std::vector<std::string>{"A"});
  ASSERT_EQ(world_.options.size(), 1u);
  EXPECT_EQ(world_.options[0].Dir, "/mnt/A");
  EXPECT_FALSE(world_.options[0].Shared);
  EXPECT_EQ(world_.rclone_runs, (std::vector<std::vector<std::string>>{{"lsjson", "--stat", "--", "r-A:"}}));
  const std::string mounted = card("A").status.text;
  EXPECT_TRUE(mounted.starts_with("Mounted at /mnt/A \xC2\xB7 in the")) << mounted;

  // "Unmount": the entry goes first, then the mount; no retry follows.
  startWatcher();
  // The stop removes the sidebar entry and then unmounts, leaving no session.
  app_->stopSessionByLabel("A");
  EXPECT_FALSE(hasSession("A"));
  EXPECT_EQ(world_.entries_removed, std::vector<std::string>{"A"});
  EXPECT_EQ(world_.unmounted, std::vector<std::string>{"A"});
  // Ten steps of a running watcher still give one attempt: a drive stopped by the user is not
  // re-mounted.
  for (int i = 0; i < 10; ++i) clock_.step();
  EXPECT_EQ(attemptsOf("A").size(), 1u);
  // The stopped card shows dot 4 with the Remount, Forget and Settings buttons.
  EXPECT_EQ(
      card("A").status,
      (model::DriveStatus{
          4, "Not mounted", {model::CardButton::kRemount, model::CardButton::kForget, model::CardButton::kSettings}}));
}

TEST_F(SessionsTest, ASecondQuickStartReturnsAtOnce) {
  // The first remount is held inside its attempt. The second must return while the first is still
  // mounting, without making an attempt of its own.
  setDrives({drive("A")});
  std::promise<void> entered, release;
  auto release_future = release.get_future().share();
  // This hook blocks every attempt of any label. set_value is reached only once because a single
  // attempt is expected; a second attempt would make it throw std::future_error.
  world_.on_attempt = [&](const std::string&) {
    entered.set_value();
    release_future.wait();
  };
  std::thread first([&] { app_->remount(false, drive("A")); });
  entered.get_future().wait();
  EXPECT_EQ(card("A").status.text, "Mounting\xE2\x80\xA6");
  app_->remount(false, drive("A"));  // returns although the first still mounts
  release.set_value();
  first.join();
  EXPECT_EQ(attemptsOf("A").size(), 1u);
  EXPECT_TRUE(hasSession("A"));
}

TEST_F(SessionsTest, FailedAndVanishedDrivesComeBackOnSchedule) {
  // The four failures put the drive through the full back-off before it mounts on the fifth
  // attempt.
  world_.failures_left["A"] = 4;
  setDrives({drive("A")});
  app_->startSession(true, drive("A"));
  const DriveCard failed = card("A");
  EXPECT_EQ(failed.status.dot, 3);
  EXPECT_EQ(failed.status.text, "Not mounted \xC2\xB7 rclone mount exited: exit status 1 \xC2\xB7 will retry");
  EXPECT_EQ(countLog("mount failed"), 1);
  startWatcher();
  // The loop takes one step per pass and then waits for any re-mount that step began. The gaps in
  // the schedule are 10, 30, 60 and 120 seconds. An hour of clock time is the bound.
  while (attemptsOf("A").size() < 5) {
    const size_t before = attempts() - countLog("re-mounting automatically");
    clock_.step();
    settle(before);
    ASSERT_LT(clock_.Now() - start_, 1h);
  }
  EXPECT_EQ(attemptsOf("A"), (std::vector<long>{0, 10, 40, 100, 220}));
  EXPECT_TRUE(hasSession("A"));
  {
    const DriveView v = app_->sessions->View("A");
    EXPECT_TRUE(v.last_error.empty());
    // A success clears the error, resets the failure count to zero and drops the pending retry.
    EXPECT_EQ(v.failures, 0);
    EXPECT_FALSE(v.retry_at);
  }

  // The drive's rclone dies: the next pass stops it (sidebar entry and all)
  // and the one after mounts it again.
  {
    // With /mnt/A gone from mounted, the next pass sees the drive as vanished. It stops the
    // session and removes the sidebar entry, then a later pass mounts again.
    std::lock_guard<std::mutex> lock(world_.mu);
    world_.mounted.clear();
  }
  const size_t before = attempts() - countLog("re-mounting automatically");
  clock_.step();
  EXPECT_EQ(countLog("drive disappeared"), 1);
  EXPECT_FALSE(hasSession("A"));
  EXPECT_EQ(world_.entries_removed, std::vector<std::string>{"A"});
  EXPECT_EQ(card("A").status.text, "Not mounted");
  clock_.step();
  settle(before);
  // The new attempt comes 10 s after the last mount at 220, which is the first step of the
  // back-off.
  EXPECT_EQ(attemptsOf("A"), (std::vector<long>{0, 10, 40, 100, 220, 230}));
  EXPECT_TRUE(hasSession("A"));
}

TEST_F(SessionsTest, ManualDrivesAreNeverRetried) {
  // M fails on every attempt. V mounts and then vanishes when mounted is cleared. Both drives are
  // manual.
  world_.failures_left["M"] = -1;
  setDrives({drive("M", "", true), drive("V", "", true)});
  app_->startSession(true, drive("M", "", true));
  app_->startSession(true, drive("V", "", true));
  ASSERT_TRUE(hasSession("V"));
  startWatcher();
  {
    std::lock_guard<std::mutex> lock(world_.mu);
    world_.mounted.clear();
  }
  // Even after 80 steps each drive has only its first attempt. Only V was mounted, so a
  // disappearance is logged once. M's card keeps its error without "will retry".
  for (int i = 0; i < 80; ++i) clock_.step();
  EXPECT_EQ(attemptsOf("M").size(), 1u);
  EXPECT_EQ(attemptsOf("V").size(), 1u);
  EXPECT_EQ(countLog("drive disappeared"), 1);
  EXPECT_EQ(card("M").status.text, "Not mounted \xC2\xB7 rclone mount exited: exit status 1");
  EXPECT_EQ(card("V").status.text, "Not mounted");
}

TEST_F(SessionsTest, AutoMountMountsAutomaticDrivesUnlessTheServiceDoes) {
  // Of the three drives, only B has AutoMount off.
  auto manual_start = drive("B");
  manual_start.AutoMount = false;
  setDrives({drive("A"), manual_start, drive("C")});
  // With the service installed, autoMount mounts nothing and logs why. Without it, only A and C
  // are mounted, in list order.
  service_ = true;
  app_->autoMount();
  EXPECT_EQ(attempts(), 0u);
  EXPECT_EQ(countLog("service mounts the drives; not mounting here"), 1);

  service_ = false;
  app_->autoMount();
  std::vector<std::string> labels;
  for (const auto& o : world_.options) labels.push_back(o.VolumeName);
  EXPECT_EQ(labels, (std::vector<std::string>{"A", "C"}));
}

TEST_F(SessionsTest, SignOutStopsExactlyThatAccountsDrives) {
  const std::vector<config::Account> accounts = {{.ID = "a1", .Remote = "tsr-acct-1", .Kind = "s3"},
                                                 {.ID = "a2", .Remote = "tsr-acct-2", .Kind = "s3"}};
  // "one" and "two" belong to different accounts. "own" names none.
  setDrives({drive("one", "a1"), drive("two", "a2"), drive("own")}, accounts);
  for (const auto& p : {drive("one", "a1"), drive("two", "a2"), drive("own")}) app_->startSession(true, p);
  ASSERT_TRUE(hasSession("one") && hasSession("two") && hasSession("own"));
  // Signing out a1 unmounts only "one"; the other two stay mounted.
  app_->stopSessionsFor("a1");
  EXPECT_FALSE(hasSession("one"));
  EXPECT_TRUE(hasSession("two"));
  EXPECT_TRUE(hasSession("own"));
  EXPECT_EQ(world_.unmounted, std::vector<std::string>{"one"});
}

TEST_F(SessionsTest, RcloneDrivesAreCheckedBeforeRcloneMounts) {
  const std::vector<config::Account> accounts = {{.ID = "g", .Remote = "tsr-acct-1", .Kind = "google"}};
  setDrives({drive("removed", "nobody"), drive("google", "g"), drive("own")}, accounts);
  struct Case {
    config::Profile p;
    int rclone_exit;
    const char* error;
    size_t runs;
  };
  // The "nobody" account does not exist, so no check runs and the error names the removed account.
  // The other two run one lsjson each, and each fails with an error whose wording depends on the
  // account kind.
  const Case cases[] = {
      {drive("removed", "nobody"), 0, "its storage account was removed", 0},
      {drive("google", "g"), 1,
       "Google Drive is not reachable: rclone: Failed to create file system: didn't find section in config file", 1},
      {drive("own"), 1,
       "the rclone remote \"r-own\" is not reachable: rclone: Failed to create file system: didn't find section in "
       "config file",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p.Label);
    world_.rclone_runs.clear();
    rclone_exit_ = c.rclone_exit;
    app_->startSession(true, c.p);
    EXPECT_EQ(world_.rclone_runs.size(), c.runs);
    EXPECT_EQ(attemptsOf(c.p.Label).size(), 0u) << "rclone mount is not started";
    EXPECT_EQ(app_->sessions->View(c.p.Label).last_error, c.error);
  }
}

// Microsoft drives: the account's token, then a Graph read of the library,
// before rclone is started.
TEST_F(SessionsTest, MicrosoftDrivesAreCheckedBeforeRcloneMounts) {
  // The fake Graph server holds only lib-1. The environment variable points the App's Graph calls
  // at it.
  support::FakeGraph graph;
  graph.AddDrive("lib-1");
  support::ScopedEnv endpoint("NIMBREL_GRAPH_ENDPOINT", graph.root());
  // Account "out" has an empty remote, and the cases expect it to read as signed out.
  setDrives({}, {{.ID = "a1", .Remote = "tsr-acct-1"}, {.ID = "out", .Remote = ""}});
  {
    std::lock_guard<std::mutex> lock(app_->tokMu);
    // The token source for tsr-acct-1 returns a fixed token without any sign-in. The Graph log
    // check at the end looks for it in the Authorization header.
    app_->tokens["tsr-acct-1"] = [](const Context&) -> Result<std::string> { return std::string("good-token"); };
  }
  auto ms = [](const std::string& label, const std::string& account, const std::string& drive_id) {
    return config::Profile{
        .Label = label, .Backend = "graph", .Account = account, .DriveID = drive_id, .MountDir = "/mnt/" + label};
  };
  struct Case {
    config::Profile p;
    const char* error;  // empty: mounted
  };
  // "gone" asks for lib-2, which the fake lacks, so only the prefix of its error is compared. An
  // unknown account gives the same signed-out message as an empty remote.
  const Case cases[] = {
      {ms("ok", "a1", "lib-1"), ""},
      {ms("gone", "a1", "lib-2"), "Microsoft 365 is not reachable: "},
      {ms("signed-out", "out", "lib-1"), "its Microsoft account is signed out"},
      {ms("nobody", "nobody", "lib-1"), "its Microsoft account is signed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p.Label);
    app_->startSession(true, c.p);
    const DriveView v = app_->sessions->View(c.p.Label);
    // An empty error string means the case expects a mount.
    if (*c.error == 0) {
      EXPECT_EQ(v.state, DriveState::kMounted) << v.last_error;
      continue;
    }
    EXPECT_TRUE(v.last_error.starts_with(c.error)) << v.last_error;
    EXPECT_EQ(attemptsOf(c.p.Label).size(), 0u) << "rclone mount is not started";
  }
  bool drive_read = false;
  // At least one request for lib-1 must have been made, and every such request must carry the
  // fixed token.
  for (const auto& l : graph.Log()) {
    if (l.target.starts_with("/v1.0/drives/lib-1")) {
      drive_read = true;
      EXPECT_EQ(l.auth, "Bearer good-token");
    }
  }
  EXPECT_TRUE(drive_read);
}

TEST_F(SessionsTest, DemoDriveMountsWhereItCanAndIsRefusedWhereItCannot) {
  // addDemo starts the drive on a task of its own, hence the polling with a 20 s limit before
  // asserting.
  app_->addDemo();
  // The start runs on a task of its own.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!hasSession("Demo Drive") && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(hasSession("Demo Drive"));
  // The second addDemo only logs. The saved config still holds a single profile.
  app_->addDemo();
  EXPECT_EQ(countLog("the demo drive already exists"), 1);
  auto saved = config::Load();
  ASSERT_TRUE(saved);
  ASSERT_TRUE(saved->Profiles);
  EXPECT_EQ(saved->Profiles->size(), 1u);

  // Without a server of its own (Windows), rclone is asked and refuses.
  app_->stopSessionByLabel("Demo Drive");
  // With no demo server hook, the start goes through rclone and is refused for the demo backend.
  app_->hooks.serve_demo = nullptr;
  app_->startSession(true, model::DemoDrive());
  EXPECT_EQ(card("Demo Drive").status.text,
            "Not mounted \xC2\xB7 backend \"demo\" cannot be mounted by rclone \xC2\xB7 will retry");
}

TEST_F(SessionsTest, ForgetStopsTheDriveAndRemovesItsRecordAndMarks) {
  // C's single failure leaves it unmounted with a failure count and a pending retry.
  world_.failures_left["C"] = 1;
  setDrives({drive("A"), drive("B"), drive("C")});
  app_->startSession(true, drive("A"));
  app_->startSession(true, drive("C"));
  ASSERT_EQ(app_->sessions->View("C").failures, 1);
  // Forgetting A unmounts it. Forgetting C unmounts nothing, but its view with error, count and
  // retry is removed too. Only B's card and saved profile remain.
  app_->removeDrive(drive("A"));
  app_->removeDrive(drive("C"));
  EXPECT_FALSE(hasSession("A"));
  EXPECT_EQ(world_.unmounted, std::vector<std::string>{"A"});
  ASSERT_EQ(app_->drivesBox.cards().size(), 1u);
  EXPECT_EQ(app_->drivesBox.cards()[0].record.Label, "B");
  const auto views = app_->sessions->Snapshot();
  EXPECT_FALSE(views.contains("A"));
  EXPECT_FALSE(views.contains("C")) << "its error, failure count and retry went with it";
  auto saved = config::Load();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Profiles->size(), 1u);
}

TEST_F(SessionsTest, SavedSettingsMountARunningDriveAgainOnlyWhenNeeded) {
  setDrives({drive("Docs")});
  app_->startSession(true, drive("Docs"));
  ASSERT_TRUE(hasSession("Docs"));
  // The wait ends when at least n attempts exist, no drive is starting, and the drive of the
  // latest attempt is mounted. It fails after 20 s.
  auto waitAttempts = [&](size_t n) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      bool idle = true;
      for (const auto& [label, v] : app_->sessions->Snapshot()) idle &= v.state != DriveState::kStarting;
      std::string last;
      {
        std::lock_guard<std::mutex> lock(world_.mu);
        if (!world_.options.empty()) last = world_.options.back().VolumeName;
      }
      if (attempts() >= n && idle && hasSession(last)) return;
      ASSERT_LT(std::chrono::steady_clock::now(), give_up);
      std::this_thread::sleep_for(1ms);
    }
  };

  // Only the automatic-mount switch: saved, the drive left alone.
  config::Profile next = drive("Docs");
  next.AutoMount = false;
  // A change to AutoMount alone saves the setting but neither unmounts nor mounts.
  app_->applyDriveSettings(drive("Docs"), next);
  EXPECT_EQ(attempts(), 1u);
  EXPECT_TRUE(world_.unmounted.empty());

  // A new label: stopped under the old one, mounted under the new one, the
  // old label's marks gone.
  config::Profile renamed = next;
  renamed.Label = "docs";
  renamed.MountDir = "/mnt/docs";
  // The rename stops the drive under "Docs" and mounts it at the new dir under "docs". The stored
  // record equals the renamed profile.
  app_->applyDriveSettings(next, renamed);
  waitAttempts(2);
  EXPECT_FALSE(hasSession("Docs"));
  EXPECT_TRUE(hasSession("docs"));
  EXPECT_EQ(world_.unmounted, std::vector<std::string>{"Docs"});
  EXPECT_EQ(world_.options.back().Dir, "/mnt/docs");
  EXPECT_EQ(app_->sessions->Snapshot().count("Docs"), 0u) << "the old label's record and marks are gone";
  {
    std::lock_guard<std::mutex> lock(app_->mu);
    ASSERT_EQ(app_->cfg.Profiles->size(), 1u);
    EXPECT_EQ(app_->cfg.Profiles->front(), renamed);
  }

  // Read-only: mounted again with the option.
  config::Profile ro = renamed;
  ro.ReadOnly = true;
  // A ReadOnly change remounts the drive, and the new attempt's options carry ReadOnly.
  app_->applyDriveSettings(renamed, ro);
  waitAttempts(3);
  EXPECT_TRUE(world_.options.back().ReadOnly);
  EXPECT_TRUE(hasSession("docs"));
}

TEST_F(SessionsTest, OneTokenSourcePerRemote) {
  // Token sources are cached per remote. The two calls for a1 and the call with an empty ID (the
  // first account's remote) share one entry, and a2 adds a second. forgetToken drops an entry by
  // remote name.
  setDrives({}, {{.ID = "a1", .Remote = "tsr-acct-1"}, {.ID = "a2", .Remote = "tsr-acct-2"}});
  (void)app_->tokenFor("a1");
  (void)app_->tokenFor("a1");
  (void)app_->tokenFor("");  // the first account's remote
  (void)app_->tokenFor("a2");
  {
    std::lock_guard<std::mutex> lock(app_->tokMu);
    EXPECT_EQ(app_->tokens.size(), 2u);
  }
  app_->forgetToken("tsr-acct-1");
  std::lock_guard<std::mutex> lock(app_->tokMu);
  EXPECT_EQ(app_->tokens.size(), 1u);
  EXPECT_TRUE(app_->tokens.contains("tsr-acct-2"));
}

// ---- Operations that meet a start under way ----

// A rename saved while the drive still mounts: the mount made under the old
// label is stopped and the drive runs under the new record, with its card.
TEST_F(SessionsTest, ARenameDuringAStartEndsWithTheDriveUnderTheNewRecord) {
  // The start's first attempt under "Docs" is held so that the rename is applied while it is still
  // mounting.
  setDrives({drive("Docs")});
  std::promise<void> release;
  auto entered = holdFirstAttempt("Docs", &release);
  std::thread start([&] { app_->startSession(true, drive("Docs")); });
  entered.wait();
  config::Profile renamed = drive("Team");
  app_->applyDriveSettings(drive("Docs"), renamed);
  release.set_value();
  start.join();
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!hasSession("Team") && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(hasSession("Team")) << sink_->Text();
  EXPECT_FALSE(hasSession("Docs"));
  // Only /mnt/Team is left mounted: the mount that finished under the old label was stopped.
  EXPECT_EQ(mountedPlaces(), std::set<std::string>{"/mnt/Team"}) << "no mount runs without a card";
  EXPECT_EQ(world_.unmounted, std::vector<std::string>{"Docs"});
  EXPECT_EQ(card("Team").status.buttons.front(), model::CardButton::kUnmount);
  EXPECT_EQ(cardLabels(), std::vector<std::string>{"Team"});

  // "Re-mount" on the new card while it runs mounts no second copy. The
  // rename's own start may hold the drive a moment after its mount is filed;
  // a Re-mount then is dropped, as during any start, so it is asked again.
  const auto until = std::chrono::steady_clock::now() + 20s;
  // Remount is retried until it makes a second attempt under "Team", because a call that meets the
  // rename's start is dropped. Afterwards there is still a single mounted place and exactly two
  // attempts.
  while (attemptsOf("Team").size() < 2 && std::chrono::steady_clock::now() < until) {
    app_->remount(false, renamed);
    if (attemptsOf("Team").size() < 2) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(mountedPlaces(), std::set<std::string>{"/mnt/Team"});
  EXPECT_EQ(attemptsOf("Team").size(), 2u);
}

// Forget and sign-out while the drive mounts: the new mount is stopped.
TEST_F(SessionsTest, ForgetOrSignOutDuringAStartStopsTheNewMount) {
  // Forget removes the record, so no card is left. Sign-out keeps the record and leaves its card.
  const std::vector<config::Account> accounts = {{.ID = "a1", .Remote = "tsr-acct-1", .Kind = "s3"}};
  struct Case {
    const char* name;
    std::function<void(App&)> act;
    bool record_stays;
  };
  const Case cases[] = {
      {"Forget", [](App& app) { app.removeDrive(drive("A", "a1")); }, false},
      {"sign-out", [](App& app) { app.stopSessionsFor("a1"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setDrives({drive("A", "a1")}, accounts);
    std::promise<void> release;
    auto entered = holdFirstAttempt("A", &release);
    std::thread start([&] { app_->startSession(true, drive("A", "a1")); });
    entered.wait();
    std::thread act([&] { c.act(*app_); });
    // The 20 ms of real time gives the act a chance to reach the start before the attempt is
    // released, so this ordering depends on timing.
    std::this_thread::sleep_for(20ms);  // the act meets the start under way
    release.set_value();
    start.join();
    act.join();
    EXPECT_FALSE(hasSession("A"));
    EXPECT_TRUE(mountedPlaces().empty()) << "the mount made during the act is stopped";
    EXPECT_EQ(cardLabels().size(), c.record_stays ? 1u : 0u);
    // The hook and the unmounted list are reset before the next case reuses the same fixture.
    world_.on_attempt = nullptr;
    std::lock_guard<std::mutex> lock(world_.mu);
    world_.unmounted.clear();
  }
}

// A due retry does not mount a drive that Forget is removing.
TEST_F(SessionsTest, ADueRetryDoesNotMountADriveBeingForgotten) {
  const std::vector<config::Account> accounts = {{.ID = "a1", .Remote = "tsr-acct-1", .Kind = "s3"}};
  // The single failure gives A a pending retry, which the assertion below confirms before the
  // watcher starts.
  world_.failures_left["A"] = 1;
  setDrives({drive("A", "a1")}, accounts);
  app_->startSession(true, drive("A", "a1"));
  ASSERT_TRUE(app_->sessions->View("A").retry_at);
  startWatcher();
  std::thread forget;
  {
    // The window's thread is busy: Forget waits before it removes the record.
    auto ui = app_->lockUi();
    // The UI lock is held, so removeDrive stalls after marking A as forgetting. Two steps then
    // make the retry due, and no re-mount may start.
    forget = std::thread([&] { app_->removeDrive(drive("A", "a1")); });
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!app_->sessions->View("A").forgetting && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);
    }
    clock_.step();
    clock_.step();  // 10 s: the retry is due
    EXPECT_EQ(countLog("re-mounting automatically"), 0);
    EXPECT_EQ(attemptsOf("A").size(), 1u);
  }
  forget.join();
  // Once Forget has finished, the record is gone. Further steps make no attempt and leave no card.
  for (int i = 0; i < 4; ++i) clock_.step();
  EXPECT_EQ(attemptsOf("A").size(), 1u);
  EXPECT_FALSE(hasSession("A"));
  EXPECT_TRUE(cardLabels().empty());
}

// A second "Re-mount" while the first still mounts leaves the place alone.
TEST_F(SessionsTest, ASecondRemountDuringAStartDoesNotCleanThePlace) {
  setDrives({drive("A")});
  // The first remount cleans the place once before its held attempt. The second remount, arriving
  // during that start, must not clean it again.
  std::atomic<int> cleanups{0};
  app_->hooks.cleanup = [&](const std::string&) {
    ++cleanups;
    return Ok();
  };
  std::promise<void> release;
  auto entered = holdFirstAttempt("A", &release);
  std::thread first([&] { app_->remount(false, drive("A")); });
  entered.wait();
  EXPECT_EQ(cleanups.load(), 1);
  app_->remount(false, drive("A"));
  EXPECT_EQ(cleanups.load(), 1) << "the place under the starting mount is not cleaned";
  release.set_value();
  first.join();
  EXPECT_TRUE(hasSession("A"));
}

// The switch turned on for a drive mounted as manual counts at once.
TEST_F(SessionsTest, ReMountAutomaticallyTurnedOnForARunningDriveTakesEffect) {
  // Turning the manual switch off through settings mounts nothing by itself. A disappearance
  // afterwards is re-mounted like any automatic drive.
  setDrives({drive("M", "", true)});
  app_->startSession(true, drive("M", "", true));
  ASSERT_TRUE(hasSession("M"));
  app_->applyDriveSettings(drive("M", "", true), drive("M"));
  EXPECT_EQ(attemptsOf("M").size(), 1u) << "the switch alone mounts nothing again";
  startWatcher();
  {
    std::lock_guard<std::mutex> lock(world_.mu);
    world_.mounted.clear();
  }
  const size_t before = attempts() - countLog("re-mounting automatically");
  clock_.step();
  EXPECT_EQ(countLog("drive disappeared"), 1);
  clock_.step();
  settle(before);
  EXPECT_EQ(attemptsOf("M").size(), 2u);
  EXPECT_TRUE(hasSession("M"));
}

// Shutdown: the watcher stops first, and a start that ends while other
// drives are being stopped does not leave its mount behind.
TEST_F(SessionsTest, ShutdownStopsAStartThatEndsMeanwhileAndTheWatcherFirst) {
  // R's first attempt fails, so the watcher holds a retry for it. Z's attempt is held until
  // shutdown is busy unmounting B.
  world_.failures_left["R"] = 1;
  setDrives({drive("B"), drive("R"), drive("Z")});
  app_->startSession(true, drive("B"));
  app_->startSession(true, drive("R"));  // fails: a retry after 10 s
  startWatcher();
  std::promise<void> release;
  auto entered = holdFirstAttempt("Z", &release);
  std::thread start([&] { app_->startSession(true, drive("Z")); });
  entered.wait();
  // While shutdown stops B: the retry comes due and Z's attempt ends.
  world_.on_unmount = [&](const std::string& label) {
    // While B is being unmounted, the clock jumps 10 s to make R's retry due and Z's attempt is
    // released. The hook then waits up to 5 s for three starts to log their end.
    if (label != "B") return;
    clock_.inner().Advance(10s);
    std::this_thread::sleep_for(50ms);
    release.set_value();
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (countLog("start ended") < 3 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(50ms);
  };
  app_->shutdown();
  start.join();
  // Nothing stays mounted, Z has no session, and R never gets its retry, because the watcher was
  // stopped before B's unmount.
  EXPECT_TRUE(mountedPlaces().empty()) << "every mount is stopped";
  EXPECT_FALSE(hasSession("Z"));
  EXPECT_EQ(countLog("re-mounting automatically"), 0) << "the watcher had stopped";
  EXPECT_EQ(attemptsOf("R").size(), 1u);
}

// With the service installed the page shows what the watcher found and
// never looks at a mount place itself.
TEST_F(SessionsTest, WithTheServiceThePageUsesWhatTheWatcherFound) {
  // The service's mount is present at /mnt/S, but the card ignores it until a watcher pass has
  // looked. After watchOnce the card shows the dir with only the Settings button, and a rebuild
  // makes no further look.
  setDrives({drive("S")});
  service_ = true;
  std::atomic<int> looks{0};
  auto look = app_->hooks.is_mount_point;
  app_->hooks.is_mount_point = [&, look](const std::string& dir) {
    ++looks;
    return look(dir);
  };
  {
    std::lock_guard<std::mutex> lock(world_.mu);
    world_.mounted.insert("/mnt/S");  // the service's mount
  }
  EXPECT_EQ(card("S").status.text, "Not mounted");
  EXPECT_EQ(looks.load(), 0) << "the page looked at a mount place";
  app_->watchOnce();
  EXPECT_GT(looks.load(), 0);
  const int seen = looks.load();
  const DriveCard c = card("S");
  EXPECT_TRUE(c.status.text.ends_with("/mnt/S")) << c.status.text;
  EXPECT_EQ(c.status.buttons, std::vector<model::CardButton>{model::CardButton::kSettings});
  EXPECT_EQ(looks.load(), seen);
}

// Whether the service is installed is a system query (service manager,
// systemctl): the watcher learns it on its task and the page reads what it
// published; a page rebuild never asks the system itself.
TEST_F(SessionsTest, ThePageNeverAsksTheSystemAboutTheService) {
  // The test thread stands in for the window's thread. Calls asked from it are counted apart from
  // calls made by the watcher pass, which runs on an App task through go.
  setDrives({drive("S")});
  {
    std::lock_guard<std::mutex> lock(world_.mu);
    world_.mounted.insert("/mnt/S");  // the service's mount
  }
  const std::thread::id ui = std::this_thread::get_id();
  std::atomic<int> asked_on_ui{0}, asked{0};
  app_->hooks.service_installed = [&, ui] {
    ++asked;
    if (std::this_thread::get_id() == ui) ++asked_on_ui;
    return true;
  };
  EXPECT_EQ(card("S").status.text, "Not mounted") << "nothing learned yet";
  EXPECT_EQ(asked_on_ui.load(), 0) << "the page rebuild asked about the service";

  std::promise<void> passed;
  app_->go([&] {
    app_->watchOnce();
    passed.set_value();
  });
  passed.get_future().wait();
  EXPECT_GT(asked.load(), 0) << "the watcher did not ask";
  const DriveCard c = card("S");
  EXPECT_TRUE(c.status.text.ends_with("/mnt/S")) << c.status.text;
  EXPECT_EQ(asked_on_ui.load(), 0) << "the page rebuild asked about the service";

  // The service removed: the next pass publishes it and the card follows.
  app_->hooks.service_installed = [&, ui] {
    if (std::this_thread::get_id() == ui) ++asked_on_ui;
    return false;
  };
  std::promise<void> again;
  app_->go([&] {
    app_->watchOnce();
    again.set_value();
  });
  again.get_future().wait();
  EXPECT_EQ(card("S").status.text, "Not mounted");
  EXPECT_EQ(asked_on_ui.load(), 0);
}

TEST_F(SessionsTest, TheDemoDriveIsAddedOnceWhateverTheCaseOfItsLabel) {
  // The existing drive has the demo label in lower case. addDemo matches it regardless of case,
  // logs, and adds nothing.
  config::Profile lower = model::DemoDrive();
  lower.Label = "demo drive";
  setDrives({lower});
  app_->addDemo();
  EXPECT_EQ(countLog("the demo drive already exists"), 1);
  std::lock_guard<std::mutex> lock(app_->mu);
  EXPECT_EQ(app_->cfg.Profiles->size(), 1u);
}

// A health change reaches the drive cards without anything else happening.
TEST_F(SessionsTest, CardsFollowTheHealthState) {
  // A is mounted before the health monitor is replaced. Its card's dot is then watched as the
  // network probe changes.
  setDrives({drive("A")});
  app_->startSession(true, drive("A"));
  std::atomic<bool> offline{false};
  health::Config hc;
  // The probe fails while offline is set, which lets the test switch the monitor's state without
  // any real network.
  hc.Network = [&](const Context&) -> Status { return offline.load() ? Fail("unreachable") : Ok(); };
  app_->mon = health::New(hc);
  app_->go([this] { app_->watchHealth(); });
  // dotIs polls the first card under the UI lock every 2 ms and returns false after 10 s.
  auto dotIs = [&](int want) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      {
        auto ui = app_->lockUi();
        if (!app_->drivesBox.cards().empty() && app_->drivesBox.cards()[0].status.dot == want) return true;
      }
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(2ms);
    }
  };
  const health::State up = app_->mon->Check(app_->ctx);
  ASSERT_NE(up, health::State::kOffline);
  // The expected dot is the tray status for the monitor's current state. Once the probe fails, the
  // state is kOffline and the dot must become 3.
  EXPECT_TRUE(dotIs(model::TrayStatusFor(static_cast<int>(up)))) << health::String(up);
  offline = true;
  EXPECT_EQ(app_->mon->Check(app_->ctx), health::State::kOffline);
  EXPECT_TRUE(dotIs(3)) << "offline: the card's dot follows";
  // shutdown is called before the test ends, because the watchHealth task started through go is
  // still running.
  app_->shutdown();
}

}  // namespace
}  // namespace nimbrel::ui
