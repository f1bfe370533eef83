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
    std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, 4 << 20); });
#endif
}

}  // namespace korvel
