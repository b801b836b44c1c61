// The command entry, run as the built program with its settings folder in a
// temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "base/context.h"
#include "base/paths.h"
#include "base/process.h"
#include "program.h"
#include "support/files.h"

namespace nimbrel::cli {
namespace {

using namespace std::chrono_literals;

// The usage text and the tray flags name the system's own things (see
// program_*_test.cpp).
const std::string kUsage = test::UsageText();
const std::string kTrayFlags = test::TrayFlagsText();

// The tray tests below run the desktop application over a settings file
// that is not JSON, so that it fails at once, before any window, with this
// error line.
bool isSettingsError(const std::string& line) {
  return line.starts_with("error: load settings ") && line.find("config.json: not valid JSON") != std::string::npos;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The DEBUG line of the tray start as the log file and standard error carry it.
std::string trayStartPattern(const std::string& page_value) {
  return R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=DEBUG msg="tray starting" )"
         R"(version=0\.3\.3 page=)" +
         page_value;
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder of this run's own: tests of other runs may be at the same
    // test at the same time.
    root_ = tmp_.path();
    std::filesystem::create_directories(root_ / "Nimbrel");
    std::ofstream(root_ / "Nimbrel" / "config.json", std::ios::binary) << "not json";
  }

  std::filesystem::path logDir() const { return root_ / "Nimbrel" / "logs"; }

  RunOutput run(const std::vector<std::string>& args) {
    Command cmd;
    cmd.program = PathText(test::ProgramPath());
    cmd.args = args;
    cmd.set_env[test::ConfigDirVariable()] = PathText(root_);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 120s);
    auto out = nimbrel::Run(ctx, std::move(cmd));
    cancel();
    EXPECT_TRUE(out.has_value()) << out.error().Message();
    return out ? *out : RunOutput{};
  }

  support::TempFolder tmp_;
  std::filesystem::path root_;
};

TEST_F(CliTest, VersionHelpAndUnknownWords) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"version"}, 0, "nimbrel 0.3.3\n", ""},
      {{"help"}, 0, "", kUsage},
      {{"-h"}, 0, "", kUsage},
      {{"--help"}, 0, "", kUsage},
      {{"-h", "extra"}, 0, "", kUsage},
      // Command words are compared exactly.
      {{"Doctor"}, 2, "", kUsage},
      {{"versions"}, 2, "", kUsage},
      // The update hand-over's own step is no command of the usage text; it
      // checks its arguments before it touches a file, with its own status.
      {{"update-run"}, 2, "", "error: usage: nimbrel update-run INSTALLER SIZE SHA256\n"},
      {{"update-run", "setup.exe", "12", "not-a-checksum"},
       2,
       "",
       "error: the checksum \"not-a-checksum\" is not a SHA-256 in hexadecimal\n"},
      {{"Update-run"}, 2, "", kUsage},
      {{""}, 2, "", kUsage},
      {{"--version"},
       1,
       "",
       std::string("flag provided but not defined: -version\n") + kTrayFlags +
           "error: flag provided but not defined: -version\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : "\"" + c.args[0] + "\"");
    RunOutput r = run(c.args);
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(CliTest, TrayFlagErrorsPrintTheFlagsAndFail) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // the parser's line before the flag list, if any
    std::string error;
  };
  const Case cases[] = {
      {{"tray", "-h"}, "", "flag: help requested"},
      {{"tray", "--help"}, "", "flag: help requested"},
      {{"tray", "-help"}, "", "flag: help requested"},
      // Four characters are not a process serial number.
      {{"tray", "-psn"}, "flag provided but not defined: -psn", "flag provided but not defined: -psn"},
      {{"-show"}, "flag needs an argument: -show", "flag needs an argument: -show"},
      {{"tray", "-v=maybe"},
       R"(invalid boolean value "maybe" for -v: invalid syntax)",
       R"(invalid boolean value "maybe" for -v: invalid syntax)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    RunOutput r = run(c.args);
    EXPECT_EQ(r.status.code, 1);
    const std::string head = c.message.empty() ? "" : c.message + "\n";
    EXPECT_EQ(r.err, head + kTrayFlags + "error: " + c.error + "\n");
    EXPECT_FALSE(std::filesystem::exists(logDir() / "app.log")) << "no log before the flags are good";
  }
}

TEST_F(CliTest, TrayLogsAtDebugWithVerboseAndShowsThePageAskedFor) {
  struct Case {
    std::vector<std::string> args;
    std::string page;  // as written in the log line
  };
  const Case cases[] = {
      {{"-v"}, R"("")"},
      {{"tray", "-v", "-show", "drives"}, "drives"},
      {{"-psn_0_4711", "-show", "drives", "-v"}, "drives"},
      {{"-psn_", "-show=add", "--v"}, "add"},
      {{"--show=accounts", "-v=true", "--", "-ignored"}, "accounts"},
      {{"tray", "-show", "-v", "-v"}, "-v"},
      // The arguments arrive as UTF-8 and the log quotes what needs it.
      {{"-v", "-show", "Zürich"}, "Zürich"},
      {{"-v", "-show", "my drives"}, R"("my drives")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.page);
    std::filesystem::remove_all(logDir());
    RunOutput r = run(c.args);
    EXPECT_EQ(r.status.code, 1);
    const auto err = lines(r.err);
    ASSERT_EQ(err.size(), 2u) << r.err;
    EXPECT_TRUE(std::regex_match(err[0], std::regex(trayStartPattern(c.page)))) << err[0];
    EXPECT_TRUE(isSettingsError(err[1])) << err[1];
    EXPECT_EQ(readFile(logDir() / "app.log"), err[0] + "\n");
  }
}

TEST_F(CliTest, TrayWithoutVerboseKeepsDebugOutAndAppends) {
  std::filesystem::create_directories(logDir());
  { std::ofstream(logDir() / "app.log", std::ios::binary) << "earlier\n"; }
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"-show", "drives"}}) {
    SCOPED_TRACE(args.size());
    RunOutput r = run(args);
    EXPECT_EQ(r.status.code, 1);
    EXPECT_TRUE(isSettingsError(r.err)) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
  EXPECT_EQ(readFile(logDir() / "app.log"), "earlier\n");
  RunOutput r = run({"-v"});
  const auto file = lines(readFile(logDir() / "app.log"));
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file[0], "earlier");
}

TEST_F(CliTest, WithoutALogFolderTheTrayLogsToStandardErrorOnly) {
  // A regular file where the settings folder must be.
  std::filesystem::remove_all(root_ / "Nimbrel");
  { std::ofstream(root_ / "Nimbrel", std::ios::binary) << "not a folder"; }
  RunOutput r = run({"-v", "-show", "drives"});
  EXPECT_EQ(r.status.code, 1);
  const auto err = lines(r.err);
  ASSERT_GE(err.size(), 2u) << r.err;
#ifndef _WIN32
  EXPECT_EQ(err.size(), 2u) << r.err;
#endif
  EXPECT_TRUE(std::regex_match(err[0], std::regex(trayStartPattern("drives")))) << err[0];
  // The desktop cannot start either and ends with its error: on Linux the
  // settings cannot be read through the file; Windows reads a path through
  // a file as no settings at all, then finds neither a window system nor a
  // tray here and ends with the window's error after waiting for a tray.
  EXPECT_TRUE(err.back().starts_with("error: ")) << r.err;
  EXPECT_EQ(readFile(root_ / "Nimbrel"), "not a folder");
}

TEST_F(CliTest, TwoProcessesAppendingToOneLogNeverSplitALine) {
  const auto path = root_ / "app.log";
  constexpr int kCount = 2000;
  const std::string pad = "300";
  auto [ctx, cancel] = WithTimeout(Context::Background(), 120s);
  std::vector<std::unique_ptr<Process>> writers;
  for (const char* tag : {"a", "b"}) {
    Command cmd;
    cmd.program = PathText(support::ToolPath("logwriter"));
    cmd.args = {PathText(path), tag, std::to_string(kCount), pad};
    cmd.stderr_mode = Stream::kPipe;
    auto proc = Process::Start(ctx, std::move(cmd));
    ASSERT_TRUE(proc.has_value()) << proc.error().Message();
    writers.push_back(std::move(*proc));
  }
  for (auto& w : writers) {
    const std::string err = w->ReadAllStderr();
    EXPECT_TRUE(w->Wait().Success()) << err;
  }
  cancel();

  const std::regex record(R"(time=\S+ level=INFO msg=record tag=(a|b) i=(\d+) pad=x{300})");
  std::map<std::string, std::vector<bool>> seen{{"a", std::vector<bool>(kCount)}, {"b", std::vector<bool>(kCount)}};
  const auto all = lines(readFile(path));
  ASSERT_EQ(all.size(), size_t{2 * kCount});
  for (const auto& line : all) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, record)) << line;
    seen[m[1]][static_cast<size_t>(std::stoi(m[2]))] = true;
  }
  for (auto& [tag, got] : seen) {
    SCOPED_TRACE(tag);
    EXPECT_EQ(std::count(got.begin(), got.end(), true), kCount);
  }
}

}  // namespace
}  // namespace nimbrel::cli
