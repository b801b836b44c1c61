// rclone mounts on FUSE.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "base/paths.h"
#include "base/process.h"
#include "mount/internal.h"
#include "mount/mount.h"

namespace nimbrel::mount {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readMountinfo() {
  std::ifstream in("/proc/self/mountinfo");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The place as the kernel lists it: absolute, without "." and "..", with the
// links of its parent folders resolved (the place itself is not followed).
std::string listedForm(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(PathFromText(path), ec).lexically_normal();
  if (ec) return path;
  if (!p.has_filename()) p = p.parent_path();  // a trailing "/"
  fs::path parent = fs::canonical(p.parent_path(), ec);
  if (!ec) p = parent / p.filename();
  return PathText(p);
}

// The mount points of the table, read again only when it has changed: the
// table marks an open reader with POLLPRI on every mount and unmount, so the
// mount watcher's checks of many drives every few seconds cost one poll each
// instead of a read and parse of the whole table.
class mountTable {
 public:
  bool Has(const std::string& listed) {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ < 0 || changed()) {
      // The mark is cleared before the read: a change during the read marks
      // the table again, and the next look reads once more.
      const std::vector<std::string> points = mountPointsOf(readMountinfo());
      points_ = std::set<std::string>(points.begin(), points.end());
    }
    return points_.contains(listed);
  }

 private:
  // Whether the table changed since the last look (the first look counts
  // as a change); looking clears the mark.
  bool changed() {
    pollfd p{fd_, POLLPRI, 0};
    const bool marked = ::poll(&p, 1, 0) > 0 && (p.revents & POLLPRI) != 0;
    const bool first = !read_;
    read_ = true;
    return marked || first;
  }

  std::mutex mu_;
  int fd_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  bool read_ = false;
  std::set<std::string> points_;
};

bool listedAsMount(const std::string& path) {
  static mountTable* table = new mountTable();  // lives as long as the process
  return table->Has(listedForm(path));
}

// Detaches whatever is mounted at the place, lazily, so a mount whose rclone
// died ("transport endpoint is not connected") goes away at once.
void detach(const std::string& place) {
  auto fusermount = LookPath("fusermount3");
  if (!fusermount) return;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  (void)nimbrel::Run(ctx, Command{PathText(*fusermount), {"-u", "-z", listedForm(place)}}, Capture::kCombined);
  cancel();
}

// A listed mount that no longer answers: its rclone is gone.
bool staleMount(const std::string& place) {
  if (!listedAsMount(place)) return false;
  struct stat st;
  return ::stat(place.c_str(), &st) != 0;
}

}  // namespace

Driver Installed() {
  std::error_code ec;
  if (!fs::exists("/dev/fuse", ec)) return {};
  auto fusermount = LookPath("fusermount3");
  if (!fusermount) return {};
  return {PathText(fusermount->parent_path()), true};
}

Error driverMissing() { return Error("FUSE is not installed (apt install fuse3)"); }

std::vector<std::string> consoleArgs() { return {}; }

std::vector<std::string> sharedArgs() { return {"--allow-other"}; }

MountTableWatch::MountTableWatch() : fd_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {}

MountTableWatch::~MountTableWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool MountTableWatch::Wait(std::chrono::milliseconds limit) {
  if (fd_ < 0) return false;
  // The table marks itself with POLLPRI once it has changed since this
  // reader last looked; polling again clears the mark.
  pollfd p{fd_, POLLPRI, 0};
  return ::poll(&p, 1, static_cast<int>(std::max<int64_t>(limit.count(), 0))) > 0 && (p.revents & POLLPRI) != 0;
}

bool IsMountPoint(const std::string& path) {
  if (path.empty() || IsDriveLetter(path)) return false;
  if (!listedAsMount(path)) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Status removeEmptyDir(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(Sprintf("lstat %s: %s", path.c_str(), std::strerror(errno)));
  }
  if (listedAsMount(path)) return Fail(Sprintf("%s is still mounted", path.c_str()));
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    fs::directory_iterator it(PathFromText(path), ec);
    if (ec) return Fail(Sprintf("open %s: %s", path.c_str(), ec.message().c_str()));
    if (it == fs::directory_iterator()) {
      if (::rmdir(path.c_str()) != 0) return Fail(Sprintf("remove %s: %s", path.c_str(), std::strerror(errno)));
      return Ok();
    }
    return Fail(
        Sprintf("%s exists and is not empty; move its contents away or pick another mount folder", path.c_str()));
  }
  return Fail(Sprintf("%s exists and is not a folder", path.c_str()));
}

Status preparePlace(const std::string& place) {
  if (IsDriveLetter(place)) {
    return Fail(Sprintf("%s is a drive letter; on Linux a drive mounts on a folder", place.c_str()));
  }
  std::error_code ec;
  fs::path p = PathFromText(place);
  if (p.has_parent_path()) {
    fs::create_directories(p.parent_path(), ec);
    if (ec) return Fail(Sprintf("mkdir %s: %s", PathText(p.parent_path()).c_str(), ec.message().c_str()));
  }
  NIMBREL_RETURN_IF_ERROR(removeEmptyDir(place));
  // FUSE mounts on an existing folder.
  if (::mkdir(place.c_str(), 0755) != 0) return Fail(Sprintf("mkdir %s: %s", place.c_str(), std::strerror(errno)));
  return Ok();
}

void releasePlace(const std::string& place) {
  if (IsDriveLetter(place)) return;
  if (listedAsMount(place)) detach(place);
  (void)removeEmptyDir(place);
}

Status CheckMountPlace(std::string_view place) { return checkMountPlace(place, false); }

Status Cleanup(const std::string& place) {
  if (place.empty() || IsDriveLetter(place)) return Ok();
  NIMBREL_RETURN_IF_ERROR(CheckMountPlace(place));
  if (staleMount(place)) detach(place);
  return removeEmptyDir(place);
}

}  // namespace nimbrel::mount
