/*
 * Finds the mount at a folder in /proc/self/mountinfo, and detaches one whose FUSE server no
 * longer answers. findMountIn compares each line's unescaped mount point with the folder made
 * absolute and keeps the last match. DetachStale probes a listed mount with statfs and calls
 * detach only on a not-connected error. detach tries a lazy umount2 first and falls back to
 * fusermount3.
 */
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/paths.h"
#include "base/process.h"
#include "vfs/fuse/fuse.h"
#include "vfs/fuse/internal.h"

namespace nimbrel::vfs::fuse {

namespace {

// Mount points in mountinfo escape blanks, tabs, line feeds and backslashes
// as three octal digits.
std::string unescapeMountPath(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // For example "/mnt/my\040disk" decodes to "/mnt/my disk". A backslash not followed by three
    // octal digits is kept as it is.
    if (s[i] == '\\' && i + 3 < s.size()) {
      const std::string oct = s.substr(i + 1, 3);
      if (oct.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(std::stoi(oct, nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string absolute(const std::string& dir) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(PathFromText(dir), ec);
  // When the absolute path cannot be formed, the text is compared as given.
  if (ec) return dir;
  std::string text = PathText(abs.lexically_normal());
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

std::optional<MountEntry> findMountIn(const std::string& table, const std::string& dir) {
  const std::string want = absolute(dir);
  std::istringstream in(table);
  std::string line;
  std::optional<MountEntry> found;
  while (std::getline(in, line)) {
    // id parent major:minor root mount-point options ... - type source ...
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    if (!(fields >> id >> parent >> dev >> root >> point)) continue;
    if (unescapeMountPath(point) != want) continue;
    MountEntry e;
    const size_t colon = dev.find(':');
    if (colon != std::string::npos) {
      e.major = std::atoi(dev.substr(0, colon).c_str());
      e.minor = std::atoi(dev.substr(colon + 1).c_str());
    }
    // Optional fields sit between the mount point and a lone dash, so the type is the first word
    // after " - ". Without that separator the type stays empty.
    const size_t dash = line.find(" - ");
    if (dash != std::string::npos) {
      std::istringstream rest(line.substr(dash + 3));
      rest >> e.type;
    }
    found = e;  // the last entry at a place is the one on top
  }
  return found;
}

std::optional<MountEntry> findMount(const std::string& dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::ostringstream table;
  table << in.rdbuf();
  return findMountIn(table.str(), dir);
}

bool IsListedMount(const std::string& dir) { return findMount(dir).has_value(); }

Status detach(const std::string& dir) {
  // MNT_DETACH takes effect even while files are open. Any error but EPERM is final.
  if (::umount2(dir.c_str(), MNT_DETACH) == 0) return Ok();
  const int err = errno;
  if (err != EPERM) return Fail(Sprintf("unmount %s: %s", dir.c_str(), std::strerror(err)));
  // Not root: the setuid helper may detach mounts of this user.
  auto helper = LookPath("fusermount3");
  if (!helper) return Fail(Sprintf("unmount %s: %s (and fusermount3 is not installed)", dir.c_str(), std::strerror(err)));
  auto out = Run(Context::Background(), Command{.program = PathText(*helper), .args = {"-u", "-z", dir}},
                 Capture::kCombined);
  if (!out) return Fail(Wrap(std::move(out).error(), "fusermount3 -u"));
  if (!out->status.Success()) {
    std::string text = out->out;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return Fail(Sprintf("fusermount3 -u %s: %s: %s", dir.c_str(), out->status.Text().c_str(), text.c_str()));
  }
  return Ok();
}

Status DetachStale(const std::string& dir) {
  if (!IsListedMount(dir)) return Ok();
  // statfs always reaches the server (stat may be answered from cached
  // attributes of a mount whose server is gone).
  struct statfs sf;
  // A successful statfs means a server still answers, so the place holds a live mount.
  if (::statfs(dir.c_str(), &sf) == 0) return Fail(Sprintf("%s is already mounted", dir.c_str()));
  const int err = errno;
  if (err != ENOTCONN && err != ECONNABORTED) {
    return Fail(Sprintf("%s is a mount that cannot be used: %s", dir.c_str(), std::strerror(err)));
  }
  if (Status st = detach(dir); !st) return Fail(Wrap(std::move(st).error(), "detach stale mount"));
  return Ok();
}

}  // namespace nimbrel::vfs::fuse
