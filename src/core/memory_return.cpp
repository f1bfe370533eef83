#include "core/memory_return.h"

#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace korvel {

void return_free_memory() {
#if defined(__GLIBC__)
    // Trims the top of each heap and releases the whole free pages inside them as well.
    malloc_trim(0);
#endif
}

void keep_large_allocations_mapped() {
#if defined(__GLIBC__)
    static std::once_flag once;
    std::call_once(once, [] {
        mallopt(M_MMAP_THRESHOLD, 4 << 20);
        // Fixing the mapping bound also stops glibc raising its trim bound, which then stays at
        // 128 KiB: the tens of MiB a query frees at the top of a heap went back to the system
        // after every query and were faulted in anew by the next (a fifth of a DISTINCT
        // expansion's time). 64 MiB is where glibc's own raising stops; the trims after large
        // steps still give everything back.
        mallopt(M_TRIM_THRESHOLD, 64 << 20);
    });
#endif
}

}  // namespace korvel
