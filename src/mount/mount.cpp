#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "base/paths.h"
#include "base/process.h"
#include "base/queue.h"
#include "mount/internal.h"
#include "mount/mount.h"
#include "rclone/rclone.h"

namespace nimbrel::mount {
namespace {

using namespace std::chrono_literals;

bool isOctal(char c) { return c >= '0' && c <= '7'; }

// How often rclone's end and the caller's are looked at while the mount
// table is watched.
constexpr std::chrono::milliseconds kWatchSlice{50};

// rclone's lines kept for the error of a mount that ends at once.
constexpr size_t kKeptLines = 5;
class RcloneMount : public Mount {
 public:
  RcloneMount(std::string dir, std::unique_ptr<Process> proc, std::shared_ptr<Logger> log,
              std::chrono::milliseconds exit_wait)
      : dir_(std::move(dir)), out_(std::make_shared<Output>(std::move(proc), std::move(log))), exit_wait_(exit_wait) {
    reader_ = std::thread([out = out_] { out->read(); });
  }

  // Bounded by Unmount's wait: when rclone has not ended by then (a process
  // stuck in the kernel, or a child of it still holding its standard error),
  // the reader is left to finish on its own. It owns what it uses.
  ~RcloneMount() override {
    (void)Unmount(Context::Background());
    if (exited()) {
      reader_.join();
    } else {
      out_->log->Warn("rclone has not ended; no longer waiting for it", {{"dir", dir_}});
      reader_.detach();
    }
  }

  const std::string& Dir() const override { return dir_; }

  Status Unmount(const Context& ctx) override {
    std::lock_guard<std::mutex> once(once_);
    if (unmounted_) return Ok();
    unmounted_ = true;

    out_->proc->Kill();
    Status result;
    auto [wait_ctx, cancel] = WithTimeout(ctx, exit_wait_);
    if (auto status = out_->done.Take(wait_ctx)) {
      out_->done.Offer(*status);
      if (!status->Success()) result = Fail(ExitError(*status));
    } else if (ctx.Done()) {
      result = Fail(*ctx.Err());
    } else {
      result = Fail("rclone did not exit");
    }
    cancel();
    // The process was killed on purpose: its exit is the expected outcome.
    if (!result) {
      const std::string& text = result.error().Message();
      if (text.find("killed") != std::string::npos || text.find("exit status") != std::string::npos) result = Ok();
    }
    releasePlace(dir_);
    return result;
  }

  // The exit status once rclone has ended, left in place for Unmount.
  std::optional<ExitStatus> exited() {
    auto status = out_->done.Poll();
    if (status) out_->done.Offer(*status);
    return status;
  }

  // Waits up to `d` (or until the context ends) for rclone to end.
  std::optional<ExitStatus> waitExit(const Context& ctx, std::chrono::steady_clock::duration d) {
    auto status = out_->done.TakeUntil(ctx, std::chrono::steady_clock::now() + d);
    if (status) out_->done.Offer(*status);
    return status;
  }

  std::string keptLines() {
    std::lock_guard<std::mutex> lock(out_->mu);
    std::string out;
    for (const auto& line : out_->lines) {
      if (!out.empty()) out += "\n";
      out += line;
    }
    return out;
  }

 private:
  // The process and what its reader fills, shared with the reader so that
  // the reader may outlive the mount.
  struct Output {
    Output(std::unique_ptr<Process> p, std::shared_ptr<Logger> l) : proc(std::move(p)), log(std::move(l)) {}

    void read() {
      while (auto line = proc->ReadStderrLine()) {
        log->Info("rclone", {{"msg", *line}});
        std::lock_guard<std::mutex> lock(mu);
        lines.push_back(std::move(*line));
        if (lines.size() > kKeptLines) lines.pop_front();
      }
      // Whatever the line reader gave up on is drained, so rclone never
      // blocks on a full pipe.
      (void)proc->ReadAllStderr();
      done.Offer(proc->Wait());
    }

    std::unique_ptr<Process> proc;
    std::shared_ptr<Logger> log;
    Queue<ExitStatus> done{1};
    std::mutex mu;  // guards `lines`
    std::deque<std::string> lines;
  };

  const std::string dir_;
  std::shared_ptr<Output> out_;
  const std::chrono::milliseconds exit_wait_;
  std::mutex once_;
  bool unmounted_ = false;
  std::thread reader_;
};

// The options' check, run on a thread of its own from its creation on; its
// end is waited for (and its context ended) on every way out.
class concurrentCheck {
 public:
  concurrentCheck(const Context& ctx, std::function<Status(const Context&)> check) {
    if (!check) return;
    auto [check_ctx, cancel] = WithCancel(ctx);
    cancel_ = cancel;
    thread_ = std::thread([this, check = std::move(check), check_ctx] {
      Status st = check(check_ctx);
      done_.Offer(std::move(st));
    });
  }
  ~concurrentCheck() {
    if (thread_.joinable()) {
      cancel_();
      thread_.join();
    }
  }
  concurrentCheck(const concurrentCheck&) = delete;
  concurrentCheck& operator=(const concurrentCheck&) = delete;

  // The check's outcome once it has ended (success when there is none);
  // nothing while it runs.
  std::optional<Status> poll() {
    if (!thread_.joinable()) return Ok();
    if (!result_) result_ = done_.Poll();
    return result_;
  }
  // Waits for the check's outcome. The check ends with the caller's context,
  // so this wait is as long as the check's own limit at most.
  Status wait() {
    if (!thread_.joinable()) return Ok();
    if (!result_) result_ = done_.Take(Context::Background());
    return *result_;
  }

 private:
  CancelFunc cancel_;
  std::thread thread_;
  Queue<Status> done_{1};
  std::optional<Status> result_;
};

}  // namespace

std::vector<std::string> mountArgs(const std::string& remote, const Options& options) {
  // Options first, then "--": a remote or a place from the settings that
  // starts with "-" is never taken as an option of rclone's.
  std::vector<std::string> args = {"mount",
                                   "--volname",
                                   options.VolumeName,
                                   "--vfs-cache-mode",
                                   "writes",
                                   "--vfs-cache-max-age",
                                   "2m",
                                   "--dir-cache-time",
                                   "30s",
                                   "--log-level",
                                   "INFO"};
  for (auto& a : consoleArgs()) args.push_back(std::move(a));
  if (options.ReadOnly) args.push_back("--read-only");
  if (options.Shared) {
    for (auto& a : sharedArgs()) args.push_back(std::move(a));
  }
  args.insert(args.end(), {"--", remote, options.Dir});
  return args;
}

Result<std::unique_ptr<Mount>> mountRemote(const Context& ctx, const std::string& remote, const Options& options,
                                           const Timing& timing) {
  if (!Installed().Installed) return Fail(driverMissing());
  NIMBREL_ASSIGN_OR_RETURN(auto exe, rclone::Path());
  std::shared_ptr<Logger> log = options.Log ? options.Log : DefaultLogger();
  const std::string& place = options.Dir;
  if (place.empty()) return Fail("no mount location");
  NIMBREL_RETURN_IF_ERROR(CheckMountPlace(place));
  NIMBREL_RETURN_IF_ERROR(preparePlace(place));

  // The check runs while rclone starts: starting rclone, a program of a
  // few hundred milliseconds' start of its own, only after it would add that
  // to every start.
  concurrentCheck check(ctx, options.Check);
  // Watching starts before rclone, so that its mount cannot come unseen.
  MountTableWatch table;
  Command cmd{PathText(exe), mountArgs(remote, options)};
  cmd.stderr_mode = Stream::kPipe;
  cmd.set_env = options.Env;
  auto started = Process::Start(Context::Background(), std::move(cmd));
  if (!started) return Fail(Wrap(std::move(started).error(), "start rclone mount"));
  auto m = std::make_unique<RcloneMount>(place, std::move(*started), log, timing.exit_wait);

  const auto give_up = std::chrono::steady_clock::now() + timing.limit;
  for (;;) {
    if (ctx.Done()) {
      (void)m->Unmount(Context::Background());
      return Fail(*ctx.Err());
    }
    if (auto checked = check.poll(); checked && !*checked) {
      (void)m->Unmount(Context::Background());
      return Fail(checked->error());
    }
    if (auto status = m->exited()) {
      if (Status checked = check.wait(); !checked) return Fail(checked.error());
      Error err = ExitError(*status);
      return Fail(
          Error::Wrapped(Sprintf("rclone mount exited: %s\n%s", err.Message().c_str(), m->keptLines().c_str()), err));
    }
    if (IsMountPoint(place)) {
      if (Status checked = check.wait(); !checked) {
        (void)m->Unmount(Context::Background());
        return Fail(checked.error());
      }
      log->Info("mounted", {{"label", options.VolumeName}, {"dir", place}, {"remote", remote}});
      return m;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= give_up) break;
    // Wakes when the mount table changes (where the system tells), else
    // sleeps one poll interval but wakes at once when rclone ends or the
    // caller gives up. While the table is watched, rclone's end and the
    // caller's are looked at every kWatchSlice.
    const auto wait = std::min<std::chrono::steady_clock::duration>(timing.poll, give_up - now);
    if (table.Supported()) {
      (void)table.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::min<std::chrono::steady_clock::duration>(wait, kWatchSlice)));
    } else {
      (void)m->waitExit(ctx, wait);
    }
  }
  (void)m->Unmount(Context::Background());
  return Fail("the drive did not appear within 45 seconds");
}

Result<std::unique_ptr<Mount>> MountRemote(const Context& ctx, const std::string& remote, const Options& options) {
  return mountRemote(ctx, remote, options, Timing{});
}

std::vector<std::string> mountPointsOf(const std::string& mountinfo) {
  // Each line: id parent major:minor root mount-point options ... ; blanks,
  // tabs, line feeds and backslashes in paths are written as \ooo.
  std::vector<std::string> out;
  std::istringstream lines(mountinfo);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 5 && fields >> field; ++i) {
      if (i < 4) continue;
      std::string path;
      for (size_t j = 0; j < field.size(); ++j) {
        if (field[j] == '\\' && j + 3 < field.size() && isOctal(field[j + 1]) && isOctal(field[j + 2]) &&
            isOctal(field[j + 3])) {
          path += static_cast<char>((field[j + 1] - '0') * 64 + (field[j + 2] - '0') * 8 + (field[j + 3] - '0'));
          j += 3;
        } else {
          path += field[j];
        }
      }
      out.push_back(std::move(path));
    }
  }
  return out;
}

}  // namespace nimbrel::mount
