#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

#include "vfs/memfs/internal.h"

namespace nimbrel::vfs::memfs {

int64_t physicalMemory() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status) || status.ullTotalPhys == 0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(status.ullTotalPhys);
}

namespace {

// The chunks as blocks of the heap, by number.
class heapChunks {
 public:
  int64_t take() {
    char* block = static_cast<char*>(std::calloc(1, static_cast<size_t>(kChunkSize)));
    if (block == nullptr) throw std::bad_alloc();
    std::lock_guard<std::mutex> lock(mu_);
    try {
      if (!free_.empty()) {
        const int64_t id = free_.back();
        blocks_[static_cast<size_t>(id)] = block;
        free_.pop_back();
        return id;
      }
      blocks_.push_back(block);
    } catch (const std::bad_alloc&) {
      std::free(block);
      throw;
    }
    return static_cast<int64_t>(blocks_.size()) - 1;
  }
  void give(int64_t id) noexcept {
    std::lock_guard<std::mutex> lock(mu_);
    std::free(blocks_[static_cast<size_t>(id)]);
    blocks_[static_cast<size_t>(id)] = nullptr;
    try {
      free_.push_back(id);
    } catch (const std::bad_alloc&) {
    }
  }
  // The block of a chunk that is handed out (its owner's lock keeps it).
  char* at(int64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    return blocks_[static_cast<size_t>(id)];
  }

 private:
  std::mutex mu_;
  std::vector<char*> blocks_;
  std::vector<int64_t> free_;
};

heapChunks& chunks() {
  static heapChunks* c = new heapChunks();  // lives as long as the process
  return *c;
}

}  // namespace

int64_t takeChunk() { return chunks().take(); }
void giveChunk(int64_t id) noexcept { chunks().give(id); }
void writeChunk(int64_t id, size_t at, const char* in, size_t n) { std::memcpy(chunks().at(id) + at, in, n); }
void readChunk(int64_t id, size_t at, char* out, size_t n) { std::memcpy(out, chunks().at(id) + at, n); }
void cutChunk(int64_t id, size_t from) noexcept {
  if (from < static_cast<size_t>(kChunkSize))
    std::memset(chunks().at(id) + from, 0, static_cast<size_t>(kChunkSize) - from);
}

}  // namespace nimbrel::vfs::memfs
