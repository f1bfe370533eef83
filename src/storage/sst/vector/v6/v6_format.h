// The vector delta segment (".vg6"): magic, the segment's search version table at offset 8,
// one zstd block per page of exact vectors (rows in NodeId order), one zstd block per native
// filter value, the footer, and a 20-byte trailer (magic, u64 footer length, CRC-32 of the
// footer). Nothing in the body describes itself but the version table: every block is found
// through the footer. The footer and the content digest image use the footer codec.
//
// Page payload: u32 rows n, u32 dimension d, then n rows of NodeId (16), u64 LSN (never 0),
// u64 payload fingerprint and d finite f32 components; 8 + n(32 + 4d) bytes. Row ordinals run
// over all pages in order and are the live ordinals of the version table; filter postings name
// rows by them.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "storage/manifest/vector_index_descriptor.h"
#include "storage/sst/search_delta/footer_records.h"

namespace korvel::vector::v6 {

using search_delta::FilterPropertyRef;
using search_delta::SearchBlockRef;
using search_delta::SearchSegmentWireBinding;
using search_delta::SearchVersionTableRef;
using search_delta::VectorPageRef;

inline constexpr std::string_view kMagic = "KORVVG06";
inline constexpr std::string_view kTrailerMagic = "KVG6END!";
inline constexpr uint64_t kTrailerBytes = 20;
inline constexpr uint64_t kMinObjectBytes = 28;  // magic + trailer
inline constexpr uint16_t kFooterVersion = 1;
inline constexpr uint32_t kRowEncodingExact = 0;  // the only row encoding
inline constexpr uint64_t kMaxFooterBytes = 134217728;
inline constexpr uint64_t kMaxBlockBytes = 536870912;  // stored and raw, per block
inline constexpr uint32_t kMaxDimension = 1048576;
inline constexpr uint64_t kPageHeaderBytes = 8;
inline constexpr uint64_t kRowFixedBytes = 32;  // NodeId, LSN, fingerprint
inline constexpr uint64_t kPageRefBytes = 88;
// Page references reserved before they decode: about 1 MiB, whatever the stored count says.
inline constexpr uint64_t kPageRefReserve = 10922;

// Labels of the blocks a reader fetches.
inline constexpr std::string_view kPageLabel = "vector page";
inline constexpr std::string_view kPostingLabel = "filter posting block";

inline uint64_t row_bytes(uint32_t dimension) { return kRowFixedBytes + 4ull * dimension; }

struct Footer {
    uint16_t version = kFooterVersion;
    uint32_t row_encoding = kRowEncodingExact;
    SearchSegmentWireBinding binding;
    uint32_t dimension = 0;
    Metric metric = Metric::Cosine;
    int64_t live_count_delta = 0;  // net change of the index's live vectors
    std::vector<VectorPageRef> pages;
    std::vector<FilterPropertyRef> filters;  // one per complete filter property, names ascending
    friend bool operator==(const Footer&, const Footer&) = default;
};

}  // namespace korvel::vector::v6
