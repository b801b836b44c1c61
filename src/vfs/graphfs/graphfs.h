// A read-only file system over one folder of a Microsoft 365 drive, read
// through Microsoft Graph. Folder listings are kept for 30 seconds and the
// drive record for 300; a stale listing is served while the service fails in
// a passing way. File content moves in aligned 1 MiB blocks through each
// item's download address, which is refreshed once when it has expired; a
// reader that reads on gets the rest of the file as one stream.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "graph/graph.h"
#include "rclone/auth.h"
#include "vfs/vfs.h"

namespace nimbrel::vfs::graphfs {

inline constexpr std::chrono::seconds kListingLifetime{30};
inline constexpr std::chrono::seconds kDriveLifetime{300};
inline constexpr std::chrono::seconds kRequestTimeout{20};
inline constexpr int64_t kBlockSize = 1024 * 1024;
inline constexpr std::chrono::seconds kFillTimeout{60};

// Service failures in the file system's terms: 401/403 ErrPermission, 404
// ErrNotExist, a passing failure ErrOffline, anything else unchanged.
::nimbrel::Error mapErr(::nimbrel::Error err);
// A failure that may pass: the socket layer, a deadline, an unexpected end of
// data, or a service status of 500 or higher.
bool isTransient(const ::nimbrel::Error& err);

class FS : public vfs::FS, public std::enable_shared_from_this<FS> {
 public:
  // `root` is the drive folder served as the root (cleaned; "" for the
  // drive's root). `log` may be null (the process default).
  FS(rclone::TokenFunc token, std::string drive_id, std::string root, std::shared_ptr<Logger> log = nullptr);

  // Where the Graph requests go (the program's service root by default) and
  // the clock of the caches; tests point them elsewhere.
  std::string GraphRoot;
  Clock* clock = &SystemClock();

  Status Mkdir(const Context& ctx, const std::string& path) override;
  Result<std::unique_ptr<File>> OpenFile(const Context& ctx, const std::string& path, int flags) override;
  Result<std::vector<Info>> ReadDir(const Context& ctx, const std::string& path) override;
  Status Remove(const Context& ctx, const std::string& path) override;
  Status Rename(const Context& ctx, const std::string& from, const std::string& to) override;
  Result<Info> Stat(const Context& ctx, const std::string& path) override;
  Result<vfs::Usage> Usage(const Context& ctx) override;

  // The drive record, cached for 300 seconds.
  [[nodiscard]] Result<graph::Drive> Drive(const Context& ctx);
  // Drops the cached listing of a folder.
  void Invalidate(const std::string& path);

  // Internal: a Graph client with a fresh token; the file system's logger.
  [[nodiscard]] Result<graph::Client> client(const Context& ctx);
  Logger& logger() { return *log_; }

 private:
  struct dirEntry {
    std::vector<graph::Item> items;
    Clock::TimePoint at;
  };
  [[nodiscard]] Result<std::vector<graph::Item>> list(const Context& ctx, const std::string& path);
  [[nodiscard]] Result<graph::Item> find(const Context& ctx, const std::string& path);
  Info infoOf(const graph::Item& item) const;
  Info rootInfo() const;

  rclone::TokenFunc token_;
  std::string drive_id_;
  std::string root_;
  std::shared_ptr<Logger> log_;
  Clock::TimePoint started_;
  std::mutex mu_;
  std::map<std::string, dirEntry> dirs_;
  std::optional<graph::Drive> drive_;
  Clock::TimePoint drive_at_;
};

std::shared_ptr<FS> New(rclone::TokenFunc token, std::string drive_id, std::string root,
                        std::shared_ptr<Logger> log = nullptr);

}  // namespace nimbrel::vfs::graphfs
