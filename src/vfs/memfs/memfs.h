// A read-write file system that keeps its whole tree in memory, and the demo
// tree served by `nimbrel mount -label NAME`.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "base/clock.h"
#include "vfs/vfs.h"

namespace nimbrel::vfs::memfs {

// 1 TiB, the capacity the demo tree reports.
inline constexpr int64_t kDemoTotal = int64_t{1} << 40;

class FS : public vfs::FS {
 public:
  // An empty tree reporting `total` bytes of capacity. `clock` gives the
  // modification times (the system clock when null). Open files must be
  // closed before the tree is destroyed.
  //
  // Growth past the free space is refused (ErrNoSpace), and so is a file
  // larger than `max_file` bytes (ErrTooLarge; 0 or less: the machine's
  // memory, which an in-memory file could never fill). Bytes nobody wrote
  // take no memory: a file grown by a truncate reads as zeros.
  explicit FS(int64_t total, Clock* clock = nullptr, int64_t max_file = 0);
  ~FS() override;

  Status Mkdir(const Context& ctx, const std::string& path) override;
  Result<std::unique_ptr<File>> OpenFile(const Context& ctx, const std::string& path, int flags) override;
  Result<std::vector<Info>> ReadDir(const Context& ctx, const std::string& path) override;
  Status Remove(const Context& ctx, const std::string& path) override;
  Status Rename(const Context& ctx, const std::string& from, const std::string& to) override;
  Result<Info> Stat(const Context& ctx, const std::string& path) override;
  Result<vfs::Usage> Usage(const Context& ctx) override;

  // Creates or replaces a file with these bytes, making the folders on the
  // way. For building trees.
  [[nodiscard]] Status WriteFile(const std::string& path, std::string_view data);

  struct node;

 private:
  friend class file;
  std::shared_ptr<node> newNode(std::string name, bool dir);
  Result<node*> lookup(const std::string& path) const;
  Result<std::pair<node*, std::string>> parent(const std::string& path) const;
  Info infoOf(const node& n) const;
  // Sets a file's size, refusing growth past the free space or the largest
  // file; the bytes past a smaller size are dropped.
  [[nodiscard]] Status resize(node& n, int64_t size);
  // Takes a node out of the tree's accounting (removed or replaced).
  void unlink(node& n);

  mutable std::shared_mutex mu_;
  std::shared_ptr<node> root_;
  uint64_t next_id_ = 0;
  int64_t total_;
  int64_t max_file_;
  int64_t used_ = 0;  // the sizes of the files in the tree
  Clock* clock_;
};

// An empty tree of `total` bytes (see FS for `max_file`).
std::shared_ptr<FS> New(int64_t total, Clock* clock = nullptr, int64_t max_file = 0);

// The demo tree: README.txt, General/Welcome.txt, Marketing/Campaigns/Q4
// plan.md, Marketing/Brand/logo-notes.txt and Finance/2026/Budget.csv, with
// 1 TiB of capacity.
std::shared_ptr<FS> Demo(Clock* clock = nullptr);

}  // namespace nimbrel::vfs::memfs
