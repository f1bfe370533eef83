/*
 * Checks the layout of a full-text object and answers ranked term, phrase and prefix queries from
 * it. Data is reached backwards: the trailer gives the footer, the footer's directory gives
 * dictionary blocks, and their entries give posting blocks. Verification walks that whole chain
 * over bytes in memory, while a search follows only the parts its terms need. The search first
 * resolves words through a dictionary cache, then merges one cursor per found term in document
 * order, and last turns the surviving ordinals into NodeIds. Memory is reserved from the pool
 * before each of the first two phases, and the dictionary cache is dropped between them.
 */
#include "storage/sst/text/v3/reader.h"

#include <algorithm>
#include <queue>
#include <set>

#include "core/hash.h"
#include "core/little_endian.h"
#include "core/saturating.h"
#include "core/text.h"
#include "storage/sst/text/bm25.h"

namespace korvel::text_v3 {

namespace {

// The footer length from the trailer, and the footer offset it gives an object of `size` bytes.
StorageResult<uint64_t> footer_offset_of(uint64_t size, uint64_t footer_length) {
    // Compared by subtraction, since adding a huge footer_length could wrap. The subtraction
    // itself relies on the callers having refused objects below kMinObjectBytes.
    if (size - kTrailerBytes < footer_length) return err(invariant("text v3 footer starts before the object"));
    const uint64_t offset = size - kTrailerBytes - footer_length;
    // A footer that starts exactly at kDocTableOffset is still accepted here; one byte earlier is
    // not.
    if (offset < kDocTableOffset) return err(invariant("text v3 footer overlaps the header"));
    return offset;
}

// The checksum comes before the decoding, so damaged bytes are reported as a checksum mismatch and
// the decoder doesn't run on them.
StorageResult<Footer> checked_footer(std::string_view bytes, uint32_t crc, uint64_t footer_offset) {
    if (crc32(bytes) != crc) return err(invariant("text v3 footer checksum mismatch"));
    Footer footer = KORVEL_TRY(decode_footer(bytes));
    KORVEL_TRY(validate_footer(footer, footer_offset));
    return footer;
}

}  // namespace

StorageResult<TextV3Segment> open_segment(std::shared_ptr<const ByteSource> source) {
    const uint64_t size = source->size();
    if (size < kMinObjectBytes) return err(invariant("text v3 body too short"));
    // The size test above must stay ahead of this line, because size - kTrailerBytes would wrap
    // for a tiny object.
    const std::vector<SharedBytes> probe = KORVEL_TRY(source->read_all({{0, 8}, {size - kTrailerBytes, size}}));
    KORVEL_TRY(check_range_length("header", probe[0].size(), 8));
    if (probe[0].view() != kMagic) return err(invariant("text v3 magic mismatch"));
    const Trailer trailer = KORVEL_TRY(parse_trailer(probe[1].view()));
    // This length comes from the object itself, so it is bounded before it sizes a read.
    if (trailer.footer_length == 0 || trailer.footer_length > kMaxFooterBytes)
        return err(invariant("text v3 footer length " + decimal(trailer.footer_length) + " is invalid"));
    const uint64_t offset = KORVEL_TRY(footer_offset_of(size, trailer.footer_length));
    const SharedBytes bytes = KORVEL_TRY(source->read_range(offset, offset + trailer.footer_length));
    KORVEL_TRY(check_range_length("footer", bytes.size(), trailer.footer_length));
    Footer footer = KORVEL_TRY(checked_footer(bytes.view(), trailer.footer_crc32, offset));
    return TextV3Segment{std::move(source), std::move(footer), offset};
}

// Finds every field from the end of the object: the footer length at the start of the trailer, the
// magic 12 bytes before the end and the checksum in the last 4. The leading magic is not looked at
// here; verify_object compares it itself.
StorageResult<InMemoryFooter> open_in_memory(std::string_view object) {
    const uint64_t size = object.size();
    if (size < kMinObjectBytes) return err(invariant("text v3 body too short"));
    if (object.substr(size - 12, 8) != kTrailerMagic) return err(invariant("text v3 trailer magic mismatch"));
    const uint64_t length = le::load<uint64_t>(object.data() + size - kTrailerBytes);
    if (length == 0 || length > kMaxFooterBytes) return err(invariant("text v3 footer length is invalid"));
    const uint64_t offset = KORVEL_TRY(footer_offset_of(size, length));
    const uint32_t crc = le::load<uint32_t>(object.data() + size - 4);
    Footer footer = KORVEL_TRY(checked_footer(object.substr(offset, length), crc, offset));
    return InMemoryFooter{std::move(footer), offset};
}

// Works in three passes: the document table fills `lengths`, the dictionary blocks are decoded in
// directory order, and each term's postings are held against both. The first failed check ends the
// walk, so `visit` may already have seen earlier terms when an error is returned.
StorageResult<InMemoryFooter> verify_object(std::string_view object, const TermVisitor& visit) {
    // An object that is too short skips this test and gets its error from open_in_memory.
    if (object.size() >= kMinObjectBytes && object.substr(0, 8) != kMagic)
        return err(invariant("text v3 magic mismatch"));
    InMemoryFooter opened = KORVEL_TRY(open_in_memory(object));
    const Footer& f = opened.footer;
    const uint64_t F = opened.footer_offset;

    std::vector<uint32_t> lengths(f.doc_count);
    for (uint32_t i = 0; i < f.doc_count; ++i) {
        // Records have a fixed size and are addressed by ordinal: the first 16 bytes are the
        // NodeId and the document length is the u32 after it.
        const char* rec = object.data() + kDocTableOffset + kDocRecordBytes * i;
        lengths[i] = le::load<uint32_t>(rec + 16);
        // Strict order refuses duplicate ids as well, and it makes ordinal order the same as
        // NodeId order.
        if (i > 0 && std::string_view(rec - kDocRecordBytes, 16) >= std::string_view(rec, 16))
            return err(invariant("text v3 document table is not strictly sorted by NodeId"));
    }

    uint64_t terms = 0;
    // Lives outside the block loop so that the last term of one block is also compared with the
    // first term of the next. It is a copy because the entries go away with their block.
    std::optional<std::string> previous;
    std::vector<Posting> postings;
    for (const DictionaryBlockRef& d : f.directory) {
        const std::string raw = KORVEL_TRY(decode_block_at(object, d.block, F, kDictionary));
        const std::vector<TermEntry> entries = KORVEL_TRY(decode_dictionary_block(raw));
        KORVEL_TRY(validate_dictionary_block(entries, d, f.doc_count, F));
        for (const TermEntry& e : entries) {
            if (previous && !(*previous < e.term)) return err(invariant("text v3 dictionary terms are not strictly sorted"));
            previous = e.term;
            // The buffer is reused for each term, so the span given to `visit` holds only during
            // that call.
            postings.clear();
            for (const PostingBlockRef& b : e.blocks) {
                const std::string block = KORVEL_TRY(decode_block_at(object, b.block, F, kPosting));
                std::vector<Posting> decoded = KORVEL_TRY(decode_posting_block(block, f.doc_count));
                KORVEL_TRY(validate_posting_block_meta(decoded, b));
                for (Posting& p : decoded) {
                    // Scoring takes the length from the posting and doesn't read the document
                    // table, so a differing copy would silently change scores.
                    if (p.document_length != lengths[p.document])
                        return err(invariant("text v3 posting document length mismatch for ordinal " + decimal(p.document)));
                    postings.push_back(std::move(p));
                }
            }
            // Checked over all blocks of the term together, which also catches disorder between
            // two blocks that are each sorted. The df matters beyond the count, as the idf is
            // computed from it.
            if (postings.size() != e.df || postings_out_of_order(postings))
                return err(invariant("text v3 term " + debug_quoted(e.term) + " has invalid document frequency/order"));
            ++terms;
            if (visit) visit(e, postings);
        }
    }
    if (terms != f.term_count)
        return err(invariant("text v3 footer declares " + decimal(f.term_count) + " terms, decoded " + decimal(terms)));
    return opened;
}

// --- Search ---

StorageResult<const std::vector<TermEntry>*> load_dictionary_block(DictionaryCache& cache, const TextV3Segment& segment,
                                                                   size_t index) {
    // The returned pointer stays good while other blocks are added, since std::map doesn't move
    // its nodes; it ends when the cache is cleared.
    if (auto it = cache.find(index); it != cache.end()) return &it->second;
    const auto& directory = segment.footer.directory;
    if (index >= directory.size()) return err(invariant("text v3 dictionary block " + decimal(index) + " is absent"));
    const DictionaryBlockRef& d = directory[index];
    // Tested before the sum is formed; a wrapped sum would look small and pass the footer test
    // below.
    if (d.block.offset > UINT64_MAX - d.block.stored_length) return err(invariant("text v3 block range overflows u64"));
    if (d.block.offset + d.block.stored_length > segment.footer_offset)
        return err(invariant("text v3 dictionary block overlaps the footer"));
    const SharedBytes stored = KORVEL_TRY(segment.source->read_range(d.block.offset, d.block.offset + d.block.stored_length));
    const std::string raw = KORVEL_TRY(decode_block(stored.view(), d.block, kDictionary));
    std::vector<TermEntry> entries = KORVEL_TRY(decode_dictionary_block(raw));
    KORVEL_TRY(validate_dictionary_block(entries, d, segment.footer.doc_count, segment.footer_offset));
    // Entries are cached only after they are validated, so a hit can be returned without repeating
    // the checks.
    return &cache.emplace(index, std::move(entries)).first->second;
}

// An absent term is an empty optional, not an error; errors are left for blocks that can't be read
// or don't validate.
StorageResult<std::optional<TermEntry>> lookup_term(const TextV3Segment& segment, DictionaryCache& cache,
                                                    std::string_view term) {
    const auto hit = find_dictionary_block(segment.footer.directory, term);
    // When the directory rules the term out, no block is read.
    if (!hit || !hit->may_contain) return std::optional<TermEntry>();
    const std::vector<TermEntry>* entries = KORVEL_TRY(load_dictionary_block(cache, segment, hit->index));
    // A binary search, so it depends on the block's terms being sorted by bytes.
    const auto it = std::partition_point(entries->begin(), entries->end(),
                                         [&](const TermEntry& e) { return std::string_view(e.term) < term; });
    if (it == entries->end() || it->term != term) return std::optional<TermEntry>();
    // A copy, because search clears the cache while it still needs the entries.
    return std::optional<TermEntry>(*it);
}

namespace {

// Walks one term's postings while holding a single decoded block. With no posting under it, the
// cursor is either waiting for blocks[next_block] or, when next_block equals blocks.size(),
// finished.
struct Cursor {
    double idf = 0.0;
    std::string term;
    std::vector<PostingBlockRef> blocks;
    std::vector<Posting> postings;
    // The last document of the block loaded before, kept after its postings are dropped so that
    // order can be checked across blocks; empty until the first load.
    std::optional<uint32_t> previous_last;
    // Index of the block to fetch next, so a loaded block is the one at next_block - 1.
    size_t next_block = 0;
    size_t posting = 0;
    // Postings decoded so far over all blocks, held against df.
    uint64_t decoded = 0;
    uint32_t df = 0;

    bool at_posting() const { return posting < postings.size(); }
    // Looks only at the current posting and does not search, so it answers for a document the
    // cursor has not yet passed.
    bool at(uint32_t d) const { return at_posting() && postings[posting].document == d; }
    const Posting& current() const { return postings[posting]; }
};

// Loads the next block of each listed cursor in two passes: all ranges are checked and read in one
// batch, then the blocks are decoded and installed. Each listed cursor must have used up its
// postings and still have a block left.
StorageResult<void> fetch_posting_blocks(std::vector<Cursor>& cursors, std::span<const size_t> list,
                                         const TextV3Segment& segment, TextV3SearchStats& stats) {
    std::vector<ByteRange> ranges;
    ranges.reserve(list.size());
    for (size_t i : list) {
        if (i >= cursors.size()) return err(invariant("text v3 posting cursor index is outside the query plan"));
        const Cursor& c = cursors[i];
        if (c.next_block >= c.blocks.size())
            return err(invariant("text v3 cursor for " + debug_quoted(c.term) + " has no next posting block"));
        const BlockRef& b = c.blocks[c.next_block].block;
        if (b.offset > UINT64_MAX - b.stored_length) return err(invariant("text v3 block range overflows u64"));
        if (b.offset + b.stored_length > segment.footer_offset)
            return err(invariant("text v3 posting block overlaps the footer"));
        ranges.push_back({b.offset, b.offset + b.stored_length});
    }
    // Ranges were pushed in list order, so stored[n] belongs to cursors[list[n]].
    const std::vector<SharedBytes> stored = KORVEL_TRY(segment.source->read_all(ranges));
    for (size_t n = 0; n < list.size(); ++n) {
        Cursor& c = cursors[list[n]];
        const PostingBlockRef& ref = c.blocks[c.next_block];
        const std::string raw = KORVEL_TRY(decode_block(stored[n].view(), ref.block, kPosting));
        std::vector<Posting> postings = KORVEL_TRY(decode_posting_block(raw, segment.footer.doc_count));
        // Installing the block now would discard postings the merge has not consumed.
        if (c.at_posting()) return err(invariant("text v3 cursor for " + debug_quoted(c.term) + " received an out-of-order block"));
        KORVEL_TRY(validate_posting_block_meta(postings, ref));
        // If the previous block ended at document 40, this one must start at 41 or later. An
        // overlap would let the merge meet a document twice or go backwards.
        if (c.previous_last && postings.front().document <= *c.previous_last) {
            return err(invariant("text v3 term " + debug_quoted(c.term) + " postings are not strictly sorted across blocks"));
        }
        if (postings.size() > SIZE_MAX - c.decoded) return err(invariant("text v3 decoded posting count overflows usize"));
        c.decoded += postings.size();
        // With df 130 and blocks of 128 and 2, the totals 128 and 130 both pass; a second block of
        // 3 gives 131 and fails here.
        if (c.decoded > c.df) {
            return err(invariant("text v3 term " + debug_quoted(c.term) + " declares df " + decimal(c.df) +
                                 ", decoded at least " + decimal(c.decoded)));
        }
        // A shortfall can be judged only at the last block. next_block has not been advanced yet,
        // hence the + 1.
        if (c.next_block + 1 == c.blocks.size() && c.decoded < c.df) {
            return err(invariant("text v3 term " + debug_quoted(c.term) + " declares df " + decimal(c.df) + ", decoded " +
                                 decimal(c.decoded)));
        }
        // Has to be read before the postings are moved away on the next line.
        c.previous_last = postings.back().document;
        c.postings = std::move(postings);
        c.posting = 0;
        ++c.next_block;
        stats.posting_blocks_fetched = saturating_inc(stats.posting_blocks_fetched);
    }
    // The peaks cover all cursors, not just the refilled ones, and count whole blocks including
    // postings already consumed.
    uint64_t holding = 0, held = 0;
    for (const Cursor& c : cursors) {
        if (!c.at_posting()) continue;
        ++holding;
        held = saturating_add(held, c.postings.size());
    }
    stats.peak_cursors_with_block = std::max(stats.peak_cursors_with_block, holding);
    stats.peak_postings_held = std::max(stats.peak_postings_held, held);
    return {};
}

// Tells whether the phrase's tokens stand at consecutive positions in document d. It reads the
// cursors where they are, so it must run before the merge advances them past d.
bool phrase_matches(uint32_t d, const std::vector<std::string>& phrase, const std::vector<Cursor>& cursors,
                    const std::map<std::string, size_t, std::less<>>& by_term) {
    if (phrase.empty()) return false;
    std::vector<const Cursor*> at(phrase.size());
    for (size_t i = 0; i < phrase.size(); ++i) {
        // A token repeated in the phrase finds the same cursor again, which works because
        // positions are only read.
        const auto it = by_term.find(phrase[i]);
        if (it == by_term.end() || !cursors[it->second].at(d)) return false;
        at[i] = &cursors[it->second];
    }
    // Each position of the first token is tried as the start: for a three-token phrase and p = 7,
    // the second token must be at 8 and the third at 9.
    for (uint32_t p : at[0]->current().positions) {
        bool all = true;
        for (size_t i = 1; i < phrase.size() && all; ++i) {
            // p + i would wrap to a small position and could match falsely.
            if (i > UINT32_MAX - p) {
                all = false;
                break;
            }
            const auto& positions = at[i]->current().positions;
            // Needs each posting's positions in ascending order.
            all = std::binary_search(positions.begin(), positions.end(), static_cast<uint32_t>(p + i));
        }
        if (all) return true;
    }
    return false;
}

using OrdinalHit = std::pair<uint64_t, double>;

// The worst hit on top: the lowest score, among equal scores the highest ordinal.
struct WorstOnTop {
    // priority_queue keeps on top what this orders last, so a better hit must compare as less. Of
    // (5, 2.0), (9, 2.0) and (1, 3.0), the top is (9, 2.0).
    bool operator()(const OrdinalHit& a, const OrdinalHit& b) const {
        const int64_t ka = text::score_order_key(a.second), kb = text::score_order_key(b.second);
        return ka != kb ? ka > kb : a.first < b.first;
    }
};

// Reads the ids in ordinal order, with close ordinals merged into shared ranges, then gives them
// back in the order of `ranked`.
StorageResult<std::vector<text::SearchHit>> resolve_node_ids(const TextV3Segment& segment,
                                                             const std::vector<OrdinalHit>& ranked) {
    std::vector<uint64_t> ordinals;
    ordinals.reserve(ranked.size());
    for (const auto& h : ranked) ordinals.push_back(h.first);
    std::sort(ordinals.begin(), ordinals.end());
    ordinals.erase(std::unique(ordinals.begin(), ordinals.end()), ordinals.end());
    // The list is sorted, so checking the largest ordinal covers the rest.
    if (!ordinals.empty() && ordinals.back() >= segment.footer.doc_count)
        return err(invariant("text v3 result ordinal exceeds the document table"));

    std::vector<std::pair<uint64_t, uint64_t>> spans;
    for (uint64_t o : ordinals) {
        // Reading a few unwanted records is preferred to another range. With a gap limit of 5,
        // ordinals 3, 8 and 14 give the spans 3 to 8 and 14 to 14, as 8 - 3 is within the limit
        // and 14 - 8 is not.
        if (spans.empty() || o - spans.back().second > kMaxSpanGap) spans.push_back({o, o});
        else spans.back().second = o;
    }
    std::map<uint64_t, NodeId> ids;
    // 40 spans take three batches, of 16, 16 and 8.
    for (size_t at = 0; at < spans.size(); at += kSpansPerRequest) {
        const size_t n = std::min(kSpansPerRequest, spans.size() - at);
        std::vector<ByteRange> ranges;
        for (size_t i = 0; i < n; ++i) {
            const auto [start, end] = KORVEL_TRY(document_span_range(spans[at + i].first, spans[at + i].second));
            ranges.push_back({start, end});
        }
        const std::vector<SharedBytes> got = KORVEL_TRY(segment.source->read_all(ranges));
        for (size_t i = 0; i < n; ++i) {
            const auto [a, b] = spans[at + i];
            if (b < a) return err(invariant("text v3 document span is reversed"));
            KORVEL_TRY(check_range_length("document span", got[i].size(), kDocRecordBytes * (b - a) + kDocRecordBytes));
            for (uint64_t o = a; o <= b; ++o) {
                if (o > UINT32_MAX) return err(invariant("text v3 document ordinal overflows u32"));
                // Skips records that were read only because they lie between two wanted ones.
                if (!std::binary_search(ordinals.begin(), ordinals.end(), o)) continue;
                // Offsets count from the start of the span: ordinal 8 in a span from 3 lies 5
                // records in.
                const uint64_t off = kDocRecordBytes * (o - a);
                if (off + 16 > got[i].size()) return err(invariant("text v3 document id lies outside its span"));
                ids.emplace(o, *NodeId::from_bytes(got[i].view().substr(off, 16)));
            }
        }
    }
    std::vector<text::SearchHit> out;
    out.reserve(ranked.size());
    for (const auto& [ordinal, score] : ranked) {
        const auto it = ids.find(ordinal);
        if (it == ids.end()) return err(invariant("text v3 missing NodeId for document " + decimal(ordinal)));
        out.push_back({it->second, score});
    }
    return out;
}

}  // namespace

// Plain terms are optional and add to the score, while each phrase group must match. With k, a
// heap bounds the hits kept; without it, result_limit does, and passing it fails the search.
StorageResult<std::vector<text::SearchHit>> search(std::optional<uint64_t> k, const TextV3Segment& segment,
                                                   const TextV3Query& query, TextV3SearchStats& stats,
                                                   uint64_t result_limit, const SearchWorkspacePool& pool,
                                                   const ReadContext& ctx) {
    if (k && *k == 0) return std::vector<text::SearchHit>();
    const Footer& footer = segment.footer;
    const auto& directory = footer.directory;

    // Plan the dictionary blocks the query can touch and reserve for them.
    const std::set<std::string, std::less<>> words = text_v4::collect_query_terms(query);
    // A set, so a block shared by several words is reserved for once.
    std::set<size_t> candidates;
    uint64_t planning = 1048576;
    for (const std::string& w : words) {
        planning = saturating_add(planning, saturating_add(w.size(), 64));
        if (const auto hit = find_dictionary_block(directory, w); hit && hit->may_contain) candidates.insert(hit->index);
    }
    for (const std::string& p : query.prefixes) {
        // may_contain is ignored here: it speaks for a whole term, and a prefix need not be a term
        // itself.
        if (const auto hit = find_dictionary_block(directory, p)) {
            candidates.insert(hit->index);
            // Expansion may run on into the following block, so that one is planned for too.
            if (hit->index + 1 < directory.size()) candidates.insert(hit->index + 1);
        }
    }
    for (size_t i : candidates) {
        // Room for the stored bytes and four times the raw size: 10000 stored and 30000 raw add
        // 130000.
        planning = saturating_add(planning, saturating_add(directory[i].block.stored_length,
                                                           saturating_mul(4, directory[i].block.raw_length)));
    }
    // Taken before the first dictionary block is read, and optional so that it can be given back
    // early.
    std::optional<SearchWorkspaceLease> lease = KORVEL_TRY(pool.acquire("full-text dictionary planning", planning, ctx));

    std::set<std::string, std::less<>> w_set(words.begin(), words.end());
    DictionaryCache cache;
    for (const std::string& prefix : query.prefixes) {
        const auto first = find_dictionary_block(directory, prefix);
        if (!first) continue;
        size_t expansions = 0, visited = 0;
        bool ended = false;
        for (size_t block = first->index; block < directory.size() && expansions < kMaxPrefixExpansions && !ended;
             ++block) {
            // Planning reserved for at most two blocks per prefix, so a third is refused.
            if (visited == 2) return err(invariant("text v3 prefix expansion crosses more than two dictionary blocks"));
            ++visited;
            const std::vector<TermEntry>* entries = KORVEL_TRY(load_dictionary_block(cache, segment, block));
            for (const TermEntry& e : *entries) {
                if (e.term < prefix) continue;
                // Terms are sorted, so after the first one beyond the prefix no later term can
                // match, in this block or the next.
                if (!e.term.starts_with(prefix)) {
                    ended = true;
                    break;
                }
                // An expansion that is also a query word is merged by the set, yet it still counts
                // toward the cap.
                w_set.insert(e.term);
                if (++expansions == kMaxPrefixExpansions) break;
            }
        }
    }

    // Blocks loaded during expansion are served from the cache here.
    std::map<std::string, TermEntry, std::less<>> found;
    for (const std::string& w : w_set) {
        std::optional<TermEntry> entry = KORVEL_TRY(lookup_term(segment, cache, w));
        if (entry) found.emplace(w, std::move(*entry));
    }
    if (found.empty()) return std::vector<text::SearchHit>();
    // A phrase with a token this object lacks can't match any document, so no posting needs to be
    // read.
    for (const auto& phrase : query.groups)
        for (const std::string& token : phrase)
            if (!found.contains(token)) return std::vector<text::SearchHit>();

    const uint32_t N = footer.doc_count;
    const double avgdl = text::bm25_avgdl(N, footer.total_len);
    std::vector<std::pair<std::string, TermEntry>> matched(found.begin(), found.end());
    found.clear();
    // Estimated while the entries still own their block lists; the cursors take those over below.
    const uint64_t reservation = estimate_posting_search_bytes(matched, N, k, result_limit);
    // The planning lease and the cache go before the posting lease is requested, so this search
    // doesn't hold one reservation while asking for the other.
    lease.reset();
    cache.clear();
    SearchWorkspaceLease posting_lease = KORVEL_TRY(pool.acquire("full-text posting search", reservation, ctx));

    std::vector<Cursor> cursors;
    cursors.reserve(matched.size());
    std::map<std::string, size_t, std::less<>> by_term;
    for (auto& [term, entry] : matched) {
        Cursor c;
        c.idf = text::bm25_idf(N, entry.df);
        c.term = term;
        c.blocks = std::move(entry.blocks);
        c.df = entry.df;
        by_term.emplace(term, cursors.size());
        cursors.push_back(std::move(c));
    }
    matched = {};
    // At the start each cursor is empty, so the first blocks of all terms are fetched in one
    // batch.
    std::vector<size_t> refill(cursors.size());
    for (size_t i = 0; i < cursors.size(); ++i) refill[i] = i;
    KORVEL_TRY(fetch_posting_blocks(cursors, refill, segment, stats));

    std::vector<OrdinalHit> hits;
    std::priority_queue<OrdinalHit, std::vector<OrdinalHit>, WorstOnTop> heap;
    uint64_t examined = 0;
    for (;;) {
        std::optional<uint32_t> d;
        // The smallest current document is next. Cursors beyond it simply don't contain it.
        for (const Cursor& c : cursors)
            if (c.at_posting() && (!d || c.current().document < *d)) d = c.current().document;
        // Used-up cursors are refilled at the end of each round, so finding no posting means all
        // terms are finished.
        if (!d) break;
        ++examined;
        stats.documents_examined = saturating_inc(stats.documents_examined);
        // Counts documents that fail their phrases too, so a query with few hits still notices its
        // deadline.
        if (examined % kDeadlineEveryDocuments == 0) KORVEL_TRY(ctx.check());

        bool passes = true;
        for (const auto& phrase : query.groups) {
            if (!phrase_matches(*d, phrase, cursors, by_term)) {
                passes = false;
                break;
            }
        }
        if (passes) {
            double score = 0.0;
            // Cursors are in term order, which fixes the order of the float additions and so the
            // rounding of the sum.
            for (const Cursor& c : cursors) {
                if (!c.at(*d)) continue;
                score += text::bm25_term_score(c.current().tf, c.current().document_length, c.idf, avgdl);
            }
            if (k) {
                heap.push({*d, score});
                // Pushing first lets the new hit compete: with k = 2 and scores 1, 3, 2, the third
                // push makes three and the pop removes 1.
                if (heap.size() > *k) heap.pop();
            } else {
                // Includes the hit about to be added: with two held, need is 3 * 320 = 960, and a
                // limit of 900 fails the search instead of cutting the answer short.
                const uint64_t need = saturating_mul(saturating_add(hits.size(), 1), kResultRowBytes);
                if (need > result_limit)
                    return err(StorageError(storage_error::SearchResultLimitExceeded{"full-text", need, result_limit}));
                hits.push_back({*d, score});
            }
        }
        refill.clear();
        for (size_t i = 0; i < cursors.size(); ++i) {
            Cursor& c = cursors[i];
            // Only cursors on this document move; the others still wait for theirs.
            if (!c.at(*d)) continue;
            if (++c.posting < c.postings.size()) continue;
            // Must be emptied along with the reset of `posting`, or the consumed block would look
            // unread and the refill would be refused.
            c.postings = {};
            c.posting = 0;
            // A cursor without further blocks stays empty and drops out of the merge.
            if (c.next_block < c.blocks.size()) refill.push_back(i);
        }
        if (!refill.empty()) KORVEL_TRY(fetch_posting_blocks(cursors, refill, segment, stats));
    }
    cursors = {};
    if (k) {
        hits.reserve(heap.size());
        while (!heap.empty()) {
            hits.push_back(heap.top());
            heap.pop();
        }
    }
    // The heap drains worst first and the unlimited path collects in document order, so both need
    // this sort.
    text_v4::sort_ordinal_hits(hits);
    return resolve_node_ids(segment, hits);
}

}  // namespace korvel::text_v3
