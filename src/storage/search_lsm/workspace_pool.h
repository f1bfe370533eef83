// The process-wide budget of transient search memory, counted in 4 KiB pages. A reader works out
// what a phase needs, reserves it, runs the phase and gives it back by dropping the lease. A
// request larger than the whole pool fails at once; one that fits waits its turn (strict arrival
// order, so a large request is not starved by smaller ones behind it) or until its read's
// deadline passes or the read is cancelled, holding nothing then.
#pragma once

#include <cstdint>
#include <memory>

#include "core/error.h"
#include "core/runtime/read_context.h"

namespace korvel {

namespace search_workspace_detail {
struct PageSemaphore;
}

// A reservation of pages; returns them when dropped. Move-only.
class SearchWorkspaceLease {
public:
    SearchWorkspaceLease() = default;
    SearchWorkspaceLease(SearchWorkspaceLease&& other) noexcept;
    SearchWorkspaceLease& operator=(SearchWorkspaceLease&& other) noexcept;
    SearchWorkspaceLease(const SearchWorkspaceLease&) = delete;
    SearchWorkspaceLease& operator=(const SearchWorkspaceLease&) = delete;
    ~SearchWorkspaceLease();

    uint32_t permits() const { return permits_; }
    // The request rounded up to whole pages.
    uint64_t bytes() const { return bytes_; }

private:
    friend class SearchWorkspacePool;
    SearchWorkspaceLease(std::shared_ptr<search_workspace_detail::PageSemaphore> sem, uint32_t permits,
                         uint64_t bytes)
        : sem_(std::move(sem)), permits_(permits), bytes_(bytes) {}
    void release();

    std::shared_ptr<search_workspace_detail::PageSemaphore> sem_;  // null for a zero-page lease
    uint32_t permits_ = 0;
    uint64_t bytes_ = 0;
};

// Thread-safe. Leases may outlive the pool object (they share its page count).
class SearchWorkspacePool {
public:
    static constexpr uint64_t kPageBytes = 4096;
    static constexpr uint64_t kMaxPages = UINT32_MAX;
    static constexpr uint64_t kDefaultBytes = 268435456;  // 256 MiB

    // A pool of floor(bytes / 4096) pages, at most kMaxPages.
    explicit SearchWorkspacePool(uint64_t configured_bytes);

    uint64_t capacity_bytes() const { return capacity_bytes_; }

    // Reserves `bytes` for the phase named `operation` (a static label carried into the error).
    // QueryWorkspaceExceeded when the request rounded up to pages exceeds the capacity: nothing
    // is reserved and nothing waits. A zero-byte request never waits. Otherwise waits behind
    // earlier waiters until the pages are free; Cancelled or Timeout when `ctx` (or the limits
    // installed on this thread) ends first.
    StorageResult<SearchWorkspaceLease> acquire(const char* operation, uint64_t bytes, const ReadContext& ctx) const;

    // Pages currently free and requests waiting (for tests and diagnostics).
    uint64_t free_pages() const;
    uint64_t queued() const;

private:
    std::shared_ptr<search_workspace_detail::PageSemaphore> sem_;
    uint64_t capacity_bytes_ = 0;
};

namespace search_workspace {
// The process's pool, built on first use from KORVEL_SEARCH_WORKSPACE_MAX_BYTES (lenient: a
// missing or malformed value gives 256 MiB); its capacity never changes afterwards.
const SearchWorkspacePool& pool();
}  // namespace search_workspace

}  // namespace korvel
