/*
 * Keeps one Limits value per thread. Each guard saves the value it finds, replaces it and puts it
 * back on destruction, so guards must end in reverse order on the thread that made them. check()
 * reads the same value and needs no lock for it.
 */
#include "core/query_deadline.h"

#include <atomic>
#include <utility>

namespace korvel::query_deadline {
namespace {
thread_local Limits t_limits;
std::atomic<CheckObserver> g_observer{nullptr};
}  // namespace

void set_check_observer(CheckObserver observer) { g_observer.store(observer, std::memory_order_release); }

std::optional<Clock::time_point> current() { return t_limits.deadline; }

Limits installed() { return t_limits; }

StorageResult<void> check() {
    if (auto observe = g_observer.load(std::memory_order_acquire)) observe();
    if ((t_limits.cancel && t_limits.cancel->cancelled()) || (t_limits.enclosing && t_limits.enclosing->cancelled()))
        return err(StorageError(storage_error::Cancelled{}));
    if (t_limits.deadline && Clock::now() >= *t_limits.deadline)
        return err(StorageError(storage_error::Timeout{}));
    return {};
}

Scope::Scope(std::optional<Clock::time_point> deadline) : previous_(t_limits) { t_limits.deadline = deadline; }

Scope::Scope(Limits limits) : previous_(t_limits) { t_limits = std::move(limits); }

Scope::~Scope() { t_limits = std::move(previous_); }

namespace {
Limits with_cancel(CancelToken token) {
    Limits limits = t_limits;
    limits.cancel = std::move(token);
    return limits;
}
}  // namespace

// The argument is built before the base constructor runs, so it still sees the limits in force and
// carries their deadline and enclosing flag over.
CancelScope::CancelScope(CancelToken token) : Scope(with_cancel(std::move(token))) {}

}  // namespace korvel::query_deadline
