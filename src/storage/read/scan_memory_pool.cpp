#include "storage/read/scan_memory_pool.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace korvel::scan_memory {
namespace {

// A large request's block: its size rounded up to a quarter of its highest power of two, so
// that a block wastes at most a fifth of itself and requests of one class share blocks.
int64_t block_bytes(int64_t size) {
    const int64_t unit = int64_t{1} << (std::bit_width(static_cast<uint64_t>(size)) - 3);
    return (size + unit - 1) & ~(unit - 1);
}

class KeepingPool final : public arrow::MemoryPool {
public:
    arrow::Status Allocate(int64_t size, int64_t alignment, uint8_t** out) override {
        if (size < kMinKeptBlock) return count(system_->Allocate(size, alignment, out), size);
        if (size > (int64_t{1} << 60)) return arrow::Status::OutOfMemory("allocation of ", size, " bytes");
        const int64_t bytes = block_bytes(size);
        std::unique_lock lock(mu_);
        auto it = kept_.find(bytes);
        if (alignment == kKeptAlignment && it != kept_.end() && !it->second.empty()) {
            *out = it->second.back();
            it->second.pop_back();
            kept_bytes_ -= bytes;
        } else {
            lock.unlock();
            ARROW_RETURN_NOT_OK(system_->Allocate(bytes, alignment, out));
            lock.lock();
        }
        blocks_[*out] = bytes;
        lock.unlock();
        return count(arrow::Status::OK(), size);
    }

    arrow::Status Reallocate(int64_t old_size, int64_t new_size, int64_t alignment, uint8_t** ptr) override {
        const bool old_kept = old_size >= kMinKeptBlock, new_kept = new_size >= kMinKeptBlock;
        if (!old_kept && !new_kept) {
            ARROW_RETURN_NOT_OK(system_->Reallocate(old_size, new_size, alignment, ptr));
            return count(arrow::Status::OK(), new_size - old_size, false);
        }
        // A large block serves any large size up to its class, shrinking included (builders
        // shrink their buffers to the length when they finish).
        if (old_kept && new_kept && new_size <= bytes_of(*ptr, old_size)) {
            return count(arrow::Status::OK(), new_size - old_size, false);
        }
        uint8_t* moved = nullptr;
        ARROW_RETURN_NOT_OK(Allocate(new_size, alignment, &moved));
        if (old_size > 0) std::memcpy(moved, *ptr, static_cast<size_t>(std::min(old_size, new_size)));
        Free(*ptr, old_size, alignment);
        *ptr = moved;
        return arrow::Status::OK();
    }

    void Free(uint8_t* buffer, int64_t size, int64_t alignment) override {
        allocated_ -= size;
        if (size < kMinKeptBlock) return system_->Free(buffer, size, alignment);
        int64_t bytes;
        {
            std::lock_guard lock(mu_);
            auto it = blocks_.find(buffer);
            bytes = it == blocks_.end() ? block_bytes(size) : it->second;
            if (it != blocks_.end()) blocks_.erase(it);
            if (alignment == kKeptAlignment && kept_bytes_ + bytes <= kMaxKeptBytes) {
                kept_[bytes].push_back(buffer);
                kept_bytes_ += bytes;
                return;
            }
        }
        system_->Free(buffer, bytes, alignment);
    }

    void ReleaseUnused() override {
        std::unordered_map<int64_t, std::vector<uint8_t*>> kept;
        {
            std::lock_guard lock(mu_);
            kept.swap(kept_);
            kept_bytes_ = 0;
        }
        for (const auto& [bytes, list] : kept)
            for (uint8_t* b : list) system_->Free(b, bytes, kKeptAlignment);
    }

    int64_t kept() {
        std::lock_guard lock(mu_);
        return kept_bytes_;
    }

    int64_t bytes_allocated() const override { return allocated_.load(); }
    int64_t max_memory() const override { return max_.load(); }
    int64_t total_bytes_allocated() const override { return total_.load(); }
    int64_t num_allocations() const override { return allocations_.load(); }
    std::string backend_name() const override { return "korvel-scan"; }

private:
    // Blocks are kept for one alignment only (Arrow's default): a kept block serves any
    // request of its class without checking how it was aligned.
    static constexpr int64_t kKeptAlignment = 64;

    // The bytes of a large block handed out (it may now hold less than that).
    int64_t bytes_of(uint8_t* block, int64_t size) {
        std::lock_guard lock(mu_);
        auto it = blocks_.find(block);
        return it == blocks_.end() ? block_bytes(size) : it->second;
    }

    arrow::Status count(arrow::Status st, int64_t delta, bool fresh = true) {
        if (!st.ok()) return st;
        const int64_t now = allocated_ += delta;
        if (delta > 0) total_ += delta;
        if (fresh) ++allocations_;
        int64_t seen = max_.load();
        while (now > seen && !max_.compare_exchange_weak(seen, now)) {
        }
        return st;
    }

    arrow::MemoryPool* system_ = arrow::system_memory_pool();
    std::mutex mu_;
    std::unordered_map<int64_t, std::vector<uint8_t*>> kept_;  // by block bytes
    std::unordered_map<uint8_t*, int64_t> blocks_;  // every large block handed out, with its bytes
    int64_t kept_bytes_ = 0;
    std::atomic<int64_t> allocated_{0}, max_{0}, total_{0}, allocations_{0};
};

KeepingPool& the_pool() {
    // Never destroyed: buffers handed to Python may be freed after static destructors ran.
    static KeepingPool* p = new KeepingPool();
    return *p;
}

}  // namespace

arrow::MemoryPool* pool() { return &the_pool(); }

int64_t kept_bytes() { return the_pool().kept(); }

void release_kept() { the_pool().ReleaseUnused(); }

}  // namespace korvel::scan_memory
