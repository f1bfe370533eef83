/*
 * Multiplies size factors with an overflow check at each step, then compares the product with the
 * machine's memory; both kinds of refusal get their wording from one helper.
 */
#include "graph/algo/allocation_limit.h"

#include <string>

#include "core/query_memory.h"
#include "graph/algo/options.h"

namespace korvel::algo {
namespace {

ExecError allocation_refusal(std::string_view what, const std::string& bytes) {
    return plain_message(std::string(what) + " needs " + bytes + " bytes, more than can be allocated");
}

}  // namespace

ExecResult<uint64_t> checked_allocation_bytes(std::string_view what, std::initializer_list<uint64_t> factors) {
    uint64_t bytes = 1;
    for (uint64_t f : factors)
        if (__builtin_mul_overflow(bytes, f, &bytes))
            return err(allocation_refusal(what, "more than " + std::to_string(UINT64_MAX)));
    // Asked once, on the first call that gets this far, and kept for the life of the process.
    static const uint64_t limit = query_memory::physical_memory_bytes();
    if (bytes > limit || bytes > SIZE_MAX) return err(allocation_refused(what, bytes));
    return bytes;
}

ExecError allocation_refused(std::string_view what, uint64_t bytes) {
    return allocation_refusal(what, std::to_string(bytes));
}

}  // namespace korvel::algo
