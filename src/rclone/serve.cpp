/*
 * Runs rclone serve nfs on a free loopback port and manages it as a Server. Serve starts the
 * process and a reader thread that logs stderr and keeps its last five lines. It then polls until
 * the port accepts a connection, the process exits, the context ends or 15 seconds pass. The
 * reader posts the exit status to done_ once stderr closes, and both Serve and Stop consult done_.
 * Stop acts only once: it terminates the process, then kills it if needed.
 */
#include "rclone/serve.h"

#include <chrono>

#include "base/net.h"
#include "base/paths.h"
#include "rclone/internal.h"
#include "rclone/rclone.h"

namespace nimbrel::rclone {

namespace {

using namespace std::chrono_literals;

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

}  // namespace

Result<int> freePort() { return FreeLoopbackPort(); }

Server::~Server() {
  (void)Stop();
  // A first Stop still running elsewhere finishes before anything goes.
  std::lock_guard<std::mutex> wait_for_stop(stop_mu_);
  // The reader is joined only after Stop has finished, because the reader posts the status Stop
  // waits for.
  if (reader_.joinable()) reader_.join();
}

void Server::readOutput() {
  while (auto line = cmd_->ReadStderrLine()) {
    log_->Info("rclone", {{"msg", *line}});
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(std::move(*line));
    // Only the last five lines are kept for error messages, while the log sees every line.
    if (lines_.size() > 5) lines_.erase(lines_.begin());
  }
  // The status is posted only after stderr closes, so done_ holds it only once all output has been
  // read.
  done_.Offer(cmd_->Wait());
}

std::vector<std::string> Server::lastLines() {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

Status Server::Stop() {
  // The exchange lets only the first caller act. A later call returns Ok at once, even while the
  // first is still stopping, which is why the destructor also takes stop_mu_.
  if (stop_called_.exchange(true)) return Ok();
  std::lock_guard<std::mutex> working(stop_mu_);
  if (!cmd_) return Ok();
  // An exit that happened before the stop is rclone's own failure (or
  // success); anything after it was caused by the stop.
  if (std::optional<ExitStatus> ended = done_.Poll()) {
    if (!ended->Success()) return Fail(ExitError(*ended));
    return Ok();
  }
  std::optional<ExitStatus> before = cmd_->TryWait();
  cmd_->Terminate();
  // The process gets five seconds to exit after Terminate; after that it is killed, and the wait
  // for the reader's status has no limit.
  auto result = done_.TakeUntil(Context::Background(), Context::Clock::now() + 5s);
  if (!result) {
    cmd_->Kill();
    result = done_.Take(Context::Background());
  }
  if (before && !before->Success()) return Fail(ExitError(*before));
  return Ok();
}

Result<std::unique_ptr<Server>> Serve(const Context& ctx, const std::string& remote_path, bool read_only, Logger* log) {
  NIMBREL_ASSIGN_OR_RETURN(auto exe, Path());
  std::unique_ptr<Server> server(new Server());
  if (log == nullptr) {
    server->default_log_ = DefaultLogger();
    log = server->default_log_.get();
  }
  server->log_ = log;
  NIMBREL_ASSIGN_OR_RETURN(int port, freePort());

  Command cmd;
  cmd.program = PathText(exe);
  cmd.args = {"serve",
              "nfs",
              "--addr",
              "127.0.0.1:" + std::to_string(port),
              "--nfs-cache-type",
              "memory",
              "--vfs-cache-mode",
              "writes",
              "--vfs-cache-max-age",
              "2m",
              "--dir-cache-time",
              "30s",
              "--log-level",
              "INFO"};
  if (read_only) cmd.args.push_back("--read-only");
  // After "--" the remote is never taken as an option.
  cmd.args.insert(cmd.args.end(), {"--", remote_path});
  cmd.stderr_mode = Stream::kPipe;
  // Not tied to the context: the server outlives this call and ends by Stop.
  auto started = Process::Start(Context::Background(), std::move(cmd));
  if (!started) return Fail(Wrap(std::move(started).error(), "start rclone"));
  server->Port = port;
  server->RemotePath = remote_path;
  server->cmd_ = std::move(*started);
  // The reader holds a raw pointer, and the destructor joins it before the Server goes.
  server->reader_ = std::thread([s = server.get()] { s->readOutput(); });

  // The 15-second limit is on this loop's own clock, apart from the caller's context, which is
  // checked on each round.
  const auto give_up = Context::Clock::now() + 15s;
  while (Context::Clock::now() < give_up) {
    if (auto err = ctx.Err()) {
      (void)server->Stop();
      return Fail(*err);
    }
    if (auto status = server->done_.Poll()) {
      // Poll took the status, so it is offered back: Stop, run later by the destructor, then finds
      // it and returns the exit error instead of signalling.
      server->done_.Offer(*status);
      return Fail(Error::Wrapped(
          Sprintf("rclone exited: %s\n%s", status->Text().c_str(), joinLines(server->lastLines()).c_str()),
          ExitError(*status)));
    }
    // Each round tries one connection for up to 300 ms and then sleeps 200 ms, so the port is
    // tried at most about twice a second.
    if (DialTcp("127.0.0.1", port, 300ms)) {
      log->Info("rclone serving", {{"remote", remote_path}, {"port", port}});
      return server;
    }
    ctx.SleepFor(200ms);
  }
  (void)server->Stop();
  return Fail("rclone did not start listening in time");
}

}  // namespace nimbrel::rclone
