// Running the program again as root: through pkexec, or directly when this
// process is root already.
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/paths.h"
#include "base/process.h"
#include "config/config.h"
#include "shell/internal_linux.h"
#include "shell/shell.h"

namespace nimbrel::shell {
namespace {

// The exit code reported for a run still going after the wait, the same one
// the Windows build reads for a process that is still active.
constexpr int kStillActive = 259;

std::string stepFailed(const ElevateOptions& opts, int code) {
  std::string text = Sprintf("the elevated step failed (exit %d); see the log", code);
  if (!opts.log.empty()) text += " " + PathText(opts.log);
  return text;
}

}  // namespace

Status elevateWith(const ElevateOptions& opts, const std::vector<std::string>& args) {
  Command cmd;
  if (opts.as_root) {
    cmd.program = PathText(opts.exe);
    cmd.args = args;
  } else {
    if (opts.pkexec.empty()) return Fail("administrator approval was not given: pkexec is not installed");
    cmd.program = PathText(opts.pkexec);
    cmd.args.push_back(PathText(opts.exe));
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  }
  // The elevated run keeps the terminal's streams, so a password prompt of a
  // text-mode agent and the step's own errors reach the user.
  cmd.stdin_mode = Stream::kInherit;
  cmd.stdout_mode = Stream::kInherit;
  cmd.stderr_mode = Stream::kInherit;
  auto started = Process::Start(Context::Background(), std::move(cmd));
  if (!started) return Fail(Wrap(started.error(), "administrator approval was not given"));

  // A waiter thread owns the process; one that outlives the wait is left to
  // finish (and be reaped) on its own rather than killed half-way.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<ExitStatus> status;
  };
  auto shared = std::make_shared<Shared>();
  std::shared_ptr<Process> proc = std::move(*started);
  std::thread([shared, proc] {
    ExitStatus st = proc->Wait();
    std::lock_guard lock(shared->mu);
    shared->status = st;
    shared->cv.notify_all();
  }).detach();

  std::unique_lock lock(shared->mu);
  if (!shared->cv.wait_for(lock, opts.wait, [&] { return shared->status.has_value(); })) {
    return Fail(stepFailed(opts, kStillActive));
  }
  const ExitStatus st = *shared->status;
  if (st.Success()) return Ok();
  // pkexec exits 126 when the user dismisses the prompt and 127 when not
  // authorised.
  if (!opts.as_root && st.exited && (st.code == 126 || st.code == 127)) {
    return Fail(Error::Wrapped("administrator approval was not given: " + st.Text(), ExitError(st)));
  }
  return Fail(Error::Wrapped(stepFailed(opts, st.exited ? st.code : -1), ExitError(st)));
}

Status Elevate(const std::vector<std::string>& args) {
  ElevateOptions opts;
  auto exe = ExecutablePath();
  if (!exe) return Fail(Wrap(exe.error(), "administrator approval was not given"));
  opts.exe = *exe;
  opts.as_root = ::geteuid() == 0;
  if (auto p = LookPath("pkexec")) opts.pkexec = *p;
  std::vector<std::string> run = args;
  if (args.size() == 2 && args[0] == "service" && (args[1] == "install" || args[1] == "uninstall")) {
    // pkexec gives the step root's environment, which finds root's files:
    // it is told the user's settings, rclone configuration and home, and
    // writes its log into the user's log folder (made here, as the user),
    // which a failure names.
    NIMBREL_ASSIGN_OR_RETURN(ServiceUser user, installingUser());
    run.insert(run.end(), {"-config", PathText(user.config), "-rclone-config", PathText(user.rclone_config), "-home",
                           PathText(user.home)});
    if (auto dir = config::LogDir()) opts.log = *dir / "service.log";
  }
  return elevateWith(opts, run);
}

}  // namespace nimbrel::shell
