// Linux: the package manager removes the program, a mount is a folder on
// another device than its parent (or one that cannot be read at all, as a
// stale FUSE mount), and the uninstall's deletion walks the tree itself.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/paths.h"
#include "mount/mount.h"
#include "ui/apt_linux.h"
#include "ui/uninstall_os.h"
#include "update/update.h"

namespace nimbrel::ui::os {
namespace {

// "\040" and the like in /proc/self/mountinfo stand for the byte they encode.
std::string unescapeMountPath(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Every mount point of this process's view, as the kernel lists them.
std::set<std::string> mountPoints() {
  std::set<std::string> out;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    if (fields >> id >> parent >> dev >> root >> point) out.insert(unescapeMountPath(point));
  }
  return out;
}

struct Walk {
  std::set<std::string> mounts;
  dev_t dev = 0;
  std::vector<std::string> left;  // what was not entered, with the reason
  std::vector<std::string> errors;
};

// Empties the folder open as `fd` (whose path is `path`) and closes it.
void emptyFolder(Walk& w, int fd, const std::string& path) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    w.errors.push_back("open " + path + ": " + std::strerror(errno));
    ::close(fd);
    return;
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  for (const std::string& name : names) {
    const std::string child = path + "/" + name;
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // A mount whose server is gone answers ENOTCONN: never touched.
      if (errno != ENOENT) w.left.push_back(child + " (" + std::strerror(errno) + ")");
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      // Files, and links themselves: a link is removed, never followed.
      if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
        w.errors.push_back("remove " + child + ": " + std::strerror(errno));
      }
      continue;
    }
    if (st.st_dev != w.dev || w.mounts.count(child) > 0) {
      w.left.push_back(child + " (a mount point)");
      continue;
    }
    const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      w.errors.push_back("open " + child + ": " + std::strerror(errno));
      continue;
    }
    // What was opened is what was looked at: the same folder on the same
    // device, not one swapped in meanwhile.
    struct stat opened {};
    if (::fstat(sub, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
      w.left.push_back(child + " (it changed while it was deleted)");
      ::close(sub);
      continue;
    }
    emptyFolder(w, sub, child);
    if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST) {
      w.errors.push_back("remove " + child + ": " + std::strerror(errno));
    }
  }
  ::closedir(dir);
}

}  // namespace

Status StartUninstaller(const Context& ctx, const std::filesystem::path&) {
  return RunAptGet(ctx, "remove", "nimbrel",
                   "apt-get is not installed: remove the package nimbrel with your package manager");
}

bool MayBeMount(const std::filesystem::path& place) {
  struct stat st {};
  struct stat parent {};
  if (::lstat(place.c_str(), &st) != 0) return true;
  const std::filesystem::path up = place.parent_path().empty() ? std::filesystem::path(".") : place.parent_path();
  if (::stat(up.c_str(), &parent) != 0) return true;
  if (st.st_dev != parent.st_dev) return true;
  return S_ISDIR(st.st_mode) && mount::IsMountPoint(PathText(place));
}

Status RemoveTree(const std::filesystem::path& place) {
  const std::string path = PathText(place.lexically_normal());
  std::string clean = path;
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  struct stat st {};
  if (::lstat(clean.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail("delete " + clean + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(clean.c_str()) != 0 && errno != ENOENT) return Fail("delete " + clean + ": " + std::strerror(errno));
    return Ok();
  }
  Walk w;
  w.mounts = mountPoints();
  if (w.mounts.count(clean) > 0) return Fail("delete " + clean + ": left alone, it is a mount point");
  w.dev = st.st_dev;
  const int fd = ::open(clean.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail("delete " + clean + ": " + std::strerror(errno));
  emptyFolder(w, fd, clean);
  if (w.left.empty() && w.errors.empty() && ::rmdir(clean.c_str()) != 0 && errno != ENOENT) {
    w.errors.push_back("remove " + clean + ": " + std::strerror(errno));
  }
  return TreeOutcome(clean, w.left, w.errors);
}

Status RemoveOtherFiles() {
  std::vector<std::string> errors;
  auto remove = [&](const std::filesystem::path& p) {
    if (Status st = RemoveTree(p); !st) errors.push_back(st.error().Message());
    // Its "Nimbrel" folder, when nothing else is in it.
    std::error_code ec;
    if (p.parent_path().filename() == "Nimbrel") std::filesystem::remove(p.parent_path(), ec);
  };
  if (auto data = UserDataDir()) remove(*data / "Nimbrel" / "secret.key");
  if (auto updates = update::DownloadFolder()) remove(*updates);
  if (errors.empty()) return Ok();
  std::string text;
  for (const std::string& e : errors) text += (text.empty() ? "" : "; ") + e;
  return Fail(text);
}

}  // namespace nimbrel::ui::os
