// Buffers for ranged reads of a few KiB (index pages, record pages), handed out as shared
// owners and taken back for the next read when the last owner lets go. A point lookup reads
// several such pages and drops most of them at once; allocating each afresh costs the
// allocator's slow path for blocks of this size and a fresh page's faults on first write.
#pragma once

#include <cstdint>
#include <memory>

namespace korvel::read_buffer {

// Reads of up to this many bytes take recycled buffers; larger ones are allocated as usual.
inline constexpr uint64_t kMaxRecycled = 65536;

// An uninitialised buffer of `len` bytes. Thread-safe; a buffer may be released on any thread
// (it then serves that thread's next reads). Each thread keeps at most a few hundred KiB of
// released buffers.
std::shared_ptr<char[]> take(uint64_t len);

// Released buffers this thread holds, in bytes (for tests).
uint64_t held_by_this_thread();

}  // namespace korvel::read_buffer
