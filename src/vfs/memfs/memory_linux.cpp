#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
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

// Whole chunks given back by files that shrank or went, kept for the next
// ones. Fresh memory costs a page fault and the system's zeroing of the page
// on first touch; a kept chunk costs neither. The kept chunks are marked free
// (MADV_FREE): the system takes their memory back when it runs short (such a
// chunk comes back as fresh zeros) and otherwise leaves it in place.
class spareChunks {
 public:
  char* take() {
    std::lock_guard<std::mutex> lock(mu_);
    if (kept_.empty()) return nullptr;
    char* p = kept_.back();
    kept_.pop_back();
    return p;
  }
  bool keep(char* p) noexcept {
    std::lock_guard<std::mutex> lock(mu_);
    if (kept_.size() >= kLimit) return false;
    try {
      kept_.push_back(p);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

 private:
  static constexpr size_t kLimit = 256;  // 512 MiB of chunks
  std::mutex mu_;
  std::vector<char*> kept_;
};

spareChunks& spares() {
  static spareChunks* s = new spareChunks();  // lives as long as the process
  return *s;
}

}  // namespace

char* grabChunk(size_t size) {
  if (size == static_cast<size_t>(kChunkSize)) {
    if (char* kept = spares().take()) return kept;
    // The system places a mapping of a huge page's size on a huge page's
    // boundary, so the advice can take effect for the whole chunk.
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    (void)::madvise(p, size, MADV_HUGEPAGE);
    return static_cast<char*>(p);
  }
  void* p = std::malloc(size);
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<char*>(p);
}

void releaseChunk(char* data, size_t size) noexcept {
  if (data == nullptr) return;
  if (size == static_cast<size_t>(kChunkSize)) {
    if (::madvise(data, size, MADV_FREE) == 0 && spares().keep(data)) return;
    ::munmap(data, size);
  } else {
    std::free(data);
  }
}

}  // namespace nimbrel::vfs::memfs
