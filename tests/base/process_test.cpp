#include "base/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/paths.h"
#include "base/testchild.h"
#include "support/files.h"
#include "support/scoped_env.h"

namespace nimbrel {
namespace {

using support::ScopedEnv;

using namespace std::chrono_literals;

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// A run that hangs (a dead-lock, a lost child) is ended by the deadline and
// fails the test instead of hanging it.
RunOutput MustRun(Command cmd, Capture capture = Capture::kSeparate) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 120s);
  auto out = nimbrel::Run(ctx, std::move(cmd), capture);
  EXPECT_FALSE(ctx.Done()) << "the run took longer than 120 s";
  cancel();
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  return out ? *out : RunOutput{};
}

std::unique_ptr<Process> MustStart(const Context& ctx, Command cmd) {
  auto proc = Process::Start(ctx, std::move(cmd));
  if (!proc) {
    ADD_FAILURE() << proc.error().Message();
    return nullptr;
  }
  return std::move(*proc);
}

TEST(ProcessTest, ArgumentsArriveExactly) {
  // Each of these is mangled by a naive quoting on Windows, or by a shell.
  const std::vector<std::string> awkward = {
      "",
      "plain",
      "two words",
      "tab\there",
      "line\nbreak",
      "quote\"inside",
      "\"",
      "\"\"",
      "\"quoted\"",
      "trailing\\",
      "trailing two\\\\",
      "back\\\"slash quote",
      "\\\\server\\share\\",
      "C:\\Program Files\\x\\",
      "a\\\\b c",
      "",
      " leading and trailing ",
      "*?<>|&;$`'()%PATH%!$HOME",
      "ünïcødé ☁ 日本語 😀",
      "--flag=value with spaces",
      "",
  };
  // Twice, the second time reversed, so every case also stands at another
  // place (a trailing backslash at the end of the command line, for example).
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "reversed" : "in order");
    std::vector<std::string> args = awkward;
    if (reversed) std::reverse(args.begin(), args.end());
    std::vector<std::string> cmd_args = {"args"};
    cmd_args.insert(cmd_args.end(), args.begin(), args.end());
    RunOutput out = MustRun(TestChild(cmd_args));
    EXPECT_TRUE(out.status.Success()) << out.status.Text() << " " << out.err;
    std::vector<std::string> got;
    for (const auto& line : Lines(out.out)) got.push_back(Unhex(line));
    ASSERT_EQ(got.size(), args.size()) << out.out;
    for (size_t i = 0; i < args.size(); ++i) {
      SCOPED_TRACE("argument " + std::to_string(i));
      EXPECT_EQ(got[i], args[i]);
    }
  }
}

TEST(ProcessTest, ExitCodesAndTheirTexts) {
  for (int code : {0, 1, 3, 42, 255}) {
    SCOPED_TRACE(code);
    RunOutput out = MustRun(TestChild({"exit", std::to_string(code)}));
    EXPECT_TRUE(out.status.exited);
    EXPECT_EQ(out.status.code, code);
    EXPECT_EQ(out.status.Success(), code == 0);
    EXPECT_EQ(out.status.Text(), "exit status " + std::to_string(code));
  }
}

TEST(ProcessTest, StatusTextsAndExitError) {
  struct Case {
    ExitStatus status;
    std::string text;
  };
  const Case cases[] = {
      {{.exited = true, .code = 3}, "exit status 3"},
      {{.exited = true, .code = static_cast<int>(0xC0000005u)}, "exit status 3221225477"},
      {{.signal = 9}, "signal: killed"},
      {{.signal = 15}, "signal: terminated"},
      {{.signal = 2}, "signal: interrupt"},
      {{.signal = 1}, "signal: hangup"},
      {{.signal = 6}, "signal: aborted"},
      {{.signal = 11}, "signal: segmentation fault"},
      {{.signal = 13}, "signal: broken pipe"},
      {{.signal = 40}, "signal: signal 40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.status.Text(), c.text);
    EXPECT_FALSE(c.status.Success());
    Error err = ExitError(c.status);
    EXPECT_EQ(err.Message(), c.text);
    const ExitStatus* payload = As<ExitStatus>(Wrap(err, "rclone lsjson"));
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->code, c.status.code);
    EXPECT_EQ(payload->signal, c.status.signal);
  }
}

TEST(ProcessTest, SeparateAndCombinedCapture) {
  Command cmd = TestChild({"write", "o:1\\n", "e:2\\n", "o:3\\n", "e:4\\n", "o:5"});
  RunOutput separate = MustRun(cmd);
  EXPECT_EQ(separate.out, "1\n3\n5");
  EXPECT_EQ(separate.err, "2\n4\n");
  RunOutput combined = MustRun(cmd, Capture::kCombined);
  EXPECT_EQ(combined.out, "1\n2\n3\n4\n5");
  EXPECT_EQ(combined.err, "");
  EXPECT_TRUE(combined.status.Success());

  // Streams sent to the null device read as empty.
  cmd.stdout_mode = Stream::kNull;
  cmd.stderr_mode = Stream::kStdout;
  auto proc = MustStart(Context::Background(), cmd);
  ASSERT_NE(proc, nullptr);
  EXPECT_EQ(proc->ReadStdoutLine(), std::nullopt);
  EXPECT_EQ(proc->ReadAllStderr(), "");
  EXPECT_TRUE(WaitBounded(*proc).Success());
}

TEST(ProcessTest, LinesEndWithEitherLineEndAndTheLastNeedsNone) {
  for (bool on_stderr : {false, true}) {
    SCOPED_TRACE(on_stderr ? "stderr" : "stdout");
    std::string prefix = on_stderr ? "e:" : "o:";
    Command cmd = TestChild({"write", prefix + "one\\r\\ntwo\\n\\nthree\\r\\n", prefix + "four\\rfive\\r"});
    cmd.stdout_mode = Stream::kPipe;
    cmd.stderr_mode = Stream::kPipe;
    auto proc = MustStart(Context::Background(), cmd);
    ASSERT_NE(proc, nullptr);
    auto read = [&] { return on_stderr ? proc->ReadStderrLine() : proc->ReadStdoutLine(); };
    // A lone "\r" inside a line is kept; a final one before the end is dropped.
    for (const char* want : {"one", "two", "", "three", "four\rfive"}) EXPECT_EQ(read(), want);
    EXPECT_EQ(read(), std::nullopt);
    EXPECT_EQ(read(), std::nullopt);
    EXPECT_TRUE(WaitBounded(*proc).Success());
  }
}

TEST(ProcessTest, LinesOver64KiBAreCutAndReadingGoesOn) {
  for (size_t length : {size_t{1000}, size_t{65535}, size_t{65536}, size_t{200000}}) {
    SCOPED_TRACE(length);
    Command cmd = TestChild({"longline", std::to_string(length), "e"});
    cmd.stderr_mode = Stream::kPipe;
    auto proc = MustStart(Context::Background(), cmd);
    ASSERT_NE(proc, nullptr);
    EXPECT_EQ(proc->ReadStderrLine(), std::string(std::min(length, size_t{65535}), 'x'));
    // The rest of a cut line is skipped; the next line still arrives.
    EXPECT_EQ(proc->ReadStderrLine(), "after");
    EXPECT_EQ(proc->ReadStderrLine(), std::nullopt);
    EXPECT_TRUE(WaitBounded(*proc).Success());
  }
}

TEST(ProcessTest, EnvironmentIsOursWithChanges) {
  ScopedEnv env;
  env.Set("NIMBREL_TEST_KEPT", "kept");
  env.Set("NIMBREL_TEST_REPLACED", "old");
  env.Set("NIMBREL_TEST_DROPPED", "dropped");
  Command cmd = TestChild({"env", "NIMBREL_TEST_KEPT", "NIMBREL_TEST_REPLACED", "NIMBREL_TEST_DROPPED",
                           "NIMBREL_TEST_NEW", "NIMBREL_TEST_EMPTY"});
  cmd.set_env = {
      {"NIMBREL_TEST_REPLACED", "new"}, {"NIMBREL_TEST_NEW", "with spaces = and ünïcødé"}, {"NIMBREL_TEST_EMPTY", ""}};
  cmd.unset_env = {"NIMBREL_TEST_DROPPED", "NIMBREL_TEST_NEVER_SET"};
  RunOutput out = MustRun(cmd);
  EXPECT_EQ(Lines(out.out), (std::vector<std::string>{
                                "NIMBREL_TEST_KEPT=kept",
                                "NIMBREL_TEST_REPLACED=new",
                                "NIMBREL_TEST_DROPPED unset",
                                "NIMBREL_TEST_NEW=with spaces = and ünïcødé",
                                "NIMBREL_TEST_EMPTY=",
                            }));

  // A replaced variable is there once, not twice.
  cmd.args = {"envnames"};
  out = MustRun(cmd);
  auto names = Lines(out.out);
  EXPECT_EQ(std::count(names.begin(), names.end(), "NIMBREL_TEST_REPLACED"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "NIMBREL_TEST_DROPPED"), 0);
}

TEST(ProcessTest, WorkingFolder) {
  support::TempFolder tmp;
  std::filesystem::path dir = tmp.path() / PathFromText("nimbrel process ✓");
  std::filesystem::create_directories(dir);
  Command cmd = TestChild({"pwd"});
  cmd.dir = PathText(dir);
  RunOutput out = MustRun(cmd);
  auto lines = Lines(out.out);
  ASSERT_EQ(lines.size(), 1u) << out.out << out.err;
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::equivalent(PathFromText(lines[0]), dir, ec)) << lines[0];

  // Without a folder the child starts in ours.
  cmd.dir.clear();
  out = MustRun(cmd);
  EXPECT_TRUE(std::filesystem::equivalent(PathFromText(Lines(out.out).at(0)), std::filesystem::current_path(), ec));

  cmd.dir = PathText(dir / "missing");
  auto failed = nimbrel::Run(Context::Background(), cmd);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().Message().find("missing"), std::string::npos) << failed.error().Message();
}

TEST(ProcessTest, AMissingProgramFailsToStart) {
  std::string missing_path = PathText(TempDir() / "nimbrel-no-such-dir" / "no-such-program");
  for (const std::string& program : {missing_path, std::string("nimbrel-no-such-program")}) {
    SCOPED_TRACE(program);
    Command cmd;
    cmd.program = program;
    auto proc = Process::Start(Context::Background(), cmd);
    ASSERT_FALSE(proc.has_value());
    EXPECT_NE(proc.error().Message().find(program), std::string::npos) << proc.error().Message();
    auto out = nimbrel::Run(Context::Background(), cmd);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Message(), proc.error().Message());
  }

  // Arguments that cannot be passed at all.
  Command cmd = TestChild({"args", std::string("nul\0inside", 10)});
  EXPECT_FALSE(Process::Start(Context::Background(), cmd).has_value());
}

TEST(ProcessTest, AnEndedContextKillsTheChild) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Command cmd = TestChild({"hold", "ready"});
  cmd.stderr_mode = Stream::kPipe;
  auto proc = MustStart(ctx, cmd);
  ASSERT_NE(proc, nullptr);
  ASSERT_EQ(proc->ReadStderrLine(), "ready");
  EXPECT_EQ(proc->TryWait(), std::nullopt);
  cancel();
  ExitStatus status = WaitBounded(*proc);
  EXPECT_FALSE(status.Success()) << status.Text();

  // The same through Run: the child's output so far and its status come
  // back; the caller learns why from the context. The child leaves a file
  // once it has written, and the run is cancelled after that.
  support::TempFolder tmp;
  std::filesystem::path marker = tmp.path() / "marker";
  auto [run_ctx, cancel_run] = WithCancel(Context::Background());
  auto run = std::async(std::launch::async, [&] {
    return nimbrel::Run(run_ctx, TestChild({"hold", "partial", PathText(marker)}));
  });
  auto bound = std::chrono::steady_clock::now() + 60s;
  while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < bound)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(std::filesystem::exists(marker));
  cancel_run();
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
  auto out = run.get();
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(out->err, "partial\n");
  EXPECT_FALSE(out->status.Success());
  EXPECT_TRUE(Is(*run_ctx.Err(), kCanceled));
  std::filesystem::remove(marker);

  // A context that has already ended starts nothing.
  auto not_started = Process::Start(ctx, TestChild({"exit", "0"}));
  ASSERT_FALSE(not_started.has_value());
  EXPECT_TRUE(Is(not_started.error(), kCanceled));
}

TEST(ProcessTest, KillAndWaitAreIdempotentAndSafeFromManyThreads) {
  auto proc = MustStart(Context::Background(), TestChild({"sleep", "600000"}));
  ASSERT_NE(proc, nullptr);
  EXPECT_GT(proc->Pid(), 0);
  std::vector<std::future<ExitStatus>> waiters;
  for (int i = 0; i < 4; ++i) waiters.push_back(std::async(std::launch::async, [&] { return proc->Wait(); }));
  std::vector<std::thread> killers;
  for (int i = 0; i < 3; ++i) killers.emplace_back([&] { proc->Kill(); });
  for (auto& t : killers) t.join();
  ExitStatus first = WaitBounded(*proc);
  EXPECT_FALSE(first.Success());
  for (auto& w : waiters) {
    ExitStatus s = w.get();
    EXPECT_EQ(s.Text(), first.Text());
  }
  // After the end, everything is harmless and returns the same.
  proc->Kill();
  proc->Terminate();
  EXPECT_EQ(proc->Wait().Text(), first.Text());
  ASSERT_TRUE(proc->TryWait().has_value());
  EXPECT_EQ(proc->TryWait()->Text(), first.Text());
}

TEST(ProcessTest, AReaderThreadSeesTheEndWhenAnotherThreadKills) {
  Command cmd = TestChild({"hold", "first"});
  cmd.stderr_mode = Stream::kPipe;
  auto proc = MustStart(Context::Background(), cmd);
  ASSERT_NE(proc, nullptr);
  std::promise<void> first_line;
  auto reader = std::async(std::launch::async, [&] {
    std::vector<std::string> lines;
    while (auto line = proc->ReadStderrLine()) {
      if (lines.empty()) first_line.set_value();
      lines.push_back(*line);
    }
    return lines;
  });
  ASSERT_EQ(first_line.get_future().wait_for(60s), std::future_status::ready);
  proc->Kill();
  WaitBounded(*proc);
  ASSERT_EQ(reader.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(reader.get(), std::vector<std::string>{"first"});
}

TEST(ProcessTest, RunDrainsBothPipesAtOnce) {
  // The child fills standard error before writing any standard output, and
  // then fills standard error again: reading one pipe after the other would
  // leave both sides waiting.
  const size_t n = 1 << 20;
  RunOutput out = MustRun(TestChild({"spew", std::to_string(n)}));
  EXPECT_TRUE(out.status.Success());
  EXPECT_EQ(out.out.size(), n);
  EXPECT_EQ(out.err.size(), 2 * n);
  RunOutput combined = MustRun(TestChild({"spew", std::to_string(n)}), Capture::kCombined);
  EXPECT_EQ(combined.out.size(), 3 * n);
}

TEST(ProcessTest, StandardInput) {
  Command cmd = TestChild({"cat"});
  cmd.stdin_mode = Stream::kPipe;
  cmd.stdout_mode = Stream::kPipe;
  auto proc = MustStart(Context::Background(), cmd);
  ASSERT_NE(proc, nullptr);
  // More than a pipe holds, read back at the same time.
  std::string data;
  for (int i = 0; data.size() < 300000; ++i) data += "line " + std::to_string(i) + "\n";
  auto echoed = std::async(std::launch::async, [&] { return proc->ReadAllStdout(); });
  EXPECT_TRUE(proc->WriteStdin(data).has_value());
  proc->CloseStdin();
  EXPECT_EQ(echoed.get(), data);
  EXPECT_TRUE(WaitBounded(*proc).Success());
  EXPECT_FALSE(proc->WriteStdin("closed").has_value());

  // Writing to a child that has gone is an error, not the end of this process.
  cmd.args = {"exit", "0"};
  proc = MustStart(Context::Background(), cmd);
  ASSERT_NE(proc, nullptr);
  WaitBounded(*proc);
  // (More than a pipe holds: Wine accepts a small write into a pipe nobody reads.)
  EXPECT_FALSE(proc->WriteStdin(std::string(1 << 20, 'q')).has_value());

  // Standard input from the null device reads as empty.
  cmd.args = {"cat"};
  cmd.stdin_mode = Stream::kNull;
  EXPECT_EQ(MustRun(cmd).out, "");
}

TEST(ProcessTest, ChildrenStartedTogetherDoNotHoldEachOthersPipes) {
  // Long-running children are started while other threads run short ones. A
  // long one that inherited a short one's pipe would keep that pipe open, and
  // the short Run would not return until the long one ended.
  auto [hold_ctx, stop_holding] = WithCancel(Context::Background());
  std::mutex mu;
  std::vector<std::unique_ptr<Process>> holders;
  std::atomic<int> runs_ok{0};
  std::vector<std::future<void>> workers;
  const int threads = 3, rounds = 4;
  for (int t = 0; t < threads; ++t) {
    workers.push_back(std::async(std::launch::async, [&, ctx = hold_ctx] {
      for (int i = 0; i < rounds; ++i) {
        Command hold = TestChild({"hold", "x"});
        hold.stderr_mode = Stream::kPipe;
        if (auto p = Process::Start(ctx, hold)) {
          std::lock_guard<std::mutex> lock(mu);
          holders.push_back(std::move(*p));
        }
        auto out = nimbrel::Run(Context::Background(), TestChild({"write", "o:short"}));
        if (out && out->out == "short" && out->status.Success()) ++runs_ok;
      }
    }));
  }
  auto bound = std::chrono::steady_clock::now() + 90s;
  bool all_returned = true;
  for (auto& w : workers) all_returned = w.wait_until(bound) == std::future_status::ready && all_returned;
  EXPECT_TRUE(all_returned) << "short runs waited for long-running children";
  stop_holding();  // ends the holders, which also releases any stuck run
  for (auto& w : workers) w.get();
  EXPECT_EQ(runs_ok.load(), threads * rounds);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(holders.size(), static_cast<size_t>(threads * rounds));
}

}  // namespace
}  // namespace nimbrel
