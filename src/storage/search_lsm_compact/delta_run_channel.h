// The bounded hand-off between a DeltaRun merge and its segment builder: one sender, one
// receiver, messages in send order. A full channel makes the sender wait; a closed receiver
// makes every later send fail, so a builder that stopped early never blocks the merge. And the
// harness that runs the builder beside the merge and decides how the pair ended.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/query_deadline.h"
#include "core/runtime/beside_work.h"
#include "storage/search_lsm_compact/delta_run_sources.h"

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

// Runs `build` (the receiver) beside `feed` (the sender), which runs here: the builder may wait
// on an empty channel and the merge on a full one, so the builder never waits in a queue for a
// worker (BesideWork). The builder runs under the caller's cancellation flag and deadline, so a
// cancel stops it at its next check too. The channel closes after `feed`, the builder
// is always awaited, and the outcome is decided in order: a builder that crashed, a failure of
// the merge, a failure of the builder, a builder without output; except that a builder stopped
// by the cancel (or deadline) reports that, not the merge's refused send that followed it.
// `kind` names the index kind.
template <class Finished, class Message, class Build, class Feed>
StorageResult<Finished> run_beside_builder(std::string_view kind, BoundedChannel<Message>& channel, Build build,
                                           Feed feed) {
    std::optional<std::string> crash;
    std::optional<StorageResult<std::optional<Finished>>> built;
    BesideWork builder([&, limits = query_deadline::installed()] {
        const query_deadline::Scope scope(limits);
        try {
            built.emplace(build());
        } catch (...) {
            crash = exception_text(std::current_exception());
        }
        channel.close_receiver();
    });
    StorageResult<void> fed = feed();
    channel.close_sender();
    builder.join();
    if (crash) return err(StorageError::invariant(std::string(kind) + " DeltaRun builder panicked: " + *crash));
    const bool builder_cut = built && !*built &&
                             (built->error().template is<storage_error::Cancelled>() ||
                              built->error().template is<storage_error::Timeout>());
    if (!fed && !builder_cut) return err(std::move(fed).error());
    if (!*built) return err(std::move(*built).error());
    if (!**built) {
        return err(StorageError::invariant("non-empty " + std::string(kind) +
                                           " DeltaRun source merge produced no output artifact"));
    }
    return std::move(***built);
}

}  // namespace korvel::search_lsm_compact
