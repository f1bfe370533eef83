// The records that the footers of text (FT4) and vector delta (VG6) segments share: the wire
// binding that ties a segment object to its search-store identity, block references, native
// filter values and directories, the text dictionary directory and the vector page reference.
// Their byte form is footer_codec.h's; the content digests of both formats hash it, so it is
// stored for good.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "core/uuid.h"
#include "storage/manifest/search_segment.h"
#include "storage/sst/search_delta/version_table_format.h"

namespace korvel::search_delta {

// A compressed block of a segment (28 bytes).
struct SearchBlockRef {
    uint64_t offset = 0;      // of the stored block in the object
    uint32_t stored_len = 0;  // compressed bytes
    uint32_t raw_len = 0;     // bytes after decompression
    uint32_t crc32 = 0;       // of the stored bytes
    uint64_t raw_xxh3 = 0;    // of the raw bytes, never 0
    friend bool operator==(const SearchBlockRef&, const SearchBlockRef&) = default;
};

// One block of a text segment's sparse dictionary.
struct TextV4DictionaryBlockRef {
    std::string first_term;
    std::string last_term;
    uint32_t entry_count = 0;
    SearchBlockRef block;
    friend bool operator==(const TextV4DictionaryBlockRef&, const TextV4DictionaryBlockRef&) = default;
};

// A typed native-filter value. Its kind is the first key of a filter directory's value order.
struct FilterValue {
    enum class Kind : uint8_t { Bool = 0, I64 = 1, F64 = 2, Str = 3, Bytes = 4, Date = 5, DateTime = 6 };
    static constexpr uint32_t kKinds = 7;
    Kind kind = Kind::Bool;
    // Bool: 0 or 1; I64; F64: the IEEE bit pattern; Date: the day number; DateTime: microseconds
    // since the epoch, UTC.
    int64_t word = 0;
    std::string bytes;  // Str (UTF-8) and Bytes

    static FilterValue of_bool(bool v) { return {Kind::Bool, v ? 1 : 0, {}}; }
    static FilterValue of_i64(int64_t v) { return {Kind::I64, v, {}}; }
    // Minus zero is stored as plus zero, so equal numbers have one form.
    static FilterValue of_f64(double v) {
        return {Kind::F64, std::bit_cast<int64_t>(v == 0.0 ? 0.0 : v), {}};
    }
    static FilterValue of_str(std::string v) { return {Kind::Str, 0, std::move(v)}; }
    static FilterValue of_bytes(std::string v) { return {Kind::Bytes, 0, std::move(v)}; }
    static FilterValue of_date(int32_t day) { return {Kind::Date, day, {}}; }
    static FilterValue of_datetime(int64_t micros) { return {Kind::DateTime, micros, {}}; }
    friend bool operator==(const FilterValue&, const FilterValue&) = default;
};

enum class FilterPostingKind : uint8_t { Sparse = 0, Dense = 1 };

// One value of a filter directory with its posting block.
struct FilterValueRef {
    FilterValue value;
    uint64_t cardinality = 0;  // rows holding the value
    FilterPostingKind posting = FilterPostingKind::Sparse;
    SearchBlockRef block;
    friend bool operator==(const FilterValueRef&, const FilterValueRef&) = default;
};

// One native-filter property of a segment.
struct FilterPropertyRef {
    std::string property;
    uint64_t row_count = 0;  // payload rows of the segment
    std::vector<FilterValueRef> values;
    friend bool operator==(const FilterPropertyRef&, const FilterPropertyRef&) = default;
};

// One page of a vector delta segment (88 bytes); decoded and judged by the vector format.
struct VectorPageRef {
    uint64_t first_ordinal = 0;
    uint32_t rows = 0;
    NodeId first_node_id;
    NodeId last_node_id;
    uint64_t min_lsn = 0;
    uint64_t max_lsn = 0;
    SearchBlockRef block;
    friend bool operator==(const VectorPageRef&, const VectorPageRef&) = default;
};

// What ties a segment object to the search-store state it belongs to.
struct SearchSegmentWireBinding {
    static constexpr uint16_t kVersion = 1;
    uint16_t version = kVersion;
    uuid::Bytes generation_id{};
    std::string index_name;
    std::string catalog_signature;
    SearchSegmentRef segment;  // the segment's own manifest entry, field for field
    SearchVersionTableRef version_table;
    friend bool operator==(const SearchSegmentWireBinding&, const SearchSegmentWireBinding&) = default;
};

}  // namespace korvel::search_delta
