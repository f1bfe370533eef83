/*
 * Serves dictionary, posting and document reads for one opened segment, turning byte ranges of its
 * source into checked values. Term lookups and prefix expansion binary-search the footer's sparse
 * dictionary, which is already in memory, and only then ask load_dictionary_block for a block.
 * That function tries the cache shared through the source's memos and reads, decodes and validates
 * on a miss. Posting fetches do not use that cache: they advance each cursor's next_block and fill
 * the cursors from one multi-range read. Failures travel back as StorageResult errors, so a caller
 * sees either a checked value or an error.
 */
#include "storage/sst/text/v4/segment_reader.h"

#include <algorithm>
#include <cstring>

#include "core/little_endian.h"
#include "core/saturating.h"
#include "storage/sst/text/v4/errors.h"

namespace korvel::text_v4 {

namespace {
// "FT4D": the memo kind of a segment's dictionary block cache.
constexpr uint64_t kDictionaryMemoKind = 0x46543444;
}  // namespace

TextV4SegmentReader::TextV4SegmentReader(std::shared_ptr<const ByteSource> source, OpenedTextV4Segment opened)
    : TextV4SegmentReader(std::move(source), std::make_shared<const OpenedTextV4Segment>(std::move(opened))) {}

// After this constructor cache_ is never null, which the four cache methods rely on. A source
// without memos gets a cache private to this reader, and one with memos passes the new cache on to
// later readers.
TextV4SegmentReader::TextV4SegmentReader(std::shared_ptr<const ByteSource> source,
                                         std::shared_ptr<const OpenedTextV4Segment> opened)
    : source_(std::move(source)), opened_(std::move(opened)) {
    SourceMemos* memos = source_->memos();
    if (memos != nullptr) cache_ = memos->find<DictionaryBlockCache>(0, kDictionaryMemoKind);
    if (!cache_) {
        cache_ = std::make_shared<const DictionaryBlockCache>();
        if (memos != nullptr) memos->put(0, kDictionaryMemoKind, cache_);
    }
}

StorageResult<std::shared_ptr<TextV4SegmentReader>> TextV4SegmentReader::open(std::shared_ptr<const ByteSource> source,
                                                                              const SearchLsmState& state,
                                                                              const SearchSegmentRef& segment) {
    // The segment is opened through *source before source is moved into the reader; the two steps
    // cannot change places.
    auto opened = KORVEL_TRY(open_shared_segment(*source, state, segment));
    return std::make_shared<TextV4SegmentReader>(std::move(source), std::move(opened));
}

std::shared_ptr<const DictionaryBlock> TextV4SegmentReader::cached(uint64_t offset) const {
    std::lock_guard lock(cache_->mu);
    auto it = cache_->blocks.find(offset);
    // The caller receives shared ownership, so its block stays valid even if another task empties
    // the cache right after the lock is released.
    return it == cache_->blocks.end() ? nullptr : it->second;
}

void TextV4SegmentReader::cache(uint64_t offset, std::shared_ptr<const DictionaryBlock> block) const {
    std::lock_guard lock(cache_->mu);
    // The size is tested before the insert, so the map never exceeds kMaxCachedBlocks: with 16
    // blocks held, the next call drops all of them and leaves one. This also happens when the
    // offset is already present.
    if (cache_->blocks.size() >= kMaxCachedBlocks) cache_->blocks.clear();
    cache_->blocks.insert_or_assign(offset, std::move(block));
}

void TextV4SegmentReader::clear_block_cache() const {
    std::lock_guard lock(cache_->mu);
    cache_->blocks.clear();
}

size_t TextV4SegmentReader::cached_blocks() const {
    std::lock_guard lock(cache_->mu);
    return cache_->blocks.size();
}

StorageResult<std::shared_ptr<const DictionaryBlock>> load_dictionary_block(const TextV4SegmentReader& reader,
                                                                            const TextV4DictionaryBlockRef& sparse) {
    uint64_t end = 0;
    if (__builtin_add_overflow(sparse.block.offset, static_cast<uint64_t>(sparse.block.stored_len), &end))
        return err(invariant("text v4 block range overflows"));
    // A hit skips decoding and validation, because blocks are cached below only after both
    // succeeded. Two tasks may miss on the same offset together; both then read and decode, and
    // the later one replaces the earlier block in the cache.
    if (auto hit = reader.cached(sparse.block.offset)) return hit;
    const SharedBytes stored = KORVEL_TRY(reader.source().read_range(sparse.block.offset, end));
    const std::string raw = KORVEL_TRY(decode_block(stored.view(), sparse.block, "dictionary block"));
    auto entries = KORVEL_TRY(decode_dictionary_entries(raw));
    const TextV4RegionRef& postings = reader.footer().postings;
    // Validation must come before the cache call: a block that fails here is returned to nobody
    // and leaves no trace for later lookups.
    KORVEL_TRY(validate_dictionary_block(entries, sparse, postings.offset, postings.length, reader.delta()));
    auto block = std::make_shared<const DictionaryBlock>(std::move(entries));
    reader.cache(sparse.block.offset, block);
    return block;
}

namespace {

// The block holding `term` and its entry there; a null entry when the term is absent.
struct FoundTerm {
    std::shared_ptr<const DictionaryBlock> block;
    // Points into *block, so it is valid only while the block is held; the cache alone may drop
    // the block at any time.
    const TextV4TermDirectoryEntry* entry = nullptr;
};

StorageResult<FoundTerm> find_term(const TextV4SegmentReader& reader, std::string_view term) {
    const auto& dict = reader.footer().sparse_dictionary;
    // Finds the first block whose last_term is not below the term, which needs the directory in
    // ascending order. With blocks apple..cat and dog..fox, "cow" lands on the second block, sorts
    // before "dog" and is reported absent without a read.
    auto it = std::lower_bound(dict.begin(), dict.end(), term,
                               [](const TextV4DictionaryBlockRef& d, std::string_view t) { return d.last_term < t; });
    if (it == dict.end() || term < it->first_term) return FoundTerm{};
    FoundTerm out{KORVEL_TRY(load_dictionary_block(reader, *it)), nullptr};
    auto found = std::lower_bound(out.block->begin(), out.block->end(), term,
                                  [](const TextV4TermDirectoryEntry& e, std::string_view t) { return e.term < t; });
    // The search stops at the first entry not below the term, which may be a larger one, so
    // equality is tested separately.
    if (found != out.block->end() && found->term == term) out.entry = &*found;
    return out;
}

}  // namespace

StorageResult<std::optional<TextV4TermDirectoryEntry>> lookup_term(const TextV4SegmentReader& reader,
                                                                   std::string_view term) {
    const FoundTerm found = KORVEL_TRY(find_term(reader, term));
    if (!found.entry) return std::optional<TextV4TermDirectoryEntry>();
    // The entry is copied because the block behind it may be freed once found goes out of scope.
    return std::optional<TextV4TermDirectoryEntry>(*found.entry);
}

StorageResult<std::optional<int64_t>> lookup_term_df(const TextV4SegmentReader& reader, std::string_view term) {
    const FoundTerm found = KORVEL_TRY(find_term(reader, term));
    if (!found.entry) return std::optional<int64_t>();
    return std::optional<int64_t>(found.entry->df);
}

StorageResult<std::vector<std::string>> expand_prefix(const TextV4SegmentReader& reader, std::string_view prefix) {
    std::vector<std::string> out;
    // Each term starts with the empty string, so without this test an empty prefix would return
    // the first kMaxPrefixTerms terms.
    if (prefix.empty()) return out;
    const auto& dict = reader.footer().sparse_dictionary;
    auto it = std::lower_bound(dict.begin(), dict.end(), prefix,
                               [](const TextV4DictionaryBlockRef& d, std::string_view p) { return d.last_term < p; });
    for (; it != dict.end(); ++it) {
        // The first block may begin below the prefix and still hold matches, as bus..cat does for
        // "car", so its first_term proves nothing. Once a match is found, a following block that
        // does not begin with the prefix cannot hold one, and it is not loaded.
        if (!out.empty() && !std::string_view(it->first_term).starts_with(prefix)) break;
        const auto block = KORVEL_TRY(load_dictionary_block(reader, *it));
        for (const TextV4TermDirectoryEntry& e : *block) {
            // Terms below the prefix are passed over, and the first larger term without it ends
            // the search. For "car", "bus" is skipped, "card" and "care" are taken, and "cat"
            // returns.
            if (std::string_view(e.term).starts_with(prefix)) {
                out.push_back(e.term);
                if (out.size() == kMaxPrefixTerms) return out;
            } else if (std::string_view(e.term) > prefix) {
                return out;
            }
        }
    }
    return out;
}

StorageResult<std::vector<std::pair<std::string, int64_t>>> DictionaryBlockStream::next(size_t block_index) const {
    const auto& dict = reader_->footer().sparse_dictionary;
    if (block_index >= dict.size()) {
        return err(precondition("text v4 dictionary block " + std::to_string(block_index) + " leaves the " +
                                std::to_string(dict.size()) + "-block directory"));
    }
    // Blocks of the walk pass through the shared cache too, so a walk over more than 16 blocks
    // pushes out what lookups had left there. The stream keeps no position; the caller supplies
    // each index.
    const auto block = KORVEL_TRY(load_dictionary_block(*reader_, dict[block_index]));
    std::vector<std::pair<std::string, int64_t>> out;
    out.reserve(block->size());
    for (const auto& e : *block) out.emplace_back(e.term, e.df);
    return out;
}

// Only the current block and the position in it change; next_block and a pending seek stay as they
// were.
void TextV4TermCursor::set_postings(std::span<const Posting> block) {
    // Sized exactly, as a decoded block is.
    size_t total = 0;
    for (const Posting& p : block) total += p.positions.size();
    std::vector<CursorPosting> slots;
    std::vector<uint32_t> all;
    slots.reserve(block.size());
    all.reserve(total);
    for (const Posting& p : block) {
        // all.size() is read before this posting's positions are appended, so it is their start
        // index. Postings with 2 and 3 positions get starts 0 and 2, which positions_of turns back
        // into spans.
        slots.push_back({p.ordinal, p.token_count, static_cast<uint32_t>(p.positions.size()), all.size()});
        all.insert(all.end(), p.positions.begin(), p.positions.end());
    }
    postings = std::move(slots);
    positions = std::move(all);
    position = 0;
}

// Ranges keep the order of the blocks; fetch_posting_blocks depends on this when it pairs buffer i
// with item i.
StorageResult<std::vector<ByteRange>> collect_block_ranges(std::span<const SearchBlockRef* const> blocks) {
    std::vector<ByteRange> out;
    out.reserve(blocks.size());
    for (const SearchBlockRef* b : blocks) {
        uint64_t end = 0;
        if (__builtin_add_overflow(b->offset, static_cast<uint64_t>(b->stored_len), &end))
            return err(invariant("text v4 block range overflows"));
        out.push_back({b->offset, end});
    }
    return out;
}

StorageResult<uint64_t> fetch_posting_blocks(std::vector<TextV4TermCursor>& cursors, std::span<const size_t> batch,
                                             const TextV4SegmentReader& reader, uint64_t& decoded_postings,
                                             uint64_t& fetched_blocks) {
    // The whole batch is checked before a cursor is touched. Strict order also rules out
    // duplicates, which would advance one cursor by two blocks and keep only the second.
    for (size_t i = 0; i < batch.size(); ++i) {
        if (i > 0 && batch[i - 1] >= batch[i])
            return err(invariant("text v4 posting cursor batch is not strictly increasing"));
        if (batch[i] >= cursors.size()) return err(invariant("text v4 posting cursor index leaves query plan"));
    }
    std::vector<std::pair<size_t, const TextV4PostingBlockMeta*>> items;
    items.reserve(batch.size());
    for (size_t index : batch) {
        TextV4TermCursor& c = cursors[index];
        // Clearing comes first so that a cursor without further blocks reports has_posting() as
        // false. next_block moves on before the read, so after a failed fetch the cursors are
        // empty and already past the block.
        c.clear_postings();
        if (c.next_block < c.blocks.size()) items.emplace_back(index, &c.blocks[c.next_block++]);
    }
    if (items.empty()) return uint64_t{0};
    if (__builtin_add_overflow(fetched_blocks, static_cast<uint64_t>(items.size()), &fetched_blocks))
        return err(invariant("text v4 fetched block count overflows"));
    std::vector<const SearchBlockRef*> refs;
    refs.reserve(items.size());
    for (const auto& item : items) refs.push_back(&item.second->block);
    const std::vector<ByteRange> ranges = KORVEL_TRY(collect_block_ranges(refs));
    const std::vector<SharedBytes> buffers = KORVEL_TRY(reader.source().read_all(ranges));
    // The loop below indexes buffers by item, so the counts must agree.
    if (buffers.size() != items.size()) return err(invariant("text v4 source returned wrong posting block count"));

    uint64_t buffer_bytes = 0;
    uint64_t largest_raw = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        const auto& [index, meta] = items[i];
        const std::string raw = KORVEL_TRY(decode_block(buffers[i].view(), meta->block, "posting block"));
        TextV4TermCursor& c = cursors[index];
        // Decoding goes into locals, and the cursor takes them only when the block decoded without
        // error.
        std::vector<CursorPosting> postings;
        std::vector<uint32_t> positions;
        KORVEL_TRY(decode_posting_block_into(raw, *meta, postings, positions));
        if (__builtin_add_overflow(decoded_postings, static_cast<uint64_t>(meta->posting_count), &decoded_postings))
            return err(invariant("text v4 decoded posting count overflows"));
        c.postings = std::move(postings);
        c.positions = std::move(positions);
        c.position = 0;
        // Moves to the first posting above the target, relying on ascending ordinals: with 3, 7,
        // 12 and target 7 the position becomes 2. Target 12 would leave nothing, which contradicts
        // the metadata that selected this block, so it is an error.
        if (c.seek_pending) {
            c.seek_pending = false;
            auto past = std::upper_bound(c.postings.begin(), c.postings.end(), c.seek_target,
                                         [](uint64_t t, const CursorPosting& p) { return t < p.ordinal; });
            if (past == c.postings.end())
                return err(invariant("text v4 block-max seek target disagrees with posting metadata"));
            c.position = static_cast<size_t>(past - c.postings.begin());
        }
        buffer_bytes = saturating_add(buffer_bytes, buffers[i].size());
        largest_raw = std::max<uint64_t>(largest_raw, meta->block.raw_len);
    }
    // The stored buffers are all alive together and are summed, while a raw block lives for one
    // pass of the loop, so only the largest counts. With capacities of 2, 500 buffer bytes and a
    // largest raw block of 800, the result is 144 + 32 + 64 + 500 + 800 = 1540.
    uint64_t peak = saturating_mul(72, items.capacity());
    peak = saturating_add(peak, saturating_mul(16, ranges.capacity()));
    peak = saturating_add(peak, saturating_mul(32, buffers.capacity()));
    peak = saturating_add(peak, buffer_bytes);
    return saturating_add(peak, largest_raw);
}

StorageResult<std::vector<TextV4DocumentInfo>> fetch_document_records(const TextV4SegmentReader& reader,
                                                                      std::span<const uint64_t> ordinals) {
    std::vector<TextV4DocumentInfo> out;
    out.reserve(ordinals.size());
    std::vector<ByteRange> ranges;
    for (size_t start = 0; start < ordinals.size(); start += kDocumentBatch) {
        // The last batch may be short: 1100 ordinals are read as 512, 512 and 76.
        const size_t n = std::min(kDocumentBatch, ordinals.size() - start);
        ranges.clear();
        for (size_t i = 0; i < n; ++i) ranges.push_back(KORVEL_TRY(document_entry(reader.footer(), ordinals[start + i])));
        const std::vector<SharedBytes> buffers = KORVEL_TRY(reader.source().read_all(ranges));
        if (buffers.size() != n) return err(invariant("text v4 source returned wrong document record count"));
        for (const SharedBytes& b : buffers) {
            // The length is checked before the loads at fixed offsets, which reach up to byte 39
            // of the record. One bad record fails the whole call, and the records gathered so far
            // are dropped.
            KORVEL_TRY(check_range_length("document record", b.size(), kDocumentRecordBytes));
            const char* p = b.view().data();
            if (le::load_u32(p + 36) != 0) return err(invariant("text v4 document record is malformed"));
            TextV4DocumentInfo d;
            std::memcpy(d.node_id.bytes.data(), p, 16);
            d.lsn = le::load_u64(p + 16);
            if (d.lsn == 0) return err(invariant("text v4 document record uses LSN zero"));
            d.fingerprint = le::load_u64(p + 24);
            d.token_count = le::load_u32(p + 32);
            out.push_back(d);
        }
    }
    return out;
}

}  // namespace korvel::text_v4
