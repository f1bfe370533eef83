// The byte-range reader through which every paged-index reader fetches a stored object.
#pragma once

#include <cstdint>
#include <vector>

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
    // One buffer per range, in request order (a correct source returns exactly as many).
    virtual StorageResult<std::vector<SharedBytes>> read_ranges(
        const std::vector<ByteRange>& ranges) const = 0;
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
    StorageResult<std::vector<SharedBytes>> read_ranges(
        const std::vector<ByteRange>& ranges) const override {
        return RangeCache::read_ranges(pinned_, ranges);
    }
    SourceMemos* memos() const override { return pinned_.memos.get(); }
    // The object size the pinning HEAD reported.
    uint64_t size() const { return pinned_.size(); }
    const PinnedObjectRangeSource& pinned() const { return pinned_; }

private:
    PinnedObjectRangeSource pinned_;
};

}  // namespace korvel
