// Checked decoding of vector delta segments. Nothing read from the object is trusted: every
// length, offset, count, ordinal, checksum and order is checked before it is used, and the
// first broken rule ends the operation with an invariant error naming it. Errors of the footer
// codec, the version-table reference check, the zstd decoder and the byte source pass through.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "storage/manifest/search_lsm_state.h"
#include "storage/sst/search_delta/filter_posting.h"
#include "storage/sst/vector/v6/v6_format.h"
#include "storage/store/byte_source.h"

namespace korvel::vector::v6 {

struct TrailerFields {
    uint64_t footer_length = 0;
    uint32_t footer_crc32 = 0;
};
// The last 20 bytes: "KVG6END!", u64 footer length, u32 CRC-32 of the footer.
StorageResult<TrailerFields> check_trailer(std::string_view trailer);
// "vector v6 block range overflows": a block whose offset plus stored length passes 2^64 - 1.
StorageError err_block_range_overflows();
// The footer start, size - 20 - footer_length, or "vector v6 footer starts before object".
StorageResult<uint64_t> footer_offset_checked(uint64_t size, uint64_t footer_length);

// The binding, the version table's place, the content digest and statistics against the
// manifest's `segment`, then validate_directories.
StorageResult<void> validate_footer(const Footer& footer, uint64_t footer_start, const SearchLsmState& state,
                                    const SearchSegmentRef& segment, const VectorIndexDescriptor& descriptor);
// Pages and postings tile [end of the version table, footer_start) in directory order.
StorageResult<void> validate_directories(const Footer& footer, uint64_t footer_start);
// The block's limits and that it starts at `running_end` and ends by `footer_start`; its end.
StorageResult<uint64_t> validate_block_directory(const SearchBlockRef& block, uint64_t running_end,
                                                 uint64_t footer_start);
// One property's entry over a segment of `rows` rows.
StorageResult<void> validate_filter_directory(const FilterPropertyRef& property, uint64_t rows);

// An opened segment: its checked footer and where it starts.
struct OpenedSegment {
    Footer footer;
    uint64_t footer_start = 0;
    uint64_t size = 0;
};
// The whole open: magic and trailer probes, footer range and CRC, decoding, validate_footer.
StorageResult<OpenedSegment> open_segment(const ByteSource& source, const SearchLsmState& state,
                                          const SearchSegmentRef& segment, const VectorIndexDescriptor& descriptor);

// The raw payload of a block from its fetched stored bytes: length, CRC-32, a zstd decode
// capped at raw_length + 1 bytes, raw length and raw digest. `label` names the block in errors
// ("vector page", "filter posting block").
StorageResult<std::string> block_fetch_and_decode(std::string_view fetched, const SearchBlockRef& block,
                                                  std::string_view label);

// The rows of one page, in NodeId order, components row-major.
struct DecodedPage {
    uint64_t first_ordinal = 0;
    uint32_t dimension = 0;
    std::vector<NodeId> node_ids;
    std::vector<uint64_t> lsns;
    std::vector<uint64_t> fingerprints;
    std::vector<float> values;

    size_t size() const { return node_ids.size(); }
    uint64_t ordinal(size_t i) const { return first_ordinal + i; }
    std::span<const float> row(size_t i) const { return {values.data() + i * dimension, dimension}; }
};
// Checks the page against its directory entry and the footer's dimension.
StorageResult<DecodedPage> decode_page(std::string_view raw, const VectorPageRef& page, uint32_t dimension);
// The same into `out`, whose buffers are reused: a scan over many pages allocates once. On
// failure `out` holds no usable rows.
StorageResult<void> decode_page_into(std::string_view raw, const VectorPageRef& page, uint32_t dimension,
                                     DecodedPage& out);

// The rows of one filter value over a segment of `rows` rows.
StorageResult<search_delta::FilterRowSet> decode_filter_posting(std::string_view raw, uint64_t cardinality, bool dense,
                                                                uint64_t rows);
// One LEB128 number of a sparse posting at `pos`, advancing it.
StorageResult<uint64_t> decode_sparse_varint(std::string_view bytes, size_t& pos);

// The exact score of a row, computed in f64 and rounded once: cosine similarity (0 for an empty
// query or a zero norm), dot product, or euclidean distance over min(row, query) components.
float exact_distance(Metric metric, std::span<const float> row, std::span<const float> query);

}  // namespace korvel::vector::v6
