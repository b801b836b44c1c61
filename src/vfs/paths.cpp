/*
 * Defines the shared error values and the path helpers the file systems rely on: Clean turns any
 * slash path into the rootless normal form, and Join and Split build on it.
 */
#include <vector>

#include "vfs/vfs.h"

namespace nimbrel::vfs {

const ErrorKind ErrNotExist{"file does not exist"};
const ErrorKind ErrExist{"file already exists"};
const ErrorKind ErrPermission{"permission denied"};
const ErrorKind ErrInvalid{"invalid argument"};
const ErrorKind ErrNotDir{"not a directory"};
const ErrorKind ErrIsDir{"is a directory"};
const ErrorKind ErrNotEmpty{"directory not empty"};
const ErrorKind ErrNoSpace{"no space left on device"};
const ErrorKind ErrTooLarge{"file too large"};
const ErrorKind ErrNoMemory{"cannot allocate memory"};

std::string Clean(std::string_view p) {
  // Rooted cleaning: ".." at the root stays at the root.
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The "<=" lets the loop take the piece after the last slash: for "a/b" it reads "a", then "b",
  // and i steps to 4 to end.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // A ".." with nothing to pop is dropped, so "x/../../y" gives "y".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    // Each part gets a leading slash and Clean collapses the doubles, so Join({"a/", "/b"}) gives
    // "a/b".
    joined += '/';
    joined += part;
  }
  return Clean(joined);
}

std::pair<std::string, std::string> Split(std::string_view p) {
  std::string c = Clean(p);
  const size_t slash = c.rfind('/');
  if (slash == std::string::npos) return {"", c};
  return {c.substr(0, slash), c.substr(slash + 1)};
}

}  // namespace nimbrel::vfs
