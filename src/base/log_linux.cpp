#include <fcntl.h>
#include <sys/stat.h>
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

namespace {

Result<int> openLogFile(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const bool root = ::geteuid() == 0;
  // The last step is never a link, and a FIFO planted in its place cannot
  // hold the open. Run as root (the elevated service step writes into the
  // user's log folder), the folder itself must not be a link either.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (root ? O_NOFOLLOW : 0));
  if (dfd < 0) return Fail(Sprintf("open %s: %s", path.c_str(), std::strerror(errno)));
  // A file made here is made with O_EXCL, so that this run knows it made it.
  const int flags_open = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  bool created = true;
  int fd = ::openat(dfd, name.c_str(), flags_open | O_CREAT | O_EXCL, 0600);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::openat(dfd, name.c_str(), flags_open);
  }
  const int open_errno = errno;
  struct stat dst {
  }, st{};
  const bool dir_ok = ::fstat(dfd, &dst) == 0;
  ::close(dfd);
  if (fd < 0) return Fail(Sprintf("open %s: %s", path.c_str(), std::strerror(open_errno)));
  auto refuse = [&](const char* why) -> Result<int> {
    ::close(fd);
    return Fail(Sprintf("open %s: %s", path.c_str(), why));
  };
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return refuse("not a regular file");
  if (root) {
    // A hard link to another file (a planted /etc/passwd) has more than one
    // name; a log file has one, and belongs to root or the folder's owner.
    if (!dir_ok || st.st_nlink != 1 || (st.st_uid != 0 && st.st_uid != dst.st_uid)) {
      return refuse("refusing a file with other names or another owner");
    }
    // The folder's owner keeps writing the file once the service runs as
    // them. Only the file this run made is handed over: a root-owned file
    // that was already there may be anything root wrote, and stays root's.
    if (created && dst.st_uid != 0 && ::fchown(fd, dst.st_uid, dst.st_gid) != 0) {
      return refuse(std::strerror(errno));
    }
  }
  // Logs hold addresses, endpoints and file names: they are the owner's
  // alone. An older log of ours that others could read is narrowed.
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

Result<std::shared_ptr<FileSink>> FileSink::Open(const std::string& path) {
  NIMBREL_ASSIGN_OR_RETURN(const int fd, openLogFile(path));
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
