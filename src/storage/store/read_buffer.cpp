#include "storage/store/read_buffer.h"

#include <array>
#include <new>
#include <vector>

namespace korvel::read_buffer {
namespace {

// Blocks of up to this size are the allocator's fast, per-thread case already.
constexpr size_t kSmallBlock = 1024;
// Blocks are kept by their exact size, a few sizes at a time: reads come in few sizes (index
// pages above all), and an exact fit wastes nothing of a page the range cache keeps.
constexpr size_t kSizes = 8;
constexpr uint64_t kHeldBytes = 524288;

// Set once this thread's pool is gone, so that a buffer released later during the thread's
// exit is simply freed.
thread_local bool pool_gone = false;

struct Pool {
    struct Bin {
        size_t bytes = 0;
        std::vector<void*> blocks;
    };
    std::array<Bin, kSizes> bins;
    uint64_t held = 0;

    Bin* bin_of(size_t bytes) {
        for (auto& b : bins)
            if (b.bytes == bytes) return &b;
        return nullptr;
    }
    ~Pool() {
        pool_gone = true;
        for (auto& b : bins)
            for (void* p : b.blocks) ::operator delete(p);
    }
};

Pool& pool() {
    thread_local Pool p;
    return p;
}

bool recycled(size_t bytes) { return bytes > kSmallBlock && bytes <= kMaxRecycled + 64; }

void* allocate_block(size_t bytes) {
    if (recycled(bytes) && !pool_gone) {
        Pool& p = pool();
        if (Pool::Bin* b = p.bin_of(bytes); b && !b->blocks.empty()) {
            void* block = b->blocks.back();
            b->blocks.pop_back();
            p.held -= bytes;
            return block;
        }
    }
    return ::operator new(bytes);
}

void release_block(void* block, size_t bytes) {
    if (recycled(bytes) && !pool_gone) {
        Pool& p = pool();
        if (p.held + bytes <= kHeldBytes) {
            Pool::Bin* b = p.bin_of(bytes);
            if (!b) {
                // Take over a size with nothing held.
                for (auto& candidate : p.bins) {
                    if (candidate.blocks.empty()) {
                        candidate.bytes = bytes;
                        b = &candidate;
                        break;
                    }
                }
            }
            if (b) {
                b->blocks.push_back(block);
                p.held += bytes;
                return;
            }
        }
    }
    ::operator delete(block);
}

// Gives a shared buffer (its count and its bytes, one block) a block from the pool.
template <class T>
struct Recycling {
    using value_type = T;
    Recycling() = default;
    template <class U>
    Recycling(const Recycling<U>&) {}
    T* allocate(size_t n) {
        static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
        return static_cast<T*>(allocate_block(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) { release_block(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const Recycling<U>&) const {
        return true;
    }
};

}  // namespace

std::shared_ptr<char[]> take(uint64_t len) {
    if (len > kMaxRecycled) return std::make_shared_for_overwrite<char[]>(len);
    return std::allocate_shared_for_overwrite<char[]>(Recycling<char>{}, len);
}

uint64_t held_by_this_thread() { return pool_gone ? 0 : pool().held; }

}  // namespace korvel::read_buffer
