// Sizes that come from query options, checked before anything is allocated: a CALL must never
// ask the allocator for more than the machine holds (an allocator may end the process rather
// than fail), nor compute a size that wraps around.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "core/error.h"

namespace korvel::algo {

// The product of `factors` in bytes, or the plain refusal "{what} needs {bytes} bytes, more
// than can be allocated" (bytes given as "more than 18446744073709551615" when the product
// overflows) when it overflows or exceeds the machine's physical memory.
ExecResult<uint64_t> checked_allocation_bytes(std::string_view what, std::initializer_list<uint64_t> factors);

// The refusal of checked_allocation_bytes, for an allocation that failed anyway.
ExecError allocation_refused(std::string_view what, uint64_t bytes);

}  // namespace korvel::algo
