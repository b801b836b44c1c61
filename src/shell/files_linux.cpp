/*
 * Linux file helpers: an atomic write that first creates missing parent folders, and a removal
 * that counts a missing file as done.
 */
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "shell/internal_linux.h"

namespace nimbrel::shell {

Status writeFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  if (path.has_parent_path()) NIMBREL_RETURN_IF_ERROR(MakeDirs(path.parent_path()));
  return WriteFileAtomic(path, data, mode, /*keep_mode=*/true);
}

Status removeFile(const std::filesystem::path& path) {
  // errno is read only after unlink fails. Treating ENOENT as success makes a second removal
  // harmless.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Ok();
  return Fail(FileError("remove", path, errno));
}

}  // namespace nimbrel::shell
