// The posting of one native-filter value: the row ordinals that carry it, stored sparse (LEB128
// varints, the first ordinal then the gaps) or dense (a bitmap of ceil(rows / 64) * 8 bytes, bit
// i mod 8 of byte i / 8). Text and vector segments share the bytes; each format words the
// faults in its own messages, so the codecs return fault codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "storage/sst/search_delta/footer_records.h"

namespace korvel::search_delta {

// ceil(rows / 64) * 8, saturating at UINT64_MAX.
uint64_t dense_bitmap_bytes(uint64_t rows);

// The shortest unsigned LEB128 form of `v` (1 to 10 bytes).
void append_varint(std::string& out, uint64_t v);
size_t varint_length(uint64_t v);

enum class VarintFault : uint8_t {
    Truncated,     // the input ends before the number does
    Overflows,     // the tenth byte carries more than 1
    TooLong,       // the tenth byte asks for an eleventh
    NotCanonical,  // a number of two or more bytes ends in a zero byte
};
// Reads one varint at `pos` and advances past it; `pos` is left unspecified on failure.
Result<uint64_t, VarintFault> decode_varint(std::string_view bytes, size_t& pos);

// The rows of one value: the dense bitmap itself, or the ascending ordinals.
struct FilterRowSet {
    FilterPostingKind kind = FilterPostingKind::Sparse;
    std::string bitmap;              // Dense
    std::vector<uint64_t> ordinals;  // Sparse, strictly ascending
    bool contains(uint64_t ordinal) const;
};

struct PostingError {
    enum class Fault : uint8_t {
        DenseLength,       // the bitmap is not ceil(rows / 64) * 8 bytes
        DenseCardinality,  // a bit at rows or above, or a popcount other than the cardinality
        Duplicate,         // a gap of 0
        Overflow,          // an ordinal past 2^64 - 1
        LeavesRows,        // an ordinal at rows or above
        TrailingBytes,     // bytes after the cardinality-th number
        Varint,            // see `varint`
    };
    Fault fault = Fault::Varint;
    VarintFault varint = VarintFault::Truncated;
};
// Checks and decodes a posting of `cardinality` rows out of `rows`. The sparse list reserves
// `cardinality` entries: callers bound the cardinality by the payload length first (a number
// takes at least one byte).
Result<FilterRowSet, PostingError> decode_filter_posting(std::string_view raw, uint64_t cardinality,
                                                         FilterPostingKind kind, uint64_t rows);

// Builds the posting of one value from strictly ascending ordinals: sparse until the varints
// reach the bitmap's length, then dense, so the result is the shorter of the two forms (a tie
// is dense). Memory: the bitmap length plus one varint.
class FilterPostingEncoder {
public:
    enum class Fault : uint8_t {
        NotIncreasing,  // an ordinal not above the previous one
        LeavesRows,     // an ordinal at or above the row count
        LeavesBitmap,   // an ordinal past the bitmap (only with a saturated row count)
        CountOverflow,  // more than 2^64 - 1 ordinals
    };

    explicit FilterPostingEncoder(uint64_t rows);
    // Adds the next ordinal; after a failure the posting must be dropped.
    Result<void, Fault> add(uint64_t ordinal);
    // Forgets the ordinals and keeps the buffer, for the next value.
    void clear();

    uint64_t cardinality() const { return cardinality_; }
    FilterPostingKind kind() const { return dense_ ? FilterPostingKind::Dense : FilterPostingKind::Sparse; }
    std::string_view payload() const { return bytes_; }
    uint64_t bitmap_bytes() const { return bitmap_bytes_; }

private:
    Result<void, Fault> set_bit(uint64_t ordinal);
    Result<void, Fault> go_dense();

    uint64_t rows_;
    uint64_t bitmap_bytes_;
    std::string bytes_;
    uint64_t cardinality_ = 0;
    uint64_t last_ = 0;
    bool dense_ = false;
};

}  // namespace korvel::search_delta
