// The byte-range reader through which every paged-index reader fetches a stored object.
#pragma once

#include <cstdint>
#include <span>

#include "core/error.h"
#include "core/shared_bytes.h"
#include "storage/cache/range_source.h"
#include "storage/sst/paged_index/paged_format.h"

namespace korvel {

// Reads of one stored object. Implementations may be shared between threads.
class PagedRangeSource {
public:
    virtual ~PagedRangeSource() = default;
    // The bytes of [start, end).
    virtual StorageResult<SharedBytes> read_range(uint64_t start, uint64_t end) const = 0;
    // out[i] gets the bytes of ranges[i] (the spans are of one length); the first failure in
    // order, `out` then partly filled.
    virtual StorageResult<void> read_ranges(std::span<const ByteRange> ranges, std::span<SharedBytes> out) const = 0;
    // Where the source keeps what readers decode from its object once (an index's checked
    // header and root page); none: readers read and check them on every call.
    virtual SourceMemos* memos() const { return nullptr; }
    // Told the checked header of the index at `base` whenever a reader has it, read or kept.
    virtual void header_known(uint64_t base, const PagedIndexHeader& header) const {
        (void)base;
        (void)header;
    }
};

// The source of a pinned object generation, read through the range cache; its errors pass
// through unchanged.
class PinnedPagedRangeSource final : public PagedRangeSource {
public:
    explicit PinnedPagedRangeSource(PinnedObjectRangeSource pinned) : pinned_(std::move(pinned)) {}

    StorageResult<SharedBytes> read_range(uint64_t start, uint64_t end) const override {
        return RangeCache::read_range(pinned_, start, end);
    }
    StorageResult<void> read_ranges(std::span<const ByteRange> ranges, std::span<SharedBytes> out) const override {
        return RangeCache::read_ranges(pinned_, ranges, out);
    }
    SourceMemos* memos() const override { return pinned_.memos.get(); }
    // The object size the pinning HEAD reported.
    uint64_t size() const { return pinned_.size(); }
    const PinnedObjectRangeSource& pinned() const { return pinned_; }

private:
    PinnedObjectRangeSource pinned_;
};

}  // namespace korvel
