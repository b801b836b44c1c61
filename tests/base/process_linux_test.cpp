#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "base/process.h"
#include "base/testchild.h"
#include "support/files.h"
#include "support/scoped_env.h"

namespace nimbrel {
namespace {

using support::ScopedEnv;

TEST(ProcessLinuxTest, SignalsAndTheirTexts) {
  struct Case {
    const char* how;
    std::function<void(Process&)> end;
    int signal;
    const char* text;
  };
  const Case cases[] = {
      {"Kill", [](Process& p) { p.Kill(); }, SIGKILL, "signal: killed"},
      {"Terminate", [](Process& p) { p.Terminate(); }, SIGTERM, "signal: terminated"},
      {"SIGINT", [](Process& p) { ::kill(static_cast<pid_t>(p.Pid()), SIGINT); }, SIGINT, "signal: interrupt"},
      {"SIGHUP", [](Process& p) { ::kill(static_cast<pid_t>(p.Pid()), SIGHUP); }, SIGHUP, "signal: hangup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    Command cmd = TestChild({"hold", "ready"});
    cmd.stderr_mode = Stream::kPipe;
    auto proc = Process::Start(Context::Background(), cmd);
    ASSERT_TRUE(proc.has_value()) << proc.error().Message();
    // Signalled only once it runs our code, not while it is still starting.
    ASSERT_EQ((*proc)->ReadStderrLine(), "ready");
    c.end(**proc);
    ExitStatus status = WaitBounded(**proc);
    EXPECT_FALSE(status.exited);
    EXPECT_EQ(status.signal, c.signal);
    EXPECT_EQ(status.Text(), c.text);
  }
}

TEST(ProcessLinuxTest, TheChildGetsOnlyItsOwnDescriptors) {
  // Our own pipe ends, a pipe of an unrelated child, and this test's files
  // must not reach the child: it sees 0, 1 and 2 only.
  Command other = TestChild({"hold", "x"});
  other.stdin_mode = Stream::kPipe;
  other.stderr_mode = Stream::kPipe;
  auto holder = Process::Start(Context::Background(), other);
  ASSERT_TRUE(holder.has_value());
  for (Stream err_mode : {Stream::kPipe, Stream::kStdout, Stream::kNull}) {
    Command cmd = TestChild({"fds"});
    cmd.stdin_mode = Stream::kPipe;
    cmd.stderr_mode = err_mode;
    auto out = nimbrel::Run(Context::Background(), cmd);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->out, "0\n1\n2\n");
  }
}

TEST(ProcessLinuxTest, TheDestructorKillsAndCollectsTheChild) {
  Command cmd = TestChild({"hold", "ready"});
  cmd.stderr_mode = Stream::kPipe;
  auto proc = Process::Start(Context::Background(), cmd);
  ASSERT_TRUE(proc.has_value());
  ASSERT_EQ((*proc)->ReadStderrLine(), "ready");
  pid_t pid = static_cast<pid_t>((*proc)->Pid());
  proc->reset();
  // Collected: not even a zombie is left to wait for.
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessLinuxTest, ABareNameIsNotTakenFromARelativeSearchPathEntry) {
  // PATH has a relative entry: whoever controls the working folder would pick
  // the program, so the entry is not searched and the start fails.
  support::TempFolder tmp;
  std::filesystem::path root = tmp.path();
  std::filesystem::create_directories(root / "bin");
  std::filesystem::copy_file(TestChildPath(), root / "bin" / "nimbrel-test-tool");
  std::filesystem::path old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(root);
  ScopedEnv env;
  env.Set("PATH", "bin");
  Command cmd;
  cmd.program = "nimbrel-test-tool";
  cmd.args = {"exit", "5"};
  auto relative = nimbrel::Run(Context::Background(), cmd);
  env.Set("PATH", (root / "bin").string());
  auto absolute = nimbrel::Run(Context::Background(), cmd);
  std::filesystem::current_path(old_cwd);
  ASSERT_FALSE(relative.has_value());
  EXPECT_NE(relative.error().Message().find("nimbrel-test-tool"), std::string::npos);
  ASSERT_TRUE(absolute.has_value()) << absolute.error().Message();
  EXPECT_EQ(absolute->status.code, 5);
}

TEST(ProcessLinuxTest, IgnoredSigpipeIsNotPassedOn) {
  // The child of a process that ignores SIGPIPE still dies of it, as programs
  // expect; and this process survives writing to a child that has gone.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  Command cmd = TestChild({"fds"});
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "kill -PIPE $$; exit 0"};
  auto out = nimbrel::Run(Context::Background(), cmd);
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(out->status.Text(), "signal: broken pipe");
}

}  // namespace
}  // namespace nimbrel
