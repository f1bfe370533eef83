#include "core/memory_return.h"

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

}  // namespace korvel
