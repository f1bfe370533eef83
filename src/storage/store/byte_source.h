// What every table reader decodes from: ranged reads of one stored object's bytes. Readers of
// the formats see only this, so a format can be read from bytes held in memory (a test, a fuzz
// target) as well as through the range cache, whose pinned source lives above the readers.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <typeindex>
#include <vector>

#include "core/error.h"
#include "core/shared_bytes.h"
#include "storage/store/object_store.h"

namespace korvel {

// What readers decode from one object generation and keep beside its source (an index's
// checked header and root page, say), so that a later call on any copy of the source starts
// from them without reading and checking them again. Entries are found by their type and two
// numbers the reader chooses (an offset in the object, a kind); a value, once stored, is never
// changed in place (a later put replaces it). Thread-safe. At most kMaxEntries are held: past
// that, put keeps nothing and readers decode as if nothing were kept.
class SourceMemos {
public:
    static constexpr size_t kMaxEntries = 64;

    template <class T>
    std::shared_ptr<const T> find(uint64_t a, uint64_t b) const {
        return std::static_pointer_cast<const T>(find_erased(typeid(T), a, b));
    }
    template <class T>
    void put(uint64_t a, uint64_t b, std::shared_ptr<const T> value) {
        put_erased(typeid(T), a, b, std::move(value));
    }

private:
    struct Entry {
        std::type_index type;
        uint64_t a, b;
        std::shared_ptr<const void> value;
    };
    std::shared_ptr<const void> find_erased(std::type_index type, uint64_t a, uint64_t b) const;
    void put_erased(std::type_index type, uint64_t a, uint64_t b, std::shared_ptr<const void> value);

    mutable std::shared_mutex mu_;
    std::vector<Entry> entries_;
};

// Ranged reads of one object. Implementations may be shared between threads.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Exactly the bytes of [start, end), or an error; never a short buffer.
    virtual StorageResult<SharedBytes> read_range(uint64_t start, uint64_t end) const = 0;
    // out[i] gets the bytes of ranges[i] (the spans are of one length); the first failure in
    // order, `out` then partly filled. By default one range after the other.
    virtual StorageResult<void> read_ranges(std::span<const ByteRange> ranges, std::span<SharedBytes> out) const;
    // Where the source keeps what readers decode from its object once; none: readers read and
    // check it on every call.
    virtual SourceMemos* memos() const { return nullptr; }
    // The object's size and the name its errors carry.
    virtual uint64_t size() const = 0;
    virtual const std::string& location() const = 0;

    // read_ranges into a new vector.
    StorageResult<std::vector<SharedBytes>> read_all(const std::vector<ByteRange>& ranges) const;
};

// A range past the end of an object of `size` bytes at `location`: damage to that object.
StorageError range_outside(const std::string& location, uint64_t start, uint64_t end, uint64_t size);

// An object whose bytes are held in memory, as a ByteSource or a reader-specific kind of one.
template <class Base = ByteSource>
class BasicBytesSource final : public Base {
public:
    explicit BasicBytesSource(SharedBytes bytes, std::string location = "<bytes>",
                              std::shared_ptr<SourceMemos> memos = nullptr)
        : bytes_(std::move(bytes)), location_(std::move(location)), memos_(std::move(memos)) {}

    StorageResult<SharedBytes> read_range(uint64_t start, uint64_t end) const override {
        if (start > end || end > bytes_.size()) return err(range_outside(location_, start, end, bytes_.size()));
        return bytes_.slice(start, end - start);
    }
    SourceMemos* memos() const override { return memos_.get(); }
    uint64_t size() const override { return bytes_.size(); }
    const std::string& location() const override { return location_; }

private:
    SharedBytes bytes_;
    std::string location_;
    std::shared_ptr<SourceMemos> memos_;
};

using BytesSource = BasicBytesSource<>;

}  // namespace korvel
