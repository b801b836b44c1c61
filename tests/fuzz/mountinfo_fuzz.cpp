// libFuzzer target: lines of /proc/self/mountinfo as the mount engine reads
// them (every mount point, escapes decoded) and as the FUSE server looks for
// its own mount (the entry on top at a place, its device numbers and type).
#include <cstddef>
#include <cstdint>
#include <string>

#include "mount/internal.h"
#include "vfs/fuse/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbrel;
  const std::string table(reinterpret_cast<const char*>(data), size);
  const auto points = mount::mountPointsOf(table);
  for (const auto& p : points) {
    if (p.size() > table.size()) __builtin_trap();
  }
  (void)vfs::fuse::findMountIn(table, "/home/user/Nimbrel/Contoso Team");
  if (!points.empty() && points.front().starts_with('/')) (void)vfs::fuse::findMountIn(table, points.front());
  return 0;
}
