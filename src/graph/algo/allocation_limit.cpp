#include "graph/algo/allocation_limit.h"

#include <string>

#include <unistd.h>

#include "graph/algo/options.h"

namespace korvel::algo {
namespace {

uint64_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGE_SIZE);
    uint64_t total = 0;
    if (pages <= 0 || page <= 0 ||
        __builtin_mul_overflow(static_cast<uint64_t>(pages), static_cast<uint64_t>(page), &total))
        return UINT64_MAX;
    return total;
}

ExecError allocation_refusal(std::string_view what, const std::string& bytes) {
    return plain_message(std::string(what) + " needs " + bytes + " bytes, more than can be allocated");
}

}  // namespace

ExecResult<uint64_t> checked_allocation_bytes(std::string_view what, std::initializer_list<uint64_t> factors) {
    uint64_t bytes = 1;
    for (uint64_t f : factors)
        if (__builtin_mul_overflow(bytes, f, &bytes))
            return err(allocation_refusal(what, "more than " + std::to_string(UINT64_MAX)));
    static const uint64_t limit = physical_memory_bytes();
    if (bytes > limit || bytes > SIZE_MAX) return err(allocation_refused(what, bytes));
    return bytes;
}

ExecError allocation_refused(std::string_view what, uint64_t bytes) {
    return allocation_refusal(what, std::to_string(bytes));
}

}  // namespace korvel::algo
