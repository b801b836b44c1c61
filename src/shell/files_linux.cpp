#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/paths.h"
#include "shell/internal_linux.h"

namespace nimbrel::shell {
namespace {

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error osError(const char* op, const std::filesystem::path& path, int err) {
  return Error(Sprintf("%s %s: %s", op, PathText(path).c_str(), errnoText(err).c_str()));
}

}  // namespace

Result<std::optional<std::string>> readFileIfExists(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(osError("open", path, errno));
  }
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(osError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

Status writeFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  // A file that is a link (kept in a dotfiles folder, say) stays a link: the
  // new text replaces the link's target.
  std::filesystem::path target = path;
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) {
    auto resolved = std::filesystem::canonical(path, ec);
    if (!ec) target = resolved;
  }
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return Fail("create " + PathText(target.parent_path()) + ": " + ec.message());

  struct stat st;
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

  std::string tmpl = PathText(target.parent_path() / ("." + PathText(target.filename()) + ".XXXXXX"));
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail(osError("create", tmpl, errno));
  std::filesystem::path tmp = tmpl;
  auto fail = [&](const char* op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(osError(op, op == std::string_view("rename") ? target : tmp, err));
  };
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail("rename", errno);
  ::close(fd);
  return Ok();
}

Status removeFile(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Ok();
  return Fail(osError("remove", path, errno));
}

}  // namespace nimbrel::shell
