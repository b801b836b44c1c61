/*
 * Writes icon bytes to a file on POSIX systems: one open that creates or truncates, a write loop
 * until every byte is out, then close. Each failing call's errno becomes an Error naming the
 * operation and the path.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/paths.h"
#include "icons/icons.h"

namespace nimbrel::icons {
namespace {

Error errnoError(const char* op, const std::filesystem::path& path, int err) {
  return Error(Sprintf("%s %s: %s", op, PathText(path).c_str(), std::strerror(err)));
}

}  // namespace

Status WriteIconFile(const std::filesystem::path& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(errnoError("open", path, errno));
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // An interrupted write wrote nothing, so the same bytes are tried again.
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      const int err = errno;
      ::close(fd);
      return Fail(errnoError("write", path, err));
    }
    // A write may take fewer bytes than asked; the rest goes out on the next pass.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // close can still report a write error, so its result is checked too.
  if (::close(fd) != 0) return Fail(errnoError("close", path, errno));
  return Ok();
}

}  // namespace nimbrel::icons
