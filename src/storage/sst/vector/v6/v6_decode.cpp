/*
 * Reads a vector segment from its tail inward and checks each step before the next relies on it.
 * open_segment goes from the trailer to the footer, then holds the footer against the caller's
 * state, segment reference and descriptor, including the placement of its blocks. Pages and filter
 * postings are decoded later: block_fetch_and_decode turns stored bytes into raw bytes, and
 * decode_page or decode_filter_posting interprets those using values from the directory. The
 * functions share no state, and a failed check here comes back as an invariant error.
 */
#include "storage/sst/vector/v6/v6_decode.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "ann/space.h"
#include "core/compress.h"
#include "core/hash.h"
#include "core/little_endian.h"
#include "storage/sst/search_delta/filter_value_order.h"
#include "storage/sst/search_delta/version_table_format.h"
#include "storage/sst/search_delta/wire_binding.h"
#include "storage/sst/vector/v6/v6_footer.h"

namespace korvel::vector::v6 {

namespace {

StorageError fault(std::string_view message) { return StorageError::invariant(message); }

std::string labelled(std::string_view label, std::string_view tail) {
    return "vector v6 " + std::string(label) + " " + std::string(tail);
}

StorageError length_mismatch(std::string_view label, uint64_t got, uint64_t want) {
    return fault(labelled(label, "range returned " + std::to_string(got) + " bytes, expected " + std::to_string(want)));
}

// Both lengths must lie in 1..kMaxBlockBytes, and a raw hash of zero is refused from the directory
// alone, before the block's bytes are read.
bool block_limits_ok(const SearchBlockRef& b) {
    return b.stored_len >= 1 && b.stored_len <= kMaxBlockBytes && b.raw_len >= 1 && b.raw_len <= kMaxBlockBytes &&
           b.raw_xxh3 != 0;
}

using le::load_u32;
using le::load_u64;

}  // namespace

StorageError err_block_range_overflows() { return fault("vector v6 block range overflows"); }

// The magic takes the first 8 bytes, the footer length the next 8 and the footer's CRC-32 the 4
// from offset 16. The exact size is tested before the loads. The length is returned as read;
// open_segment bounds it.
StorageResult<TrailerFields> check_trailer(std::string_view trailer) {
    if (trailer.size() != kTrailerBytes || trailer.substr(0, 8) != kTrailerMagic)
        return err(fault("vector v6 trailer magic/length mismatch"));
    return TrailerFields{load_u64(trailer.data() + 8), load_u32(trailer.data() + 16)};
}

// Compares by subtraction, since adding a huge footer_length to the trailer size could wrap. With
// 100 bytes ahead of the trailer, a length of 40 gives offset 60, and 101 is refused.
StorageResult<uint64_t> footer_offset_checked(uint64_t size, uint64_t footer_length) {
    if (size < kTrailerBytes || size - kTrailerBytes < footer_length)
        return err(fault("vector v6 footer starts before object"));
    return size - kTrailerBytes - footer_length;
}

// Returns the block's end, which the caller passes back as running_end for the next block. With
// running_end 100, a block at offset 100 storing 40 bytes returns 140, and the next must start at
// 140, so both gaps and overlaps fail. An end equal to footer_start is allowed.
StorageResult<uint64_t> validate_block_directory(const SearchBlockRef& block, uint64_t running_end,
                                                 uint64_t footer_start) {
    uint64_t end = 0;
    if (__builtin_add_overflow(block.offset, static_cast<uint64_t>(block.stored_len), &end))
        return err(err_block_range_overflows());
    if (!block_limits_ok(block)) return err(fault("vector v6 block directory contains invalid limits"));
    if (block.offset != running_end || end > footer_start)
        return err(fault("vector v6 block directory contains an invalid range"));
    return end;
}

StorageResult<void> validate_filter_directory(const FilterPropertyRef& property, uint64_t rows) {
    if (property.property.empty() || property.row_count != rows)
        return err(fault("vector v6 filter directory is inconsistent"));
    // Strict order also rules out duplicate values; a property with no values passes.
    for (size_t i = 1; i < property.values.size(); ++i)
        if (!search_delta::filter_value_less(property.values[i - 1].value, property.values[i].value))
            return err(fault("vector v6 filter directory is inconsistent"));
    for (const auto& v : property.values) {
        // A listed value must match at least one row, so in a segment with zero rows any listed
        // value fails.
        if (v.cardinality < 1 || v.cardinality > rows) return err(fault("vector v6 filter cardinality is inconsistent"));
        if (v.posting == search_delta::FilterPostingKind::Dense) {
            // A dense bitmap's size depends on the segment's row count, not on the cardinality, so
            // its length must match exactly; a sparse posting can only be bounded.
            if (v.block.raw_len != search_delta::dense_bitmap_bytes(rows))
                return err(fault("vector v6 dense filter length is inconsistent"));
        } else {
            // 10 bytes per number at most; the product cannot overflow a u64 for a u64 / 10.
            if (v.block.raw_len < 1 || (v.cardinality < UINT64_MAX / 10 && v.block.raw_len > 10 * v.cardinality))
                return err(fault("vector v6 sparse filter length is inconsistent"));
        }
        if (!block_limits_ok(v.block)) return err(fault("vector v6 block directory contains invalid limits"));
    }
    return {};
}

// Walks one chain of byte ranges: version table, page blocks, then filter blocks in directory
// order, ending exactly at the footer. For a table ending at 100, a page storing 40 bytes and a
// posting storing 10, the footer must start at 150.
StorageResult<void> validate_directories(const Footer& footer, uint64_t footer_start) {
    const SearchVersionTableRef& table = footer.binding.version_table;
    uint64_t end = 0;
    if (__builtin_add_overflow(table.offset, table.length, &end)) return err(fault("vector v6 version range overflows"));
    uint64_t rows = 0;
    for (size_t i = 0; i < footer.pages.size(); ++i) {
        const VectorPageRef& p = footer.pages[i];
        // First ordinals must continue the running row count: pages of 256 and 10 rows start at 0
        // and 256. Node ids must rise strictly from one page to the next, so no id can sit at the
        // border of two pages.
        const bool placed = i == 0 ? p.first_ordinal == 0
                                   : p.first_ordinal == rows && p.first_node_id > footer.pages[i - 1].last_node_id;
        if (p.rows < 1 || !placed || p.first_node_id > p.last_node_id || p.min_lsn < 1 || p.max_lsn < p.min_lsn)
            return err(fault("vector v6 page directory is inconsistent"));
        end = KORVEL_TRY(validate_block_directory(p.block, end, footer_start));
        if (__builtin_add_overflow(rows, static_cast<uint64_t>(p.rows), &rows))
            return err(fault("vector v6 page ordinals overflow"));
    }
    // The total has to be settled before the filter loop, which measures row counts, cardinalities
    // and bitmap lengths against it.
    if (rows != footer.binding.segment.live_payload_count)
        return err(fault("vector v6 page directory live count is inconsistent"));
    for (size_t i = 0; i < footer.filters.size(); ++i) {
        const FilterPropertyRef& f = footer.filters[i];
        if (i > 0 && !(footer.filters[i - 1].property < f.property))
            return err(fault("vector v6 filter directory is not strictly sorted"));
        KORVEL_TRY(validate_filter_directory(f, rows));
        for (const auto& v : f.values) end = KORVEL_TRY(validate_block_directory(v.block, end, footer_start));
    }
    // The per-block checks only stop a block from passing the footer; this one catches unused
    // bytes before it. Without pages and filter values it is also the only test of the version
    // table's end.
    if (end != footer_start) return err(fault("vector v6 payload blocks do not end at footer"));
    return {};
}

StorageResult<void> validate_footer(const Footer& footer, uint64_t footer_start, const SearchLsmState& state,
                                    const SearchSegmentRef& segment, const VectorIndexDescriptor& descriptor) {
    if (footer.version != kFooterVersion || footer.dimension != descriptor.dim || footer.metric != descriptor.metric ||
        descriptor.name != state.index_name)
        return err(fault("vector v6 footer configuration is unsupported"));
    KORVEL_TRY(search_delta::check_wire_binding(footer.binding, state, segment));
    const SearchVersionTableRef& table = footer.binding.version_table;
    // Fixes the start of the chain; validate_directories takes the table's offset as given and
    // checks only what follows it.
    if (table.offset != kMagic.size()) return err(fault("vector v6 version table does not immediately follow magic"));
    // Recomputed from the decoded fields and compared below with the hash in the caller's segment
    // reference. The trailer's CRC cannot replace this, because it comes from the same object as
    // the footer.
    const uint64_t digest = KORVEL_TRY(
        content_digest(table, footer.dimension, footer.metric, footer.live_count_delta, footer.pages, footer.filters));
    // Names are compared position by position, so both lists need the same order. The size test
    // comes first and keeps the indexing in bounds.
    bool names_match = footer.filters.size() == segment.complete_filter_properties.size();
    for (size_t i = 0; names_match && i < footer.filters.size(); ++i)
        names_match = footer.filters[i].property == segment.complete_filter_properties[i];
    if (digest != segment.content_xxh3 || !names_match ||
        !(segment.stats == SearchSegmentStats::vector(SearchStatValue::of_delta(footer.live_count_delta))))
        return err(fault("vector v6 footer disagrees with segment statistics/content"));
    return validate_directories(footer, footer_start);
}

StorageResult<OpenedSegment> open_segment(const ByteSource& source, const SearchLsmState& state,
                                          const SearchSegmentRef& segment, const VectorIndexDescriptor& descriptor) {
    const uint64_t size = source.size();
    if (size < kMinObjectBytes) return err(fault("vector v6 body is too short"));
    // Ranges are given as begin and end, so the second covers the last kTrailerBytes of the
    // object.
    const auto probes = KORVEL_TRY(source.read_all({{0, kMagic.size()}, {size - kTrailerBytes, size}}));
    if (probes.size() != 2 || probes[0].size() != kMagic.size() || probes[1].size() != kTrailerBytes ||
        probes[0].view() != kMagic)
        return err(fault("vector v6 magic/trailer range probes are malformed"));
    const TrailerFields trailer = KORVEL_TRY(check_trailer(probes[1].view()));
    // Bounds the length before it sizes a read, so a damaged trailer cannot request more than
    // kMaxFooterBytes.
    if (trailer.footer_length == 0 || trailer.footer_length > kMaxFooterBytes)
        return err(fault("vector v6 footer length is invalid"));
    const uint64_t start = KORVEL_TRY(footer_offset_checked(size, trailer.footer_length));
    const SharedBytes bytes = KORVEL_TRY(source.read_range(start, start + trailer.footer_length));
    if (bytes.size() != trailer.footer_length) return err(length_mismatch("footer", bytes.size(), trailer.footer_length));
    // Runs before decode_footer, so damaged bytes are reported as a checksum mismatch rather than
    // as a parsing error.
    if (crc32(bytes.view()) != trailer.footer_crc32) return err(fault("vector v6 footer checksum mismatch"));
    OpenedSegment out;
    out.footer = KORVEL_TRY(decode_footer(bytes.view()));
    out.footer_start = start;
    out.size = size;
    KORVEL_TRY(validate_footer(out.footer, start, state, segment, descriptor));
    return out;
}

// Checks the stored length and CRC before decompressing, and the raw length and hash afterwards.
// The label only names the block in error messages.
StorageResult<std::string> block_fetch_and_decode(std::string_view fetched, const SearchBlockRef& block,
                                                  std::string_view label) {
    if (fetched.size() != block.stored_len) return err(length_mismatch(label, fetched.size(), block.stored_len));
    if (crc32(fetched) != block.crc32) return err(fault(labelled(label, "compressed checksum mismatch")));
    if (block.raw_len < 1 || block.raw_len > kMaxBlockBytes) return err(fault(labelled(label, "raw length is invalid")));
    // One byte past the declared length is enough to see a frame that decodes to more. The
    // declared length (at most 512 MiB) is the buffer's size from the start: no regrowth.
    const uint64_t cap = static_cast<uint64_t>(block.raw_len) + 1;
    // For a raw_len of 1,000 the cap is 1,001: a frame holding 5,000 bytes stops there and fails
    // the length comparison below.
    auto raw = compress::zstd_decompress(fetched, cap, compress::OnExcess::Stop, static_cast<size_t>(cap));
    if (!raw.ok()) return err(fault(labelled(label, "decode failed: " + raw.error().message)));
    if (raw->size() != block.raw_len) return err(length_mismatch(label, raw->size(), block.raw_len));
    if (search_delta::xxh3_nonzero(*raw) != block.raw_xxh3) return err(fault(labelled(label, "raw checksum mismatch")));
    return std::move(*raw);
}

StorageResult<DecodedPage> decode_page(std::string_view raw, const VectorPageRef& page, uint32_t dimension) {
    DecodedPage out;
    KORVEL_TRY(decode_page_into(raw, page, dimension, out));
    return out;
}

// Overwrites and resizes the arrays in out, so one DecodedPage can serve several pages. After an
// error in the row loop or later, out holds partial or rejected data and must not be used.
StorageResult<void> decode_page_into(std::string_view raw, const VectorPageRef& page, uint32_t dimension,
                                     DecodedPage& out) {
    if (raw.size() < kPageHeaderBytes || load_u32(raw.data()) != page.rows || load_u32(raw.data() + 4) != dimension)
        return err(fault("vector v6 page header is inconsistent"));
    const uint64_t row_size = row_bytes(dimension);
    uint64_t body = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(page.rows), row_size, &body))
        return err(fault("vector v6 page length overflows"));
    // The body must be exactly rows times row_size. This keeps the reads in the row loop inside
    // raw, and it precedes the resizes, so their sizes are backed by bytes that are present.
    if (raw.size() - kPageHeaderBytes != body) return err(fault("vector v6 page length is inconsistent"));
    out.first_ordinal = page.first_ordinal;
    out.dimension = dimension;
    out.node_ids.resize(page.rows);
    out.lsns.resize(page.rows);
    out.fingerprints.resize(page.rows);
    out.values.resize(static_cast<size_t>(page.rows) * dimension);
    uint64_t min_lsn = UINT64_MAX, max_lsn = 0;
    const char* p = raw.data() + kPageHeaderBytes;
    for (uint32_t i = 0; i < page.rows; ++i, p += row_size) {
        // Each row holds a 16-byte node id, the LSN at 16, the fingerprint at 24 and the
        // components from kRowFixedBytes on.
        std::memcpy(out.node_ids[i].bytes.data(), p, 16);
        const uint64_t lsn = load_u64(p + 16);
        if (lsn == 0) return err(fault("vector v6 page contains LSN zero"));
        out.lsns[i] = lsn;
        out.fingerprints[i] = load_u64(p + 24);
        float* row = out.values.data() + static_cast<size_t>(i) * dimension;
        // Copied bytewise because p need not be aligned for float. Big-endian hosts then reload
        // each component from p in the block below.
        std::memcpy(row, p + kRowFixedBytes, 4ull * dimension);
        if constexpr (std::endian::native != std::endian::little) {
            for (uint32_t j = 0; j < dimension; ++j)
                row[j] = std::bit_cast<float>(le::load_u32(p + kRowFixedBytes + 4ull * j));
        }
        // A NaN or infinite component rejects the whole page, so distances are not computed from
        // one.
        for (uint32_t j = 0; j < dimension; ++j)
            if (!std::isfinite(row[j])) return err(fault("vector v6 page contains a non-finite component"));
        min_lsn = std::min(min_lsn, lsn);
        max_lsn = std::max(max_lsn, lsn);
    }
    bool ascending = true;
    for (uint32_t i = 1; i < page.rows && ascending; ++i) ascending = out.node_ids[i - 1] < out.node_ids[i];
    // The zero-row test comes first because front and back need a non-empty array. LSN bounds must
    // be exact: rows with LSNs 7, 3 and 9 require 3 and 9 in the entry, and a wider range is
    // refused too.
    if (page.rows == 0 || out.node_ids.front() != page.first_node_id || out.node_ids.back() != page.last_node_id ||
        !ascending || min_lsn != page.min_lsn || max_lsn != page.max_lsn)
        return err(fault("vector v6 page disagrees with its directory entry"));
    return {};
}

namespace {

StorageError varint_fault(search_delta::VarintFault f) {
    switch (f) {
        // Truncated leaves the switch for the final return, which also gives a result for a value
        // outside the enumerators.
        case search_delta::VarintFault::Truncated: break;
        case search_delta::VarintFault::Overflows: return fault("vector v6 sparse varint overflows");
        case search_delta::VarintFault::TooLong: return fault("vector v6 sparse varint is too long");
        case search_delta::VarintFault::NotCanonical: return fault("vector v6 sparse varint is not canonical");
    }
    return fault("vector v6 sparse varint is truncated");
}

}  // namespace

StorageResult<uint64_t> decode_sparse_varint(std::string_view bytes, size_t& pos) {
    auto r = search_delta::decode_varint(bytes, pos);
    if (!r.ok()) return err(varint_fault(r.error()));
    return *r;
}

// Delegates the decoding and translates each fault into this format's message. The kind is not
// read from the bytes, so dense must come from the posting's directory entry.
StorageResult<search_delta::FilterRowSet> decode_filter_posting(std::string_view raw, uint64_t cardinality, bool dense,
                                                                uint64_t rows) {
    using F = search_delta::PostingError::Fault;
    auto r = search_delta::decode_filter_posting(
        raw, cardinality, dense ? search_delta::FilterPostingKind::Dense : search_delta::FilterPostingKind::Sparse, rows);
    if (r.ok()) return std::move(*r);
    switch (r.error().fault) {
        case F::DenseLength: return err(fault("vector v6 dense filter bitmap length is inconsistent"));
        case F::DenseCardinality: return err(fault("vector v6 dense filter bitmap/cardinality is inconsistent"));
        case F::Duplicate: return err(fault("vector v6 sparse filter ordinals are duplicated"));
        case F::Overflow: return err(fault("vector v6 filter ordinal overflows"));
        case F::LeavesRows: return err(fault("vector v6 sparse filter ordinal leaves vector rows"));
        case F::TrailingBytes: return err(fault("vector v6 sparse filter posting has trailing bytes"));
        // A varint fault carries its own finer cause, which varint_fault translates after the
        // switch.
        case F::Varint: break;
    }
    return err(varint_fault(r.error().varint));
}

float exact_distance(Metric metric, std::span<const float> row, std::span<const float> query) {
    // The cast carries the numeric value across, so both Metric enums must number their metrics
    // alike; reordering one alone would silently score with another metric.
    return static_cast<float>(ann::space::exact_score(static_cast<ann::Metric>(metric), row, query));
}

}  // namespace korvel::vector::v6
