// Child processes: an argument list (never a shell), standard streams on pipes,
// tied to a Context or not, killed, waited for.
//
// On Windows every child starts with its window hidden and without a console
// of its own (CREATE_NO_WINDOW); arguments are quoted by the rules the C
// runtime parses them back with.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace nimbrel {

// How a child ended.
struct ExitStatus {
  bool exited = false;  // ended by itself with `code`
  int code = -1;        // exit code when `exited`
  int signal = 0;       // the signal that ended it (POSIX), when not `exited`

  bool Success() const { return exited && code == 0; }
  // "exit status 3", "signal: killed", "signal: terminated", ...
  std::string Text() const;
};

// The error of a run that did not succeed: message ExitStatus::Text(), the
// ExitStatus as payload (reached with As<ExitStatus>).
Error ExitError(const ExitStatus& status);

enum class Stream {
  kNull,     // the null device
  kPipe,     // a pipe the caller reads (or, for standard input, writes)
  kInherit,  // this process's own stream
  kStdout,   // standard error only: the same pipe as standard output (combined output)
};

struct Command {
  std::string program;              // path of the executable
  std::vector<std::string> args;    // arguments after the program name
  std::string dir;                  // working folder; empty: this process's
  std::map<std::string, std::string> set_env;  // added to or replacing this process's environment
  std::vector<std::string> unset_env;          // removed from the child's environment
  Stream stdin_mode = Stream::kNull;
  Stream stdout_mode = Stream::kNull;
  Stream stderr_mode = Stream::kNull;
};

class Process {
 public:
  // Starts the command. With a context, the child is killed when the context
  // ends; Context::Background() means the child is not tied to anything.
  [[nodiscard]] static Result<std::unique_ptr<Process>> Start(const Context& ctx, Command cmd);

  // Kills the child if it is still running and waits for it.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int64_t Pid() const;

  // Reads one line (without its line end, "\r\n" or "\n") from standard output
  // or standard error; nothing at the end of the stream. A line longer than
  // 64 KiB with its line end is cut to its first 65535 bytes, the rest of it
  // is skipped, and reading goes on with the next line.
  std::optional<std::string> ReadStdoutLine();
  std::optional<std::string> ReadStderrLine();
  // Reads the whole rest of a stream.
  std::string ReadAllStdout();
  std::string ReadAllStderr();
  // Writes to standard input; CloseStdin sends its end.
  [[nodiscard]] Status WriteStdin(std::string_view data);
  void CloseStdin();

  // Ends the child at once (SIGKILL; TerminateProcess with exit code 1).
  // Harmless when it has already ended.
  void Kill();
  // Asks the child to end (SIGTERM on POSIX; on Windows the same as Kill).
  void Terminate();

  // Waits for the child to end. Only the first call waits; later calls return
  // the same status.
  ExitStatus Wait();
  // The status when the child has ended, without waiting.
  std::optional<ExitStatus> TryWait();

  struct Impl;

 private:
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The outcome of a command run to its end.
struct RunOutput {
  std::string out;      // standard output (both streams when combined)
  std::string err;      // standard error (empty when combined)
  ExitStatus status;
};

enum class Capture { kSeparate, kCombined };

// Runs the command to its end with standard input from the null device,
// collecting its output. A start failure is the error; a child that ran (even
// unsuccessfully, or killed because the context ended) gives its RunOutput.
[[nodiscard]] Result<RunOutput> Run(const Context& ctx, Command cmd, Capture capture = Capture::kSeparate);

}  // namespace nimbrel
