// Opening a "KORVVG05" segment: the trailer, the footer and every footer field are checked
// before anything is used, so a search of an opened segment can follow any index, offset or
// length of its footer without checking it again. Page contents are checked as they are read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ann/space.h"
#include "core/error.h"
#include "storage/sst/vector/v5/v5_format.h"
#include "storage/store/byte_source.h"

namespace korvel::sst::vector::v5 {

// An opened segment: immutable, shared by every search of it.
struct Segment {
    Footer footer;
    ann::Metric metric = ann::Metric::Cosine;
    std::shared_ptr<const ByteSource> source;
    uint64_t object_len = 0;
    uint64_t footer_offset = 0;  // the end of the data region
};

// Reads the header and trailer in one batched read, then the footer, and checks them in a fixed
// order; the first failed check is an invariant error naming it. Errors of the source pass
// through unchanged. `object_len` is the object's length as its metadata gives it.
StorageResult<std::shared_ptr<const Segment>> open_segment(std::shared_ptr<const ByteSource> source,
                                                           uint64_t object_len);

// The footer checks against the data region's end F (the part of opening after decoding).
StorageResult<void> validate_footer(const Footer& footer, uint64_t footer_offset);

// Checks one stored block (length, limits, CRC-32) and decompresses it to exactly raw_len bytes
// into `out` (replaced; its capacity is reused). `label` names the block in every message.
StorageResult<void> decode_block(std::string_view stored, const BlockRef& ref, std::string_view label,
                                 std::string& out);

}  // namespace korvel::sst::vector::v5
