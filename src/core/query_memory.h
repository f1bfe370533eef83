// The memory budget of one request: the rows and paths its operators hold, in estimated bytes.
// Like the row cap it is a cell of the thread the request runs on; an operator that holds rows
// says how much it holds now, and the request fails, naming the operator and the budget, once
// the total passes the budget, long before the process runs out of memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/env.h"
#include "core/error.h"

namespace korvel::query_memory {

// The environment variable, and the default: a quarter of physical memory.
inline constexpr const char* kBudgetVariable = "KORVEL_QUERY_MEMORY_BYTES";
// The budget `env` sets: exact decimal bytes; unset, empty, malformed or 0 gives the default.
uint64_t budget_from_env(const env::Lookup& env = env::process());

// The machine's physical memory in bytes (the largest value when it cannot be told).
uint64_t physical_memory_bytes();

// One request's total. Used by one thread at a time (a request runs on one thread).
struct Budget {
    uint64_t limit = UINT64_MAX;
    uint64_t used = 0;
};

// The budget installed on this thread, or null.
Budget* current();

// Installs `budget` (null: none) on this thread for the guard's lifetime.
class Scope {
public:
    explicit Scope(Budget* budget);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    Budget* previous_;
};

// What one operator run holds, charged against the installed budget. Without one it never
// refuses.
class Hold {
public:
    explicit Hold(std::string_view op) : op_(op), budget_(current()) {}
    // The operator holds `bytes` now (replacing what it said before); the refusal names the
    // operator and the budget once the request's total passes it.
    ExecResult<void> set(uint64_t bytes);

private:
    std::string_view op_;  // a static name
    Budget* budget_;
    uint64_t held_ = 0;
};

// The budget's total as it was at the mark: an operator's inputs and working rows are gone once
// it returns, and only its output stays held, so the caller resets to the mark before charging
// the output.
class Mark {
public:
    Mark() : budget_(current()), at_(budget_ ? budget_->used : 0) {}
    // Back to the mark, then `op` holds `bytes`; refused as Hold::set is.
    ExecResult<void> reset_and_hold(std::string_view op, uint64_t bytes) const;

private:
    Budget* budget_;
    uint64_t at_;
};

// The refusal, for operators that size an allocation before making it.
ExecError budget_exceeded(std::string_view op, uint64_t limit);

}  // namespace korvel::query_memory
