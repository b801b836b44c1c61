/*
 * Tests the key=value record formatter and its helpers for times, durations and level names. It
 * also tests the Logger, which drops records below its minimum level and hands each record to
 * every sink, and the replaceable default logger. The FileSink tests cover appending and shared
 * files. Times are compared under a TZ set by ZoneScope, and a ManualClock pins record times so
 * whole lines can be compared.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/paths.h"
#include "support/files.h"

namespace nimbrel {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2026-12-16 07:30:01.123 UTC.
const system_clock::time_point kWhen = sys_days{year{2026} / 12 / 16} + 7h + 30min + 1s + 123ms;

// Puts the process in a time zone for the life of the object.
class ZoneScope {
 public:
  // The previous TZ, or its absence, is kept so the destructor restores exactly that.
  explicit ZoneScope(const std::string& tz) : old_(Getenv("TZ")) { Setenv("TZ", tz); }
  ~ZoneScope() { Setenv("TZ", old_); }

 private:
  std::optional<std::string> old_;
};

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// getline strips each "\n" and adds no empty last element after a final newline, so "a\nb\n" gives
// two lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder of this run's own: tests of other runs may be at the same
    // test at the same time.
    dir_ = tmp_.path();
  }
  support::TempFolder tmp_;
  std::filesystem::path dir_;
};

TEST(FormatRecordTest, WritesTimeLevelMessageAndAttributesInOrder) {
  // In a POSIX TZ string the sign is inverted: XXX-1 is one hour east of UTC. So kWhen,
  // 07:30:01.123 UTC, is written as 08:30:01.123+01:00.
  ZoneScope zone("XXX-1");
  const Error plain("rclone config create: exit status 1");
  const std::optional<Error> none;
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  const std::string head = "time=2026-12-16T08:30:01.123+01:00 level=INFO msg=";
  const Case cases[] = {
      {"plain message", FormatRecord(kWhen, Level::kInfo, "mounted", {}), head + "mounted\n"},
      {"message with blanks", FormatRecord(kWhen, Level::kInfo, "sign-in complete", {{"backend", "onedrive"}}),
       head + "\"sign-in complete\" backend=onedrive\n"},
      {"empty message and value", FormatRecord(kWhen, Level::kInfo, "", {{"label", ""}}), head + "\"\" label=\"\"\n"},
      {"attributes keep their order", FormatRecord(kWhen, Level::kInfo, "m", {{"z", "1"}, {"a", "2"}, {"m", "3"}}),
       head + "m z=1 a=2 m=3\n"},
      {"equals, quote, tab, newline",
       FormatRecord(kWhen, Level::kInfo, "m", {{"a", "k=v"}, {"b", "say \"hi\""}, {"c", "a\tb"}, {"d", "x\ny"}}),
       head + "m a=\"k=v\" b=\"say \\\"hi\\\"\" c=\"a\\tb\" d=\"x\\ny\"\n"},
      {"backslashes and other text stay bare",
       FormatRecord(kWhen, Level::kInfo, "m", {{"dir", "C:\\Users\\Zoë"}, {"email", "a@b.c"}}),
       head + "m dir=C:\\Users\\Zoë email=a@b.c\n"},
      {"not UTF-8 and C1 control", FormatRecord(kWhen, Level::kInfo, "m", {{"a", "\xff"}, {"b", "x\u0085"}}),
       head + "m a=\"\\xff\" b=\"x\\u0085\"\n"},
      {"numbers and switches",
       FormatRecord(kWhen, Level::kInfo, "m", {{"n", 42}, {"neg", -7}, {"big", int64_t{1} << 40}, {"ok", false}}),
       head + "m n=42 neg=-7 big=1099511627776 ok=false\n"},
      {"floats", FormatRecord(kWhen, Level::kInfo, "m", {{"a", 1.5}, {"b", 1e6}, {"c", 0.0001}, {"d", 123456.0}}),
       head + "m a=1.5 b=1e+06 c=0.0001 d=123456\n"},
      {"durations", FormatRecord(kWhen, Level::kInfo, "m", {{"wait", 10s}, {"retry", 5min}, {"poll", 250ms}}),
       head + "m wait=10s retry=5m0s poll=250ms\n"},
      {"errors and their absence",
       FormatRecord(kWhen, Level::kInfo, "m",
                    {{"err", plain}, {"none", none}, {"null", static_cast<const Error*>(nullptr)}}),
       head + "m err=\"rclone config create: exit status 1\" none=<nil> null=<nil>\n"},
      {"time value", FormatRecord(kWhen, Level::kInfo, "m", {{"at", kWhen + 1h}}),
       head + "m at=2026-12-16T09:30:01.123+01:00\n"},
      {"other levels", FormatRecord(kWhen, Level::kWarn, "m", {}),
       "time=2026-12-16T08:30:01.123+01:00 level=WARN msg=m\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(TimeTextTest, LocalTimeWithMillisecondsAndOffset) {
  struct Case {
    std::string tz;
    system_clock::time_point t;
    std::string want;
  };
  // UTC is written with Z. XXX3 is three hours west, and IST-5:30 is five and a half hours east.
  // 23:30 UTC on 31 December at +01:00 rolls over to 00:30 on 1 January of the next year.
  const Case cases[] = {
      {"UTC0", kWhen, "2026-12-16T07:30:01.123Z"},
      {"XXX-1", kWhen, "2026-12-16T08:30:01.123+01:00"},
      {"XXX3", kWhen, "2026-12-16T04:30:01.123-03:00"},
      {"IST-5:30", kWhen, "2026-12-16T13:00:01.123+05:30"},
      {"XXX-1", sys_days{year{2026} / 12 / 31} + 23h + 30min, "2027-01-01T00:30:00.000+01:00"},
      // Below a millisecond is cut off, not rounded.
      {"UTC0", kWhen + 999us, "2026-12-16T07:30:01.123Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz + " " + c.want);
    ZoneScope zone(c.tz);
    EXPECT_EQ(TimeText(c.t), c.want);
  }
}

TEST(DurationTextTest, GoForm) {
  struct Case {
    nanoseconds d;
    std::string want;
  };
  // Below a second, the largest fitting unit is used and trailing zeros are dropped, so 1500ns is
  // 1.5µs. From a minute on, hours and minutes are whole and seconds always appear, so 60s is
  // 1m0s. Both ends of the int64 nanosecond range format without overflow.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\u00b5s"},
      {300ms, "300ms"},
      {1001ms, "1.001s"},
      {1500ms, "1.5s"},
      {10s, "10s"},
      {60s, "1m0s"},
      {5min, "5m0s"},
      {2min + 30s, "2m30s"},
      {1h, "1h0m0s"},
      {26h + 3min + 4s + 5ms, "26h3m4.005s"},
      {-2s, "-2s"},
      {-1500us, "-1.5ms"},
      {nanoseconds::min(), "-2562047h47m16.854775808s"},
      {nanoseconds::max(), "2562047h47m16.854775807s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(DurationText(c.d), c.want);
  }
}

TEST(LevelTextTest, NamesAndOffsets) {
  struct Case {
    int level;
    std::string want;
  };
  // Named levels are 4 apart, from DEBUG at -4 to ERROR at 8. Other values are written relative to
  // the nearest name at or below them, so 3 gives INFO+3. Below DEBUG they count down from it, so
  // -6 gives DEBUG-2.
  const Case cases[] = {{-4, "DEBUG"},   {0, "INFO"},   {4, "WARN"},   {8, "ERROR"},
                        {-6, "DEBUG-2"}, {2, "INFO+2"}, {3, "INFO+3"}, {12, "ERROR+4"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(LevelText(static_cast<Level>(c.level)), c.want);
  }
}

TEST(LoggerTest, KeepsRecordsAtItsLevelAndAbove) {
  ZoneScope zone("UTC0");
  ManualClock clock(kWhen);
  for (Level min : {Level::kDebug, Level::kInfo, Level::kError}) {
    SCOPED_TRACE(LevelText(min));
    auto sink = std::make_shared<MemorySink>();
    Logger logger(min, {sink}, &clock);
    logger.Debug("d");
    logger.Info("i", {{"k", "v"}});
    logger.Warn("w");
    logger.Error("e");
    std::vector<std::string> want;
    for (auto [level, text] : {std::pair{Level::kDebug, "DEBUG msg=d\n"},
                               {Level::kInfo, "INFO msg=i k=v\n"},
                               {Level::kWarn, "WARN msg=w\n"},
                               {Level::kError, "ERROR msg=e\n"}}) {
      // A record is kept when its level is at least the minimum, so with kError only the ERROR
      // line remains.
      if (static_cast<int>(level) >= static_cast<int>(min)) {
        want.push_back(std::string("time=2026-12-16T07:30:01.123Z level=") + text);
      }
    }
    EXPECT_EQ(sink->Records(), want);
  }
}

TEST(LoggerTest, EverySinkGetsEachRecordWhole) {
  auto a = std::make_shared<MemorySink>();
  auto b = std::make_shared<MemorySink>();
  Logger logger(Level::kInfo, {a, b});
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Four threads log 200 records each at once. Both sinks must hold the same 800 records in the
    // same order, each exactly one line, so no two calls' output mixes.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) logger.Info("record", {{"thread", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(a->Records(), b->Records());
  ASSERT_EQ(a->Records().size(), size_t{kThreads * kEach});
  for (const auto& r : a->Records()) EXPECT_EQ(std::count(r.begin(), r.end(), '\n'), 1) << r;
}

TEST(DefaultLoggerTest, StartsAtInfoAndCanBeReplaced) {
  // The same instance comes back on every call until it is replaced; the original is put back so
  // later tests see the default again.
  auto original = DefaultLogger();
  ASSERT_NE(original, nullptr);
  EXPECT_EQ(original->MinLevel(), Level::kInfo);
  EXPECT_EQ(DefaultLogger(), original);

  auto sink = std::make_shared<MemorySink>();
  auto mine = std::make_shared<Logger>(Level::kDebug, std::vector<std::shared_ptr<LogSink>>{sink});
  SetDefaultLogger(mine);
  DefaultLogger()->Debug("through the default");
  SetDefaultLogger(original);
  EXPECT_EQ(DefaultLogger(), original);
  ASSERT_EQ(sink->Records().size(), 1u);
  EXPECT_NE(sink->Records()[0].find("msg=\"through the default\""), std::string::npos);
}

using FileSinkTest = TempDirTest;

TEST_F(FileSinkTest, AppendsToWhatIsThereAndCreatesWhatIsNot) {
  const auto existing = dir_ / "app.log";
  { std::ofstream(existing, std::ios::binary) << "earlier line\n"; }
  const auto fresh = dir_ / "new.log";
  for (const auto& path : {existing, fresh}) {
    auto sink = FileSink::Open(PathText(path));
    ASSERT_TRUE(sink.has_value()) << sink.error().Message();
    Logger logger(Level::kInfo, {*sink});
    logger.Info("one");
    logger.Info("two");
    (*sink)->Close();
    // Records written after Close are dropped. The existing file ends with its earlier line plus
    // two records, and the fresh file holds just two.
    logger.Info("after close is dropped");
  }
  const auto old_lines = lines(readFile(existing));
  ASSERT_EQ(old_lines.size(), 3u);
  EXPECT_EQ(old_lines[0], "earlier line");
  EXPECT_NE(old_lines[2].find("msg=two"), std::string::npos);
  EXPECT_EQ(lines(readFile(fresh)).size(), 2u);
}

TEST_F(FileSinkTest, ReportsAFileThatCannotBeOpened) {
  // The parent folder does not exist, so Open fails, and its message must name the file.
  const auto path = dir_ / "missing" / "app.log";
  auto sink = FileSink::Open(PathText(path));
  ASSERT_FALSE(sink.has_value());
  EXPECT_NE(sink.error().Message().find("app.log"), std::string::npos) << sink.error().Message();
}

TEST_F(FileSinkTest, TwoSinksOnOneFileNeverSplitARecord) {
  const auto path = dir_ / "shared.log";
  auto first = FileSink::Open(PathText(path));
  auto second = FileSink::Open(PathText(path));
  ASSERT_TRUE(first && second);
  Logger a(Level::kInfo, {*first});
  Logger b(Level::kInfo, {*second});
  // The 300-byte pad makes records long enough that appends through two descriptors could
  // interleave. Each line must begin with the only "time=" it contains and end with the whole pad.
  const std::string payload(300, 'x');
  std::thread ta([&] {
    for (int i = 0; i < 500; ++i) a.Info("from a", {{"i", i}, {"pad", payload}});
  });
  std::thread tb([&] {
    for (int i = 0; i < 500; ++i) b.Info("from b", {{"i", i}, {"pad", payload}});
  });
  ta.join();
  tb.join();
  (*first)->Close();
  (*second)->Close();
  const auto all = lines(readFile(path));
  ASSERT_EQ(all.size(), 1000u);
  std::map<std::string, int> per_writer;
  for (const auto& line : all) {
    SCOPED_TRACE(line);
    ASSERT_TRUE(line.starts_with("time=") && line.ends_with(" pad=" + payload));
    ASSERT_EQ(line.find("time=", 1), std::string::npos);
    const bool from_a = line.find("msg=\"from a\"") != std::string::npos;
    per_writer[from_a ? "a" : "b"]++;
  }
  EXPECT_EQ(per_writer["a"], 500);
  EXPECT_EQ(per_writer["b"], 500);
}

}  // namespace
}  // namespace nimbrel
