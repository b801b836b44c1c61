/*
 * Runs the `mount` command. It parses flags into MountOptions and requires -label. It makes
 * app.log the default logger, then opens a context that ends on a stop signal and runs a health
 * monitor on its own thread. It then serves one of three sources: a Graph drive gated on the
 * monitor's readiness, an rclone remote through serveRemote, or the in-memory demo tree. withIcon
 * can lay volume-icon files over the drive or the demo tree. A Cleanup object releases the signal
 * context and joins the monitor thread on every return path.
 */
#include <fstream>
#include <sstream>
#include <thread>

#include "base/paths.h"
#include "cli/cli.h"
#include "cli/flags.h"
#include "cli/mount_command.h"
#include "health/health.h"
#include "icons/icons.h"
#include "rclone/auth.h"
#include "vfs/graphfs/graphfs.h"
#include "vfs/memfs/memfs.h"
#include "vfs/volume_icon.h"

namespace nimbrel::cli {

// The live, read-only Graph file system of a drive folder, with the tokens of
// the single-account remote.
Result<std::shared_ptr<vfs::FS>> graphDriveFS(const Context&, const std::string& drive, const std::string& path,
                                              std::shared_ptr<Logger> log) {
  // The Context argument is unused; the Graph file system is returned as the base vfs::FS pointer
  // to fit the Result type.
  return std::shared_ptr<vfs::FS>(vfs::graphfs::New(rclone::TokenSource(), drive, path, std::move(log)));
}

std::shared_ptr<vfs::FS> withIcon(std::shared_ptr<vfs::FS> fs, const std::string& icon, const std::string& sidecar) {
  // No -icon means no overlay: the file system comes back untouched.
  if (icon.empty()) return fs;
  auto loaded = icons::LoadIconFile(PathFromText(icon));
  // An unreadable icon is not fatal; the mount goes on without one.
  if (!loaded) {
    StderrSink()->Write("icon: " + loaded.error().Message() + "\n");
    return fs;
  }
  // The overlay's root files, keyed by name, are derived from the loaded ICNS bytes whatever the
  // source format was.
  auto files = vfs::VolumeIconFiles(loaded->icns);
  if (!sidecar.empty()) {
    std::ifstream in(PathFromText(sidecar), std::ios::binary);
    std::ostringstream bytes;
    // The entry is replaced or inserted only after a complete read. A missing file fails `in`, and
    // an empty file sets failbit on `bytes` because no characters were copied, so both keep the
    // generated entry.
    if (in && (bytes << in.rdbuf()) && !in.bad()) files[vfs::kRootSidecarName] = bytes.str();
  }
  return std::make_shared<vfs::Overlay>(std::move(fs), std::move(files), std::chrono::system_clock::now());
}

Status runMount(const std::vector<std::string>& args) {
  // The MountOptions defaults (empty strings, false switches) are what the flags fall back to.
  MountOptions opts;
  FlagSet flags("mount");
  flags.String("label", &opts.label, "volume label shown in Finder (required)");
  flags.String("dir", &opts.dir, "mount point (default ~/Mounts/<label>)");
  flags.Bool("ro", &opts.ro, "mount read-only");
  flags.String("rclone", &opts.rclone, "serve this rclone REMOTE:PATH instead of the demo tree");
  flags.String("drive", &opts.drive, "serve this Graph drive id (read-only, live) instead of the demo tree");
  flags.String("path", &opts.path, "folder within the Graph drive (with -drive)");
  flags.String("icon", &opts.icon, "serve this .icns/.png as the Finder volume icon");
  flags.String("sidecar", &opts.sidecar,
               "debug: serve this file as the root Finder-info sidecar instead of the generated one");
  flags.Bool("v", &opts.verbose, "debug logging");
  NIMBREL_RETURN_IF_ERROR(flags.Parse(args));
  // Checked after parsing because an empty string is also the flag's default; the label names the
  // volume and, on Linux, the default mount folder.
  if (opts.label.empty()) return Fail("-label is required");

  // -v lowers the file level to debug; making it the default logger lets code without a passed
  // logger, such as config::Load's warning, write here too.
  FileLog file_log = fileLogger("app.log", opts.verbose ? Level::kDebug : Level::kInfo);
  std::shared_ptr<Logger> log = file_log.logger;
  SetDefaultLogger(log);

  // Must precede the thread below: on Linux, signalContext blocks SIGINT and SIGTERM, and threads
  // started afterwards inherit that mask.
  auto [ctx, release] = signalContext();
  auto monitor = health::New({.Logger = log});
  // ctx is copied into the lambda; monitor is used by reference and stays alive past the join,
  // since cleanup is declared later and destroyed first.
  std::thread health_loop([&, ctx = ctx] { monitor->Run(ctx); });
  // Runs on every return below: release cancels ctx, then the join waits for the monitor thread; a
  // still-joinable std::thread being destroyed would call std::terminate.
  struct Cleanup {
    CancelFunc release;
    std::thread& loop;
    ~Cleanup() {
      release();
      loop.join();
    }
  } cleanup{release, health_loop};

  if (!opts.drive.empty()) {
    NIMBREL_ASSIGN_OR_RETURN(std::shared_ptr<vfs::FS> drive, graphDriveFS(ctx, opts.drive, opts.path, log));
    // A network drive answers only while the network does; listings may
    // still try, briefly.
    auto gated = std::make_shared<vfs::Gate>(std::move(drive), [monitor] { return monitor->Ready(); }, true);
    // The gate's test holds its own copy of the monitor pointer. The icon overlay sits outside the
    // gate, and false tells serveVolume others change the tree too, so on Linux the cache timeout
    // is 1,000 ms instead of 10,000.
    return serveVolume(ctx, withIcon(std::move(gated), opts.icon, opts.sidecar), opts, false, log);
  }
  // -drive wins when both are given; the rclone path gets no withIcon overlay here.
  if (!opts.rclone.empty()) return serveRemote(ctx, opts, log);
  // The demo tree lives in this process and needs no network: it is served
  // without the health gate, so it works offline too.
  return serveVolume(ctx, withIcon(vfs::memfs::Demo(), opts.icon, opts.sidecar), opts, true, log);
}

}  // namespace nimbrel::cli
