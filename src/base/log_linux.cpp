#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/log_internal.h"

namespace nimbrel {
namespace {

// Writes the whole record with as few write(2) calls as the kernel allows
// (one for a regular file opened for appending); failures are dropped.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

class QuietStderr : public LogSink {
 public:
  void Write(std::string_view record) override { writeAll(STDERR_FILENO, record); }
};

}  // namespace

namespace logimpl {

LocalTime ToLocal(std::time_t t) {
  LocalTime local;
  // localtime_r reads TZ only once unless asked again.
  ::tzset();
  ::localtime_r(&t, &local.fields);
  local.offset_s = local.fields.tm_gmtoff;
  return local;
}

}  // namespace logimpl

std::shared_ptr<LogSink> StderrSink() {
  static const auto sink = std::make_shared<QuietStderr>();
  return sink;
}

struct FileSink::Impl {
  std::mutex mu;  // keeps Close from pulling the descriptor out from under a write
  int fd = -1;
};

FileSink::FileSink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FileSink::~FileSink() { Close(); }

Result<std::shared_ptr<FileSink>> FileSink::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Sprintf("open %s: %s", path.c_str(), std::strerror(errno)));
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  return std::shared_ptr<FileSink>(new FileSink(std::move(impl)));
}

void FileSink::Write(std::string_view record) {
  std::lock_guard lock(impl_->mu);
  if (impl_->fd >= 0) writeAll(impl_->fd, record);
}

void FileSink::Close() {
  std::lock_guard lock(impl_->mu);
  if (impl_->fd >= 0) {
    ::close(impl_->fd);
    impl_->fd = -1;
  }
}

}  // namespace nimbrel
