// Serving a file system to the Linux kernel through libfuse3.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "vfs/vfs.h"

namespace nimbrel::vfs::fuse {

struct Options {
  std::string Dir;         // the mount point: an empty folder, or none yet
  std::string VolumeName;  // the name the mount table shows for it
  bool ReadOnly = false;   // the kernel refuses every change (EROFS)
  // How long the kernel may trust names and attributes it was given.
  std::chrono::milliseconds CacheTimeout{1000};
  // True when every change to the tree passes through this mount (the
  // in-memory tree): the kernel then keeps file pages between opens. Else
  // pages are kept only while a file's size and modification time stay the
  // same.
  bool ChangesOnlyHere = false;
  std::shared_ptr<Logger> Log;  // absent: the default logger
  // Called once the mount is in place and answering.
  std::function<void()> OnReady;
};

// Mounts the file system at options.Dir and serves it with several threads
// until the context ends, then unmounts it and returns success. A stale mount
// left at the place by a crashed server is detached first; a live mount or a
// place that is not an empty folder is refused. A missing folder is created,
// and removed again after the unmount. An unmount from outside
// (umount, fusermount3 -u) also ends serving, with success.
[[nodiscard]] Status Serve(const Context& ctx, std::shared_ptr<vfs::FS> fs, const Options& options);

// The errno of a file-system error: ENOENT, EEXIST, EACCES, EINVAL, ENOTDIR,
// EISDIR, ENOTEMPTY for the error values, EIO for the offline error and
// anything else.
int Errno(const Error& err);

// True when the folder is a mount point in /proc/self/mountinfo.
bool IsListedMount(const std::string& dir);

// Detaches a mount at `dir` that no longer answers ("transport endpoint is
// not connected"); nothing when there is none. A live mount is an error.
[[nodiscard]] Status DetachStale(const std::string& dir);

}  // namespace nimbrel::vfs::fuse
