/*
 * Encodes and decodes the set of row ordinals that carry one filter value, as varint gaps or as a
 * bitmap. The encoder takes ascending ordinals, starts with gaps and rewrites itself as a bitmap
 * once the gaps take as many bytes. The decoder needs the cardinality, kind and row count from its
 * caller, because the payload holds none of them. It accepts a payload only if every byte is
 * accounted for and each ordinal is below the row count.
 */
#include "storage/sst/search_delta/filter_posting.h"

#include <algorithm>
#include <bit>

namespace korvel::search_delta {

uint64_t dense_bitmap_bytes(uint64_t rows) {
    // The remainder is counted separately because rows + 63 could wrap. 70 rows need 2 words, so
    // 16 bytes.
    const uint64_t words = rows / 64 + (rows % 64 != 0 ? 1 : 0);
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(words, 8ull, &bytes)) return UINT64_MAX;
    return bytes;
}

// Low seven bits go first, and the high bit marks that more follow: 300 becomes AC 02.
void append_varint(std::string& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

// Must count the same steps as append_varint; 0 still takes one byte.
size_t varint_length(uint64_t v) {
    size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

Result<uint64_t, VarintFault> decode_varint(std::string_view bytes, size_t& pos) {
    uint64_t value = 0;
    for (unsigned i = 0; i < 10; ++i) {
        if (pos >= bytes.size()) return err(VarintFault::Truncated);
        const auto b = static_cast<uint8_t>(bytes[pos++]);
        if (i == 9) {
            // Shift 63 leaves room for one bit only.
            if (b & 0x80) return err(VarintFault::TooLong);
            if (b > 1) return err(VarintFault::Overflows);
        }
        value |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
        if (!(b & 0x80)) {
            // A final zero byte adds nothing, so 80 00 is refused as a longer spelling of 0. The
            // single byte 00 is the proper form and passes, which is why i > 0 is tested.
            if (i > 0 && b == 0) return err(VarintFault::NotCanonical);
            return value;
        }
    }
    return err(VarintFault::TooLong);  // unreachable: the tenth byte returns above
}

bool FilterRowSet::contains(uint64_t ordinal) const {
    if (kind == FilterPostingKind::Dense) {
        const uint64_t byte = ordinal / 8;
        // Ordinal 10 is bit 2 of byte 1. An ordinal past the bitmap is simply not contained.
        return byte < bitmap.size() && (static_cast<uint8_t>(bitmap[byte]) >> (ordinal % 8)) & 1;
    }
    return std::binary_search(ordinals.begin(), ordinals.end(), ordinal);
}

Result<FilterRowSet, PostingError> decode_filter_posting(std::string_view raw, uint64_t cardinality,
                                                         FilterPostingKind kind, uint64_t rows) {
    using Fault = PostingError::Fault;
    FilterRowSet out;
    out.kind = kind;
    if (kind == FilterPostingKind::Dense) {
        if (raw.size() != dense_bitmap_bytes(rows)) return err(PostingError{Fault::DenseLength});
        if (rows == 0) {
            if (cardinality != 0) return err(PostingError{Fault::DenseCardinality});
            return out;
        }
        uint64_t set = 0;
        for (size_t i = 0; i < raw.size(); ++i) {
            const auto b = static_cast<uint8_t>(raw[i]);
            set += static_cast<uint64_t>(std::popcount(b));
            // Bits at rows and above live only in the last byte's high bits or later bytes.
            const uint64_t first_bit = static_cast<uint64_t>(i) * 8;
            if (first_bit + 8 > rows && b != 0) {
                // With 70 rows, byte 8 starts at bit 64 and has 6 valid bits, so its top two must
                // be zero. Bytes 9 to 15 have none and must be zero altogether.
                const uint64_t valid = rows > first_bit ? rows - first_bit : 0;
                if ((b >> valid) != 0) return err(PostingError{Fault::DenseCardinality});
            }
        }
        if (set != cardinality) return err(PostingError{Fault::DenseCardinality});
        out.bitmap.assign(raw);
        return out;
    }
    // Each number takes at least one byte, so the payload's size also limits the reservation when
    // the cardinality is too large.
    out.ordinals.reserve(static_cast<size_t>(std::min<uint64_t>(cardinality, raw.size())));
    size_t pos = 0;
    uint64_t previous = 0;
    for (uint64_t i = 0; i < cardinality; ++i) {
        auto number = decode_varint(raw, pos);
        if (!number.ok()) return err(PostingError{Fault::Varint, number.error()});
        uint64_t ordinal = *number;
        // The first number is the ordinal itself and later ones are gaps: 05 04 A3 02 with
        // cardinality 3 gives 5, 9 and 300. A gap of 0 would repeat an ordinal.
        if (i > 0) {
            if (*number == 0) return err(PostingError{Fault::Duplicate});
            if (__builtin_add_overflow(previous, *number, &ordinal)) return err(PostingError{Fault::Overflow});
        }
        if (ordinal >= rows) return err(PostingError{Fault::LeavesRows});
        out.ordinals.push_back(ordinal);
        previous = ordinal;
    }
    // The loop stops at the cardinality, so leftover bytes mean that count and payload disagree.
    if (pos != raw.size()) return err(PostingError{Fault::TrailingBytes});
    return out;
}

FilterPostingEncoder::FilterPostingEncoder(uint64_t rows) : rows_(rows), bitmap_bytes_(dense_bitmap_bytes(rows)) {}

// Ends any view taken from payload(). The row count stays, so the next value must belong to the
// same rows.
void FilterPostingEncoder::clear() {
    bytes_.clear();
    cardinality_ = 0;
    last_ = 0;
    dense_ = false;
}

Result<void, FilterPostingEncoder::Fault> FilterPostingEncoder::set_bit(uint64_t ordinal) {
    if (ordinal >= rows_) return err(Fault::LeavesRows);
    if (ordinal / 8 >= bytes_.size()) return err(Fault::LeavesBitmap);
    bytes_[ordinal / 8] = static_cast<char>(static_cast<uint8_t>(bytes_[ordinal / 8]) | (1u << (ordinal % 8)));
    return {};
}

Result<void, FilterPostingEncoder::Fault> FilterPostingEncoder::go_dense() {
    // The varints are moved out first because bytes_ itself becomes the bitmap.
    const std::string sparse = std::move(bytes_);
    bytes_.assign(bitmap_bytes_, '\0');
    dense_ = true;
    size_t pos = 0;
    uint64_t ordinal = 0;
    // Relies on cardinality_ already counting the newest ordinal, whose varint is in the buffer
    // too.
    for (uint64_t i = 0; i < cardinality_; ++i) {
        const uint64_t n = decode_varint(sparse, pos).value();  // our own canonical bytes
        ordinal = i == 0 ? n : ordinal + n;
        KORVEL_TRY(set_bit(ordinal));
    }
    return {};
}

Result<void, FilterPostingEncoder::Fault> FilterPostingEncoder::add(uint64_t ordinal) {
    if (cardinality_ > 0 && ordinal <= last_) return err(Fault::NotIncreasing);
    if (cardinality_ == UINT64_MAX) return err(Fault::CountOverflow);
    if (ordinal >= rows_) return err(Fault::LeavesRows);
    if (dense_) {
        KORVEL_TRY(set_bit(ordinal));
    } else {
        // The gap cannot be 0, as the check above requires ordinal > last_.
        append_varint(bytes_, cardinality_ == 0 ? ordinal : ordinal - last_);
    }
    ++cardinality_;
    last_ = ordinal;
    // Comes after the count is raised, since go_dense() replays cardinality_ numbers. With 64 rows
    // the bitmap is 8 bytes, so the eighth one-byte gap triggers the switch. There is no way back
    // before clear(), as the varints would only have grown longer.
    if (!dense_ && bytes_.size() >= bitmap_bytes_) KORVEL_TRY(go_dense());
    return {};
}

}  // namespace korvel::search_delta
