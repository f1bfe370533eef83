// The row cap of the calling thread's query, beside its deadline: the executor refuses an
// operator's output once it holds more rows than the cap. A thread with no cap installed never
// refuses.
#pragma once

#include <cstdint>
#include <optional>

namespace korvel::query_row_cap {

// The cap installed on this thread, if any.
std::optional<uint64_t> current();

// Installs a cap on this thread for the guard's lifetime, restoring the previous one after.
class Scope {
public:
    explicit Scope(std::optional<uint64_t> cap);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    std::optional<uint64_t> previous_;
};

}  // namespace korvel::query_row_cap
