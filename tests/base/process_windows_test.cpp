/*
 * Checks how the process layer behaves on Windows by starting the testchild helper with different
 * arguments. Kill and Terminate both end a child with exit code 1, and a child's window is hidden
 * unless it is run shown. Environment names are matched without regard to case, a program is found
 * without its ".exe", and only the child's own handles reach it. Results are read from the child's
 * output, its exit status or a note file it writes.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>

#include "base/paths.h"
#include "base/process.h"
#include "base/process_shown_windows.h"
#include "base/testchild.h"
#include "support/scoped_env.h"

namespace nimbrel {
namespace {

using support::ScopedEnv;

TEST(ProcessWindowsTest, KillAndTerminateEndWithExitCodeOne) {
  for (bool terminate : {false, true}) {
    SCOPED_TRACE(terminate ? "Terminate" : "Kill");
    auto proc = Process::Start(Context::Background(), TestChild({"sleep", "600000"}));
    ASSERT_TRUE(proc.has_value()) << proc.error().Message();
    // Both paths must give exit code 1 on Windows. The long sleep keeps the child alive until
    // then, and WaitBounded stops a hang from blocking the test.
    terminate ? (*proc)->Terminate() : (*proc)->Kill();
    ExitStatus status = WaitBounded(**proc);
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(status.Text(), "exit status 1");
  }
}

// Children start hidden; an installer whose progress the user should see
// (msiexec /passive) is started shown.
TEST(ProcessWindowsTest, AChildsWindowIsHiddenUnlessStartedShown) {
  auto hidden = nimbrel::Run(Context::Background(), TestChild({"startup"}));
  ASSERT_TRUE(hidden.has_value()) << hidden.error().Message();
  EXPECT_EQ(Lines(hidden->out), (std::vector<std::string>{"hidden"}));

  // The shown child notes what it was told in a file: it has no pipe.
  const std::string note = TempDir().string() + "\\nimbrel-startup-" + std::to_string(GetCurrentProcessId());
  auto shown = RunShown(TestChild({"startup", note}));
  ASSERT_TRUE(shown.has_value()) << shown.error().Message();
  EXPECT_TRUE(shown->Success());
  std::ifstream in(note);
  std::string got;
  std::getline(in, got);
  in.close();
  EXPECT_EQ(got, "shown");
  std::remove(note.c_str());

  // A shown run still reports the child's own exit code, here the 3 it was told to exit with.
  auto code = RunShown(TestChild({"exit", "3"}));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(code->code, 3);
}

TEST(ProcessWindowsTest, EnvironmentNamesIgnoreCase) {
  ScopedEnv env;
  env.Set("NIMBREL_TEST_MIXED", "old");
  env.Set("NIMBREL_TEST_GONE", "gone");
  Command cmd = TestChild({"env", "NIMBREL_TEST_MIXED", "NIMBREL_TEST_GONE"});
  // The set and unset names differ in case from the inherited ones. The expected output shows that
  // they still replace and remove those variables.
  cmd.set_env = {{"Nimbrel_Test_Mixed", "new"}};
  cmd.unset_env = {"nimbrel_test_gone"};
  auto out = nimbrel::Run(Context::Background(), cmd);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(Lines(out->out), (std::vector<std::string>{"NIMBREL_TEST_MIXED=new", "NIMBREL_TEST_GONE unset"}));

  cmd.args = {"envnames"};
  out = nimbrel::Run(Context::Background(), cmd);
  ASSERT_TRUE(out.has_value());
  auto names = Lines(out->out);
  // The lambda takes the name by value, so it can upper-case its own copy. Exactly one match shows
  // that the mixed-case set replaced the old variable rather than adding a second one beside it.
  auto count = std::count_if(names.begin(), names.end(), [](std::string n) {
    for (char& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return n == "NIMBREL_TEST_MIXED";
  });
  EXPECT_EQ(count, 1);
}

TEST(ProcessWindowsTest, AProgramIsFoundWithoutItsExtension) {
  Command cmd = TestChild({"exit", "7"});
  ASSERT_TRUE(cmd.program.ends_with(".exe"));
  // This drops the four characters ".exe". The run must still start the helper, as its exit code 7
  // proves.
  cmd.program.resize(cmd.program.size() - 4);
  auto out = nimbrel::Run(Context::Background(), cmd);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(out->status.code, 7);
}

TEST(ProcessWindowsTest, OnlyItsOwnHandlesReachTheChild) {
  // An inheritable pipe end made elsewhere in this process, not for the child.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(CreatePipe(&r, &w, &sa, 0));
  Command cmd = TestChild({"hold", "ready"});
  cmd.stderr_mode = Stream::kPipe;
  auto proc = Process::Start(Context::Background(), cmd);
  ASSERT_TRUE(proc.has_value()) << proc.error().Message();
  // Waiting for "ready" makes sure the child is running before the write end is closed here.
  ASSERT_EQ((*proc)->ReadStderrLine(), "ready");
  CloseHandle(w);
  // With our write end closed the pipe is broken, unless the child holds a copy.
  DWORD available = 0;
  // If the child held an inherited copy of w, the pipe would still have a writer and the peek
  // would succeed.
  BOOL peeked = PeekNamedPipe(r, nullptr, 0, nullptr, &available, nullptr);
  // The error is read at once, before any other call can overwrite it.
  DWORD err = GetLastError();
  EXPECT_FALSE(peeked) << "the child inherited a handle that was not its own";
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_BROKEN_PIPE));
  CloseHandle(r);
}

}  // namespace
}  // namespace nimbrel
