#include "core/query_deadline.h"

namespace korvel::query_deadline {
namespace {
thread_local std::optional<Clock::time_point> t_deadline;
thread_local const std::atomic<bool>* t_cancel = nullptr;
}  // namespace

std::optional<Clock::time_point> current() { return t_deadline; }

StorageResult<void> check() {
    if ((t_cancel != nullptr && t_cancel->load(std::memory_order_relaxed)) || (t_deadline && Clock::now() >= *t_deadline)) {
        return err(StorageError(storage_error::Timeout{}));
    }
    return {};
}

Scope::Scope(std::optional<Clock::time_point> deadline) : previous_(t_deadline) {
    t_deadline = deadline;
}

Scope::~Scope() { t_deadline = previous_; }

CancelScope::CancelScope(const std::atomic<bool>* flag) : previous_(t_cancel) { t_cancel = flag; }

CancelScope::~CancelScope() { t_cancel = previous_; }

}  // namespace korvel::query_deadline
