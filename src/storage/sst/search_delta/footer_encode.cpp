/*
 * Encodes footer records by sending their fields, in stored order, to a sink that either counts or
 * appends them. Callers run the SizePass first and check total(), because the WritePass has no way
 * to report a failure. Nested records are written in place with no length or tag of their own, so
 * adding, moving or resizing a field shifts everything after it and must be matched in the
 * decoders.
 */
#include "storage/sst/search_delta/footer_codec.h"

namespace korvel::search_delta::footer_codec {

void SizePass::take(uint64_t width) {
    // Without the latch a later, smaller field could still fit: with a budget of 10, widths 8, 4
    // and 2 would skip the 4 and report 10 for a 14-byte record.
    if (over_) return;
    // Comparing before subtracting keeps the unsigned budget from wrapping; a field that uses it
    // up exactly still fits.
    if (left_ < width) {
        over_ = true;
        return;
    }
    left_ -= width;
    total_ += width;
}

void SizePass::bytes(std::string_view b) {
    take(8);
    take(b.size());
}

CodecResult<uint64_t> SizePass::total() const {
    if (over_) return err(CodecError{std::string(kSizeLimitReached)});
    return total_;
}

namespace {

// Each record's fields, walked once for both passes so that they cannot disagree.

template <class Sink>
void walk(Sink& s, const SearchStatValue& v) {
    // These tags are literals that decode_stat_value tests for, independent of the enum's own
    // numbering.
    if (v.kind == SearchStatValue::Kind::Delta) {
        s.u32(1);
        s.i64(v.delta);
    } else {
        s.u32(0);
        s.u64(v.absolute);
    }
}

template <class Sink>
void walk(Sink& s, const SearchSegmentStats& v) {
    // Here the enum's number is itself the stored tag. The decoder expects 1 for Vector and 2 for
    // Text, so renumbering the kinds would break stored footers.
    s.u32(static_cast<uint32_t>(v.kind));
    switch (v.kind) {
        case SearchSegmentStats::Kind::Unknown: break;
        case SearchSegmentStats::Kind::Vector: walk(s, v.live_count); break;
        case SearchSegmentStats::Kind::Text:
            walk(s, v.doc_count);
            walk(s, v.total_len);
            s.u64(v.term_df_violation_count);
            break;
    }
}

template <class Sink>
void walk(Sink& s, const SearchVersionTableRef& v) {
    s.u64(v.offset);
    s.u64(v.length);
    s.u64(v.record_count);
    s.u64(v.live_count);
    s.u64(v.suppress_count);
    s.u32(v.page_count);
    s.node_id(v.first_node_id);
    s.node_id(v.last_node_id);
    s.u64(v.min_lsn);
    s.u64(v.max_lsn);
    s.u64(v.semantic_xxh3);
}

template <class Sink>
void walk(Sink& s, const SearchSegmentRef& v) {
    s.uuid(v.sst_id);
    s.u32(static_cast<uint32_t>(v.role));
    s.u32(static_cast<uint32_t>(v.format));
    s.u32(static_cast<uint32_t>(v.payload));
    s.count(v.event_ranges.size());
    // Ranges go out in the order held, without sorting, so the same ranges in another order give
    // different bytes.
    for (const auto& r : v.event_ranges) {
        s.u64(r.start);
        s.u64(r.end);
    }
    s.u64(v.min_lsn);
    s.u64(v.max_lsn);
    s.u64(v.mutation_count);
    s.u64(v.live_payload_count);
    s.u64(v.suppress_count);
    s.u64(v.content_xxh3);
    s.count(v.complete_filter_properties.size());
    for (const auto& p : v.complete_filter_properties) s.bytes(p);
    walk(s, v.stats);
    s.u64(v.equal_lsn_conflict_count);
}

template <class Sink>
void walk(Sink& s, const SearchSegmentWireBinding& v) {
    s.u16(v.version);
    s.uuid(v.generation_id);
    s.bytes(v.index_name);
    s.bytes(v.catalog_signature);
    walk(s, v.segment);
    walk(s, v.version_table);
}

template <class Sink>
void walk(Sink& s, const SearchBlockRef& v) {
    s.u64(v.offset);
    s.u32(v.stored_len);
    s.u32(v.raw_len);
    s.u32(v.crc32);
    s.u64(v.raw_xxh3);
}

template <class Sink>
void walk(Sink& s, const TextV4DictionaryBlockRef& v) {
    s.bytes(v.first_term);
    s.bytes(v.last_term);
    s.u32(v.entry_count);
    walk(s, v.block);
}

template <class Sink>
void walk(Sink& s, const FilterValue& v) {
    s.u32(static_cast<uint32_t>(v.kind));
    switch (v.kind) {
        // Any nonzero word becomes 1, because the decoder refuses a bool byte above 1.
        case FilterValue::Kind::Bool: s.u8(v.word != 0 ? 1 : 0); break;
        case FilterValue::Kind::I64:
        case FilterValue::Kind::F64:
        case FilterValue::Kind::DateTime: s.i64(v.word); break;
        case FilterValue::Kind::Str:
        case FilterValue::Kind::Bytes: s.bytes(v.bytes); break;
        // The sinks have no i32, so the day goes out as its 32-bit pattern: -1 becomes FF FF FF
        // FF. of_date takes an int32_t, so values built there lose nothing in the narrowing.
        case FilterValue::Kind::Date: s.u32(static_cast<uint32_t>(static_cast<int32_t>(v.word))); break;
    }
}

template <class Sink>
void walk(Sink& s, const FilterValueRef& v) {
    walk(s, v.value);
    s.u64(v.cardinality);
    s.u32(static_cast<uint32_t>(v.posting));
    walk(s, v.block);
}

template <class Sink>
void walk(Sink& s, const FilterPropertyRef& v) {
    s.bytes(v.property);
    s.u64(v.row_count);
    s.count(v.values.size());
    // The vector overload of walk is declared further down and cannot be found from here, so count
    // and elements are written out; the bytes are the same.
    for (const auto& x : v.values) walk(s, x);
}

template <class Sink>
void walk(Sink& s, const VectorPageRef& v) {
    s.u64(v.first_ordinal);
    s.u32(v.rows);
    s.node_id(v.first_node_id);
    s.node_id(v.last_node_id);
    s.u64(v.min_lsn);
    s.u64(v.max_lsn);
    walk(s, v.block);
}

// Matches FooterReader::list. The walk of an element type must be declared above this template for
// the call in the loop to find it.
template <class Sink, class T>
void walk(Sink& s, const std::vector<T>& list) {
    s.count(list.size());
    for (const auto& x : list) walk(s, x);
}

}  // namespace

// Exposes the file-local walks as the overloads the header declares. A new record needs its two
// declarations there and a line here.
#define KORVEL_FOOTER_PASSES(T)                                \
    void encode(SizePass& s, const T& v) { walk(s, v); } \
    void encode(WritePass& w, const T& v) { walk(w, v); }
KORVEL_FOOTER_PASSES(SearchSegmentWireBinding)
KORVEL_FOOTER_PASSES(SearchSegmentRef)
KORVEL_FOOTER_PASSES(SearchSegmentStats)
KORVEL_FOOTER_PASSES(SearchStatValue)
KORVEL_FOOTER_PASSES(SearchVersionTableRef)
KORVEL_FOOTER_PASSES(SearchBlockRef)
KORVEL_FOOTER_PASSES(TextV4DictionaryBlockRef)
KORVEL_FOOTER_PASSES(FilterValue)
KORVEL_FOOTER_PASSES(FilterValueRef)
KORVEL_FOOTER_PASSES(FilterPropertyRef)
KORVEL_FOOTER_PASSES(VectorPageRef)
KORVEL_FOOTER_PASSES(std::vector<TextV4DictionaryBlockRef>)
KORVEL_FOOTER_PASSES(std::vector<FilterPropertyRef>)
KORVEL_FOOTER_PASSES(std::vector<VectorPageRef>)
#undef KORVEL_FOOTER_PASSES

}  // namespace korvel::search_delta::footer_codec
