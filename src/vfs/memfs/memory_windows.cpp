#include <windows.h>

#include <limits>

#include "vfs/memfs/internal.h"

namespace nimbrel::vfs::memfs {

int64_t physicalMemory() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status) || status.ullTotalPhys == 0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(status.ullTotalPhys);
}

}  // namespace nimbrel::vfs::memfs
