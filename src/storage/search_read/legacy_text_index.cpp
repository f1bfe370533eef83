/*
 * Opens an index stored as a single object, either as a ranged reader that keeps the object pinned
 * or fully decoded in memory. The cache is consulted first, then the object is pinned and its
 * first eight bytes choose the route. An empty result means the object is absent or unusable as an
 * index, while other failures are passed on as errors. The decoders turn both on-disk versions
 * into the same structure, in which a document's ordinal is its position in the document list.
 */
#include "storage/search_read/legacy_text_index.h"

#include <algorithm>

#include "core/byte_cursor.h"
#include "core/little_endian.h"
#include "core/saturating.h"
#include "core/text.h"
#include "core/utf8.h"
#include "storage/cache/range_source.h"
#include "storage/read/snapshot.h"
#include "storage/search_read/search_objects.h"

namespace korvel::search_lsm_read {

namespace {

using Opened = std::optional<LegacyTextIndexHandle>;

constexpr std::string_view kV2Magic = "KORVFT02";
// Wire sizes of the smallest element of each version 2 list: a reservation never exceeds what
// the bytes left could hold, whatever a count declares.
constexpr uint64_t kNodeIdBytes = 16;
constexpr uint64_t kMinTermBytes = 16;     // u64 length + u64 posting count
constexpr uint64_t kMinPostingBytes = 16;  // ordinal, tf, u64 position count

StorageError v2_failure(std::string_view what) {
    return StorageError::invariant("text index v2 decode failed: " + std::string(what));
}

// At most as many elements as `remaining` bytes can hold at `element_bytes` each.
size_t bounded_reserve(uint64_t count, uint64_t remaining, uint64_t element_bytes) {
    // A declared count of 1,000,000 with 160 bytes left at 16 bytes each reserves 10. Dividing the
    // remainder, not multiplying the count, keeps a huge count from overflowing.
    return static_cast<size_t>(std::min(count, remaining / element_bytes));
}

// Prints the bytes as decimal numbers, so a magic that is not printable stays readable in the
// error: "AB" becomes [65, 66].
std::string magic_list(std::string_view magic) {
    std::string out = "[";
    for (size_t i = 0; i < magic.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(static_cast<uint8_t>(magic[i]));
    }
    return out + "]";
}

// Reads a u64 count, then for each posting its ordinal, frequency, position count and positions.
// The cursor is left at the next term's length, which is where the caller's loop goes on.
StorageResult<std::vector<LegacyPosting>> decode_v2_postings(ByteCursor& in) {
    const auto count = in.u64();
    if (!count) return err(v2_failure("unexpected end of postings"));
    std::vector<LegacyPosting> out;
    out.reserve(bounded_reserve(*count, in.remaining(), kMinPostingBytes));
    for (uint64_t i = 0; i < *count; ++i) {
        LegacyPosting p;
        const auto ordinal = in.u32();
        const auto tf = in.u32();
        const auto positions = in.u64();
        if (!ordinal || !tf || !positions) return err(v2_failure("unexpected end of a posting"));
        // Must precede the resize and the unchecked reads below: with 40 bytes left, at most 10
        // positions pass, so a false count can neither allocate beyond the body nor make a read
        // come back empty.
        if (*positions > in.remaining() / 4) return err(v2_failure("position list runs past the body"));
        p.ordinal = *ordinal;
        p.term_frequency = *tf;
        p.positions.resize(static_cast<size_t>(*positions));
        for (uint32_t& x : p.positions) x = *in.u32();
        out.push_back(std::move(p));
    }
    return out;
}

// The cross-checks scoring relies on: one length per document, every posting ordinal naming a
// document, and each term's postings strictly ascending (phrases look ordinals up by binary
// search; a repeated ordinal would score a document twice).
StorageResult<void> check_v2_body(const LegacyTextIndex& index) {
    // The two lists carry their own counts in the body, so each may differ from the header's and
    // both are compared with it.
    if (index.documents.size() != index.document_count || index.document_lengths.size() != index.document_count)
        return err(v2_failure("document count " + std::to_string(index.document_count) + " disagrees with " +
                              std::to_string(index.documents.size()) + " documents and " +
                              std::to_string(index.document_lengths.size()) + " document lengths"));
    for (const auto& [term, postings] : index.terms) {
        for (size_t i = 0; i < postings.size(); ++i) {
            if (postings[i].ordinal >= index.document_count)
                return err(v2_failure("posting ordinal " + std::to_string(postings[i].ordinal) + " of term " +
                                      debug_quoted(term) + " is not below the document count " +
                                      std::to_string(index.document_count)));
            // Ordinals 3, 7, 7 fail at the third posting, because equality is refused as well as
            // descent.
            if (i > 0 && postings[i].ordinal <= postings[i - 1].ordinal)
                return err(v2_failure("postings of term " + debug_quoted(term) + " are not strictly ascending"));
        }
    }
    return {};
}

// Sorts a copy, because `documents` has to keep its stored order: posting ordinals and document
// lengths index into it.
void sort_documents(LegacyTextIndex& index) {
    index.sorted_documents = index.documents;
    std::sort(index.sorted_documents.begin(), index.sorted_documents.end());
}

// Builds the reader over the pinned object without decoding the postings into memory. An error
// about the index itself becomes an empty result, and the rest are returned to the caller.
StorageResult<Opened> open_ranged(const Snapshot& snapshot, const PinnedObjectRangeSource& pinned,
                                  const std::string& key) {
    auto segment = text_v3::open_segment(std::make_shared<const PinnedByteSource>(pinned));
    if (!segment) {
        if (is_index_error(segment.error())) return Opened();
        return err(std::move(segment).error());
    }
    auto reader = std::make_shared<const TextV3RangedReader>(std::move(*segment));
    if (SstCache* cache = snapshot.sst_cache().get()) {
        uint64_t strings = 0;
        // Adds up the term bytes held by the directory, passed to the cache beside the number of
        // blocks. A block from "ab" to "cde" adds 5.
        for (const text_v3::DictionaryBlockRef& d : reader->footer.directory)
            strings = saturating_add(strings, saturating_add(d.first_term.size(), d.last_term.size()));
        cache->insert_text_index(key, reader, reader->footer.directory.size(), strings);
    }
    return Opened(LegacyTextIndexHandle{std::move(reader)});
}

// Reads and decodes the whole object, with the cache's capacity checked both before the read and
// before the insert. Without a cache neither check applies and the index is simply decoded for
// this search.
StorageResult<Opened> open_whole(const Snapshot& snapshot, const SstDescriptor& d, const TextIndexStats& stats,
                                 const std::string& key) {
    SstCache* cache = snapshot.sst_cache().get();
    if (cache) {
        // Another search may have decoded it since the first look.
        if (auto hit = cache->get_search_index(key); hit && hit->kind == kLegacyTextDecodedCacheKind)
            return Opened(LegacyTextIndexHandle{std::static_pointer_cast<const LegacyTextIndex>(hit->reader)});
        // Refused before a byte is read, so a large object never takes memory it cannot keep; a
        // missing object is not worth the error.
        const uint64_t estimate = saturating_add(decoded_text_index_weight(d.size_bytes, stats.doc_count),
                                                 saturating_add(key.size(), kCacheKeyCharge));
        const uint64_t capacity = cache->search_index_capacity();
        if (estimate > capacity) {
            // An absent object gives an empty result here too, as it would have from the read
            // below, so the capacity error is raised only for an object that exists.
            if (!KORVEL_TRY(snapshot.object_exists(key))) return Opened();
            return err(StorageError(storage_error::CacheCapacity{"full-text", key, estimate, capacity}));
        }
    }
    auto bytes = KORVEL_TRY(snapshot.read_optional_object(d));
    if (!bytes) return Opened();
    auto decoded = decode_legacy_text_object(bytes->view());
    // A decoding failure of any sort counts as an unusable index, unlike a failed read, which the
    // line above the decoding passes on.
    if (!decoded) return Opened();
    auto index = std::make_shared<const LegacyTextIndex>(std::move(*decoded));
    if (cache) {
        // Weighed again from the bytes actually read and the decoded document count, where the
        // earlier estimate had only the descriptor's figures.
        const uint64_t weight = decoded_text_index_weight(bytes->size(), index->document_count);
        // Too large to keep is no error: the index serves this search uncached.
        if (saturating_add(weight, saturating_add(key.size(), kCacheKeyCharge)) <= cache->search_index_capacity())
            cache->insert_search_index(key, SearchIndexEntry{kLegacyTextDecodedCacheKind, index, weight});
    }
    return Opened(LegacyTextIndexHandle{std::move(index)});
}

}  // namespace

// The largest of three figures: six times the object, 512 bytes per document, and a fixed floor.
// For 10,000,000 bytes and 100,000 documents the first two give 60,000,000 and 51,200,000.
// Saturating products keep an absurd size from wrapping round to a small weight.
uint64_t decoded_text_index_weight(uint64_t object_bytes, uint64_t document_count) {
    return std::max({saturating_mul(object_bytes, 6), saturating_mul(document_count, 512), kDecodedMinWeight});
}

// Reads the fields strictly in stored order: header, node ids, document lengths, then terms with
// their postings. Each list's count is held against the bytes left before anything is sized by it.
// The body starts after the magic, which the caller has removed.
StorageResult<LegacyTextIndex> decode_text_v2_body(std::string_view body) {
    ByteCursor in(body);
    LegacyTextIndex index;
    const auto document_count = in.u32();
    const auto total_tokens = in.u64();
    const auto documents = in.u64();
    if (!document_count || !total_tokens || !documents) return err(v2_failure("unexpected end of the header"));
    index.document_count = *document_count;
    index.total_tokens = *total_tokens;
    // Once this holds, every take in the loop below has its 16 bytes, which is why the results are
    // dereferenced unchecked.
    if (*documents > in.remaining() / kNodeIdBytes) return err(v2_failure("document list runs past the body"));
    index.documents.resize(static_cast<size_t>(*documents));
    for (NodeId& id : index.documents) {
        const std::string_view raw = *in.take(kNodeIdBytes);
        std::copy(raw.begin(), raw.end(), reinterpret_cast<char*>(id.bytes.data()));
    }
    const auto lengths = in.u64();
    if (!lengths) return err(v2_failure("unexpected end of the document lengths"));
    if (*lengths > in.remaining() / 4) return err(v2_failure("document length list runs past the body"));
    index.document_lengths.resize(static_cast<size_t>(*lengths));
    for (uint32_t& l : index.document_lengths) l = *in.u32();
    const auto terms = in.u64();
    if (!terms) return err(v2_failure("unexpected end of the terms"));
    // Only a lower bound per term, since text and postings add more; the reads inside the loop
    // therefore still test for the end.
    if (*terms > in.remaining() / kMinTermBytes) return err(v2_failure("term list runs past the body"));
    for (uint64_t i = 0; i < *terms; ++i) {
        const auto length = in.u64();
        if (!length) return err(v2_failure("unexpected end of a term"));
        const auto term = in.take(*length);
        if (!term) return err(v2_failure("term runs past the body"));
        if (!utf8::is_valid(*term)) return err(v2_failure("term is not valid UTF-8"));
        std::vector<LegacyPosting> postings = KORVEL_TRY(decode_v2_postings(in));
        // Written from a map, so a repeated term is damage; taking either copy could be wrong.
        if (!index.terms.emplace(std::string(*term), std::move(postings)).second)
            return err(v2_failure("term " + debug_quoted(*term) + " is listed twice"));
    }
    // Runs after all lists are read, as the ordinals can only be judged against the complete
    // document count.
    KORVEL_TRY(check_v2_body(index));
    sort_documents(index);
    return index;
}

// Fills the terms while verify_object walks the object, then reads the document table through the
// footer it returns. If verification fails, the partly filled index is dropped with the error.
StorageResult<LegacyTextIndex> decode_text_v3_whole(std::string_view object) {
    LegacyTextIndex index;
    const text_v3::InMemoryFooter opened =
        KORVEL_TRY(text_v3::verify_object(object, [&](const text_v3::TermEntry& entry, std::span<const text_v3::Posting> postings) {
            std::vector<LegacyPosting>& out = index.terms[entry.term];
            out.reserve(postings.size());
            for (const text_v3::Posting& p : postings) out.push_back({p.document, p.tf, p.positions});
        }));
    const text_v3::Footer& f = opened.footer;
    index.document_count = f.doc_count;
    index.total_tokens = f.total_len;
    // verify_object checked that the table lies inside the object and is strictly sorted.
    index.documents.resize(f.doc_count);
    index.document_lengths.resize(f.doc_count);
    for (uint32_t i = 0; i < f.doc_count; ++i) {
        // Each record starts with the 16-byte node id, followed by the document's length as a
        // little-endian u32. The table offset counts from the start of the object, magic included.
        const char* rec = object.data() + f.doc_table_offset + text_v3::kDocRecordBytes * i;
        std::copy(rec, rec + kNodeIdBytes, reinterpret_cast<char*>(index.documents[i].bytes.data()));
        index.document_lengths[i] = le::load<uint32_t>(rec + kNodeIdBytes);
    }
    // A plain copy suffices, because this version's table is already in NodeId order.
    index.sorted_documents = index.documents;
    return index;
}

StorageResult<LegacyTextIndex> decode_legacy_text_object(std::string_view bytes) {
    if (bytes.size() < 8) return err(StorageError::invariant("text index body too short for magic"));
    const std::string_view magic = bytes.substr(0, 8);
    // Version 3 gets the object with its magic, as its offsets count from there; version 2 is
    // decoded from a cursor and gets only the rest.
    if (magic == text_v3::kMagic) return decode_text_v3_whole(bytes);
    if (magic == kV2Magic) return decode_text_v2_body(bytes.substr(8));
    return err(StorageError::invariant("text index magic mismatch: " + magic_list(magic)));
}

// Tries the cache, then pins the object and picks the route by its magic. Both routes store their
// result under the same key, so a later call can return before touching the object.
StorageResult<std::optional<LegacyTextIndexHandle>> open_legacy_text_index(const Snapshot& snapshot,
                                                                           const SstDescriptor& d) {
    const std::string key = snapshot.namespace_prefix() + "/" + d.path;
    if (SstCache* cache = snapshot.sst_cache().get()) {
        if (auto hit = cache->get_search_index(key)) {
            // The cached pointer is untyped, so the kind tag must be matched before the cast; an
            // entry of another kind is ignored and the object is opened afresh.
            if (hit->kind == kLegacyTextRangedCacheKind)
                return Opened(LegacyTextIndexHandle{std::static_pointer_cast<const TextV3RangedReader>(hit->reader)});
            if (hit->kind == kLegacyTextDecodedCacheKind)
                return Opened(LegacyTextIndexHandle{std::static_pointer_cast<const LegacyTextIndex>(hit->reader)});
        }
    }
    const auto* stats = std::get_if<TextIndexStats>(&d.kind_specific.value);
    // The whole-object route needs the document count from these statistics for its estimate, so a
    // descriptor without them opens as nothing.
    if (!stats) return Opened();
    // Deadline, HEAD, the listed size and the pin; an object the store lacks opens as nothing.
    const auto pinned = KORVEL_TRY(pin_segment_object(snapshot, d));
    if (!pinned) return Opened();
    // Eight bytes are enough to tell the versions apart, so a version 3 object is not read whole
    // just to be recognised.
    auto head = RangeCache::read_range(*pinned, 0, 8);
    if (!head) {
        if (is_index_error(head.error())) return Opened();
        return err(std::move(head).error());
    }
    if (head->size() != 8) return Opened();
    if (head->view() == text_v3::kMagic) return open_ranged(snapshot, *pinned, key);
    if (head->view() == kV2Magic) return open_whole(snapshot, d, *stats, key);
    // An unknown magic is an empty result here, whereas decode_legacy_text_object reports it as an
    // error.
    return Opened();
}

}  // namespace korvel::search_lsm_read
