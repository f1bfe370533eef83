// The regions of a version 4 full-text segment ("KORVFT04") that the build writes itself, and
// their byte forms: posting blocks with their metadata, term directory entries, dictionary
// blocks, filter postings (dense bitmaps or LEB128 ordinal gaps), region references, the footer
// and the content digest. Block references, filter values and directories, the sparse
// dictionary entry and the wire binding are the search store's shared footer records.
//
// Object: magic, version table, document table (40-byte records), postings region, dictionary
// blocks, filter posting blocks, footer, trailer ("KFT4END!", u64 footer length, u32 CRC-32).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "storage/sst/search_delta/footer_codec.h"
#include "storage/sst/search_delta/footer_records.h"

namespace korvel::text_v4 {

using search_delta::FilterPropertyRef;
using search_delta::FilterValue;
using search_delta::FilterValueRef;
using search_delta::SearchBlockRef;
using search_delta::TextV4DictionaryBlockRef;

inline constexpr std::string_view kSegmentMagic = "KORVFT04";
inline constexpr std::string_view kTrailerMagic = "KFT4END!";
inline constexpr uint64_t kTrailerBytes = 20;
inline constexpr uint64_t kDocumentRecordBytes = 40;
inline constexpr uint64_t kMaxStoredBlock = 0x10000000;  // 256 MiB
inline constexpr uint64_t kMaxRawBlock = 0x20000000;     // 512 MiB
inline constexpr uint64_t kMaxFooter = 0x8000000;        // 128 MiB
inline constexpr uint64_t kWireLimit = 0x20000000;       // one encoded entry or key
inline constexpr uint16_t kFooterVersion = 1;

// The per-record budget (block workspace) of a build: budget / 8 above 32,775 bytes, else 4096.
uint64_t per_record_budget(uint64_t build_budget);

// One region of the object: offset, length, count, digest (never 0).
struct TextV4RegionRef {
    uint64_t offset = 0;
    uint64_t length = 0;
    uint64_t count = 0;
    uint64_t digest = 0;
    friend bool operator==(const TextV4RegionRef&, const TextV4RegionRef&) = default;
};

// One posting block of a term (56 bytes encoded); max_tf and min_len bound its BM25 scores.
struct TextV4PostingBlockMeta {
    uint64_t first_ordinal = 0;
    uint64_t last_ordinal = 0;
    uint32_t posting_count = 0;
    uint32_t max_tf = 0;
    uint32_t min_len = 0;
    SearchBlockRef block;
    friend bool operator==(const TextV4PostingBlockMeta&, const TextV4PostingBlockMeta&) = default;
};

// One term of the dictionary: its df change in this segment, its postings and their blocks.
struct TextV4TermDirectoryEntry {
    std::string term;
    int64_t df = 0;
    uint64_t live_df = 0;
    std::vector<TextV4PostingBlockMeta> blocks;
    friend bool operator==(const TextV4TermDirectoryEntry&, const TextV4TermDirectoryEntry&) = default;
};

struct TextV4Footer {
    uint16_t version = kFooterVersion;
    search_delta::SearchSegmentWireBinding binding;
    int64_t base_doc_count = 0;
    int64_t base_total_len = 0;
    TextV4RegionRef document_table;
    TextV4RegionRef postings;
    std::vector<TextV4DictionaryBlockRef> sparse_dictionary;
    std::vector<FilterPropertyRef> filter_directory;
    friend bool operator==(const TextV4Footer&, const TextV4Footer&) = default;
};

// Both passes of the records above (shape of footer_codec's encode functions).
namespace codec {
using search_delta::footer_codec::SizePass;
using search_delta::footer_codec::WritePass;
void encode(SizePass& s, const TextV4RegionRef& v);
void encode(WritePass& w, const TextV4RegionRef& v);
void encode(SizePass& s, const TextV4PostingBlockMeta& v);
void encode(WritePass& w, const TextV4PostingBlockMeta& v);
void encode(SizePass& s, const TextV4TermDirectoryEntry& v);
void encode(WritePass& w, const TextV4TermDirectoryEntry& v);
// A dictionary block: u64 entry count, then the entries.
void encode(SizePass& s, const std::vector<TextV4TermDirectoryEntry>& v);
void encode(WritePass& w, const std::vector<TextV4TermDirectoryEntry>& v);
}  // namespace codec

// `record` encoded, with "{label} encode failed: {}" past `limit` and "{label} exceeds its wire
// limit" for an encoding outside 1..=limit (Invariant).
template <class T>
StorageResult<std::string> encode_record(const T& record, uint64_t limit, std::string_view label);

// Decodes one term directory entry (the reader's errors, for callers to wrap).
korvel::CodecResult<TextV4TermDirectoryEntry> decode_term_entry(search_delta::footer_codec::FooterReader& r);

// Exact encoded size of the footer, or the codec's size-limit error.
korvel::CodecResult<uint64_t> footer_serialized_size(const TextV4Footer& footer);
// The footer's bytes ("text v4 footer" errors).
StorageResult<std::string> encode_footer(const TextV4Footer& footer);
// The content digest over the footer's logical content ("text v4 content digest" errors).
StorageResult<uint64_t> content_digest(const search_delta::SearchVersionTableRef& table, int64_t base_doc_count,
                                       int64_t base_total_len, const TextV4RegionRef& document_table,
                                       const TextV4RegionRef& postings,
                                       const std::vector<TextV4DictionaryBlockRef>& sparse_dictionary,
                                       const std::vector<FilterPropertyRef>& filter_directory);
// A base segment's counts must not be negative; a delta's are signed changes.
StorageResult<void> check_base_statistics(bool delta, int64_t base_doc_count, int64_t base_total_len);

// The raw form of a posting block: u32 n, then per posting u64 ordinal, u32 token count,
// u32 tf and tf u32 positions.
struct Posting {
    uint64_t ordinal = 0;
    uint32_t token_count = 0;
    std::vector<uint32_t> positions;
    friend bool operator==(const Posting&, const Posting&) = default;
};
// A posting as a query cursor holds it: its `tf` positions are its block's position array from
// `first` on.
struct CursorPosting {
    uint64_t ordinal = 0;
    uint32_t token_count = 0;
    uint32_t tf = 0;
    size_t first = 0;
};

// Reads one canonical varint (search_delta::decode_varint) at `pos` and advances it. Invariant errors "text v4 sparse varint
// is truncated", "... is too long", "... overflows", "... is not canonical".
StorageResult<uint64_t> decode_sparse_varint(std::string_view bytes, size_t& pos);

// XXH3-64 with 0 stored as 1, so 0 can mean absent.
inline uint64_t nonzero_digest(uint64_t d) { return d == 0 ? 1 : d; }

}  // namespace korvel::text_v4
