// Giving freed memory back to the system after a large step (a flush, a large commit, a load, a
// compaction). glibc keeps what a step freed in its per-thread arenas, where only later
// allocations of the same threads can reuse it: after a flush that is hundreds of MiB of
// resident memory nothing uses, and the next step's peak adds to it.
#pragma once

#include <cstddef>

namespace korvel {

// Steps handling fewer rows or entries than this free too little for a trim to be worth its walk
// over the arenas.
inline constexpr size_t kReturnMemoryAboveRows = 65536;

// Returns the allocator's free pages to the system (every arena); nothing where the allocator
// has no such call.
void return_free_memory();

// Keeps allocations of 4 MiB and more in their own mappings, which go back to the system when
// freed. glibc otherwise raises that bound after each such free (up to 32 MiB), and the large
// buffers of a flush or a load then come from the per-thread arenas, where what they leave
// behind stays resident and scattered. 1 MiB was tried: the short-lived buffers of each page a
// flush compresses were then mapped and faulted in anew, and the flush took half as long again.
// Free memory at the top of a heap is kept up to 64 MiB (glibc's own ceiling) for the next
// allocations. Set once per process, when the first namespace opens.
void keep_large_allocations_mapped();

// return_free_memory() for a step of `rows` rows or entries, when it is large enough to matter.
inline void return_free_memory_after(size_t rows) {
    if (rows >= kReturnMemoryAboveRows) return_free_memory();
}

}  // namespace korvel
