/*
 * Checks and decodes the parts of a text segment: trailer, footer, dictionary blocks, posting
 * blocks and filter postings. open_shared_segment reads the magic and trailer, uses them to find
 * the footer, decodes it and has validate_footer compare it with the index state and segment entry
 * and check the layout of the object. The footer's block references then drive the other
 * functions: decode_block checks and expands stored bytes, and the decoders and validators compare
 * the result with what the directory says. Disagreements are reported as invariant errors, and a
 * footer is kept in the source's memos only after it passed.
 */
#include "storage/sst/text/v4/segment_checks.h"

#include "core/compress.h"
#include "core/hash.h"
#include "core/little_endian.h"
#include "storage/sst/search_delta/filter_value_order.h"
#include "storage/sst/search_delta/version_table_format.h"
#include "storage/sst/search_delta/wire_binding.h"
#include "storage/sst/text/v4/errors.h"

namespace korvel::text_v4 {

namespace {

using search_delta::footer_codec::FooterReader;
using search_delta::FilterPostingKind;

// The memo key of a decoded footer among what readers keep beside a source ("FT4F").
constexpr uint64_t kFooterMemoKind = 0x46543446;

StorageError labelled(std::string_view label, std::string_view tail) {
    return invariant("text v4 " + std::string(label) + " " + std::string(tail));
}

// For label "footer", 90 bytes received and 100 wanted, the message reads "text v4 footer range
// returned 90 bytes, expected 100".
StorageError length_mismatch(std::string_view label, uint64_t got, uint64_t want) {
    return labelled(label, "range returned " + std::to_string(got) + " bytes, expected " + std::to_string(want));
}

// The end is exclusive, so the next adjacent block starts exactly there. An offset near the u64
// limit fails instead of wrapping to a small end that would pass later range checks.
StorageResult<uint64_t> block_end(const SearchBlockRef& block) {
    uint64_t end = 0;
    if (__builtin_add_overflow(block.offset, static_cast<uint64_t>(block.stored_len), &end))
        return err(invariant("text v4 block range overflows"));
    return end;
}

}  // namespace

// The trailer holds the magic in bytes 0 to 7, the footer length as a u64 at 8 and the footer's
// CRC-32 at 16. The length test comes first, so the loads stay inside the view.
StorageResult<TrailerFields> parse_trailer(std::string_view trailer) {
    if (trailer.size() != kTrailerBytes || trailer.substr(0, 8) != kTrailerMagic)
        return err(invariant("text v4 trailer magic/length mismatch"));
    return TrailerFields{le::load_u64(trailer.data() + 8), le::load_u32(trailer.data() + 16)};
}

// Returns the footer's first byte, counted back from the trailer. A trailer at 980 and a footer of
// 200 bytes give 780; a footer of 981 bytes would begin before byte 0 and is an error.
StorageResult<uint64_t> error_footer_starts_before_object(uint64_t trailer_offset, uint64_t footer_length) {
    if (footer_length > trailer_offset) return err(invariant("text v4 footer starts before object"));
    return trailer_offset - footer_length;
}

StorageResult<void> check_range_length(std::string_view label, uint64_t got, uint64_t want) {
    if (got != want) return err(length_mismatch(label, got, want));
    return {};
}

StorageResult<TextV4Footer> decode_footer(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > kMaxFooter) return err(invariant("text v4 footer length is invalid"));
    // The lambda gives the codec errors of the many reads a return type of their own, so that they
    // can be turned into one storage error below. The order of the reads is the wire order.
    auto decoded = [&]() -> CodecResult<TextV4Footer> {
        FooterReader r(bytes);
        TextV4Footer f;
        f.version = KORVEL_TRY(r.u16());
        f.binding = KORVEL_TRY(search_delta::footer_codec::decode_wire_binding(r));
        f.base_doc_count = KORVEL_TRY(r.i64());
        f.base_total_len = KORVEL_TRY(r.i64());
        // Both regions have the same four fields, stored one region after the other.
        for (TextV4RegionRef* region : {&f.document_table, &f.postings}) {
            region->offset = KORVEL_TRY(r.u64());
            region->length = KORVEL_TRY(r.u64());
            region->count = KORVEL_TRY(r.u64());
            region->digest = KORVEL_TRY(r.u64());
        }
        f.sparse_dictionary = KORVEL_TRY(search_delta::footer_codec::decode_dictionary_directory(r));
        f.filter_directory = KORVEL_TRY(search_delta::footer_codec::decode_filter_directory(r));
        KORVEL_TRY(r.finish());
        return f;
    }();
    if (!decoded.ok()) return err(invariant("text v4 footer decode failed: " + decoded.error().message));
    return std::move(*decoded);
}

// decode_block depends on these bounds for its output buffer. A zero raw_xxh3 is refused too, so a
// reference without a hash does not pass.
bool within_wire_limits(const SearchBlockRef& b) {
    return b.stored_len >= 1 && b.stored_len <= kMaxStoredBlock && b.raw_len >= 1 && b.raw_len <= kMaxRawBlock &&
           b.raw_xxh3 != 0;
}

// Checks one property against the segment's document count. In a segment without rows a property
// can list no values, since a cardinality would have to be at least 1 and at most 0.
StorageResult<void> validate_filter_directory(const FilterPropertyRef& property, uint64_t rows) {
    if (property.property.empty() || property.row_count != rows)
        return err(invariant("text v4 filter directory is inconsistent"));
    // Comparing neighbours is enough: strict order between them rules out duplicates in the whole
    // list.
    for (size_t i = 1; i < property.values.size(); ++i) {
        if (!search_delta::filter_value_less(property.values[i - 1].value, property.values[i].value))
            return err(invariant("text v4 filter directory is inconsistent"));
    }
    for (const FilterValueRef& v : property.values) {
        if (v.cardinality < 1 || v.cardinality > rows)
            return err(invariant("text v4 filter cardinality is inconsistent"));
        // A dense posting's size follows from the row count alone, whereas a sparse one is bounded
        // by its cardinality: 3 ordinals take at most 30 raw bytes.
        if (v.posting == FilterPostingKind::Dense) {
            if (v.block.raw_len != search_delta::dense_bitmap_bytes(rows))
                return err(invariant("text v4 dense filter posting length is inconsistent"));
        } else {
            // A varint takes at most 10 bytes; the product stays in range below UINT64_MAX / 10.
            const bool too_long = v.cardinality < UINT64_MAX / 10 && v.block.raw_len > 10 * v.cardinality;
            if (v.block.raw_len == 0 || too_long)
                return err(invariant("text v4 sparse filter posting length is inconsistent"));
        }
        if (!within_wire_limits(v.block)) return err(invariant("text v4 block reference exceeds wire limits"));
    }
    return {};
}

// Walks the object in file order: version table, document table, postings region, dictionary
// blocks, filter postings, footer. Each part must begin where the one before it ended, so gaps and
// overlaps both fail. The start of the version table is not checked here but in validate_footer.
StorageResult<void> validate_footer_layout(const TextV4Footer& footer, uint64_t footer_offset) {
    const search_delta::SearchVersionTableRef& table = footer.binding.version_table;
    uint64_t version_end = 0;
    if (__builtin_add_overflow(table.offset, table.length, &version_end))
        return err(invariant("text v4 version range overflows"));

    const TextV4RegionRef& docs = footer.document_table;
    uint64_t docs_bytes = 0;
    if (__builtin_mul_overflow(docs.count, kDocumentRecordBytes, &docs_bytes))
        return err(invariant("text v4 document table length overflows"));
    // A version table at offset 8 with length 92 puts the document table at exactly 100. An empty
    // table is allowed and has length 0, but its digest must still be nonzero.
    if (docs.offset != version_end || docs.length != docs_bytes || docs.digest == 0)
        return err(invariant("text v4 document table reference is inconsistent"));
    uint64_t docs_end = 0;
    if (__builtin_add_overflow(docs.offset, docs_bytes, &docs_end))
        return err(invariant("text v4 document table range overflows"));

    const TextV4RegionRef& postings = footer.postings;
    if (postings.offset != docs_end || postings.digest == 0)
        return err(invariant("text v4 postings region reference is inconsistent"));
    // From here on running is the offset at which the next block has to start.
    uint64_t running = 0;
    if (__builtin_add_overflow(postings.offset, postings.length, &running))
        return err(invariant("text v4 postings region overflows"));
    if (running > footer_offset) return err(invariant("text v4 postings region overlaps footer"));

    const TextV4DictionaryBlockRef* previous = nullptr;
    for (const TextV4DictionaryBlockRef& d : footer.sparse_dictionary) {
        // A block with one term has equal first and last terms, which is allowed. Between blocks
        // the order is strict, so a term can lie in the range of one block at most.
        if (d.entry_count == 0 || d.first_term.empty() || d.first_term > d.last_term ||
            (previous != nullptr && d.first_term <= previous->last_term))
            return err(invariant("text v4 sparse dictionary is not strictly ordered"));
        const uint64_t end = KORVEL_TRY(block_end(d.block));
        if (!within_wire_limits(d.block)) return err(invariant("text v4 block reference exceeds wire limits"));
        if (d.block.offset != running || end > footer_offset)
            return err(invariant("text v4 dictionary block ranges are not contiguous"));
        running = end;
        previous = &d;
    }

    // Property names are strictly ascending, and their posting blocks follow in the order of the
    // directory: the values of one property, then those of the next.
    for (size_t i = 0; i < footer.filter_directory.size(); ++i) {
        const FilterPropertyRef& p = footer.filter_directory[i];
        if (p.property.empty() || (i > 0 && p.property <= footer.filter_directory[i - 1].property))
            return err(invariant("text v4 filter directory is not strictly ordered"));
        KORVEL_TRY(validate_filter_directory(p, docs.count));
        for (const FilterValueRef& v : p.values) {
            const uint64_t end = KORVEL_TRY(block_end(v.block));
            if (v.block.offset != running || end > footer_offset)
                return err(invariant("text v4 filter posting block ranges are not contiguous"));
            running = end;
        }
    }
    // The checks above only keep blocks from passing the footer. This one rejects a remainder:
    // blocks ending at 480 with a footer at 500 leave 20 bytes that no reference covers.
    if (running != footer_offset) return err(invariant("text v4 payload blocks do not end at footer"));
    return {};
}

namespace {

// The checks that compare a footer (whose content digest is `digest`) with the search store's
// entry for the segment; they run on every open, as one object may be named by other entries.
StorageResult<void> check_against_segment(const TextV4Footer& footer, uint64_t digest, const SearchSegmentRef& segment) {
    const bool delta = segment.role == SearchSegmentRole::Delta;
    // Runs before the counts are cast to unsigned below, where a negative value would turn into a
    // huge one.
    KORVEL_TRY(check_base_statistics(delta, footer.base_doc_count, footer.base_total_len));
    // A delta segment's statistics are signed changes, those of other roles absolute amounts, and
    // the expected value has to be built in the same form to compare equal.
    const SearchSegmentStats expected =
        delta ? SearchSegmentStats::text(SearchStatValue::of_delta(footer.base_doc_count),
                                         SearchStatValue::of_delta(footer.base_total_len), 0)
              : SearchSegmentStats::text(SearchStatValue::of_absolute(static_cast<uint64_t>(footer.base_doc_count)),
                                         SearchStatValue::of_absolute(static_cast<uint64_t>(footer.base_total_len)), 0);
    const uint64_t docs = footer.document_table.count;
    // Names are compared by position, so the entry must list them in the directory's order.
    // Unequal sizes end the loop before its first step, which keeps both indexes in range.
    bool names_match = footer.filter_directory.size() == segment.complete_filter_properties.size();
    for (size_t i = 0; names_match && i < footer.filter_directory.size(); ++i)
        names_match = footer.filter_directory[i].property == segment.complete_filter_properties[i];
    bool agrees = digest == segment.content_xxh3 && docs == segment.live_payload_count && names_match &&
                  segment.stats == expected;
    // Outside a delta there is nothing to suppress, and the mutation count, the base document
    // count and the stored documents are the same number. For a delta these counts may differ and
    // are not compared here.
    if (!delta) {
        agrees = agrees && segment.suppress_count == 0 && segment.mutation_count == docs &&
                 static_cast<uint64_t>(footer.base_doc_count) == docs;
    }
    if (!agrees) return err(invariant("text v4 footer disagrees with segment statistics/content"));
    return {};
}

// Needs no digest or layout, so it comes first both for a fresh footer and for a remembered one.
StorageResult<void> check_version_and_binding(const TextV4Footer& footer, const SearchLsmState& state,
                                              const SearchSegmentRef& segment) {
    if (footer.version != kFooterVersion || state.kind != SearchIndexKind::Text)
        return err(invariant("text v4 footer version/generation kind is unsupported"));
    return search_delta::check_wire_binding(footer.binding, state, segment);
}

// Every check of validate_footer_against_segment; returns the footer's content digest.
StorageResult<uint64_t> validate_footer(const TextV4Footer& footer, uint64_t footer_offset,
                                        const SearchLsmState& state, const SearchSegmentRef& segment) {
    KORVEL_TRY(check_version_and_binding(footer, state, segment));
    // This anchors the walk of validate_footer_layout, which starts from the table's end and takes
    // its offset as given.
    if (footer.binding.version_table.offset != kSegmentMagic.size())
        return err(invariant("text v4 version table does not immediately follow magic"));
    // Computed from the footer's own fields and references; no region is read for it. The caller
    // keeps the result, so that later opens can compare it with another entry without computing it
    // again.
    const uint64_t digest =
        KORVEL_TRY(content_digest(footer.binding.version_table, footer.base_doc_count, footer.base_total_len,
                                  footer.document_table, footer.postings, footer.sparse_dictionary,
                                  footer.filter_directory));
    // Comes before the layout check, so a footer that fails both is reported as disagreeing with
    // the segment.
    KORVEL_TRY(check_against_segment(footer, digest, segment));
    KORVEL_TRY(validate_footer_layout(footer, footer_offset));
    return digest;
}

}  // namespace

StorageResult<void> validate_footer_against_segment(const TextV4Footer& footer, uint64_t footer_offset,
                                                    const SearchLsmState& state, const SearchSegmentRef& segment) {
    // The digest is dropped; only the outcome of the checks matters to these callers.
    KORVEL_TRY(validate_footer(footer, footer_offset, state, segment));
    return {};
}

// Expands one stored block, testing cheap properties first: stored length, then the checksum of
// the compressed bytes, and only then decompression. The length and hash of the result are
// compared last, so a caller gets exactly the bytes the reference describes or an error.
StorageResult<std::string> decode_block(std::string_view stored, const SearchBlockRef& block, std::string_view label) {
    if (stored.size() != block.stored_len) return err(length_mismatch(label, stored.size(), block.stored_len));
    if (crc32(stored) != block.crc32) return err(labelled(label, "compressed checksum mismatch"));
    // Must come before the decompression, because raw_len sets the size of the output buffer.
    if (!within_wire_limits(block)) return err(invariant("text v4 block reference exceeds wire limits"));
    // One byte past the declared length shows a stream that decodes to more, without expanding
    // it further; the buffer is sized to the declared length once.
    const uint64_t cap = static_cast<uint64_t>(block.raw_len) + 1;
    auto raw = compress::zstd_decompress(stored, cap, compress::OnExcess::Stop, static_cast<size_t>(cap));
    if (!raw.ok()) return err(labelled(label, "decode failed: " + raw.error().message));
    // For a raw_len of 1000 the cap is 1001, so a stream that holds 5000 bytes gives more than
    // 1000 and fails here.
    if (raw->size() != block.raw_len) return err(length_mismatch(label, raw->size(), block.raw_len));
    if (search_delta::xxh3_nonzero(*raw) != block.raw_xxh3) return err(labelled(label, "raw checksum mismatch"));
    return std::move(*raw);
}

// Only decodes; whether the terms are in order and match the sparse directory is for
// validate_dictionary_block to check.
StorageResult<std::vector<TextV4TermDirectoryEntry>> decode_dictionary_entries(std::string_view raw) {
    if (raw.empty() || raw.size() > kMaxDictionaryBlockRaw)
        return err(invariant("text v4 dictionary block length is invalid"));
    auto decoded = [&]() -> CodecResult<std::vector<TextV4TermDirectoryEntry>> {
        FooterReader r(raw);
        auto entries = KORVEL_TRY(r.list<TextV4TermDirectoryEntry>([](FooterReader& in) { return decode_term_entry(in); }));
        KORVEL_TRY(r.finish());
        return entries;
    }();
    if (!decoded.ok()) return err(invariant("text v4 dictionary block decode failed: " + decoded.error().message));
    return std::move(*decoded);
}

// Compares a decoded dictionary block with its sparse directory entry, then checks the statistics
// and posting block references of its terms. The postings themselves are not read here;
// decode_posting_block_into checks those against the same metadata.
StorageResult<void> validate_dictionary_block(const std::vector<TextV4TermDirectoryEntry>& entries,
                                              const TextV4DictionaryBlockRef& sparse, uint64_t postings_offset,
                                              uint64_t postings_length, bool delta) {
    uint64_t region_end = 0;
    if (__builtin_add_overflow(postings_offset, postings_length, &region_end))
        return err(invariant("text v4 postings region overflows"));
    // The emptiness test has to stay first, since front and back are undefined on an empty vector.
    bool agrees = !entries.empty() && entries.size() == sparse.entry_count &&
                  entries.front().term == sparse.first_term && entries.back().term == sparse.last_term;
    for (size_t i = 1; agrees && i < entries.size(); ++i) agrees = entries[i - 1].term < entries[i].term;
    if (!agrees) return err(invariant("text v4 dictionary block disagrees with sparse directory"));

    for (const TextV4TermDirectoryEntry& e : entries) {
        // In a base segment df is positive and equals live_df. In a delta they may differ, and
        // just the pair 0 and 0 is refused, as such an entry would say nothing: df 0 with live_df
        // 3 passes.
        const bool stats_ok = !e.term.empty() && (delta ? !(e.df == 0 && e.live_df == 0)
                                                        : e.df > 0 && static_cast<uint64_t>(e.df) == e.live_df);
        if (!stats_ok) return err(invariant("text v4 term entry statistics are inconsistent"));
        uint64_t postings = 0;
        bool summed = true;
        // The posting counts of a term's blocks add up to live_df: blocks of 128 and 72 postings
        // need a live_df of 200. A term with live_df 0 therefore has no blocks, since an empty one
        // is refused below.
        for (const auto& m : e.blocks)
            summed = summed && !__builtin_add_overflow(postings, static_cast<uint64_t>(m.posting_count), &postings);
        if (!summed || postings != e.live_df) return err(invariant("text v4 term entry statistics are inconsistent"));

        const TextV4PostingBlockMeta* previous = nullptr;
        uint64_t previous_end = 0;
        for (const TextV4PostingBlockMeta& m : e.blocks) {
            const uint64_t end = KORVEL_TRY(block_end(m.block));
            // Within one term the blocks lie back to back and their ordinals do not overlap: after
            // a block ending at ordinal 90, the next starts at 91 or later. The first block of a
            // term only has to lie inside the postings region.
            const bool placed = previous == nullptr ||
                                (m.block.offset == previous_end && m.first_ordinal > previous->last_ordinal);
            if (m.posting_count == 0 || m.max_tf == 0 || m.min_len == 0 || m.first_ordinal > m.last_ordinal ||
                m.block.offset < postings_offset || end > region_end || !placed)
                return err(invariant("text v4 posting directory is inconsistent"));
            if (!within_wire_limits(m.block)) return err(invariant("text v4 block reference exceeds wire limits"));
            previous = &m;
            previous_end = end;
        }
    }
    return {};
}

// Decodes a u32 count followed by the postings: u64 ordinal, u32 token count, u32 tf and then tf
// positions of 4 bytes. Positions of the whole block go into one vector that the postings index
// into. The caller's vectors are emptied first and can be reused from block to block; after an
// error they may hold part of the block and must not be used.
StorageResult<void> decode_posting_block_into(std::string_view raw, const TextV4PostingBlockMeta& meta,
                                              std::vector<CursorPosting>& postings, std::vector<uint32_t>& positions) {
    postings.clear();
    positions.clear();
    if (raw.size() < 4 || le::load_u32(raw.data()) != meta.posting_count)
        return err(invariant("text v4 posting block header is inconsistent"));
    // A zero count has to be refused here, because the final comparison uses front and back.
    if (meta.posting_count == 0) return err(invariant("text v4 posting block disagrees with directory"));
    // A posting takes at least 16 bytes, a position 4: the stored count cannot reserve past the
    // payload. In a well-formed block both reservations are exact.
    const uint64_t slots = std::min<uint64_t>(meta.posting_count, (raw.size() - 4) / 16);
    postings.reserve(slots);
    // Two postings with tf 1 and 3 take 4 + 32 + 16 = 52 bytes, and (52 - 4 - 32) / 4 gives the 4
    // positions. The subtraction cannot wrap, since slots was limited by the same payload size.
    positions.reserve((raw.size() - 4 - 16 * slots) / 4);
    size_t at = 4;
    uint32_t max_tf = 0;
    uint32_t min_len = UINT32_MAX;
    bool ascending = true;
    for (uint32_t i = 0; i < meta.posting_count; ++i) {
        if (raw.size() - at < 16) return err(invariant("text v4 posting prefix is truncated"));
        CursorPosting p;
        p.ordinal = le::load_u64(raw.data() + at);
        p.token_count = le::load_u32(raw.data() + at + 8);
        const uint32_t tf = le::load_u32(raw.data() + at + 12);
        at += 16;
        if (tf == 0 || tf > p.token_count) return err(invariant("text v4 posting tf/document length is invalid"));
        // Dividing the remaining bytes avoids tf * 4, which could wrap in 32 bits and let a huge
        // tf through.
        if ((raw.size() - at) / 4 < tf) return err(invariant("text v4 posting positions are truncated"));
        p.tf = tf;
        // An index rather than a pointer, so it stays valid if the vector grows.
        p.first = positions.size();
        uint32_t last = le::load_u32(raw.data() + at);
        positions.push_back(last);
        at += 4;
        for (uint32_t j = 1; j < tf; ++j, at += 4) {
            const uint32_t next = le::load_u32(raw.data() + at);
            if (last >= next) return err(invariant("text v4 posting positions are inconsistent"));
            positions.push_back(next);
            last = next;
        }
        // Positions ascend strictly, so testing the last one bounds them all: 2, 5, 9 fits a
        // document of 10 tokens but not one of 9.
        if (last >= p.token_count) return err(invariant("text v4 posting positions are inconsistent"));
        // A wrong order is only noted here and reported with the directory comparison below.
        if (!postings.empty()) ascending = ascending && postings.back().ordinal < p.ordinal;
        max_tf = std::max(max_tf, tf);
        min_len = std::min(min_len, p.token_count);
        postings.push_back(p);
    }
    // The directory's values must be exact, not just bounds: postings with tf 1 and 3 in documents
    // of 10 and 7 tokens need max_tf 3 and min_len 7. Bytes after the last posting are an error
    // too.
    if (at != raw.size() || postings.front().ordinal != meta.first_ordinal ||
        postings.back().ordinal != meta.last_ordinal || !ascending || max_tf != meta.max_tf || min_len != meta.min_len)
        return err(invariant("text v4 posting block disagrees with directory"));
    return {};
}

// The same decoding with a position vector per posting, for callers that want self-contained
// postings; it allocates for each one, which decode_posting_block_into avoids.
StorageResult<std::vector<Posting>> decode_posting_block(std::string_view raw, const TextV4PostingBlockMeta& meta) {
    std::vector<CursorPosting> flat;
    std::vector<uint32_t> positions;
    KORVEL_TRY(decode_posting_block_into(raw, meta, flat, positions));
    std::vector<Posting> out;
    out.reserve(flat.size());
    for (const CursorPosting& p : flat) {
        // The positions of a posting are the tf entries from its first index: first 1 and tf 3
        // select entries 1, 2 and 3.
        const auto from = positions.begin() + static_cast<ptrdiff_t>(p.first);
        out.push_back({p.ordinal, p.token_count, std::vector<uint32_t>(from, from + p.tf)});
    }
    return out;
}

// Leaves the decoding to search_delta and translates its faults into this format's messages. A
// varint fault is the one case that leaves the switch without returning.
StorageResult<search_delta::FilterRowSet> decode_filter_posting(std::string_view raw, uint64_t cardinality,
                                                                FilterPostingKind kind, uint64_t rows) {
    using F = search_delta::PostingError::Fault;
    auto r = search_delta::decode_filter_posting(raw, cardinality, kind, rows);
    if (r.ok()) return std::move(*r);
    switch (r.error().fault) {
        case F::DenseLength: return err(invariant("text v4 dense filter bitmap length is inconsistent"));
        case F::DenseCardinality: return err(invariant("text v4 dense filter bitmap/cardinality is inconsistent"));
        case F::Duplicate: return err(invariant("text v4 sparse filter ordinals are not increasing"));
        case F::Overflow: return err(invariant("text v4 filter ordinal overflows"));
        case F::LeavesRows: return err(invariant("text v4 sparse filter ordinal leaves document table"));
        case F::TrailingBytes: return err(invariant("text v4 sparse filter posting has trailing bytes"));
        case F::Varint: break;
    }
    // The varint reader's own messages: decode the same bytes again to name the fault.
    size_t pos = 0;
    while (pos < raw.size()) KORVEL_TRY(decode_sparse_varint(raw, pos));
    // Reached when the second pass finds no malformed varint, for example on empty input, where
    // the loop does not run.
    return err(invariant("text v4 sparse varint is truncated"));
}

// Gives the half-open byte range of a document's record: with the table at 100, ordinal 2 starts
// at 100 + 2 * kDocumentRecordBytes. The last overflow test protects the end of the range, not its
// start.
StorageResult<ByteRange> document_entry(const TextV4Footer& footer, uint64_t ordinal) {
    if (ordinal >= footer.document_table.count) return err(invariant("text v4 document ordinal leaves table"));
    uint64_t start = 0;
    if (__builtin_mul_overflow(ordinal, kDocumentRecordBytes, &start) ||
        __builtin_add_overflow(start, footer.document_table.offset, &start) || start > UINT64_MAX - kDocumentRecordBytes)
        return err(invariant("text v4 document offset overflows"));
    return ByteRange{start, start + kDocumentRecordBytes};
}

StorageResult<std::shared_ptr<const OpenedTextV4Segment>> open_shared_segment(const ByteSource& source,
                                                                              const SearchLsmState& state,
                                                                              const SearchSegmentRef& segment) {
    const uint64_t size = source.size();
    // A source may have no memos; the footer is then read and checked on each open.
    SourceMemos* memos = source.memos();
    if (memos != nullptr) {
        // A footer this object generation already passed every check with. What depends on the
        // footer alone (its version table's place, content digest and layout) cannot change;
        // the comparisons with the caller's segment entry run again, in the same order.
        if (auto kept = memos->find<OpenedTextV4Segment>(0, kFooterMemoKind)) {
            KORVEL_TRY(check_version_and_binding(kept->footer, state, segment));
            KORVEL_TRY(check_against_segment(kept->footer, kept->content_digest, segment));
            return kept;
        }
    }
    // Has to precede size - kTrailerBytes, which would wrap on an object shorter than the trailer.
    if (size < kMinObjectBytes) return err(invariant("text v4 body is too short"));
    // Both ends of the object are requested in one call, as neither read depends on the other.
    const auto probes = KORVEL_TRY(source.read_all({{0, kSegmentMagic.size()}, {size - kTrailerBytes, size}}));
    if (probes.size() != 2 || probes[0].size() != kSegmentMagic.size() || probes[1].size() != kTrailerBytes ||
        probes[0].view() != kSegmentMagic)
        return err(invariant("text v4 magic/trailer range probes are malformed"));
    const TrailerFields trailer = KORVEL_TRY(parse_trailer(probes[1].view()));
    // The length comes from the object itself, so it is bounded before it decides how much to
    // read. decode_footer repeats the test for its other callers.
    if (trailer.footer_length == 0 || trailer.footer_length > kMaxFooter)
        return err(invariant("text v4 footer length is invalid"));
    const uint64_t start = KORVEL_TRY(error_footer_starts_before_object(size - kTrailerBytes, trailer.footer_length));
    const SharedBytes bytes = KORVEL_TRY(source.read_range(start, size - kTrailerBytes));
    KORVEL_TRY(check_range_length("footer", bytes.size(), trailer.footer_length));
    // The checksum is compared before decoding, so damaged bytes are reported as such and not as a
    // decoding error.
    if (crc32(bytes.view()) != trailer.footer_crc32) return err(invariant("text v4 footer checksum mismatch"));
    auto out = std::make_shared<OpenedTextV4Segment>();
    out->footer = KORVEL_TRY(decode_footer(bytes.view()));
    out->footer_offset = start;
    out->size = size;
    out->content_digest = KORVEL_TRY(validate_footer(out->footer, start, state, segment));
    std::shared_ptr<const OpenedTextV4Segment> opened = std::move(out);
    // Reached only after the checks above passed, so a failed open leaves nothing behind for later
    // ones to find.
    if (memos != nullptr) memos->put(0, kFooterMemoKind, opened);
    return opened;
}

StorageResult<OpenedTextV4Segment> open_segment(const ByteSource& source, const SearchLsmState& state,
                                                const SearchSegmentRef& segment) {
    // Copies the opened segment, footer directories included, out of the shared one; callers that
    // can hold a shared pointer avoid this with open_shared_segment.
    return *KORVEL_TRY(open_shared_segment(source, state, segment));
}

}  // namespace korvel::text_v4
