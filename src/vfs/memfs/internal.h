// Pieces of the in-memory file system that differ per system.
#pragma once

#include <cstdint>

namespace nimbrel::vfs::memfs {

// The machine's physical memory in bytes (a large value when unknown).
int64_t physicalMemory();

}  // namespace nimbrel::vfs::memfs
