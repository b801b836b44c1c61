#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

#include "vfs/memfs/internal.h"

namespace nimbrel::vfs::memfs {

int64_t physicalMemory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(pages) * page;
}

namespace {

// The memory file of the chunks: chunk n is its bytes from n * kChunkSize.
// The file is as long as the chunks ever handed out; only written pages take
// memory, and a chunk given back has its pages punched out.
class memoryFile {
 public:
  int64_t take() {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ < 0) fd_ = ::memfd_create("nimbrel-memfs", MFD_CLOEXEC);
    if (fd_ < 0) throw std::bad_alloc();
    if (!free_.empty()) {
      const int64_t id = free_.back();
      free_.pop_back();
      return id;
    }
    if (::ftruncate(fd_, (next_ + 1) * kChunkSize) != 0) throw std::bad_alloc();
    return next_++;
  }

  void give(int64_t id) noexcept {
    punch(id, 0);
    std::lock_guard<std::mutex> lock(mu_);
    try {
      free_.push_back(id);
    } catch (const std::bad_alloc&) {
      // The number is not handed out again; its pages are gone already.
    }
  }

  void write(int64_t id, size_t at, const char* in, size_t n) {
    off_t offset = static_cast<off_t>(id * kChunkSize + static_cast<int64_t>(at));
    while (n > 0) {
      const ssize_t done = ::pwrite(fd_, in, n, offset);
      if (done < 0 && errno == EINTR) continue;
      // A memory file fails a write only when memory (or its limit) runs
      // out.
      if (done <= 0) throw std::bad_alloc();
      in += done;
      n -= static_cast<size_t>(done);
      offset += done;
    }
  }

  void read(int64_t id, size_t at, char* out, size_t n) {
    off_t offset = static_cast<off_t>(id * kChunkSize + static_cast<int64_t>(at));
    while (n > 0) {
      const ssize_t done = ::pread(fd_, out, n, offset);
      if (done < 0 && errno == EINTR) continue;
      if (done <= 0) throw std::bad_alloc();
      out += done;
      n -= static_cast<size_t>(done);
      offset += done;
    }
  }

  // Punches the chunk's bytes from `from` out: they read as zeros and take
  // no memory.
  void punch(int64_t id, size_t from) noexcept {
    if (from >= static_cast<size_t>(kChunkSize)) return;
    (void)::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                      static_cast<off_t>(id * kChunkSize + static_cast<int64_t>(from)),
                      static_cast<off_t>(kChunkSize - static_cast<int64_t>(from)));
  }

 private:
  std::mutex mu_;  // guards the numbers and the creation of the file
  int fd_ = -1;
  int64_t next_ = 0;
  std::vector<int64_t> free_;
};

memoryFile& chunks() {
  static memoryFile* f = new memoryFile();  // lives as long as the process
  return *f;
}

}  // namespace

int64_t takeChunk() { return chunks().take(); }
void giveChunk(int64_t id) noexcept { chunks().give(id); }
void writeChunk(int64_t id, size_t at, const char* in, size_t n) { chunks().write(id, at, in, n); }
void readChunk(int64_t id, size_t at, char* out, size_t n) { chunks().read(id, at, out, n); }
void cutChunk(int64_t id, size_t from) noexcept { chunks().punch(id, from); }

}  // namespace nimbrel::vfs::memfs
