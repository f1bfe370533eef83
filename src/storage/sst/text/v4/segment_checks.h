// The reader's side of a version 4 full-text segment ("KORVFT04"): the checks that open an
// object and the decoders of its three kinds of block. Nothing read from the object is used
// before it is checked: every length, offset, order, count and checksum is verified, and the
// first broken rule ends the read with an invariant error naming it. The wire-binding check,
// the footer codec, the varint reader and the byte source return their own errors.
//
// Everything here works on bytes already fetched, except open_segment, which fetches the probes
// and the footer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "storage/manifest/search_lsm_state.h"
#include "storage/sst/search_delta/filter_posting.h"
#include "storage/sst/text/v4/segment_format.h"
#include "storage/store/byte_source.h"

namespace korvel::text_v4 {

// Smallest object the probes can read: the magic and the trailer.
inline constexpr uint64_t kMinObjectBytes = 28;
// A decoded dictionary block (its entries) may not claim more raw bytes than this.
inline constexpr uint64_t kMaxDictionaryBlockRaw = 0x20000000;

struct TrailerFields {
    uint64_t footer_length = 0;
    uint32_t footer_crc32 = 0;
};
// The 20-byte trailer: "KFT4END!", u64 footer length, u32 CRC-32 of the footer.
StorageResult<TrailerFields> parse_trailer(std::string_view trailer);
// The footer's first byte, trailer_offset - footer_length, or "text v4 footer starts before object".
StorageResult<uint64_t> error_footer_starts_before_object(uint64_t trailer_offset, uint64_t footer_length);
// "text v4 {label} range returned {got} bytes, expected {want}" unless got == want.
StorageResult<void> check_range_length(std::string_view label, uint64_t got, uint64_t want);

// The footer from its bytes (1..=128 MiB), consumed exactly.
StorageResult<TextV4Footer> decode_footer(std::string_view bytes);

// The footer against the search store's entry for the segment: version and index kind, the wire
// binding, the version table's place, the content digest and statistics, then the layout.
StorageResult<void> validate_footer_against_segment(const TextV4Footer& footer, uint64_t footer_offset,
                                                    const SearchLsmState& state, const SearchSegmentRef& segment);
// The regions and blocks tile [8, footer_offset) in order: version table, document table,
// postings, dictionary blocks, filter posting blocks.
StorageResult<void> validate_footer_layout(const TextV4Footer& footer, uint64_t footer_offset);
// One filter property over a segment of `rows` documents.
StorageResult<void> validate_filter_directory(const FilterPropertyRef& property, uint64_t rows);
// stored 1..=256 MiB, raw 1..=512 MiB, raw digest not 0.
bool within_wire_limits(const SearchBlockRef& block);

// The raw bytes of a block from its stored bytes: length, CRC-32, limits, a zstd decode capped
// at raw_length + 1 bytes, raw length and raw digest. `label` names the block kind in errors.
StorageResult<std::string> decode_block(std::string_view stored, const SearchBlockRef& block, std::string_view label);

// The entries of a raw dictionary block (u64 count, then the entries), consumed exactly.
StorageResult<std::vector<TextV4TermDirectoryEntry>> decode_dictionary_entries(std::string_view raw);
// A decoded block against its sparse entry, the postings region and the segment's role.
StorageResult<void> validate_dictionary_block(const std::vector<TextV4TermDirectoryEntry>& entries,
                                              const TextV4DictionaryBlockRef& sparse, uint64_t postings_offset,
                                              uint64_t postings_length, bool delta);

// The postings of a raw posting block, checked against its directory entry.
StorageResult<std::vector<Posting>> decode_posting_block(std::string_view raw, const TextV4PostingBlockMeta& meta);
// The same checks, decoding into a query cursor's flat form: `postings` and `positions` are
// replaced, each sized exactly once.
StorageResult<void> decode_posting_block_into(std::string_view raw, const TextV4PostingBlockMeta& meta,
                                              std::vector<CursorPosting>& postings, std::vector<uint32_t>& positions);

// The rows of one filter value over a segment of `rows` documents.
StorageResult<search_delta::FilterRowSet> decode_filter_posting(std::string_view raw, uint64_t cardinality,
                                                                search_delta::FilterPostingKind kind, uint64_t rows);

// The byte range of document `ordinal`'s 40-byte record.
StorageResult<ByteRange> document_entry(const TextV4Footer& footer, uint64_t ordinal);

// An opened segment: its checked footer and where the footer starts.
struct OpenedTextV4Segment {
    TextV4Footer footer;
    uint64_t footer_offset = 0;
    uint64_t size = 0;
    uint64_t content_digest = 0;  // of the footer's parts, as checked against the segment entry
    bool delta() const { return footer.binding.segment.role == SearchSegmentRole::Delta; }
};
// The whole open: the magic and trailer probes (one request), the footer's length, place and
// CRC-32, its decoding and validate_footer_against_segment.
StorageResult<OpenedTextV4Segment> open_segment(const ByteSource& source, const SearchLsmState& state,
                                                const SearchSegmentRef& segment);
// The same, shared: an object generation whose source keeps memos is decoded and checked
// byte by byte once; later opens compare the kept footer with their segment entry only.
StorageResult<std::shared_ptr<const OpenedTextV4Segment>> open_shared_segment(const ByteSource& source,
                                                                              const SearchLsmState& state,
                                                                              const SearchSegmentRef& segment);

}  // namespace korvel::text_v4
