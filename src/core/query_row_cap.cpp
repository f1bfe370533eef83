/*
 * Holds the cap in a thread-local that Scope saves, replaces and restores, so nested guards must
 * end in reverse order.
 */
#include "core/query_row_cap.h"

namespace korvel::query_row_cap {
namespace {
thread_local std::optional<uint64_t> t_cap;
}  // namespace

std::optional<uint64_t> current() { return t_cap; }

Scope::Scope(std::optional<uint64_t> cap) : previous_(t_cap) { t_cap = cap; }

Scope::~Scope() { t_cap = previous_; }

}  // namespace korvel::query_row_cap
