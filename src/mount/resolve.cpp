// Drive resolution: from a drive record to its connection string and its
// mount place, the same in the desktop application and in the service.
#include "base/paths.h"
#include "base/quote.h"
#include "mount/mount.h"
#include "rclone/rclone.h"

namespace nimbrel::mount {
namespace {

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A label names exactly one folder under the mount folder: it may not climb
// out of it or reach into another folder.
bool labelNamesOneFolder(std::string_view label) {
  if (label.empty() || label == "." || label == "..") return false;
  return label.find_first_of("/\\:") == std::string_view::npos && label.find('\0') == std::string_view::npos;
}

}  // namespace

bool IsDriveLetter(std::string_view place) {
  // Equivalent to kDriveLetterPattern.
  if (place.size() != 2 && place.size() != 3) return false;
  if (!isAsciiLetter(place[0]) || place[1] != ':') return false;
  return place.size() == 2 || place[2] == '\\';
}

Result<std::string> RemotePath(const config::Config& cfg, const config::Profile& p) {
  if (p.Backend == "graph") {
    std::string remote = cfg.RemoteFor(p.Account);
    if (remote.empty()) return Fail("its Microsoft account is signed out");
    if (p.DriveID.empty()) return remote + ":" + p.Path;
    return rclone::ConnectionString(remote, {{"drive_type", "documentLibrary"}, {"drive_id", p.DriveID}}, p.Path);
  }
  if (p.Backend == "rclone") {
    if (p.Remote.empty()) return Fail("the drive has no rclone remote");
    return p.Remote + ":" + p.Path;
  }
  return Fail(Sprintf("backend %s cannot be mounted by rclone", GoQuote(p.Backend).c_str()));
}

Result<std::string> MountPoint(const config::Profile& p) {
  if (!p.MountDir.empty()) {
    if (IsDriveLetter(p.MountDir)) return p.MountDir.substr(0, 2);
    return p.MountDir;
  }
  if (!labelNamesOneFolder(p.Label)) {
    return Fail(Sprintf("the drive label %s cannot name a folder under the mount folder", GoQuote(p.Label).c_str()));
  }
  NIMBREL_ASSIGN_OR_RETURN(auto home, HomeDir());
  return PathText(home / "Nimbrel" / PathFromText(p.Label));
}

}  // namespace nimbrel::mount
