// The byte-range reader through which every paged-index reader fetches a stored object.
#pragma once

#include <cstdint>

#include "storage/store/byte_source.h"
#include "storage/sst/paged_index/paged_format.h"

namespace korvel {

// Reads of one stored object that hold a paged index. Implementations may be shared between
// threads.
class PagedRangeSource : public ByteSource {
public:
    // Told the checked header of the index at `base` whenever a reader has it, read or kept.
    virtual void header_known(uint64_t base, const PagedIndexHeader& header) const {
        (void)base;
        (void)header;
    }
};

// A paged index whose bytes are held in memory (a test, a fuzz target, a benchmark).
using PagedBytesSource = BasicBytesSource<PagedRangeSource>;

}  // namespace korvel
