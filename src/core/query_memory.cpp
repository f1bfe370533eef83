/*
 * Charges estimated bytes to the budget that a thread-local pointer selects. Scope swaps that
 * pointer, while Hold and Mark copy it when they are built, so a Scope installed later does not
 * redirect them and the Budget must outlive them. Both end in charge_to, which writes a new total
 * and compares it with the limit.
 */
#include "core/query_memory.h"

#include <unistd.h>

#include "core/saturating.h"

namespace korvel::query_memory {
namespace {
thread_local Budget* t_budget = nullptr;

// The total is stored even when it is refused, so `used` can stand above the limit afterwards. A
// total equal to the limit passes.
ExecResult<void> charge_to(Budget* budget, std::string_view op, uint64_t used) {
    budget->used = used;
    if (used > budget->limit) return err(budget_exceeded(op, budget->limit));
    return {};
}
}  // namespace

uint64_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGE_SIZE);
    uint64_t total = 0;
    if (pages <= 0 || page <= 0 ||
        __builtin_mul_overflow(static_cast<uint64_t>(pages), static_cast<uint64_t>(page), &total))
        return UINT64_MAX;
    return total;
}

uint64_t budget_from_env(const env::Lookup& env) {
    const uint64_t fallback = physical_memory_bytes() / 4;
    const env::Value v = env(kBudgetVariable);
    const uint64_t given = env::u64_or(v ? std::optional<std::string_view>(*v) : std::nullopt, 0);
    return given == 0 ? fallback : given;
}

Budget* current() { return t_budget; }

Scope::Scope(Budget* budget) : previous_(t_budget) { t_budget = budget; }

Scope::~Scope() { t_budget = previous_; }

ExecResult<void> Hold::set(uint64_t bytes) {
    if (budget_ == nullptr) return {};
    // What others charged since stays; only this operator's share changes.
    const uint64_t others = budget_->used >= held_ ? budget_->used - held_ : 0;
    // With 100 used and 30 of it held here, set(50) keeps 70 for the others and charges 120.
    held_ = bytes;
    return charge_to(budget_, op_, saturating_add(others, bytes));
}

ExecResult<void> Mark::reset_and_hold(std::string_view op, uint64_t bytes) const {
    if (budget_ == nullptr) return {};
    return charge_to(budget_, op, saturating_add(at_, bytes));
}

ExecError budget_exceeded(std::string_view op, uint64_t limit) {
    return ExecError(exec_error::MemoryBudgetExceeded{std::string(op), limit});
}

}  // namespace korvel::query_memory
