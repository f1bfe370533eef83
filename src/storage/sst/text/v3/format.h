// The version 3 full-text object ("KORVFT03"): one immutable, self-checking positional index of
// one text index. Layout, from offset 0: magic, the document table (20 bytes per document:
// NodeId, u32 token count, ascending NodeIds), the posting blocks of every term (term order,
// then document order), the dictionary blocks, the footer, and a 20-byte trailer (u64 footer
// length, "KFT3END!", u32 CRC-32 of the footer; the length comes first, unlike version 4).
//
// Every block is one zstd frame with its CRC-32 in the reference that points at it. A posting
// block holds up to 256 postings as varints (count, then per posting: document delta, tf,
// document length, tf again, tf position deltas); a dictionary block up to 128 term entries.
// The checks below are pure functions over bytes already fetched; every one of them runs
// before a value it guards is used.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "storage/sst/search_delta/filter_posting.h"

namespace korvel::text_v3 {

inline constexpr std::string_view kMagic = "KORVFT03";
inline constexpr std::string_view kTrailerMagic = "KFT3END!";
inline constexpr uint64_t kTrailerBytes = 20;
inline constexpr uint64_t kDocRecordBytes = 20;
inline constexpr uint64_t kDocTableOffset = 8;
inline constexpr uint64_t kMinObjectBytes = 28;
inline constexpr uint64_t kMaxFooterBytes = 67108864;
inline constexpr uint64_t kMaxStoredBytes = 67108864;
inline constexpr uint64_t kMaxRawBytes = 268435456;
inline constexpr uint32_t kMaxPostingsPerBlock = 256;
inline constexpr uint64_t kMaxTermsPerBlock = 128;
inline constexpr uint16_t kVersion = 3;
inline constexpr int kZstdLevel = 3;
// Ahead reservations of decoded lists, about 1 MiB each whatever a count declares.
inline constexpr uint64_t kDirectoryReserveCap = 14563;
inline constexpr uint64_t kDictionaryReserveCap = 18724;
inline constexpr uint64_t kBlockRefReserveCap = 26214;
inline constexpr std::string_view kTrailingBytes = "Slice had bytes remaining after deserialization";

struct BlockRef {
    uint64_t offset = 0;
    uint32_t stored_length = 0;
    uint32_t raw_length = 0;
    uint32_t crc32 = 0;
    friend bool operator==(const BlockRef&, const BlockRef&) = default;
};
inline constexpr size_t kBlockRefBytes = 20;

struct PostingBlockRef {
    BlockRef block;
    uint32_t first_document = 0;
    uint32_t last_document = 0;
    uint32_t max_term_frequency = 0;
    uint32_t min_document_length = 0;
    friend bool operator==(const PostingBlockRef&, const PostingBlockRef&) = default;
};
inline constexpr size_t kPostingBlockRefBytes = 36;

struct TermEntry {
    std::string term;
    uint32_t df = 0;
    std::vector<PostingBlockRef> blocks;
    friend bool operator==(const TermEntry&, const TermEntry&) = default;
};

struct DictionaryBlockRef {
    std::string first_term;
    std::string last_term;
    BlockRef block;
    friend bool operator==(const DictionaryBlockRef&, const DictionaryBlockRef&) = default;
};

struct Footer {
    uint16_t version = kVersion;
    uint32_t doc_count = 0;
    uint64_t total_len = 0;
    uint64_t doc_table_offset = kDocTableOffset;
    uint64_t doc_table_len = 0;
    uint64_t term_count = 0;
    NodeId min_node_id;
    NodeId max_node_id;
    std::vector<DictionaryBlockRef> directory;
    friend bool operator==(const Footer&, const Footer&) = default;
};
// Fields 1 to 8 and the directory's count.
inline constexpr size_t kFooterFixedBytes = 78;

struct Posting {
    uint32_t document = 0;
    uint32_t tf = 0;
    uint32_t document_length = 0;
    std::vector<uint32_t> positions;  // absolute, ascending, tf of them
    friend bool operator==(const Posting&, const Posting&) = default;
};

// Labels of block kinds and fetched ranges in messages.
inline constexpr std::string_view kDictionary = "dictionary";
inline constexpr std::string_view kPosting = "posting";

StorageError invariant(std::string_view message);
inline std::string decimal(uint64_t v) { return std::to_string(v); }

// --- Encoding (the writers and the tests share it) ---

// Shortest unsigned LEB128 (the writers' form; reading accepts longer ones, see read_varint).
using search_delta::append_varint;
using search_delta::varint_length;
void encode_block_ref(std::string& out, const BlockRef& ref);
void encode_posting_block_ref(std::string& out, const PostingBlockRef& ref);
void encode_term_entry(std::string& out, const TermEntry& entry);
void encode_dictionary_block_ref(std::string& out, const DictionaryBlockRef& ref);
// Fields 1 to 8 of the footer, then the directory's count (but none of its entries).
void encode_footer_head(std::string& out, const Footer& footer, uint64_t directory_count);
std::string encode_footer(const Footer& footer);
// The raw content of a posting block (count, then the postings).
std::string encode_posting_block(std::span<const Posting> postings);

// --- Checks and decoders ---

struct Trailer {
    uint64_t footer_length = 0;
    uint32_t footer_crc32 = 0;
};
// 20 bytes ("text v3 trailer range returned {} bytes, expected 20"), the magic at 8..16.
StorageResult<Trailer> parse_trailer(std::string_view bytes);
StorageResult<void> check_range_length(std::string_view label, uint64_t got, uint64_t expected);

StorageResult<Footer> decode_footer(std::string_view bytes);
StorageResult<void> validate_footer(const Footer& footer, uint64_t footer_offset);

StorageResult<void> check_block_range(const BlockRef& ref, uint64_t footer_offset, std::string_view label);
// The checked, decompressed content of a block's stored bytes.
StorageResult<std::string> decode_block(std::string_view stored, const BlockRef& ref, std::string_view label);
StorageResult<std::string> decode_block_at(std::string_view object, const BlockRef& ref, uint64_t footer_offset,
                                           std::string_view label);

StorageResult<std::vector<TermEntry>> decode_dictionary_block(std::string_view raw);
StorageResult<void> validate_dictionary_block(std::span<const TermEntry> entries, const DictionaryBlockRef& ref,
                                              uint32_t doc_count, uint64_t footer_offset);

StorageResult<std::vector<Posting>> decode_posting_block(std::string_view raw, uint32_t doc_count);
StorageResult<void> validate_posting_block_meta(std::span<const Posting> postings, const PostingBlockRef& ref);

// One varint at `pos`, which moves past it.
StorageResult<uint64_t> read_varint(std::string_view bytes, size_t& pos);

bool dictionary_terms_out_of_order(std::span<const TermEntry> entries);
bool postings_out_of_order(std::span<const Posting> postings);

// The first entry whose last_term is not below `term`, and whether `term` can lie in it (its
// first_term is not above `term`). None when every last_term is below `term`.
struct DirectoryHit {
    size_t index = 0;
    bool may_contain = false;
};
std::optional<DirectoryHit> find_dictionary_block(std::span<const DictionaryBlockRef> directory, std::string_view term);

// The query workspace a posting search reserves for its matched terms (saturating).
uint64_t estimate_posting_search_bytes(std::span<const std::pair<std::string, TermEntry>> matched, uint32_t doc_count,
                                       std::optional<uint64_t> k, uint64_t result_limit);

// The bytes [8 + 20a, 8 + 20b + 20) of ordinals a..b ("text v3 document span offset overflows u64").
StorageResult<std::pair<uint64_t, uint64_t>> document_span_range(uint64_t a, uint64_t b);

}  // namespace korvel::text_v3
