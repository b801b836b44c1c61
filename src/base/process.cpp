// The parts of child processes that are the same on every OS: exit texts and
// running a command to its end.
#include "base/process.h"

#include <algorithm>
#include <thread>

#include "base/process_internal.h"

namespace nimbrel {

namespace {
bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }
}  // namespace

Status detail::CheckCommand(const Command& cmd) {
  if (cmd.program.empty()) return Fail("no program given");
  if (hasNul(cmd.program) || hasNul(cmd.dir)) return Fail("program or folder contains a NUL byte");
  for (const auto& arg : cmd.args) {
    if (hasNul(arg)) return Fail("an argument contains a NUL byte");
  }
  for (const auto& [name, value] : cmd.set_env) {
    if (name.empty() || name.find('=') != std::string::npos || hasNul(name) || hasNul(value)) {
      return Fail(Sprintf("invalid environment variable %s", name.c_str()));
    }
  }
  if (cmd.stdin_mode == Stream::kStdout || cmd.stdout_mode == Stream::kStdout) {
    return Fail("only standard error can share standard output");
  }
  return Ok();
}

int64_t Process::Pid() const { return detail::Common(*impl_).pid; }

std::optional<std::string> Process::ReadStdoutLine() {
  auto& c = detail::Common(*impl_);
  return c.out ? c.out->ReadLine() : std::nullopt;
}

std::optional<std::string> Process::ReadStderrLine() {
  auto& c = detail::Common(*impl_);
  return c.err ? c.err->ReadLine() : std::nullopt;
}

std::string Process::ReadAllStdout() {
  auto& c = detail::Common(*impl_);
  return c.out ? c.out->ReadAll() : std::string();
}

std::string Process::ReadAllStderr() {
  auto& c = detail::Common(*impl_);
  return c.err ? c.err->ReadAll() : std::string();
}

namespace {

// Signal numbers as on Linux; the texts are the ones Go's os/exec prints.
const char* signalText(int sig) {
  switch (sig) {
    case 1:
      return "hangup";
    case 2:
      return "interrupt";
    case 3:
      return "quit";
    case 4:
      return "illegal instruction";
    case 5:
      return "trace/breakpoint trap";
    case 6:
      return "aborted";
    case 7:
      return "bus error";
    case 8:
      return "floating point exception";
    case 9:
      return "killed";
    case 10:
      return "user defined signal 1";
    case 11:
      return "segmentation fault";
    case 12:
      return "user defined signal 2";
    case 13:
      return "broken pipe";
    case 14:
      return "alarm clock";
    case 15:
      return "terminated";
    default:
      return nullptr;
  }
}

}  // namespace

std::string ExitStatus::Text() const {
  if (exited) {
    // Windows exit codes are 32-bit unsigned (0xC0000005 and friends).
    if (code < 0) return Sprintf("exit status %u", static_cast<unsigned>(code));
    return Sprintf("exit status %d", code);
  }
  if (signal > 0) {
    if (const char* text = signalText(signal)) return Sprintf("signal: %s", text);
    return Sprintf("signal: signal %d", signal);
  }
  return "unknown exit status";
}

Error ExitError(const ExitStatus& status) { return Error(status.Text()).WithPayload(status); }

Result<RunOutput> Run(const Context& ctx, Command cmd, Capture capture) {
  cmd.stdin_mode = Stream::kNull;
  cmd.stdout_mode = Stream::kPipe;
  cmd.stderr_mode = capture == Capture::kCombined ? Stream::kStdout : Stream::kPipe;
  NIMBREL_ASSIGN_OR_RETURN(std::unique_ptr<Process> proc, Process::Start(ctx, std::move(cmd)));

  RunOutput result;
  // Both pipes are drained at once: a child that fills one while we wait on
  // the other would otherwise never finish.
  std::thread err_reader;
  if (capture == Capture::kSeparate) {
    err_reader = std::thread([&] { result.err = proc->ReadAllStderr(); });
  }
  result.out = proc->ReadAllStdout();
  if (err_reader.joinable()) err_reader.join();
  result.status = proc->Wait();
  return result;
}

}  // namespace nimbrel

namespace nimbrel::detail {

bool PipeReader::fill() {
  if (eof_) return false;
  if (start_ > 0 && start_ * 2 >= buf_.size()) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  char chunk[16384];
  std::ptrdiff_t n = read_(chunk, sizeof chunk);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(chunk, static_cast<size_t>(n));
  return true;
}

std::optional<std::string> PipeReader::ReadLine() {
  std::lock_guard<std::mutex> lock(mu_);
  size_t searched = 0;  // bytes after start_ known to hold no line feed (kept by compaction)
  for (;;) {
    if (skipping_) {
      // The rest of a line that was cut: dropped up to and with its line feed.
      size_t nl = buf_.find('\n', start_);
      if (nl == std::string::npos) {
        start_ = buf_.size();
        if (!fill()) return std::nullopt;
        continue;
      }
      start_ = nl + 1;
      skipping_ = false;
    }
    size_t pending = buf_.size() - start_;
    size_t limit = std::min(pending, kMaxLine);
    size_t nl = buf_.find('\n', start_ + searched);
    if (nl != std::string::npos && nl - start_ < limit) {
      std::string line = buf_.substr(start_, nl - start_);
      start_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    searched = pending;
    if (pending >= kMaxLine) {
      // Too long: the line is cut at the limit and reading goes on with the
      // next one, so the child never blocks on a pipe nobody drains.
      std::string line = buf_.substr(start_, kMaxLine - 1);
      start_ += kMaxLine - 1;
      skipping_ = true;
      return line;
    }
    if (!fill()) {
      if (pending == 0) return std::nullopt;
      std::string line = buf_.substr(start_);
      start_ = buf_.size();
      if (line.back() == '\r') line.pop_back();
      return line;
    }
  }
}

std::string PipeReader::ReadAll() {
  std::lock_guard<std::mutex> lock(mu_);
  while (fill()) {
  }
  std::string rest = buf_.substr(start_);
  buf_.clear();
  start_ = 0;
  return rest;
}

}  // namespace nimbrel::detail
