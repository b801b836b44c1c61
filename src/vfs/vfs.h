// The file-system contract that the mount command serves, with its paths,
// error values and the two wrappers every source can take: Gate (refuses work
// while the backend is unhealthy, bounds metadata calls) and Overlay
// (read-only synthetic files at the root).
//
// Paths are "/"-separated, relative to the root, without a leading "/"; the
// root is the empty path.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "health/health.h"

namespace nimbrel::vfs {

// Error values, compared with Is() through any wrapping. The serving layer
// maps them to the operating system's codes.
extern const ErrorKind ErrNotExist;    // "file does not exist"
extern const ErrorKind ErrExist;       // "file already exists"
extern const ErrorKind ErrPermission;  // "permission denied"
extern const ErrorKind ErrInvalid;     // "invalid argument"
extern const ErrorKind ErrNotDir;      // "not a directory"
extern const ErrorKind ErrIsDir;       // "is a directory"
extern const ErrorKind ErrNotEmpty;    // "directory not empty"
extern const ErrorKind ErrNoSpace;     // "no space left on device"
extern const ErrorKind ErrTooLarge;    // "file too large"
extern const ErrorKind ErrNoMemory;    // "cannot allocate memory"
// "drive is offline": the same value the health monitor's Ready wraps.
inline constexpr const ErrorKind& ErrOffline = health::ErrOffline;

// Open flags, numbered as on Linux.
inline constexpr int kReadOnly = 0;
inline constexpr int kWriteOnly = 0x1;
inline constexpr int kReadWrite = 0x2;
inline constexpr int kCreate = 0x40;
inline constexpr int kExclusive = 0x80;
inline constexpr int kTruncate = 0x200;
inline constexpr int kAppend = 0x400;
// Any of write-only, read-write, truncate or append.
inline constexpr int kWriteIntent = 0x603;

// The directory flag of Info::Mode (the top bit); the low nine bits are the
// permissions.
inline constexpr uint32_t kModeDir = 1u << 31;
inline constexpr uint32_t kModePerm = 0777;

using Time = std::chrono::system_clock::time_point;

// One entry.
struct Info {
  std::string Name;  // last path element
  int64_t Size = 0;  // bytes; 0 for folders
  uint32_t Mode = 0;
  Time ModTime;
  std::string ID;    // stable within its file system
  std::string ETag;  // empty when unknown

  bool IsDir() const { return (Mode & kModeDir) != 0; }
};

struct Usage {
  int64_t Total = 0;
  int64_t Used = 0;
  int64_t Free = 0;
};

// What ReadAt gives: the bytes copied, and whether the end of the file was
// reached (fewer bytes than asked for, or none).
struct ReadResult {
  size_t N = 0;
  bool Eof = false;
};

// An open file. A handle is used by one caller at a time or by several at
// once; implementations guard their own state.
class File {
 public:
  virtual ~File() = default;
  [[nodiscard]] virtual Status Close() = 0;
  [[nodiscard]] virtual Result<ReadResult> ReadAt(std::span<char> buf, int64_t offset) = 0;
  [[nodiscard]] virtual Result<Info> Stat() = 0;
  [[nodiscard]] virtual Status Truncate(int64_t size) = 0;
  [[nodiscard]] virtual Result<size_t> WriteAt(std::span<const char> buf, int64_t offset) = 0;
};

class FS {
 public:
  virtual ~FS() = default;
  [[nodiscard]] virtual Status Mkdir(const Context& ctx, const std::string& path) = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<File>> OpenFile(const Context& ctx, const std::string& path,
                                                               int flags) = 0;
  [[nodiscard]] virtual Result<std::vector<Info>> ReadDir(const Context& ctx, const std::string& path) = 0;
  [[nodiscard]] virtual Status Remove(const Context& ctx, const std::string& path) = 0;
  [[nodiscard]] virtual Status Rename(const Context& ctx, const std::string& from, const std::string& to) = 0;
  [[nodiscard]] virtual Result<Info> Stat(const Context& ctx, const std::string& path) = 0;
  [[nodiscard]] virtual Result<vfs::Usage> Usage(const Context& ctx) = 0;
};

// Slash-path cleaning of "/" + p without the leading "/": "", "/", "." and
// "a/.." all give "", "/a//b/../c/" gives "a/c", "../x" gives "x".
std::string Clean(std::string_view p);
// The parts joined with "/" and cleaned.
std::string Join(std::initializer_list<std::string_view> parts);
// Clean(p) split at its last "/": ("a/b", "c") for "a/b/c", ("", "c") for "c".
std::pair<std::string, std::string> Split(std::string_view p);

// Refuses content and change operations while Ready fails; metadata calls
// (Stat, ReadDir, Usage) are refused too unless AllowMetadata is set, in
// which case they run with a deadline of MetadataTimeout (3 s when 0 or
// less) while not ready.
class Gate : public FS {
 public:
  Gate(std::shared_ptr<FS> inner, std::function<Status()> ready, bool allow_metadata = false,
       std::chrono::nanoseconds metadata_timeout = std::chrono::nanoseconds(0));

  std::shared_ptr<FS> Inner;
  std::function<Status()> Ready;  // may be empty: always ready
  bool AllowMetadata = false;
  std::chrono::nanoseconds MetadataTimeout{0};

  static constexpr std::chrono::seconds kDefaultMetadataTimeout{3};

  Status Mkdir(const Context& ctx, const std::string& path) override;
  Result<std::unique_ptr<File>> OpenFile(const Context& ctx, const std::string& path, int flags) override;
  Result<std::vector<Info>> ReadDir(const Context& ctx, const std::string& path) override;
  Status Remove(const Context& ctx, const std::string& path) override;
  Status Rename(const Context& ctx, const std::string& from, const std::string& to) override;
  Result<Info> Stat(const Context& ctx, const std::string& path) override;
  Result<vfs::Usage> Usage(const Context& ctx) override;

 private:
  // Runs a metadata call with the caller's context, or with a bounded one
  // while not ready; nothing when refused.
  template <class Fn>
  auto metadata(const Context& ctx, Fn&& fn) -> decltype(fn(ctx));
};

// Read-only files at the root of another file system (the volume-icon
// files). A synthetic name hides an inner entry of the same name.
class Overlay : public FS {
 public:
  Overlay(std::shared_ptr<FS> inner, std::map<std::string, std::string> files, Time mod);

  Status Mkdir(const Context& ctx, const std::string& path) override;
  Result<std::unique_ptr<File>> OpenFile(const Context& ctx, const std::string& path, int flags) override;
  Result<std::vector<Info>> ReadDir(const Context& ctx, const std::string& path) override;
  Status Remove(const Context& ctx, const std::string& path) override;
  Status Rename(const Context& ctx, const std::string& from, const std::string& to) override;
  Result<Info> Stat(const Context& ctx, const std::string& path) override;
  Result<vfs::Usage> Usage(const Context& ctx) override;

 private:
  // The synthetic file at `path`, or null.
  const std::string* synthetic(const std::string& path, std::string* name) const;
  Info infoOf(const std::string& name, const std::string& content) const;

  std::shared_ptr<FS> inner_;
  std::map<std::string, std::string> files_;
  Time mod_;
};

// A read-only open file over bytes in memory.
std::unique_ptr<File> bytesFile(Info info, std::string content);

}  // namespace nimbrel::vfs
