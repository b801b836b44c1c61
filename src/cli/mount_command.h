// The mount command's pieces that differ between the targets.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "vfs/vfs.h"

namespace nimbrel::cli {

// The options of `nimbrel mount`.
struct MountOptions {
  std::string label;
  std::string dir;
  bool ro = false;
  std::string rclone;
  std::string drive;
  std::string path;
  std::string icon;
  std::string sidecar;
  bool verbose = false;
};

// What ends every way of the command on Windows: drives are mounted through
// WinFsp there, not as a served network volume.
inline constexpr const char* kMacOnlyMessage = "nfs mount is only available on macOS";

// A context that ends when the process is asked to stop (SIGINT or SIGTERM;
// Ctrl+C or the console closing on Windows), and the function that ends it
// and stops listening. Call it on every way out.
std::pair<Context, CancelFunc> signalContext();

// Serves the assembled file system at the mount place until the context ends.
// `changes_only_here` tells that nothing but this mount changes the tree.
[[nodiscard]] Status serveVolume(const Context& ctx, std::shared_ptr<vfs::FS> fs, const MountOptions& opts,
                                 bool changes_only_here, std::shared_ptr<Logger> log);

// Serves the rclone remote path of -rclone until the context ends.
[[nodiscard]] Status serveRemote(const Context& ctx, const MountOptions& opts, std::shared_ptr<Logger> log);

// The live, read-only file system of a Microsoft 365 drive (-drive, -path).
[[nodiscard]] Result<std::shared_ptr<vfs::FS>> graphDriveFS(const Context& ctx, const std::string& drive_id,
                                                            const std::string& folder, std::shared_ptr<Logger> log);

// The file system with the volume-icon files at its root when `icon` names a
// readable picture; otherwise unchanged (after an "icon:" line on standard
// error for an unreadable one). A readable `sidecar` replaces the generated
// "._." file.
std::shared_ptr<vfs::FS> withIcon(std::shared_ptr<vfs::FS> fs, const std::string& icon, const std::string& sidecar);

}  // namespace nimbrel::cli
