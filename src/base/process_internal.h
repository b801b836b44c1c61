// Internals of child processes shared by the per-OS files. Not for use
// outside src/base/process*.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/process.h"

namespace nimbrel::detail {

// The longest line ReadLine returns whole: 64 KiB including its line end, as
// Go's bufio.Scanner with its default buffer.
inline constexpr size_t kMaxLine = 64 * 1024;

// One of a child's output pipes, split into lines. Safe to use from several
// threads; calls are serialised.
class PipeReader {
 public:
  // Reads up to `n` bytes into `buf`: the number read, 0 at the end of the
  // stream, negative on an error (treated as the end).
  using ReadFn = std::function<std::ptrdiff_t(char* buf, size_t n)>;

  explicit PipeReader(ReadFn read) : read_(std::move(read)) {}

  // The next line without "\n" or "\r\n"; nothing at the end of the stream.
  // A line longer than the limit is cut to its first kMaxLine - 1 bytes and
  // the rest of it is skipped.
  std::optional<std::string> ReadLine();
  // Everything not read yet, up to the end of the stream.
  std::string ReadAll();

 private:
  bool fill();  // reads more into buf_; false at the end

  std::mutex mu_;
  ReadFn read_;
  std::string buf_;
  size_t start_ = 0;  // buf_[start_..] is not read yet
  bool eof_ = false;
  bool skipping_ = false;  // inside the rest of a line that was cut
};

// What a child keeps on every platform; each platform's Process::Impl derives
// from it, and the shared member functions of Process reach it through
// Common.
struct ProcessCommon {
  int64_t pid = -1;
  std::unique_ptr<PipeReader> out, err;
  DoneCallback on_done;  // kills the child when the caller's context ends
};

ProcessCommon& Common(Process::Impl& impl);

// Refuses what no platform can pass on: an empty program, NUL bytes, an
// environment name with "=", standard input or output joined to another
// stream.
[[nodiscard]] Status CheckCommand(const Command& cmd);

}  // namespace nimbrel::detail
