// The footer of a vector delta segment: its encoding, its decoding, and the content digest
// stored in the segment's reference.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "storage/sst/search_delta/footer_codec.h"
#include "storage/sst/vector/v6/v6_format.h"

namespace korvel::vector::v6 {

// The footer bytes. Invariant "vector v6 footer encode failed: {}" when the size pass passes
// 128 MiB, "vector v6 footer exceeds its wire limit" for an empty or oversized encoding.
StorageResult<std::string> encode_footer(const Footer& footer);

// The footer's eight fields, consumed exactly. Codec errors come back as invariant
// "vector v6 footer decode failed: {}".
StorageResult<Footer> decode_footer(std::string_view bytes);

// The page directory: a u64 count, then the references. Reserves at most kPageRefReserve entries
// up front, so a forged count costs no memory before its entries are there.
CodecResult<std::vector<VectorPageRef>> decode_page_refs(search_delta::footer_codec::FooterReader& r);

// XXH3-64 (0 stored as 1) of the digest image: the 25-byte label as a string, u16 6, u32 row
// encoding 0, the version table reference, dimension, metric, live_count_delta, pages and
// filters. Invariant "vector v6 content digest encode failed: {}" past 128 MiB.
StorageResult<uint64_t> content_digest(const SearchVersionTableRef& table, uint32_t dimension, Metric metric,
                                       int64_t live_count_delta, const std::vector<VectorPageRef>& pages,
                                       const std::vector<FilterPropertyRef>& filters);

}  // namespace korvel::vector::v6
