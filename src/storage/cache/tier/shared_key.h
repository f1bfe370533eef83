// SharedKey: an immutable key text and its std::hash in one block, shared by count. The RAM
// tier's entries and the range cache's memo of page names hold one text between them, so a
// page loaded into the cache costs one key allocation however many hold its name.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <string_view>
#include <utility>

namespace korvel::tier {

class SharedKey {
    struct Block {
        mutable std::atomic<uint32_t> refs;
        uint32_t size;
        size_t hash;  // std::hash of the text, equal to std::hash<std::string> of it
        const char* text() const { return reinterpret_cast<const char*>(this + 1); }
        char* text() { return reinterpret_cast<char*>(this + 1); }
    };

public:
    // A key borrowed without a count: valid while a SharedKey of the same block lives. Trivially
    // copyable, so that it can sit in an atomic slot; empty when default-made.
    class Ref {
    public:
        Ref() = default;
        Ref(const SharedKey& key) : block_(key.block_) {}  // NOLINT: borrowing is the point
        std::string_view view() const { return block_ ? std::string_view(block_->text(), block_->size) : std::string_view(); }
        size_t hash() const { return block_ ? block_->hash : std::hash<std::string_view>{}({}); }
        size_t size() const { return block_ ? block_->size : 0; }
        explicit operator bool() const { return block_ != nullptr; }
        // Keys are equal by their texts; one block is equal to itself without a look at them.
        friend bool operator==(Ref a, Ref b) {
            return a.block_ == b.block_ || (a.hash() == b.hash() && a.view() == b.view());
        }

    private:
        friend class SharedKey;
        explicit Ref(const Block* b) : block_(b) {}
        const Block* block_ = nullptr;
    };

    SharedKey() = default;
    // A key holding a copy of `text`.
    explicit SharedKey(std::string_view text)
        : SharedKey(build(text.size(), [&](char* out) {
              if (!text.empty()) std::memcpy(out, text.data(), text.size());
          })) {}
    // Shares the borrowed key's text (one more count); an empty Ref gives an empty key.
    explicit SharedKey(Ref r) : block_(r.block_) {
        if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    // A key of `size` bytes that `fill(char*)` writes, every one of them, in place.
    template <class Fill>
    static SharedKey build(size_t size, Fill&& fill) {
        void* raw = ::operator new(sizeof(Block) + size);
        auto* b = new (raw) Block{{1}, static_cast<uint32_t>(size), 0};
        fill(b->text());
        b->hash = std::hash<std::string_view>{}(std::string_view(b->text(), size));
        SharedKey k;
        k.block_ = b;
        return k;
    }
    // Gives the caller this key's count as a Ref (the key is left empty); adopt() takes it back.
    Ref release() && { return Ref(std::exchange(block_, nullptr)); }
    static SharedKey adopt(Ref r) {
        SharedKey k;
        k.block_ = r.block_;
        return k;
    }

    SharedKey(const SharedKey& o) : SharedKey(Ref(o)) {}
    SharedKey(SharedKey&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
    SharedKey& operator=(SharedKey o) noexcept {
        std::swap(block_, o.block_);
        return *this;
    }
    ~SharedKey() {
        if (block_ && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            block_->~Block();
            ::operator delete(const_cast<Block*>(block_));
        }
    }

    std::string_view view() const { return Ref(*this).view(); }
    size_t hash() const { return Ref(*this).hash(); }
    size_t size() const { return Ref(*this).size(); }
    Ref ref() const { return Ref(*this); }
    friend bool operator==(const SharedKey& a, Ref b) { return a.ref() == b; }
    friend bool operator==(const SharedKey& a, const SharedKey& b) { return a.ref() == b.ref(); }


    // The kept hash, for hashed containers; looks a Ref up as the key it borrows.
    struct Hash {
        size_t operator()(Ref k) const { return k.hash(); }
        size_t operator()(const SharedKey& k) const { return k.hash(); }
    };

private:
    const Block* block_ = nullptr;
};

}  // namespace korvel::tier
