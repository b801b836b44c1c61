// The update checks without a feed or a window: the schedule on a stepped
// clock, the sentences of the banner, the card and the tray item, automatic
// installation, "Later", download progress, the hand-over and its failures,
// and the report of the previous update.
#include "ui/model/updates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

namespace nimbrel::ui::model {
namespace {

using namespace std::chrono_literals;
using enum UpdateAction;
using Checked = Result<std::optional<update::Release>>;

// Suffix that every expected download and install status carries right after the version. Keeping
// it in one constant means each expected text below uses exactly the same bytes as the model's.
const std::string kEll = "\xE2\x80\xA6";

// Given as clock_text, so the card's "checked" time reads "09:05" whatever the machine's time
// zone. LocalClockText itself is tested on its own in the last test.
std::string fixedClock(Clock::TimePoint) { return "09:05"; }

// Every release built here has the same release date and an installer asset of size 10.
// installable keeps its default, and foreign() turns it off.
update::Release release(const std::string& version) {
  return {.Version = version,
          .Date = "2026-12-01",
          .asset = {.url = "https://example.test/Nimbrel-" + version + ".exe", .sha256 = "ab", .size = 10}};
}

// The tray's view of the update state, comparable.
std::pair<std::string, bool> tray(const UpdateView& v) { return {v.release, v.running}; }

// found, none and failed are the three shapes of answer that CheckDone receives: a newer release,
// nothing newer, or an error.
Checked found(const std::string& version) { return std::optional<update::Release>(release(version)); }
// A release offered without an installer for this system (Linux: only the
// Windows installer in the feed).
Checked foreign(const std::string& version) {
  update::Release r = release(version);
  // With installable false, automatic installation declines the release and "Update now" opens the
  // download page instead, as the install tests expect.
  r.installable = false;
  return std::optional<update::Release>(r);
}
Checked none() { return std::optional<update::Release>(); }
Checked failed(const std::string& text) { return std::unexpected(Error(text)); }

// The model with a stepped clock beside it.
struct Fixture {
  // The model is built at the clock's current instant, so the default schedule's first check falls
  // 20 s after this point.
  explicit Fixture(bool can_apply = true, bool auto_install = false)
      : model({.version = "0.3.3",
               .feed_host = "nimbrel.app",
               .can_apply = can_apply,
               .auto_install = auto_install,
               .clock_text = fixedClock},
              clock.Now()) {}
  // Declared before model, so it is constructed first; the model's initializer reads clock.Now().
  ManualClock clock;
  Updates model;

  // Moves the clock forward and runs one Tick at the new time, returning whatever the model asks
  // for: kCheck when a check is due, kQuit after a hand-over.
  UpdateAction step(std::chrono::milliseconds d) {
    clock.Advance(d);
    return model.Tick(clock.Now());
  }
  // Delivers an answer at the current clock time. The schedule counts the next check from this
  // moment, not from when the check began.
  UpdateAction done(const Checked& r) { return model.CheckDone(clock.Now(), r); }
};

// Each case is a timeline. Its steps run in order on one fresh Fixture, and the action returned by
// each step is compared with the expected one.
TEST(UpdateSchedule, FirstCheckAfterTwentySecondsThenEveryTwelveHours) {
  struct Step {
    const char* what;
    std::function<UpdateAction(Fixture&)> run;
    UpdateAction want;
  };
  // tick and answer turn a duration or an answer into a step. ask requests a check by hand, which
  // must return kNone while a check or an installation is running.
  auto tick = [](std::chrono::milliseconds d) { return [d](Fixture& f) { return f.step(d); }; };
  auto answer = [](Checked r) { return [r](Fixture& f) { return f.done(r); }; };
  auto ask = [](Fixture& f) { return f.model.CheckRequested(); };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In the first case the check fires at 20 s and its answer comes at 20 + 5 + 55 = 80 s. The next
  // check is therefore due 12 h after 80 s, not 12 h after 20 s.
  const Case cases[] = {
      {"20 s after start, then 12 h after the check ended",
       {{"19.999 s", tick(19999ms), kNone},
        {"20 s", tick(1ms), kCheck},
        {"while the check runs", tick(5s), kNone},
        {"the answer, 1 min after it began",
         [&](Fixture& f) {
           // 5 s already passed in the step before, so the answer lands one minute after the check
           // began.
           f.clock.Advance(55s);
           return f.done(none());
         },
         kNone},
        {"just before 12 h", tick(12h - 1ms), kNone},
        {"12 h", tick(1ms), kCheck},
        {"a failed answer", answer(failed("offline")), kNone},
        {"the next 12 h later", tick(12h), kCheck}}},
      {"a check on request does not move the schedule",
       {{"asked at 5 s",
         [](Fixture& f) {
           // The requested check at 5 s gives kCheck, but its answer does not reset the schedule:
           // the scheduled check still fires at 5 + 15 = 20 s.
           f.clock.Advance(5s);
           return f.model.CheckRequested();
         },
         kCheck},
        {"asked twice while it runs", ask, kNone},
        {"its answer", answer(none()), kNone},
        {"the scheduled check at 20 s", tick(15s), kCheck}}},
      {"a scheduled check falling during a requested one is that check",
       {{"asked at 19 s",
         [](Fixture& f) {
           // The check asked for at 19 s is still running when 20 s comes, so the due scheduled
           // check is folded into it. The next check then counts 12 h from its answer at 21 s.
           f.clock.Advance(19s);
           return f.model.CheckRequested();
         },
         kCheck},
        {"20 s", tick(1s), kNone},
        {"21 s", tick(1s), kNone},
        {"its answer at 21 s", answer(none()), kNone},
        {"12 h after that answer", tick(12h), kCheck}}},
      {"a scheduled check while an update installs is skipped",
       {{"20 s", tick(20s), kCheck},
        {"a release, installed by hand",
         [](Fixture& f) {
           // Automatic installation is off, so the download starts only through UpdateRequested.
           // While it runs, the check due at 12 h returns kNone.
           f.done(found("0.3.4"));
           return f.model.UpdateRequested(f.clock.Now());
         },
         kDownload},
        {"12 h, still downloading", tick(12h), kNone},
        {"asked while installing", ask, kNone},
        {"the download fails",
         [](Fixture& f) {
           // Failed ends the installation, but the skipped check is not made up at once. The last
           // steps add 1 s and 12 h − 1 s, so the next check comes a full 12 h after the skipped
           // one.
           f.model.Failed("connection reset");
           return kNone;
         },
         kNone},
        {"not at once", tick(1s), kNone},
        {"12 h after the skipped one", tick(12h - 1s), kCheck}}},
  };
  // A fresh Fixture per case, so no schedule, answer or known release carries over between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (const auto& s : c.steps) {
      SCOPED_TRACE(s.what);
      EXPECT_EQ(s.run(f), s.want);
    }
  }
}

// The schedule can be shortened (the window tests check a second after the
// start).
TEST(UpdateSchedule, ShortenedSchedule) {
  // Only the schedule is set here: the first check after 1 s, then every 60 s.
  ManualClock clock;
  Updates model({.version = "0.3.3", .first_check = 1s, .interval = 60s}, clock.Now());
  clock.Advance(999ms);
  EXPECT_EQ(model.Tick(clock.Now()), kNone);
  clock.Advance(1ms);
  EXPECT_EQ(model.Tick(clock.Now()), kCheck);
  EXPECT_EQ(model.CheckDone(clock.Now(), none()), kNone);
  // Counted from the answer's time: the answer came at 1 s, so the next check is at 61 s after the
  // start.
  EXPECT_EQ(model.NextCheck(), clock.Now() + 60s);
}

// Each case requests one check per listed answer, then compares the card, banner and tray.
// Trailing fields left out of an expectation take their defaults, so {} means a hidden banner and
// no release in the tray.
TEST(UpdateCheck, SentencesOfBannerCardAndTray) {
  struct Case {
    const char* name;
    std::vector<Checked> answers;
    UpdatesCard card;
    UpdateBanner banner;
    UpdateView tray;
  };
  // Every case's version line is the same, since no report of a previous update is given.
  const std::string mine = "You have version 0.3.3.";
  const Case cases[] = {
      {"before any check",
       {},
       {mine, "Checks nimbrel.app for new versions when the app starts and every 12 hours."},
       {},
       {}},
      {"up to date", {none()}, {mine, "You are up to date (checked 09:05)."}, {}, {}},
      {"a newer release",
       {found("0.3.4")},
       {mine, "Version 0.3.4 is available (released 2026-12-01).", true, true, "Update to 0.3.4"},
       {true, "Nimbrel 0.3.4 is available. You have 0.3.3.", true},
       {"0.3.4", false}},
      {"the feed unreachable at the first check: no banner",
       {failed("nimbrel.app answered 503 Service Unavailable")},
       {mine, "Could not check for updates: nimbrel.app answered 503 Service Unavailable"},
       {},
       {}},
      {"a failed check keeps the release known before",
       {found("0.3.4"), failed("context deadline exceeded")},
       {mine, "Could not check for updates: context deadline exceeded", true, true, "Update to 0.3.4"},
       {true, "Nimbrel 0.3.4 is available. You have 0.3.3.", true},
       {"0.3.4", false}},
      {"the release withdrawn: up to date again",
       {found("0.3.4"), none()},
       {mine, "You are up to date (checked 09:05)."},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (const auto& a : c.answers) {
      // Every request must be accepted. The card's check button must stay disabled until the
      // answer arrives.
      ASSERT_EQ(f.model.CheckRequested(), kCheck);
      EXPECT_FALSE(f.model.Card().check_enabled) << "while the check runs";
      EXPECT_EQ(f.done(a), kNone);
    }
    EXPECT_EQ(f.model.Card(), c.card);
    EXPECT_EQ(f.model.Banner(), c.banner);
    EXPECT_EQ(tray(f.model.Tray()), tray(c.tray));
    // Counts the menu items whose id is "update": exactly one when the tray offers a release, none
    // otherwise.
    const auto menu = TrayMenu("0.3.3", f.model.Tray());
    EXPECT_EQ(std::ranges::count(menu, std::string("update"), &MenuItem::id), c.tray.release.empty() ? 0 : 1);
  }
}

// Only the first case, where the switch is on, the copy can apply and the release is installable,
// may start a download straight from the answer. Every other case must give kNone and leave the
// model idle.
TEST(UpdateCheck, AutomaticInstallationOnlyWhenOnInstalledAndFound) {
  struct Case {
    const char* name;
    bool auto_install, can_apply;
    Checked answer;
    UpdateAction want;
  };
  const Case cases[] = {
      {"on, installed, found", true, true, found("0.3.4"), kDownload},
      {"off: told only", false, true, found("0.3.4"), kNone},
      {"a copy without the installer's uninstaller", true, false, found("0.3.4"), kNone},
      {"no installer for this system", true, true, foreign("0.3.4"), kNone},
      {"nothing newer", true, true, none(), kNone},
      {"the check failed", true, true, failed("offline"), kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.can_apply, c.auto_install);
    // The scheduled check at 20 s, so the answer takes the same path as an automatic check.
    ASSERT_EQ(f.step(20s), kCheck);
    EXPECT_EQ(f.done(c.answer), c.want);
    EXPECT_EQ(f.model.Busy(), c.want == kDownload);
    if (c.want == kDownload) {
      // While downloading, the banner shows the status without its "Update now" button. The tray
      // keeps the release but marks it running.
      EXPECT_EQ(f.model.Card().status, "Downloading Nimbrel 0.3.4" + kEll);
      EXPECT_EQ(f.model.Banner(), (UpdateBanner{true, "Downloading Nimbrel 0.3.4" + kEll, false}));
      EXPECT_EQ(tray(f.model.Tray()), tray((UpdateView{"0.3.4", true}))) << "the tray item is gone while installing";
    }
  }
}

// Switching off gives kNone. Switching on starts a check at once, and the new setting already
// applies to that check's answer.
TEST(UpdateCheck, SwitchingAutomaticInstallationOnChecksAtOnce) {
  Fixture f(/*can_apply=*/true, /*auto_install=*/false);
  EXPECT_EQ(f.model.AutoInstallSwitched(false), kNone);
  EXPECT_EQ(f.model.AutoInstallSwitched(true), kCheck);
  EXPECT_EQ(f.done(found("0.3.4")), kDownload) << "the switch now holds for the answer";
}

// A download starts only for a copy that can apply and a release with an installer for this
// system. Missing either one opens the download page, and with no known release the request does
// nothing.
TEST(UpdateInstall, UpdateNowOpensTheWebPageForACopyThatCannotInstall) {
  struct Case {
    const char* name;
    bool can_apply;
    Checked answer;
    UpdateAction want;
  };
  const Case cases[] = {
      {"installed", true, found("0.3.4"), kDownload},
      {"not installed by the installer", false, found("0.3.4"), kOpenDownloadPage},
      {"no installer for this system in the feed", true, foreign("0.3.4"), kOpenDownloadPage},
      {"no release known", true, none(), kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.can_apply);
    f.model.CheckRequested();
    f.done(c.answer);
    EXPECT_EQ(f.model.UpdateRequested(f.clock.Now()), c.want);
    EXPECT_EQ(f.model.Busy(), c.want == kDownload);
  }
}

TEST(UpdateInstall, DownloadPercentageThenHandOverThenQuit) {
  Fixture f;
  f.model.CheckRequested();
  f.done(found("0.3.4"));
  ASSERT_EQ(f.model.UpdateRequested(f.clock.Now()), kDownload);
  // A second request during the download is ignored. The card then shows the download status
  // instead of the offer.
  EXPECT_EQ(f.model.UpdateRequested(f.clock.Now()), kNone) << "a second click while installing";
  EXPECT_EQ(f.model.Card(), (UpdatesCard{"You have version 0.3.3.", "Downloading Nimbrel 0.3.4" + kEll, true, false,
                                         "Update to 0.3.4", false}));

  struct Step {
    std::chrono::milliseconds after;
    int64_t done, total;
    bool changed;
    std::string status;
  };
  const std::string d = "Downloading Nimbrel 0.3.4" + kEll;
  // Progress returns true only when the shown text changes. Reports count only from 400 ms after
  // the start and then 400 ms apart, with the percent rounded down: 655359 of 1000000 is 65.5359,
  // so "65%". 655360 still gives 65, so nothing changes.
  const Step steps[] = {
      {100ms, 262144, 1000000, false, d},           // not before 400 ms after the start
      {300ms, 400000, 1000000, true, d + " 40%"},   // 400 ms
      {399ms, 600000, 1000000, false, d + " 40%"},  // under 400 ms since the last report
      {1ms, 655359, 1000000, true, d + " 65%"},     // whole percent, rounded down
      {1s, 655360, 1000000, false, d + " 65%"},     // same percentage: nothing to redraw
      {1s, 1000000, 1000000, true, d + " 100%"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.done);
    f.clock.Advance(s.after);
    EXPECT_EQ(f.model.Progress(f.clock.Now(), s.done, s.total), s.changed);
    EXPECT_EQ(f.model.StatusText(), s.status);
    EXPECT_EQ(f.model.Banner().text, s.status);
  }

  // Verified moves from download to installation, returns kApply and switches the status to the
  // restart sentence.
  EXPECT_EQ(f.model.Verified(), kApply);
  const std::string installing = "Installing Nimbrel 0.3.4" + kEll + " the app restarts in a moment.";
  EXPECT_EQ(f.model.Card().status, installing);
  EXPECT_EQ(f.model.Banner(), (UpdateBanner{true, installing, false}));
  // The hand-over starts a timer: Tick gives kQuit once, 1500 ms later, and kNone afterwards.
  f.model.HandedOver(f.clock.Now());
  EXPECT_EQ(f.step(1499ms), kNone);
  EXPECT_EQ(f.step(1ms), kQuit);
  EXPECT_EQ(f.step(1s), kNone) << "quits once";
}

TEST(UpdateInstall, UnknownSizeShowsNoPercentage) {
  Fixture f;
  f.model.CheckRequested();
  f.done(found("0.3.4"));
  f.model.UpdateRequested(f.clock.Now());
  for (int i = 1; i <= 5; ++i) {
    f.clock.Advance(1s);
    // A total of 0 stands for an unknown size. No report then changes the text, and no percentage
    // ever appears.
    EXPECT_FALSE(f.model.Progress(f.clock.Now(), i * 1000000, 0));
  }
  EXPECT_EQ(f.model.StatusText(), "Downloading Nimbrel 0.3.4" + kEll);
}

// Download failures come before Verified, while a hand-over failure comes after it. All three must
// end the same way: the failure in card and banner, the update offered again, and no automatic
// retry.
TEST(UpdateInstall, FailuresAreShownAndCanBeRetried) {
  const char* checksum = "the download's checksum does not match latest.json; not installing it";
  struct Case {
    const char* name;
    bool verified;  // the failure came from the hand-over, after the download
    const char* error;
  };
  const Case cases[] = {
      {"wrong checksum", false, checksum},
      {"short download", false, "download is 5 bytes, expected 10"},
      {"the helper did not start", true, "start the update helper: not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.model.CheckRequested();
    f.done(found("0.3.4"));
    // "Later" dismissed the banner for 0.3.4 before the install, yet the failure must still show
    // in it.
    f.model.Later();  // the failure shows in the banner even so
    ASSERT_EQ(f.model.UpdateRequested(f.clock.Now()), kDownload);
    if (c.verified) {
      ASSERT_EQ(f.model.Verified(), kApply);
    }
    f.model.Failed(c.error);
    const std::string want = std::string("Update failed: ") + c.error;
    EXPECT_FALSE(f.model.Busy());
    EXPECT_EQ(f.model.Card(), (UpdatesCard{"You have version 0.3.3.", want, true, true, "Update to 0.3.4", true}));
    EXPECT_EQ(f.model.Banner(), (UpdateBanner{true, want, true}));
    EXPECT_EQ(tray(f.model.Tray()), tray((UpdateView{"0.3.4", false})));
    EXPECT_EQ(f.step(10s), kNone) << "no automatic retry, no quit";
    EXPECT_EQ(f.model.UpdateRequested(f.clock.Now()), kDownload) << "tried again";
  }
  // The failure leaves the banner with "Later" or the next check.
  struct Leave {
    const char* name;
    std::function<void(Fixture&)> run;
    UpdateBanner banner;
  };
  // After a failure, Later hides the banner. A new check finding the same release replaces the
  // failure with the plain offer.
  const Leave leaves[] = {
      {"Later", [](Fixture& f) { f.model.Later(); }, {}},
      {"the next check",
       [](Fixture& f) {
         f.model.CheckRequested();
         f.done(found("0.3.4"));
       },
       {true, "Nimbrel 0.3.4 is available. You have 0.3.3.", true}},
  };
  for (const auto& l : leaves) {
    SCOPED_TRACE(l.name);
    Fixture f;
    f.model.CheckRequested();
    f.done(found("0.3.4"));
    f.model.UpdateRequested(f.clock.Now());
    f.model.Failed(checksum);
    l.run(f);
    EXPECT_EQ(f.model.Banner(), l.banner);
  }
}

// The check begun at 20 s answers during the download. Its empty answer must not replace the known
// release or the status, though LastCheck still takes the answer's time.
TEST(UpdateInstall, AnswerArrivingDuringAnInstallationChangesNothing) {
  Fixture f;
  f.model.CheckRequested();
  f.done(found("0.3.4"));
  ASSERT_EQ(f.step(20s), kCheck);
  ASSERT_EQ(f.model.UpdateRequested(f.clock.Now()), kDownload);
  EXPECT_EQ(f.done(none()), kNone);
  EXPECT_EQ(f.model.Known()->Version, "0.3.4");
  EXPECT_EQ(f.model.StatusText(), "Downloading Nimbrel 0.3.4" + kEll);
  EXPECT_EQ(f.model.LastCheck(), f.clock.Now());
}

// Later hides the banner only for the version it was shown for. The same version found again stays
// hidden, while 0.3.5 brings the banner back.
TEST(UpdateBannerLater, HidesTheBannerForThatVersionOnly) {
  Fixture f;
  f.model.CheckRequested();
  f.done(found("0.3.4"));
  f.model.Later();
  EXPECT_FALSE(f.model.Banner().shown);
  EXPECT_TRUE(f.model.Card().update_shown) << "the card still offers it";
  EXPECT_EQ(f.model.Tray().release, "0.3.4") << "the tray still offers it";

  f.model.CheckRequested();
  f.done(found("0.3.4"));
  EXPECT_FALSE(f.model.Banner().shown) << "the same release found again";

  f.model.CheckRequested();
  f.done(found("0.3.5"));
  EXPECT_EQ(f.model.Banner(), (UpdateBanner{true, "Nimbrel 0.3.5 is available. You have 0.3.3.", true}));
}

// Started takes the report of the previous update. It shows in the banner and after the card's
// version line. A found release takes the banner but leaves the card's report, and Later clears
// both.
TEST(UpdateOutcome, ReportOfThePreviousUpdateUntilLater) {
  static constexpr const char* kOk = "Updated to 0.3.3 on 14 Dec 2026.";
  static constexpr const char* kBad =
      "The update to 0.3.4 did not complete; this is still 0.3.3. Try again from Settings.";
  // Plain texts only: GCC 12 at -O3 warns wrongly about tables of strings here.
  struct Case {
    const char* name;
    const char* report;       // "": nothing to report
    const char* answer;       // the version a check found; "": none newer; null: no check
    const char* banner_text;  // null: the banner is hidden
    bool update_now;
  };
  const Case cases[] = {
      {"nothing to report", "", nullptr, nullptr, false},
      {"success", kOk, nullptr, kOk, false},
      {"failure, then up to date", kBad, "", kBad, false},
      {"a release found wins the banner; the card keeps the report", kBad, "0.3.4",
       "Nimbrel 0.3.4 is available. You have 0.3.3.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::optional<update::Report> report;
    // An empty report text stands for no report, so Started gets nullopt.
    if (*c.report) report = update::Report{.message = c.report};
    f.model.Started(report);
    if (c.answer) {
      f.model.CheckRequested();
      // An empty answer text means the check found nothing newer.
      f.done(*c.answer ? found(c.answer) : none());
    }
    const UpdateBanner want = c.banner_text ? UpdateBanner{true, c.banner_text, c.update_now} : UpdateBanner{};
    EXPECT_EQ(f.model.Banner(), want);
    EXPECT_EQ(f.model.Card().version_line,
              *c.report ? std::string("You have version 0.3.3. ") + c.report : "You have version 0.3.3.");
    f.model.Later();
    EXPECT_FALSE(f.model.Banner().shown);
    EXPECT_EQ(f.model.Card().version_line, "You have version 0.3.3.");
  }
}

// A release whose hand-over failed, was declined or may still run is not
// installed automatically: the banner says what happened and "Update now"
// installs it. A later release, or automatic installation of a release the
// check finds for the first time, is not held back.
TEST(UpdateHeldBack, AFailedReleaseIsOfferedNotInstalled) {
  static constexpr const char* kDeclined =
      "The update to 0.3.4 was not installed: administrator approval was not given. This is still 0.3.3.";
  struct Case {
    const char* name;
    const char* report;  // "": nothing reported (a hand-over that may still run)
    const char* held;
    const char* answer;
    UpdateAction want;
    UpdateBanner banner;
  };
  const Case cases[] = {
      {"declined, the same release found", kDeclined, "0.3.4", "0.3.4", kNone, {true, kDeclined, true}},
      {"still running, the same release found",
       "",
       "0.3.4",
       "0.3.4",
       kNone,
       {true, "Nimbrel 0.3.4 is available. You have 0.3.3.", true}},
      {"declined, a later release found",
       kDeclined,
       "0.3.4",
       "0.3.5",
       kDownload,
       {true, "Downloading Nimbrel 0.3.5" + kEll}},
      {"nothing held back", "", "", "0.3.4", kDownload, {true, "Downloading Nimbrel 0.3.4" + kEll}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(/*can_apply=*/true, /*auto_install=*/true);
    if (*c.report) f.model.Started(update::Report{.message = c.report});
    // HoldBack names the version that must not install automatically; an empty held text passes
    // nullopt. With a report, the banner shows the report with "Update now"; without one, the
    // usual offer.
    f.model.HoldBack(*c.held ? std::optional<std::string>(c.held) : std::nullopt);
    EXPECT_EQ(f.step(20s), kCheck);
    EXPECT_EQ(f.done(found(c.answer)), c.want);
    EXPECT_EQ(f.model.Banner(), c.banner);
    if (c.want == kNone) {
      EXPECT_EQ(f.model.UpdateRequested(f.clock.Now()), kDownload) << "Update now installs it";
    }
  }
}

// A download or hand-over that fails in this run is not started again by the
// next check; "Update now" still does.
TEST(UpdateHeldBack, AFailureInThisRunHoldsTheReleaseBack) {
  Fixture f(/*can_apply=*/true, /*auto_install=*/true);
  EXPECT_EQ(f.step(20s), kCheck);
  EXPECT_EQ(f.done(found("0.3.4")), kDownload);
  // Failed holds 0.3.4 back for this run. The next scheduled check finds it again without
  // downloading, while UpdateRequested still starts the download.
  f.model.Failed("apt-get is not installed");
  EXPECT_EQ(f.step(12h), kCheck);
  EXPECT_EQ(f.done(found("0.3.4")), kNone);
  EXPECT_EQ(f.model.UpdateRequested(f.clock.Now()), kDownload);
}

TEST(UpdateClockText, LocalHoursAndMinutes) {
  // Mid-January and mid-July: far from any change of summer time.
  for (const auto start : {std::chrono::sys_days{std::chrono::January / 15 / 2026},
                           std::chrono::sys_days{std::chrono::July / 15 / 2026}}) {
    // The local zone is unknown, so two readings 1 h 1 min apart are compared. For example, if a
    // reads 10:59 then b must read 12:00: the minutes wrap to 0 and the hours move by two.
    const Clock::TimePoint t = start + 10h + 7min + 30s;
    const std::string a = LocalClockText(t), b = LocalClockText(t + 1h + 1min);
    ASSERT_EQ(a.size(), 5u);
    ASSERT_EQ(a[2], ':');
    const int ha = std::stoi(a.substr(0, 2)), ma = std::stoi(a.substr(3, 2));
    const int hb = std::stoi(b.substr(0, 2)), mb = std::stoi(b.substr(3, 2));
    EXPECT_EQ(hb, (ha + (ma == 59 ? 2 : 1)) % 24) << a << " " << b;
    EXPECT_EQ(mb, (ma + 1) % 60) << a << " " << b;
  }
}

}  // namespace
}  // namespace nimbrel::ui::model
