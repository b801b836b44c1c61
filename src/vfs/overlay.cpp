/*
 * Presents a fixed set of read-only files at the root of another file system and passes every
 * other call through to it. Each call first asks synthetic() whether the cleaned path names one of
 * those root files. If it does, the call is answered from the in-memory map (Stat, or OpenFile
 * through BytesFile), or the change is refused. Otherwise the call goes to the inner file system
 * unchanged. ReadDir is the one call that merges both sources, and only for the root.
 */
#include <algorithm>
#include <cstring>
#include <mutex>

#include "vfs/vfs.h"

namespace nimbrel::vfs {
namespace {

// Serves reads from a string fixed at construction and refuses every change; both members are
// const, so concurrent readers share no state that changes.
class BytesFile : public File {
 public:
  BytesFile(Info info, std::string content) : info_(std::move(info)), content_(std::move(content)) {}

  Status Close() override { return Ok(); }

  Result<ReadResult> ReadAt(std::span<char> buf, int64_t offset) override {
    if (offset < 0) return Fail(ErrInvalid);
    const auto length = static_cast<int64_t>(content_.size());
    size_t n = 0;
    if (offset < length) {
      n = static_cast<size_t>(std::min<int64_t>(length - offset, static_cast<int64_t>(buf.size())));
      std::memcpy(buf.data(), content_.data() + offset, n);
    }
    // Eof is set only when fewer bytes than asked were copied: with 10 bytes of content, a 4-byte
    // read at 6 gives 4 without Eof, at 8 gives 2 with Eof, and at 12 gives 0 with Eof. An empty
    // buffer never reports Eof.
    return ReadResult{n, n < buf.size()};
  }

  Result<Info> Stat() override { return info_; }
  Status Truncate(int64_t) override { return Fail(ErrPermission); }
  Result<size_t> WriteAt(std::span<const char>, int64_t) override { return Fail(ErrPermission); }

 private:
  const Info info_;
  const std::string content_;
};

}  // namespace

std::unique_ptr<File> bytesFile(Info info, std::string content) {
  return std::make_unique<BytesFile>(std::move(info), std::move(content));
}

Overlay::Overlay(std::shared_ptr<FS> inner, std::map<std::string, std::string> files, Time mod)
    : inner_(std::move(inner)), files_(std::move(files)), mod_(mod) {}

const std::string* Overlay::synthetic(const std::string& path, std::string* name) const {
  auto [dir, base] = Split(path);
  // Only names directly under the root can be synthetic, and Split cleans first, so "./x" and "/x"
  // both match "x".
  if (!dir.empty()) return nullptr;
  auto it = files_.find(base);
  if (it == files_.end()) return nullptr;
  if (name) *name = base;
  return &it->second;
}

Info Overlay::infoOf(const std::string& name, const std::string& content) const {
  Info info;
  info.Name = name;
  info.Size = static_cast<int64_t>(content.size());
  // Read-only permissions with no kModeDir bit, so the entry reads as a plain file.
  info.Mode = 0444;
  info.ModTime = mod_;
  info.ID = "overlay:" + name;
  return info;
}

Result<Info> Overlay::Stat(const Context& ctx, const std::string& path) {
  std::string name;
  if (const std::string* content = synthetic(path, &name)) return infoOf(name, *content);
  return inner_->Stat(ctx, path);
}

Result<std::vector<Info>> Overlay::ReadDir(const Context& ctx, const std::string& path) {
  auto entries = inner_->ReadDir(ctx, path);
  // Inner errors pass through unchanged, and any directory other than the root is returned as the
  // inner file system gave it.
  if (!entries || !Clean(path).empty()) return entries;
  // Hidden inner entries are dropped before the synthetic ones are appended, so each synthetic
  // name appears once, after all the inner entries.
  std::erase_if(*entries, [&](const Info& e) { return files_.contains(e.Name); });
  // std::map keeps the names in ascending byte order.
  for (const auto& [name, content] : files_) entries->push_back(infoOf(name, content));
  return entries;
}

Result<std::unique_ptr<File>> Overlay::OpenFile(const Context& ctx, const std::string& path, int flags) {
  std::string name;
  if (const std::string* content = synthetic(path, &name)) {
    // kWriteIntent covers write-only, read-write, truncate and append, so any of them on a
    // synthetic file is refused.
    if ((flags & kWriteIntent) != 0) return Fail(ErrPermission);
    return bytesFile(infoOf(name, *content), *content);
  }
  return inner_->OpenFile(ctx, path, flags);
}

Status Overlay::Remove(const Context& ctx, const std::string& path) {
  if (synthetic(path, nullptr)) return Fail(ErrPermission);
  return inner_->Remove(ctx, path);
}

Status Overlay::Rename(const Context& ctx, const std::string& from, const std::string& to) {
  // Checking both ends stops a synthetic file from being moved away and stops an inner file from
  // landing on a synthetic name.
  if (synthetic(from, nullptr) || synthetic(to, nullptr)) return Fail(ErrPermission);
  return inner_->Rename(ctx, from, to);
}

Status Overlay::Mkdir(const Context& ctx, const std::string& path) { return inner_->Mkdir(ctx, path); }

Result<vfs::Usage> Overlay::Usage(const Context& ctx) { return inner_->Usage(ctx); }

}  // namespace nimbrel::vfs
