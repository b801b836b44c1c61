// Pieces of the in-memory file system that differ per system.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbrel::vfs::memfs {

// The machine's physical memory in bytes (a large value when unknown).
int64_t physicalMemory();

// The size of the pieces a file's bytes are kept in.
inline constexpr int64_t kChunkSize = int64_t{2} << 20;

// The whole chunks of the process's files, kChunkSize bytes each, named by
// a number and read as zeros where nothing was written. On Linux they live in
// one memory file (memfd): a write fills new pages without the system zeroing
// them first, as a write to tmpfs does, where fresh memory of the process
// would cost a page fault and the zeroing of each page on first touch, most
// of the cost of a large write. Elsewhere they are blocks of the heap. Each
// function throws std::bad_alloc when memory runs out.
int64_t takeChunk();
// Gives a chunk's memory back; its number may be handed out again.
void giveChunk(int64_t id) noexcept;
// Copies `n` bytes into the chunk at `at` (at + n <= kChunkSize).
void writeChunk(int64_t id, size_t at, const char* in, size_t n);
// Copies `n` bytes of the chunk from `at` out.
void readChunk(int64_t id, size_t at, char* out, size_t n);
// Makes the bytes from `from` to the chunk's end zeros again (and gives
// their memory back where the system can).
void cutChunk(int64_t id, size_t from) noexcept;

}  // namespace nimbrel::vfs::memfs
