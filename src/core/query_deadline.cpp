#include "core/query_deadline.h"

namespace korvel::query_deadline {
namespace {
thread_local std::optional<Clock::time_point> t_deadline;
}  // namespace

std::optional<Clock::time_point> current() { return t_deadline; }

StorageResult<void> check() {
    if (t_deadline && Clock::now() >= *t_deadline) return err(StorageError(storage_error::Timeout{}));
    return {};
}

Scope::Scope(std::optional<Clock::time_point> deadline) : previous_(t_deadline) {
    t_deadline = deadline;
}

Scope::~Scope() { t_deadline = previous_; }

}  // namespace korvel::query_deadline
