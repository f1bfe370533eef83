// The bounded hand-off between a DeltaRun merge and its segment builder: one sender, one
// receiver, messages in send order. A full channel makes the sender wait; a closed receiver
// makes every later send fail, so a builder that stopped early never blocks the merge.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace korvel::search_lsm_compact {

template <class T>
class BoundedChannel {
public:
    explicit BoundedChannel(size_t capacity) : capacity_(capacity) {}

    // False when the receiver is gone; the message is then dropped.
    bool send(T message) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return queue_.size() < capacity_ || receiver_closed_; });
        if (receiver_closed_) return false;
        queue_.push_back(std::move(message));
        cv_.notify_all();
        return true;
    }
    // The next message; none once the sender closed and every message was taken.
    std::optional<T> receive() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty() || sender_closed_; });
        if (queue_.empty()) return std::nullopt;
        T out = std::move(queue_.front());
        queue_.pop_front();
        cv_.notify_all();
        return out;
    }
    void close_sender() {
        std::lock_guard lock(mu_);
        sender_closed_ = true;
        cv_.notify_all();
    }
    // Drops what is queued: nobody will read it.
    void close_receiver() {
        std::lock_guard lock(mu_);
        receiver_closed_ = true;
        queue_.clear();
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<T> queue_;
    size_t capacity_;
    bool sender_closed_ = false;
    bool receiver_closed_ = false;
};

}  // namespace korvel::search_lsm_compact
