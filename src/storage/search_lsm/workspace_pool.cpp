#include "storage/search_lsm/workspace_pool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "storage/search_lsm/search_env.h"

namespace korvel {

namespace search_workspace_detail {

// A fair counting semaphore: waiters queue by ticket and only the head may take pages, so
// permits freed for a large head request are not taken by a smaller one behind it.
struct PageSemaphore {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t available = 0;
    std::deque<uint64_t> queue;
    uint64_t next_ticket = 0;

    void release(uint64_t pages) {
        {
            std::lock_guard lock(mu);
            available += pages;
        }
        cv.notify_all();
    }
};

}  // namespace search_workspace_detail

namespace {

using search_workspace_detail::PageSemaphore;

// The cancellation flag has no wake-up of its own, so a waiter looks at it this often.
constexpr auto kCancelPoll = std::chrono::milliseconds(5);

}  // namespace

SearchWorkspaceLease::SearchWorkspaceLease(SearchWorkspaceLease&& other) noexcept
    : sem_(std::move(other.sem_)), permits_(other.permits_), bytes_(other.bytes_) {
    other.permits_ = 0;
    other.bytes_ = 0;
}

SearchWorkspaceLease& SearchWorkspaceLease::operator=(SearchWorkspaceLease&& other) noexcept {
    if (this != &other) {
        release();
        sem_ = std::move(other.sem_);
        permits_ = other.permits_;
        bytes_ = other.bytes_;
        other.permits_ = 0;
        other.bytes_ = 0;
    }
    return *this;
}

SearchWorkspaceLease::~SearchWorkspaceLease() { release(); }

void SearchWorkspaceLease::release() {
    if (sem_ && permits_ > 0) sem_->release(permits_);
    sem_.reset();
    permits_ = 0;
    bytes_ = 0;
}

SearchWorkspacePool::SearchWorkspacePool(uint64_t configured_bytes)
    : sem_(std::make_shared<PageSemaphore>()) {
    const uint64_t pages = std::min(configured_bytes / kPageBytes, kMaxPages);
    sem_->available = pages;
    capacity_bytes_ = pages * kPageBytes;
}

uint64_t SearchWorkspacePool::free_pages() const {
    std::lock_guard lock(sem_->mu);
    return sem_->available;
}

uint64_t SearchWorkspacePool::queued() const {
    std::lock_guard lock(sem_->mu);
    return sem_->queue.size();
}

StorageResult<SearchWorkspaceLease> SearchWorkspacePool::acquire(const char* operation, uint64_t bytes,
                                                                 const ReadContext& ctx) const {
    // The first test also keeps the rounding below from overflowing.
    if (bytes > kMaxPages * kPageBytes || (bytes + kPageBytes - 1) / kPageBytes * kPageBytes > capacity_bytes_) {
        return err(StorageError(storage_error::QueryWorkspaceExceeded{operation, bytes, capacity_bytes_}));
    }
    const uint64_t pages = (bytes + kPageBytes - 1) / kPageBytes;
    if (pages == 0) return SearchWorkspaceLease{};

    PageSemaphore& sem = *sem_;
    std::unique_lock lock(sem.mu);
    if (sem.queue.empty() && sem.available >= pages) {
        sem.available -= pages;
        return SearchWorkspaceLease(sem_, static_cast<uint32_t>(pages), pages * kPageBytes);
    }
    const uint64_t ticket = sem.next_ticket++;
    sem.queue.push_back(ticket);
    const std::optional<ReadContext::Clock::time_point> deadline = ctx.limits().deadline;
    for (;;) {
        if (sem.queue.front() == ticket && sem.available >= pages) {
            sem.available -= pages;
            sem.queue.pop_front();
            lock.unlock();
            // The next waiter may fit in what is left.
            sem.cv.notify_all();
            return SearchWorkspaceLease(sem_, static_cast<uint32_t>(pages), pages * kPageBytes);
        }
        if (auto live = ctx.check(); !live) {
            sem.queue.erase(std::find(sem.queue.begin(), sem.queue.end(), ticket));
            lock.unlock();
            // Leaving the head lets the waiter behind take its turn.
            sem.cv.notify_all();
            return err(std::move(live).error());
        }
        auto wake = ReadContext::Clock::now() + kCancelPoll;
        if (deadline && *deadline < wake) wake = *deadline;
        sem.cv.wait_until(lock, wake);
    }
}

namespace search_workspace {

const SearchWorkspacePool& pool() {
    static const SearchWorkspacePool instance(
        search_env::u64_or_default("KORVEL_SEARCH_WORKSPACE_MAX_BYTES", SearchWorkspacePool::kDefaultBytes));
    return instance;
}

}  // namespace search_workspace

}  // namespace korvel
