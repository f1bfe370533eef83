/*
 * Turns footer bytes back into records by reading fields in the order in which the encoder's walk
 * functions write them. The bytes carry no field names, so a changed order or width on one side
 * must be made on the other too. All decoders advance one shared reader, each starting where the
 * last stopped, and the first failed read returns its error up through the nested records. Fields
 * are not compared with each other here, and finish() belongs after the last field of an image.
 */
#include "storage/sst/search_delta/footer_codec.h"

#include <cstring>

#include "core/utf8.h"

namespace korvel::search_delta::footer_codec {

CodecResult<std::string_view> FooterReader::raw(uint64_t n) { return in_.raw(n); }
CodecResult<uint8_t> FooterReader::u8() { return in_.u8(); }
CodecResult<uint16_t> FooterReader::u16() { return in_.u16(); }
CodecResult<uint32_t> FooterReader::u32() { return in_.u32(); }
CodecResult<uint64_t> FooterReader::u64() { return in_.u64(); }
// Signed reads reuse the unsigned ones and reinterpret the bits: FF FF FF FF reads as 4294967295
// and becomes -1.
CodecResult<int32_t> FooterReader::i32() { return static_cast<int32_t>(KORVEL_TRY(u32())); }
CodecResult<int64_t> FooterReader::i64() { return static_cast<int64_t>(KORVEL_TRY(u64())); }
CodecResult<uint32_t> FooterReader::variant(uint32_t count) { return in_.variant(count); }
CodecResult<uuid::Bytes> FooterReader::uuid() { return in_.uuid16(); }

CodecResult<bool> FooterReader::boolean() {
    const uint8_t b = KORVEL_TRY(u8());
    // The encoder writes only 0 or 1, so refusing 2 to 255 keeps one byte form for each bool.
    if (b > 1)
        return err(CodecError{"invalid u8 while decoding bool, expected 0 or 1, found " + std::to_string(b)});
    return b == 1;
}

CodecResult<NodeId> FooterReader::node_id() {
    // Unlike uuid(), no length comes first. The read fails when fewer than 16 bytes are left,
    // which keeps the memcpy in bounds.
    const std::string_view b = KORVEL_TRY(raw(16));
    NodeId id;
    std::memcpy(id.bytes.data(), b.data(), 16);
    return id;
}

CodecResult<std::string> FooterReader::byte_string() { return std::string(KORVEL_TRY(in_.bytes())); }

CodecResult<std::string> FooterReader::string() {
    const std::string_view b = KORVEL_TRY(in_.bytes());
    // The check runs on the view, so invalid text is refused before a copy is made.
    if (auto fault = utf8::error_text(b)) return err(CodecError{"string is not valid utf8: " + *fault});
    return std::string(b);
}

CodecResult<std::vector<std::string>> FooterReader::string_list() {
    return list<std::string>([](FooterReader& r) { return r.string(); });
}

CodecResult<void> FooterReader::finish() const {
    if (in_.remaining() != 0) return err(CodecError{std::string(kTrailingBytes)});
    return {};
}

CodecResult<SearchStatValue> decode_stat_value(FooterReader& r) {
    // Tag 1 is a signed delta, tag 0 an unsigned absolute count. A delta of -1 is 01 00 00 00
    // followed by eight FF bytes, 12 bytes in all.
    if (KORVEL_TRY(r.variant(2)) == 1) return SearchStatValue::of_delta(KORVEL_TRY(r.i64()));
    return SearchStatValue::of_absolute(KORVEL_TRY(r.u64()));
}

CodecResult<SearchSegmentStats> decode_segment_stats(FooterReader& r) {
    switch (KORVEL_TRY(r.variant(3))) {
        case 1: return SearchSegmentStats::vector(KORVEL_TRY(decode_stat_value(r)));
        case 2: {
            // The two values are read in statements of their own because C++ does not fix the
            // order in which call arguments are evaluated, and both reads move the same reader.
            const SearchStatValue docs = KORVEL_TRY(decode_stat_value(r));
            const SearchStatValue total = KORVEL_TRY(decode_stat_value(r));
            return SearchSegmentStats::text(docs, total, KORVEL_TRY(r.u64()));
        }
        // Only tag 0 gets here, since variant(3) refuses 3 and above; it has no payload.
        default: return SearchSegmentStats{};
    }
}

// Always 100 bytes: eight u64 fields, one u32 and two 16-byte node ids.
CodecResult<SearchVersionTableRef> decode_version_table_ref(FooterReader& r) {
    SearchVersionTableRef v;
    v.offset = KORVEL_TRY(r.u64());
    v.length = KORVEL_TRY(r.u64());
    v.record_count = KORVEL_TRY(r.u64());
    v.live_count = KORVEL_TRY(r.u64());
    v.suppress_count = KORVEL_TRY(r.u64());
    v.page_count = KORVEL_TRY(r.u32());
    v.first_node_id = KORVEL_TRY(r.node_id());
    v.last_node_id = KORVEL_TRY(r.node_id());
    v.min_lsn = KORVEL_TRY(r.u64());
    v.max_lsn = KORVEL_TRY(r.u64());
    v.semantic_xxh3 = KORVEL_TRY(r.u64());
    return v;
}

CodecResult<SearchSegmentRef> decode_segment_ref(FooterReader& r) {
    SearchSegmentRef v;
    v.sst_id = KORVEL_TRY(r.uuid());
    // The bound keeps each cast within the accepted tags: variant(5) passes 0 to 4. A new
    // enumerator needs a higher bound here, or segments that use it fail to decode.
    v.role = static_cast<SearchSegmentRole>(KORVEL_TRY(r.variant(2)));
    v.format = static_cast<SearchSegmentFormat>(KORVEL_TRY(r.variant(5)));
    v.payload = static_cast<SearchPayloadMode>(KORVEL_TRY(r.variant(2)));
    v.event_ranges = KORVEL_TRY(r.list<SearchEventRange>([](FooterReader& in) -> CodecResult<SearchEventRange> {
        SearchEventRange range;
        range.start = KORVEL_TRY(in.u64());
        range.end = KORVEL_TRY(in.u64());
        return range;
    }));
    v.min_lsn = KORVEL_TRY(r.u64());
    v.max_lsn = KORVEL_TRY(r.u64());
    v.mutation_count = KORVEL_TRY(r.u64());
    v.live_payload_count = KORVEL_TRY(r.u64());
    v.suppress_count = KORVEL_TRY(r.u64());
    v.content_xxh3 = KORVEL_TRY(r.u64());
    v.complete_filter_properties = KORVEL_TRY(r.string_list());
    v.stats = KORVEL_TRY(decode_segment_stats(r));
    v.equal_lsn_conflict_count = KORVEL_TRY(r.u64());
    return v;
}

CodecResult<SearchSegmentWireBinding> decode_wire_binding(FooterReader& r) {
    SearchSegmentWireBinding v;
    // The version is returned as stored and not compared with kVersion, so that check is the
    // caller's.
    v.version = KORVEL_TRY(r.u16());
    v.generation_id = KORVEL_TRY(r.uuid());
    v.index_name = KORVEL_TRY(r.string());
    v.catalog_signature = KORVEL_TRY(r.string());
    v.segment = KORVEL_TRY(decode_segment_ref(r));
    v.version_table = KORVEL_TRY(decode_version_table_ref(r));
    return v;
}

// Read field by field because the stored form has no padding: 28 bytes here, while the struct
// usually takes 32 in memory to align raw_xxh3.
CodecResult<SearchBlockRef> decode_block_ref(FooterReader& r) {
    SearchBlockRef v;
    v.offset = KORVEL_TRY(r.u64());
    v.stored_len = KORVEL_TRY(r.u32());
    v.raw_len = KORVEL_TRY(r.u32());
    v.crc32 = KORVEL_TRY(r.u32());
    v.raw_xxh3 = KORVEL_TRY(r.u64());
    return v;
}

CodecResult<std::vector<TextV4DictionaryBlockRef>> decode_dictionary_directory(FooterReader& r) {
    // An entry takes at least 48 bytes, two empty terms (8 each), the count (4) and the block
    // (28), so an overstated count soon runs out of input.
    return r.list<TextV4DictionaryBlockRef>([](FooterReader& in) -> CodecResult<TextV4DictionaryBlockRef> {
        TextV4DictionaryBlockRef v;
        v.first_term = KORVEL_TRY(in.string());
        v.last_term = KORVEL_TRY(in.string());
        v.entry_count = KORVEL_TRY(in.u32());
        v.block = KORVEL_TRY(decode_block_ref(in));
        return v;
    });
}

CodecResult<FilterValue> decode_filter_value(FooterReader& r) {
    const auto kind = static_cast<FilterValue::Kind>(KORVEL_TRY(r.variant(FilterValue::kKinds)));
    switch (kind) {
        case FilterValue::Kind::Bool: return FilterValue::of_bool(KORVEL_TRY(r.boolean()));
        case FilterValue::Kind::I64:
        case FilterValue::Kind::F64:
        // The word is kept exactly as stored. For F64 that means not going through of_f64, which
        // would turn the bits of -0.0 into those of +0.0 and so change the bytes on encoding
        // again.
        case FilterValue::Kind::DateTime: return FilterValue{kind, KORVEL_TRY(r.i64()), {}};
        case FilterValue::Kind::Str: return FilterValue::of_str(KORVEL_TRY(r.string()));
        case FilterValue::Kind::Bytes: return FilterValue::of_bytes(KORVEL_TRY(r.byte_string()));
        // A date takes 4 bytes but is held in a 64-bit word; reading it as i32 extends the sign,
        // so day -1 stays -1.
        case FilterValue::Kind::Date: return FilterValue::of_date(KORVEL_TRY(r.i32()));
    }
    return err(CodecError{"invalid value: filter value kind"});  // unreachable: the variant is bounded
}

CodecResult<FilterValueRef> decode_filter_value_ref(FooterReader& r) {
    FilterValueRef v;
    v.value = KORVEL_TRY(decode_filter_value(r));
    v.cardinality = KORVEL_TRY(r.u64());
    v.posting = static_cast<FilterPostingKind>(KORVEL_TRY(r.variant(2)));
    v.block = KORVEL_TRY(decode_block_ref(r));
    return v;
}

CodecResult<std::vector<FilterPropertyRef>> decode_filter_directory(FooterReader& r) {
    return r.list<FilterPropertyRef>([](FooterReader& in) -> CodecResult<FilterPropertyRef> {
        FilterPropertyRef v;
        v.property = KORVEL_TRY(in.string());
        v.row_count = KORVEL_TRY(in.u64());
        // Each inner list applies the reserve limit to its own count. An error in any value fails
        // the whole directory, so no partial list is returned.
        v.values = KORVEL_TRY(in.list<FilterValueRef>(decode_filter_value_ref));
        return v;
    });
}

}  // namespace korvel::search_delta::footer_codec
