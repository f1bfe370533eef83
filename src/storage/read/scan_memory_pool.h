// The memory of whole-table scans. A scan decodes every table and builds its answer in large
// buffers that live until the caller drops the answer; the next scan asks for the same sizes.
// Fresh pages from the system cost the kernel a zeroing pass each, a quarter of such a scan, so
// large blocks are kept when freed and handed out again.
#pragma once

#include <arrow/memory_pool.h>

#include <cstdint>

namespace korvel::scan_memory {

// Blocks of at least this many bytes are kept; smaller ones go to the system allocator.
inline constexpr int64_t kMinKeptBlock = int64_t{64} << 10;
// Kept blocks never hold more than this in all; a block freed beyond it goes back at once.
inline constexpr int64_t kMaxKeptBytes = int64_t{256} << 20;

// The process-wide pool (thread-safe, never destroyed). Large requests are rounded up to a
// quarter of their highest power of two, so that a block fits every later request of its class.
arrow::MemoryPool* pool();

// The bytes the kept blocks hold now (their size classes).
int64_t kept_bytes();

// Gives every kept block back to the system (what ReleaseUnused does on the pool).
void release_kept();

}  // namespace korvel::scan_memory
