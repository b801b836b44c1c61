// Which mount places are taken: a drive letter, or the full path of a folder
// on this computer. rclone gets the place after "--", but a relative place
// would still land wherever the process happens to run (the service's
// System32), and a network or device path reaches beyond the folders a user
// makes.
#include "base/quote.h"
#include "mount/internal.h"
#include "mount/mount.h"

namespace nimbrel::mount {
namespace {

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool isSeparator(char c, bool windows) { return c == '/' || (windows && c == '\\'); }

Error refused(std::string_view place, std::string_view why) {
  return Error(Sprintf("the mount place %s %.*s", GoQuote(place).c_str(), static_cast<int>(why.size()), why.data()));
}

}  // namespace

Status checkMountPlace(std::string_view place, bool windows) {
  if (place.empty()) return Fail("no mount location");
  if (IsDriveLetter(place)) {
    if (windows) return Ok();
    return Fail(Sprintf("%.*s is a drive letter; on Linux a drive mounts on a folder", static_cast<int>(place.size()),
                        place.data()));
  }
  const std::string_view full = windows ? "is not a full folder path; write a drive letter (X:) or a folder such as "
                                          "C:\\Users\\you\\Nimbrel\\Drive"
                                        : "is not a full folder path; write one that starts with /";
  std::string_view rest;
  if (windows) {
    if (place.size() >= 2 && isSeparator(place[0], true) && isSeparator(place[1], true)) {
      return Fail(refused(place, "is a network or device path; pick a drive letter or a folder on this computer"));
    }
    if (place.size() < 3 || !isAsciiLetter(place[0]) || place[1] != ':' || !isSeparator(place[2], true)) {
      return Fail(refused(place, full));
    }
    rest = place.substr(3);
  } else {
    if (place[0] != '/') return Fail(refused(place, full));
    rest = place.substr(1);
  }
  for (char c : rest) {
    const auto u = static_cast<unsigned char>(c);
    if (u == 0 || (windows && (u < 32 || std::string_view("<>:\"|?*").find(c) != std::string_view::npos))) {
      return Fail(refused(place, "holds a character that no folder name has"));
    }
  }
  // Folder by folder: "." and ".." would make the place another than it
  // reads (Windows also drops trailing dots and blanks, so "..." and ". ."
  // count as well).
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = start;
    while (end < rest.size() && !isSeparator(rest[end], windows)) ++end;
    const std::string_view part = rest.substr(start, end - start);
    bool dots_only = !part.empty() && part.find_first_not_of(windows ? ". " : ".") == std::string_view::npos;
    if (dots_only && (windows || part == "." || part == "..")) {
      return Fail(refused(place, "has \".\" or \"..\" among its folders; write the folder's full path without them"));
    }
    start = end + 1;
  }
  return Ok();
}

}  // namespace nimbrel::mount
