// A cancellation flag shared between whoever starts a piece of work and the work itself.
#pragma once

#include <atomic>
#include <memory>

namespace korvel {

// Copies share one flag: cancelling any copy is seen by all. Cheap to copy; thread-safe.
class CancelToken {
public:
    CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

    void cancel() const { flag_->store(true, std::memory_order_relaxed); }
    bool cancelled() const { return flag_->load(std::memory_order_relaxed); }
    // True when both share one flag.
    bool operator==(const CancelToken& other) const { return flag_ == other.flag_; }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace korvel
