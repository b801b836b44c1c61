// Pieces of the in-memory file system that differ per system.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbrel::vfs::memfs {

// The machine's physical memory in bytes (a large value when unknown).
int64_t physicalMemory();

// The size of the pieces a file's bytes are kept in.
inline constexpr int64_t kChunkSize = int64_t{2} << 20;

// Memory for `size` bytes of a file, its bytes anything. On Linux a whole
// chunk (kChunkSize) is mapped on its own and backed by a huge page where the
// system allows: one page fault per chunk rather than one per 4 KiB. Whole
// chunks given back are kept for the next ones, up to a limit, with their
// memory marked free for the system to take back when it runs short: a file
// rewritten in place (an open with truncation, then the writes) then costs
// no page faults and no zeroing of fresh pages by the system. Smaller
// buffers come from the heap. Throws std::bad_alloc when memory runs out.
char* grabChunk(size_t size);
// Gives back what grabChunk(size) gave (nothing for null).
void releaseChunk(char* data, size_t size) noexcept;

}  // namespace nimbrel::vfs::memfs
