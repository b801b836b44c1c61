#include <windows.h>

#include <cstdlib>
#include <limits>
#include <new>

#include "vfs/memfs/internal.h"

namespace nimbrel::vfs::memfs {

int64_t physicalMemory() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status) || status.ullTotalPhys == 0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(status.ullTotalPhys);
}

// Windows' heap maps large blocks on their own and gives them back on free.
char* grabChunk(size_t size) {
  void* p = std::malloc(size);
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<char*>(p);
}

void releaseChunk(char* data, size_t) noexcept { std::free(data); }

}  // namespace nimbrel::vfs::memfs
