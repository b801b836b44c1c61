// On Linux the instance lives under an abstract socket name, which any user
// can bind: neither side believes a peer of another user.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ui/toolkit/instance.h"

namespace nimbrel::ui::tk {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

sockaddr_un abstractAddress(const std::string& name, socklen_t* len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return addr;
}

// Reads what arrives on `fd` until its end or 5 s of silence, into `buf`
// (plain system calls only: the forked children use it too).
size_t readSome(int fd, char* buf, size_t size) {
  size_t got = 0;
  while (got < size) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = read(fd, buf + got, size - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

std::string readSome(int fd) {
  char buf[512];
  return std::string(buf, readSome(fd, buf, sizeof buf));
}

// Runs `body` in a child process that has become the user nobody; its
// standard output comes back through `out` and its exit status is returned.
template <class Body>
int asNobody(Body body, int* out_read) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0) _exit(90);
    _exit(body(pipe_fds[1]));
  }
  close(pipe_fds[1]);
  *out_read = pipe_fds[0];
  return pid;
}

class SingleInstanceLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "this test needs root (as CI runs) to start a process of another user";
    key_ = "nimbrel-test:" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ":" +
           std::to_string(getpid());
  }
  std::string key_;
};

// A program of another user that took the name first gets no page and is not
// taken for the running copy: the claim fails and this copy runs on its own.
TEST_F(SingleInstanceLinux, AHolderOfAnotherUserIsNotHandedThePage) {
  socklen_t len = 0;
  const sockaddr_un addr = abstractAddress(InstanceName(key_), &len);
  int ready = -1;
  const pid_t squatter = asNobody(
      [&](int out) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 || listen(fd, 4) != 0) return 91;
        (void)!write(out, "R", 1);
        // Answers like a running copy and reports what it was told.
        const int c = accept(fd, nullptr, nullptr);
        if (c < 0) return 92;
        (void)!write(c, "ok\n", 3);
        char told[512];
        (void)!write(out, told, readSome(c, told, sizeof told));
        return 0;
      },
      &ready);
  ASSERT_GT(squatter, 0);
  char r = 0;
  ASSERT_EQ(read(ready, &r, 1), 1) << "the squatter could not bind the name";

  auto claim = ClaimInstance(key_, "accounts", [](InstanceRequest, const std::string&) { return true; });
  ASSERT_FALSE(claim) << "handed over to another user's program";
  EXPECT_EQ(claim.error().Message(), "single instance: the instance is held by a program of another user (uid 65534)");
  const std::string told = readSome(ready);
  EXPECT_EQ(told, "") << "the page went to another user's program";
  close(ready);
  int status = 0;
  kill(squatter, SIGKILL);
  waitpid(squatter, &status, 0);
}

// A process of another user that asks the running copy is not heard.
TEST_F(SingleInstanceLinux, AQuestionFromAnotherUserIsNotHeard) {
  std::atomic<bool> asked{false};
  auto first = ClaimInstance(key_, "", [&](InstanceRequest, const std::string&) {
    asked = true;
    return true;
  });
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_NE(first->server, nullptr);
  socklen_t len = 0;
  const sockaddr_un addr = abstractAddress(InstanceName(key_), &len);
  int answer = -1;
  const pid_t asker = asNobody(
      [&](int out) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) return 91;
        // The running copy may already have hung up on us: no SIGPIPE for that.
        (void)!send(fd, "show settings\n", 14, MSG_NOSIGNAL);
        char got[512];
        (void)!write(out, got, readSome(fd, got, sizeof got));
        return 0;
      },
      &answer);
  ASSERT_GT(asker, 0);
  EXPECT_EQ(readSome(answer), "");
  close(answer);
  int status = 0;
  ASSERT_EQ(waitpid(asker, &status, 0), asker);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  first->server.reset();  // joins the listener: every question has been handled
  EXPECT_FALSE(asked);
}

// A copy of this user whose channel takes no request (hung, or its queue
// full) is not run beside: the later start gives up without running.
TEST_F(SingleInstanceLinux, AHolderThatNeverAnswersIsNotRunBeside) {
  socklen_t len = 0;
  const sockaddr_un addr = abstractAddress(InstanceName(key_), &len);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&addr), len), 0);
  ASSERT_EQ(listen(fd, 64), 0);  // never accepts
  auto claim = ClaimInstance(key_, "drives", [](InstanceRequest, const std::string&) { return true; },
                             {.exchange = 500ms, .closing = 1500ms});
  close(fd);
  ASSERT_TRUE(claim) << claim.error().Message();
  EXPECT_TRUE(claim->held);
  EXPECT_EQ(claim->server, nullptr) << "a second copy would run";
  EXPECT_FALSE(claim->handed_over);
}

// SIGHUP (the terminal or the session gone) asks for the end like SIGTERM,
// and the mask of before is back once the watch goes. Run in a fresh
// process: a thread started before the watch would take the signal itself.
int hangUpAndMask() {
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  if (sigismember(&before, SIGHUP)) return 10;
  std::mutex mu;
  std::condition_variable cv;
  int stops = 0;
  {
    auto watch = WatchStopSignals([&] {
      std::lock_guard lock(mu);
      ++stops;
      cv.notify_all();
    });
    if (!watch) return 11;
    int want = 0;
    for (int sig : {SIGHUP, SIGTERM}) {
      if (kill(getpid(), sig) != 0) return 12;
      ++want;
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, 5s, [&] { return stops >= want; })) return 20 + sig;
    }
  }
  sigset_t after;
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  for (int sig : {SIGHUP, SIGTERM, SIGINT}) {
    if (sigismember(&after, sig)) return 40 + sig;
  }
  return 0;
}

TEST(StopSignals, HangUpAsksForTheEndAndTheMaskComesBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(hangUpAndMask()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nimbrel::ui::tk
