#include "vfs/memfs/memfs.h"
#include "vfs/memfs/internal.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>

namespace nimbrel::vfs::memfs {

namespace {

// File content lives in chunks of kChunk bytes; a chunk nobody wrote is
// absent and reads as zeros, so growing a file (a truncate up, a write far
// past the end) costs no memory for the bytes in between.
constexpr int64_t kChunk = kChunkSize;
// A chunk that has to hold at least this much is given its full size at
// once: a file written in large pieces gets one buffer per chunk and no
// copies as it fills, while a small file keeps a small buffer.
constexpr size_t kWholeChunkFrom = 128 * 1024;

// The bytes of one chunk from its start: `len` of them written (a hole
// before a write inside the chunk is zeros), room for `cap`.
class chunk {
 public:
  chunk() = default;
  chunk(const chunk&) = delete;
  chunk& operator=(const chunk&) = delete;
  ~chunk() { releaseChunk(data_, cap_); }

  size_t size() const { return len_; }
  const char* data() const { return data_; }

  // Copies `n` bytes in at `at`, growing the buffer when they do not fit.
  // May throw std::bad_alloc, leaving the chunk as it was.
  void put(size_t at, const char* in, size_t n) {
    const size_t need = at + n;
    if (need > cap_) grow(need);
    // Bytes between the end of the written ones and `at` were a hole: zeros.
    if (at > len_) std::memset(data_ + len_, 0, at - len_);
    std::memcpy(data_ + at, in, n);
    len_ = std::max(len_, need);
  }

  // Keeps the first `n` bytes.
  void cut(size_t n) { len_ = std::min(len_, n); }

 private:
  void grow(size_t need) {
    size_t cap = std::max(need, cap_ * 2);
    if (cap >= kWholeChunkFrom) cap = static_cast<size_t>(kChunk);
    char* data = grabChunk(cap);
    if (len_ > 0) std::memcpy(data, data_, len_);
    releaseChunk(data_, cap_);
    data_ = data;
    cap_ = cap;
  }

  char* data_ = nullptr;
  size_t cap_ = 0;
  size_t len_ = 0;
};

}  // namespace

struct FS::node {
  std::string name;
  bool dir = false;
  // Chunk index to the chunk's bytes; a chunk shorter than kChunk (or
  // absent) is zeros up to `size`.
  std::map<int64_t, chunk> chunks;
  int64_t size = 0;
  bool linked = true;  // in the tree; a removed file lives on while open
  Time modTime;
  std::map<std::string, std::shared_ptr<node>> children;
  std::string id;

  // Fills `out` with the bytes at `offset`: the written ones copied, only
  // the holes between them zeroed.
  void read(char* out, int64_t offset, size_t n) const {
    const int64_t end = offset + static_cast<int64_t>(n);
    int64_t filled = offset;  // bytes before this are in `out`
    for (auto it = chunks.lower_bound(offset / kChunk); it != chunks.end() && it->first * kChunk < end; ++it) {
      const int64_t base = it->first * kChunk;
      const int64_t from = std::max(offset, base);
      const int64_t to = std::min(end, base + static_cast<int64_t>(it->second.size()));
      if (from >= to) continue;
      if (from > filled) std::memset(out + (filled - offset), 0, static_cast<size_t>(from - filled));
      std::memcpy(out + (from - offset), it->second.data() + (from - base), static_cast<size_t>(to - from));
      filled = to;
    }
    if (end > filled) std::memset(out + (filled - offset), 0, static_cast<size_t>(end - filled));
  }

  // Copies the bytes in, growing only the chunks they touch. May throw
  // std::bad_alloc, leaving the chunks written so far in place.
  void write(const char* in, int64_t offset, size_t n) {
    const int64_t end = offset + static_cast<int64_t>(n);
    for (int64_t at = offset; at < end;) {
      const int64_t index = at / kChunk;
      const int64_t in_chunk = at - index * kChunk;
      const int64_t take = std::min(end - at, kChunk - in_chunk);
      chunks[index].put(static_cast<size_t>(in_chunk), in + (at - offset), static_cast<size_t>(take));
      at += take;
    }
  }

  // Cuts the content at `length` (a size up is only a new size: the new
  // bytes are the zeros of absent chunks).
  void cut(int64_t length) {
    chunks.erase(chunks.lower_bound((length + kChunk - 1) / kChunk), chunks.end());
    if (auto it = chunks.find(length / kChunk); it != chunks.end()) {
      it->second.cut(static_cast<size_t>(length - it->first * kChunk));
    }
  }
};

// An open file. It holds its node, so a file removed or renamed while open
// stays readable and writable through the handle, as on a local disk.
class file : public vfs::File {
 public:
  file(FS* fs, std::shared_ptr<FS::node> n, bool write) : fs_(fs), node_(std::move(n)), write_(write) {}

  Status Close() override { return Ok(); }

  Result<ReadResult> ReadAt(std::span<char> buf, int64_t offset) override {
    if (offset < 0) return Fail(ErrInvalid);
    std::shared_lock<std::shared_mutex> lock(fs_->mu_);
    const int64_t length = node_->size;
    if (offset >= length) return ReadResult{0, true};
    const size_t n = static_cast<size_t>(std::min<int64_t>(length - offset, static_cast<int64_t>(buf.size())));
    node_->read(buf.data(), offset, n);
    return ReadResult{n, n < buf.size()};
  }

  Result<Info> Stat() override {
    std::shared_lock<std::shared_mutex> lock(fs_->mu_);
    return fs_->infoOf(*node_);
  }

  Status Truncate(int64_t size) override {
    if (!write_) return Fail(ErrPermission);
    if (size < 0) return Fail(ErrInvalid);
    std::unique_lock<std::shared_mutex> lock(fs_->mu_);
    NIMBREL_RETURN_IF_ERROR(fs_->resize(*node_, size));
    node_->modTime = fs_->clock_->Now();
    return Ok();
  }

  Result<size_t> WriteAt(std::span<const char> buf, int64_t offset) override {
    if (!write_) return Fail(ErrPermission);
    if (offset < 0) return Fail(ErrInvalid);
    if (buf.empty()) return size_t{0};
    if (offset > std::numeric_limits<int64_t>::max() - static_cast<int64_t>(buf.size())) return Fail(ErrTooLarge);
    std::unique_lock<std::shared_mutex> lock(fs_->mu_);
    const int64_t end = offset + static_cast<int64_t>(buf.size());
    const int64_t before = node_->size;
    if (end > before) NIMBREL_RETURN_IF_ERROR(fs_->resize(*node_, end));
    try {
      node_->write(buf.data(), offset, buf.size());
    } catch (const std::bad_alloc&) {
      // Nothing of the write counts: the size goes back, and the bytes
      // already copied past it are dropped with it.
      if (end > before) (void)fs_->resize(*node_, before);
      return Fail(ErrNoMemory);
    }
    node_->modTime = fs_->clock_->Now();
    return buf.size();
  }

 private:
  FS* fs_;
  std::shared_ptr<FS::node> node_;
  bool write_;
};

FS::FS(int64_t total, Clock* clock, int64_t max_file)
    : total_(total), max_file_(max_file > 0 ? max_file : physicalMemory()), clock_(clock ? clock : &SystemClock()) {
  root_ = newNode("", true);
}

FS::~FS() = default;

std::shared_ptr<FS::node> FS::newNode(std::string name, bool dir) {
  auto n = std::make_shared<node>();
  n->name = std::move(name);
  n->dir = dir;
  n->modTime = clock_->Now();
  n->id = "mem-" + std::to_string(++next_id_);
  return n;
}

Result<FS::node*> FS::lookup(const std::string& path) const {
  node* n = root_.get();
  if (path.empty()) return n;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (!n->dir) return Fail(ErrNotDir);
    auto it = n->children.find(path.substr(i, j - i));
    if (it == n->children.end()) return Fail(ErrNotExist);
    n = it->second.get();
    i = j + 1;
  }
  return n;
}

Result<std::pair<FS::node*, std::string>> FS::parent(const std::string& path) const {
  auto [dir, name] = Split(path);
  if (name.empty()) return Fail(ErrInvalid);
  NIMBREL_ASSIGN_OR_RETURN(node * folder, lookup(dir));
  if (!folder->dir) return Fail(ErrNotDir);
  return std::pair<node*, std::string>{folder, std::move(name)};
}

Info FS::infoOf(const node& n) const {
  Info info;
  info.Name = n.name;
  info.Size = n.dir ? 0 : n.size;
  info.Mode = n.dir ? (kModeDir | 0755) : 0644;
  info.ModTime = n.modTime;
  info.ID = n.id;
  return info;
}

Status FS::resize(node& n, int64_t size) {
  const int64_t growth = size - n.size;
  if (growth > 0) {
    if (size > max_file_) return Fail(ErrTooLarge);
    if (growth > total_ - used_) return Fail(ErrNoSpace);
  }
  if (size < n.size) n.cut(size);
  n.size = size;
  if (n.linked) used_ += growth;
  return Ok();
}

void FS::unlink(node& n) {
  n.linked = false;
  if (!n.dir) used_ -= n.size;
}

Result<Info> FS::Stat(const Context&, const std::string& raw) {
  const std::string path = Clean(raw);
  std::shared_lock<std::shared_mutex> lock(mu_);
  NIMBREL_ASSIGN_OR_RETURN(node * n, lookup(path));
  return infoOf(*n);
}

Result<std::vector<Info>> FS::ReadDir(const Context&, const std::string& raw) {
  const std::string path = Clean(raw);
  std::shared_lock<std::shared_mutex> lock(mu_);
  NIMBREL_ASSIGN_OR_RETURN(node * n, lookup(path));
  if (!n->dir) return Fail(ErrNotDir);
  std::vector<Info> out;
  out.reserve(n->children.size());
  // The children's map is ordered by name, byte by byte.
  for (const auto& [name, child] : n->children) out.push_back(infoOf(*child));
  return out;
}

Result<std::unique_ptr<File>> FS::OpenFile(const Context&, const std::string& raw, int flags) {
  const std::string path = Clean(raw);
  std::unique_lock<std::shared_mutex> lock(mu_);
  std::shared_ptr<node> target;
  auto found = lookup(path);
  if (found) {
    node* n = *found;
    if (n->dir) return Fail(ErrIsDir);
    if ((flags & kCreate) && (flags & kExclusive)) return Fail(ErrExist);
    NIMBREL_ASSIGN_OR_RETURN(auto where, parent(path));
    target = where.first->children.at(where.second);
  } else if (Is(found.error(), ErrNotExist) && (flags & kCreate)) {
    NIMBREL_ASSIGN_OR_RETURN(auto where, parent(path));
    target = newNode(where.second, false);
    where.first->children[where.second] = target;
    where.first->modTime = clock_->Now();
  } else {
    return Fail(std::move(found).error());
  }
  const bool write = (flags & (kWriteOnly | kReadWrite)) != 0;
  if ((flags & kTruncate) && write) {
    (void)resize(*target, 0);
    target->modTime = clock_->Now();
  }
  return std::make_unique<file>(this, std::move(target), write);
}

Status FS::Mkdir(const Context&, const std::string& raw) {
  const std::string path = Clean(raw);
  if (path.empty()) return Fail(ErrExist);
  std::unique_lock<std::shared_mutex> lock(mu_);
  NIMBREL_ASSIGN_OR_RETURN(auto where, parent(path));
  auto& [folder, name] = where;
  if (folder->children.contains(name)) return Fail(ErrExist);
  folder->children[name] = newNode(name, true);
  folder->modTime = clock_->Now();
  return Ok();
}

Status FS::Remove(const Context&, const std::string& raw) {
  const std::string path = Clean(raw);
  std::unique_lock<std::shared_mutex> lock(mu_);
  NIMBREL_ASSIGN_OR_RETURN(auto where, parent(path));
  auto& [folder, name] = where;
  auto it = folder->children.find(name);
  if (it == folder->children.end()) return Fail(ErrNotExist);
  if (it->second->dir && !it->second->children.empty()) return Fail(ErrNotEmpty);
  unlink(*it->second);
  folder->children.erase(it);
  folder->modTime = clock_->Now();
  return Ok();
}

Status FS::Rename(const Context&, const std::string& raw_from, const std::string& raw_to) {
  const std::string from = Clean(raw_from);
  const std::string to = Clean(raw_to);
  std::unique_lock<std::shared_mutex> lock(mu_);
  NIMBREL_ASSIGN_OR_RETURN(auto src, parent(from));
  auto src_it = src.first->children.find(src.second);
  if (src_it == src.first->children.end()) return Fail(ErrNotExist);
  std::shared_ptr<node> moving = src_it->second;
  if (moving->dir && (to + "/").starts_with(from + "/")) return Fail(ErrInvalid);
  NIMBREL_ASSIGN_OR_RETURN(auto dst, parent(to));
  auto dst_it = dst.first->children.find(dst.second);
  if (dst_it != dst.first->children.end() && dst_it->second != moving) {
    const node& existing = *dst_it->second;
    if (existing.dir && !moving->dir) return Fail(ErrIsDir);
    if (!existing.dir && moving->dir) return Fail(ErrNotDir);
    if (existing.dir && !existing.children.empty()) return Fail(ErrNotEmpty);
    unlink(*dst_it->second);
  }
  src.first->children.erase(src.second);
  moving->name = dst.second;
  dst.first->children[dst.second] = moving;
  const Time now = clock_->Now();
  src.first->modTime = now;
  dst.first->modTime = now;
  return Ok();
}

Result<vfs::Usage> FS::Usage(const Context&) {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return vfs::Usage{total_, used_, total_ - used_};
}

Status FS::WriteFile(const std::string& raw, std::string_view data) {
  const std::string path = Clean(raw);
  auto [dir, name] = Split(path);
  if (name.empty()) return Fail(ErrInvalid);
  std::unique_lock<std::shared_mutex> lock(mu_);
  node* folder = root_.get();
  if (!dir.empty()) {
    size_t i = 0;
    while (i <= dir.size()) {
      size_t j = dir.find('/', i);
      if (j == std::string::npos) j = dir.size();
      const std::string part = dir.substr(i, j - i);
      auto it = folder->children.find(part);
      if (it == folder->children.end()) {
        it = folder->children.emplace(part, newNode(part, true)).first;
      } else if (!it->second->dir) {
        return Fail(ErrNotDir);
      }
      folder = it->second.get();
      i = j + 1;
    }
  }
  auto it = folder->children.find(name);
  if (it == folder->children.end()) {
    it = folder->children.emplace(name, newNode(name, false)).first;
  } else if (it->second->dir) {
    return Fail(ErrIsDir);
  }
  node& n = *it->second;
  NIMBREL_RETURN_IF_ERROR(resize(n, 0));
  NIMBREL_RETURN_IF_ERROR(resize(n, static_cast<int64_t>(data.size())));
  try {
    n.write(data.data(), 0, data.size());
  } catch (const std::bad_alloc&) {
    (void)resize(n, 0);
    return Fail(ErrNoMemory);
  }
  n.modTime = clock_->Now();
  return Ok();
}

std::shared_ptr<FS> New(int64_t total, Clock* clock, int64_t max_file) {
  return std::make_shared<FS>(total, clock, max_file);
}

std::shared_ptr<FS> Demo(Clock* clock) {
  auto fs = New(kDemoTotal, clock);
  static const std::pair<const char*, const char*> kFiles[] = {
      {"README.txt",
       "Nimbrel demo volume.\n\nThis tree lives in memory inside the agent process.\nNothing here is stored on "
       "disk.\n"},
      {"General/Welcome.txt", "Files for the General channel would appear here.\n"},
      {"Marketing/Campaigns/Q4 plan.md", "# Q4 plan\n\n- launch\n- follow-up\n"},
      {"Marketing/Brand/logo-notes.txt", "Colour: Teams purple.\n"},
      {"Finance/2026/Budget.csv", "line,amount\nsoftware,1200\ntravel,800\n"},
  };
  for (const auto& [path, content] : kFiles) {
    // The paths are fixed and valid; a failure here is a programming error.
    if (Status st = fs->WriteFile(path, content); !st) std::abort();
  }
  return fs;
}

}  // namespace nimbrel::vfs::memfs
