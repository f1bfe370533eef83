// The order of filter values inside a filter directory: variant tag first, then the payload
// (Bool false first; I64 and DateTime signed; F64 by bit pattern unsigned; Date as i32; strings
// and byte strings bytewise, a prefix first).
#pragma once

#include <compare>
#include <cstdint>

#include "storage/sst/search_delta/footer_records.h"

namespace korvel::text_v4 {

inline std::strong_ordering compare_filter_values(const search_delta::FilterValue& a,
                                                  const search_delta::FilterValue& b) {
    using K = search_delta::FilterValue::Kind;
    if (a.kind != b.kind) return static_cast<uint8_t>(a.kind) <=> static_cast<uint8_t>(b.kind);
    switch (a.kind) {
        case K::Str:
        case K::Bytes: {
            const int c = a.bytes.compare(b.bytes);
            return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
        }
        case K::F64:
            return static_cast<uint64_t>(a.word) <=> static_cast<uint64_t>(b.word);
        case K::Date:
            return static_cast<int32_t>(a.word) <=> static_cast<int32_t>(b.word);
        default:
            return a.word <=> b.word;
    }
}

}  // namespace korvel::text_v4
