#include <unistd.h>

#include <limits>

#include "vfs/memfs/internal.h"

namespace nimbrel::vfs::memfs {

int64_t physicalMemory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(pages) * page;
}

}  // namespace nimbrel::vfs::memfs
