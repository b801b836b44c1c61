#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/files.h"
#include "base/paths.h"

namespace nimbrel {
namespace {

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error(errnoText(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

Error FileError(std::string_view op, const std::filesystem::path& path, unsigned long code) {
  return Error(Sprintf("%.*s %s: %s", static_cast<int>(op.size()), op.data(), PathText(path).c_str(),
                       errnoText(static_cast<int>(code)).c_str()));
}

Result<std::optional<std::string>> ReadFileIfExists(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(FileError("open", path, errno));
  }
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(FileError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

Status MakeDirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0755) == 0) continue;
    int err = errno;
    // An existing folder is fine, whatever mkdir said about it (EEXIST, or
    // EACCES for a parent the user may not write to).
    struct stat st;
    if (::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Fail(FileError("mkdir", partial, err == EEXIST ? ENOTDIR : err));
  }
  return Ok();
}

Status MakePrivateDir(const std::filesystem::path& dir) {
  if (dir.has_parent_path() && dir.parent_path() != dir) NIMBREL_RETURN_IF_ERROR(MakeDirs(dir.parent_path()));
  if (::mkdir(dir.c_str(), 0700) == 0) return Ok();
  const int err = errno;
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();  // a link the user keeps: theirs to set
    return Fail(FileError("mkdir", dir, err == EEXIST ? ENOTDIR : err));
  }
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return Fail(FileError("chmod", dir, errno));
  return Ok();
}

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned mode, bool keep_mode) {
  // A file that is a link (kept in a dotfiles folder, say) stays a link: the
  // new file replaces the link's target.
  std::filesystem::path target = path;
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) {
    auto resolved = std::filesystem::weakly_canonical(path, ec);
    if (ec) return Fail(Error(Sprintf("resolve link %s: %s", PathText(path).c_str(), ec.message().c_str())));
    target = resolved;
  }
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  if (keep_mode) {
    struct stat st;
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  }

  std::string tmp = PathText(dir / ("." + PathText(target.filename()) + ".tmp-XXXXXX"));
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(FileError("create temporary file in", dir, errno));
  auto fail = [&](Error err) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(err));
  };

  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(FileError("chmod", tmp, errno));
  if (auto st = writeAll(fd, data); !st) return fail(Wrap(st.error(), "write " + tmp));
  if (::fsync(fd) != 0) return fail(FileError("flush", tmp, errno));
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(FileError("close", tmp, errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    return fail(Error(Sprintf("rename %s to %s: %s", tmp.c_str(), PathText(target).c_str(), errnoText(err).c_str())));
  }
  // Makes the rename itself durable. The new file is already in place, and
  // some file systems refuse to flush a folder, so a failure here is not one
  // of the write.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

}  // namespace nimbrel
