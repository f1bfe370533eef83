// Reading an opened version 4 full-text segment through its byte source: dictionary blocks
// (checked, decoded and kept in a small per-reader cache), term lookups, prefix expansion, the
// dictionary stream of the delta compaction, posting block fetches into query cursors and
// document records. Nothing is read whole; every block is checked before it is used.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "storage/sst/text/v4/segment_checks.h"
#include "storage/store/byte_source.h"

namespace korvel::text_v4 {

// The entries of one checked dictionary block, shared by the tasks that asked for it.
using DictionaryBlock = std::vector<TextV4TermDirectoryEntry>;

// The checked dictionary blocks of one segment object by offset. Readers of one object
// generation share it through their source's memos, so a later query starts with the blocks an
// earlier one decoded; the lock is never held across a read or a decode.
struct DictionaryBlockCache {
    mutable std::mutex mu;
    mutable std::unordered_map<uint64_t, std::shared_ptr<const DictionaryBlock>> blocks;
};

// An opened segment with its source and its dictionary block cache. Shared by the tasks of one
// query (or one compaction source).
class TextV4SegmentReader {
public:
    static constexpr size_t kMaxCachedBlocks = 16;

    // Takes the dictionary cache kept in the source's memos, or keeps a new one there.
    TextV4SegmentReader(std::shared_ptr<const ByteSource> source, OpenedTextV4Segment opened);
    TextV4SegmentReader(std::shared_ptr<const ByteSource> source, std::shared_ptr<const OpenedTextV4Segment> opened);
    // Opens the object (every check of the open) and wraps it.
    static StorageResult<std::shared_ptr<TextV4SegmentReader>> open(std::shared_ptr<const ByteSource> source,
                                                                    const SearchLsmState& state,
                                                                    const SearchSegmentRef& segment);

    const TextV4Footer& footer() const { return opened_->footer; }
    const ByteSource& source() const { return *source_; }
    bool delta() const { return opened_->delta(); }
    uint64_t document_count() const { return opened_->footer.document_table.count; }

    std::shared_ptr<const DictionaryBlock> cached(uint64_t offset) const;
    // Empties the cache first when it holds kMaxCachedBlocks blocks; a block under the same
    // offset is replaced.
    void cache(uint64_t offset, std::shared_ptr<const DictionaryBlock> block) const;
    void clear_block_cache() const;
    size_t cached_blocks() const;

private:
    std::shared_ptr<const ByteSource> source_;
    std::shared_ptr<const OpenedTextV4Segment> opened_;
    std::shared_ptr<const DictionaryBlockCache> cache_;
};

// The block of one sparse dictionary entry, from the cache or read, decoded and checked.
StorageResult<std::shared_ptr<const DictionaryBlock>> load_dictionary_block(const TextV4SegmentReader& reader,
                                                                            const TextV4DictionaryBlockRef& sparse);
// A copy of the term's entry, or none.
StorageResult<std::optional<TextV4TermDirectoryEntry>> lookup_term(const TextV4SegmentReader& reader,
                                                                   std::string_view term);
// The term's signed document frequency, or none: what lookup_term finds, without copying the
// term's block directory.
StorageResult<std::optional<int64_t>> lookup_term_df(const TextV4SegmentReader& reader, std::string_view term);
// The first kMaxPrefixTerms dictionary terms starting with `prefix`, ascending; the rest are
// dropped without an error. An empty prefix expands to nothing.
inline constexpr size_t kMaxPrefixTerms = 64;
StorageResult<std::vector<std::string>> expand_prefix(const TextV4SegmentReader& reader, std::string_view prefix);

// The delta compaction's walk over the dictionary: block by block, (term, signed df) in order.
class DictionaryBlockStream {
public:
    explicit DictionaryBlockStream(std::shared_ptr<const TextV4SegmentReader> reader) : reader_(std::move(reader)) {}
    size_t block_count() const { return reader_->footer().sparse_dictionary.size(); }
    // Precondition "text v4 dictionary block {} leaves the {}-block directory" past the end.
    StorageResult<std::vector<std::pair<std::string, int64_t>>> next(size_t block_index) const;

private:
    std::shared_ptr<const TextV4SegmentReader> reader_;
};

// One query term's walk over its postings in one segment.
struct TextV4TermCursor {
    // Block-max seek: once the next block is loaded, skip its postings at or below the target.
    bool seek_pending = false;
    uint64_t seek_target = 0;
    std::string term;
    std::vector<TextV4PostingBlockMeta> blocks;
    std::vector<double> bounds;      // one upper bound per block (block-max searches only)
    // The current block: its postings, and all their positions in one array (two allocations a
    // block rather than one a posting).
    std::vector<CursorPosting> postings;
    std::vector<uint32_t> positions;
    double idf = 0.0;
    size_t next_block = 0;           // blocks fetched so far
    size_t position = 0;             // into `postings`

    bool has_posting() const { return position < postings.size(); }
    const CursorPosting& current() const { return postings[position]; }
    std::span<const uint32_t> positions_of(const CursorPosting& p) const {
        return std::span<const uint32_t>(positions).subspan(p.first, p.tf);
    }
    // Drops the current block: its posting slots are kept, its positions released.
    void clear_postings() {
        postings.clear();
        positions = {};
        position = 0;
    }
    // Makes `block` the current block, positioned at its first posting.
    void set_postings(std::span<const Posting> block);
};

// Ranges [offset, offset + stored length) of blocks ("text v4 block range overflows").
StorageResult<std::vector<ByteRange>> collect_block_ranges(std::span<const SearchBlockRef* const> blocks);

// Loads the next block of each cursor of `batch` (strictly increasing cursor indexes) with one
// multi-range read; a cursor without a further block is left empty (exhausted). Adds to the two
// counters and returns the fetch's transient byte peak.
StorageResult<uint64_t> fetch_posting_blocks(std::vector<TextV4TermCursor>& cursors, std::span<const size_t> batch,
                                             const TextV4SegmentReader& reader, uint64_t& decoded_postings,
                                             uint64_t& fetched_blocks);

struct TextV4DocumentInfo {
    NodeId node_id;
    uint64_t lsn = 0;
    uint64_t fingerprint = 0;
    uint32_t token_count = 0;
    friend bool operator==(const TextV4DocumentInfo&, const TextV4DocumentInfo&) = default;
};
inline constexpr size_t kDocumentBatch = 512;
// The records of `ordinals`, in their order, read in multi-range batches of kDocumentBatch.
StorageResult<std::vector<TextV4DocumentInfo>> fetch_document_records(const TextV4SegmentReader& reader,
                                                                      std::span<const uint64_t> ordinals);

}  // namespace korvel::text_v4
