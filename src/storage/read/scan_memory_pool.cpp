#include "storage/read/scan_memory_pool.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace korvel::scan_memory {
namespace {

constexpr int kClasses = 48;  // 2^0 .. 2^47 bytes

int size_class(int64_t size) { return std::bit_width(static_cast<uint64_t>(size - 1)); }
int64_t class_bytes(int c) { return int64_t{1} << c; }

class KeepingPool final : public arrow::MemoryPool {
public:
    arrow::Status Allocate(int64_t size, int64_t alignment, uint8_t** out) override {
        if (size < kMinKeptBlock) return count(system_->Allocate(size, alignment, out), size);
        const int c = size_class(size);
        if (c >= kClasses) return arrow::Status::OutOfMemory("allocation of ", size, " bytes");
        std::unique_lock lock(mu_);
        auto& list = kept_[static_cast<size_t>(c)];
        if (alignment == kKeptAlignment && !list.empty()) {
            *out = list.back();
            list.pop_back();
            kept_bytes_ -= class_bytes(c);
        } else {
            lock.unlock();
            ARROW_RETURN_NOT_OK(system_->Allocate(class_bytes(c), alignment, out));
            lock.lock();
        }
        classes_[*out] = c;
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
        if (old_kept && new_kept && new_size <= class_bytes(class_of(*ptr, old_size))) {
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
        int c;
        {
            std::lock_guard lock(mu_);
            auto it = classes_.find(buffer);
            c = it == classes_.end() ? size_class(size) : it->second;
            if (it != classes_.end()) classes_.erase(it);
            if (alignment == kKeptAlignment && kept_bytes_ + class_bytes(c) <= kMaxKeptBytes) {
                kept_[static_cast<size_t>(c)].push_back(buffer);
                kept_bytes_ += class_bytes(c);
                return;
            }
        }
        system_->Free(buffer, class_bytes(c), alignment);
    }

    void ReleaseUnused() override {
        std::array<std::vector<uint8_t*>, kClasses> kept;
        {
            std::lock_guard lock(mu_);
            kept.swap(kept_);
            kept_bytes_ = 0;
        }
        for (int c = 0; c < kClasses; ++c)
            for (uint8_t* b : kept[static_cast<size_t>(c)]) system_->Free(b, class_bytes(c), kKeptAlignment);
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

    // The class of a large block handed out (it may now hold less than its class).
    int class_of(uint8_t* block, int64_t size) {
        std::lock_guard lock(mu_);
        auto it = classes_.find(block);
        return it == classes_.end() ? size_class(size) : it->second;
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
    std::array<std::vector<uint8_t*>, kClasses> kept_;
    std::unordered_map<uint8_t*, int> classes_;  // every large block handed out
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
