#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/rfc3339.h"
#include "update/internal.h"
#include "update_fixture.h"

namespace nimbrel::update {
namespace {

using namespace std::chrono_literals;
using MarkerTest = UpdateTest;

// Noon (UTC) on 14 Dec 2026: the same date in every time zone of the world
// bar the outermost few hours, which no test machine uses.
Clock::TimePoint noon14Dec2026() { return *ParseRfc3339("2026-12-14T12:00:00Z"); }

TEST_F(MarkerTest, WriteAndRead) {
  ManualClock clock(noon14Dec2026());
  EXPECT_FALSE(ReadMarker());
  ASSERT_TRUE(WriteMarker("", "0.3.4", clock));
  auto path = MarkerPath();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, SettingsDir() / "update.json");

  auto doc = nlohmann::json::parse(support::ReadFile(*path));
  EXPECT_EQ(doc["target"], "0.3.4");
  EXPECT_EQ(doc["from"], "");
  auto started = ParseRfc3339(doc["started"].get<std::string>());
  ASSERT_TRUE(started);
  EXPECT_EQ(*started, noon14Dec2026());

  auto marker = ReadMarker();
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->target, "0.3.4");
  EXPECT_EQ(marker->from, "");
  EXPECT_EQ(marker->started, noon14Dec2026());

  ClearMarker();
  EXPECT_FALSE(std::filesystem::exists(*path));
  ClearMarker();  // nothing to clear is fine
}

TEST_F(MarkerTest, UnreadableMarkersCountAsNone) {
  for (const char* text : {"", "not json", "[]", R"({"from": "", "started": "2026-12-14T12:00:00Z"})",
                           R"({"target": "", "started": "2026-12-14T12:00:00Z"})",
                           R"({"target": 4, "started": "2026-12-14T12:00:00Z"})"}) {
    SCOPED_TRACE(text);
    support::WriteFile(SettingsDir() / "update.json", text);
    EXPECT_FALSE(ReadMarker());
    ManualClock clock(noon14Dec2026() + 1h);
    EXPECT_FALSE(Outcome("0.3.3", clock));
  }
}

TEST_F(MarkerTest, Outcome) {
  struct Case {
    const char* name;
    const char* target;
    std::chrono::seconds age;
    const char* current;
    std::optional<Report> want;
    bool marker_stays;
  };
  const Case cases[] = {
      {"the update took", "0.3.4", 40s, "0.3.4", Report{"Updated to 0.3.4 on 14 Dec 2026.", true}, false},
      {"the update took, long ago", "0.3.4", 3h, "0.3.4", Report{"Updated to 0.3.4 on 14 Dec 2026.", true}, false},
      {"equal under the version rule", "v0.3.4", 10s, "0.3.4-win", Report{"Updated to v0.3.4 on 14 Dec 2026.", true},
       false},
      {"still running", "0.3.4", 30s, "0.3.3", std::nullopt, true},
      {"just under two minutes", "0.3.4", 119s, "0.3.3", std::nullopt, true},
      {"two minutes", "0.3.4", 120s, "0.3.3",
       Report{"The update to 0.3.4 did not complete; this is still 0.3.3. Try again from Settings.", false}, false},
      {"three minutes", "0.3.4", 180s, "0.3.3",
       Report{"The update to 0.3.4 did not complete; this is still 0.3.3. Try again from Settings.", false}, false},
      {"a target that is not a version", "latest", 180s, "0.3.3",
       Report{"The update to latest did not complete; this is still 0.3.3. Try again from Settings.", false}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock(noon14Dec2026() - c.age);
    ASSERT_TRUE(WriteMarker("", c.target, clock));
    clock.Set(noon14Dec2026());
    auto got = Outcome(c.current, clock);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->message, c.want->message);
      EXPECT_EQ(got->ok, c.want->ok);
    }
    EXPECT_EQ(ReadMarker().has_value(), c.marker_stays);
    // A report is given once.
    if (got) {
      EXPECT_FALSE(Outcome(c.current, clock));
    }
    ClearMarker();
  }
}

TEST_F(MarkerTest, AYoungMarkerIsReportedOnceItIsOld) {
  ManualClock clock(noon14Dec2026());
  ASSERT_TRUE(WriteMarker("", "0.3.4", clock));
  clock.Advance(30s);
  EXPECT_FALSE(Outcome("0.3.3", clock));
  clock.Advance(90s);
  auto got = Outcome("0.3.3", clock);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->ok);
  EXPECT_FALSE(ReadMarker());
}

// The hand-over notes the installer's exit code before it starts the
// program again: that start reports at once (a young marker is not waited
// out) and holds the release back from automatic installation until this
// copy is that release or a later one.
TEST_F(MarkerTest, TheInstallersEndIsReportedAtOnceAndHoldsTheReleaseBack) {
  struct Case {
    const char* result;
    const char* message;
  };
  const Case cases[] = {
      {"126\n", "The update to 0.3.4 was not installed: administrator approval was not given. This is still 0.3.3."},
      {"127\n", "The update to 0.3.4 was not installed: administrator approval was not given. This is still 0.3.3."},
      {"1223\r\n", "The update to 0.3.4 was not installed: administrator approval was not given. This is still 0.3.3."},
      {"91\n",
       "The update to 0.3.4 was not installed: the downloaded file changed after it was checked. This is still 0.3.3."},
      {"92\n",
       "The update to 0.3.4 was not installed: the downloaded file changed after it was checked. This is still 0.3.3."},
      {"90\r\n",
       "The update to 0.3.4 was not installed: the downloaded file could not be checked. This is still 0.3.3."},
      {"93\r\n", "The update to 0.3.4 was not installed: the installer could not be started. This is still 0.3.3."},
      {"100\n", "The update to 0.3.4 did not complete: the installer ended with exit code 100. This is still 0.3.3."},
      {"0\n", "The update to 0.3.4 did not complete; this is still 0.3.3."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    ManualClock clock(noon14Dec2026());
    ASSERT_TRUE(WriteMarker("", "0.3.4", clock));
    // While the hand-over may run, its release is held back already.
    EXPECT_EQ(HeldBack("0.3.3"), std::optional<std::string>("0.3.4"));
    support::WriteFile(resultPath().value(), c.result);
    clock.Advance(5s);
    auto got = Outcome("0.3.3", clock);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->ok);
    EXPECT_EQ(got->message, c.message);
    EXPECT_FALSE(std::filesystem::exists(resultPath().value()));
    EXPECT_FALSE(Outcome("0.3.3", clock)) << "reported once";
    // Every later start holds it back...
    EXPECT_EQ(HeldBack("0.3.3"), std::optional<std::string>("0.3.4"));
    EXPECT_EQ(HeldBack("0.3.3"), std::optional<std::string>("0.3.4"));
    // ...until this copy is that release (or a later one).
    EXPECT_FALSE(HeldBack("0.3.4"));
    EXPECT_FALSE(HeldBack("0.3.3")) << "the note is gone";
  }
  // A successful update clears an old note and its result.
  ManualClock clock(noon14Dec2026());
  ASSERT_TRUE(WriteMarker("", "0.3.5", clock));
  support::WriteFile(resultPath().value(), "0\n");
  auto got = Outcome("0.3.5", clock);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->ok);
  EXPECT_FALSE(HeldBack("0.3.5"));
  EXPECT_FALSE(std::filesystem::exists(resultPath().value()));
  // A result without a marker is left over from an earlier run: no report.
  support::WriteFile(resultPath().value(), "126\n");
  EXPECT_FALSE(Outcome("0.3.3", clock));
  EXPECT_FALSE(HeldBack("0.3.3"));
}

TEST_F(MarkerTest, MarkerWithoutATimeIsOld) {
  support::WriteFile(SettingsDir() / "update.json", R"({"target": "0.3.4"})");
  ManualClock clock(noon14Dec2026());
  auto got = Outcome("0.3.3", clock);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->ok);
}

TEST_F(MarkerTest, LogPathIsInTheLogFolder) {
  auto logs = config::LogDir();
  ASSERT_TRUE(logs);
  EXPECT_EQ(LogPath(), *logs / "update.log");

  // No configuration folder at all: no log path.
  support::ScopedEnv env;
  for (const char* var : {"XDG_CONFIG_HOME", "APPDATA", "HOME"}) env.Set(var, std::nullopt);
  EXPECT_EQ(LogPath(), std::filesystem::path());
}

}  // namespace
}  // namespace nimbrel::update
