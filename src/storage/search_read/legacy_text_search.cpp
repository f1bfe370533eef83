/*
 * Answers a BM25 query from persisted index objects in stages, each of which may give up and leave
 * the query unanswered. `legacy_text_search` collects the nodes changed in memory, asks the
 * Search-LSM reader, and only when that reports neither hits nor a fallback resolves and opens a
 * single older object. Before scoring, that object must be shown to hold none of the changed
 * nodes. The decoded and the ranged form differ in how they test membership and score, then share
 * the final merge, sort and cut.
 */
#include "storage/search_read/legacy_text_search.h"

#include <algorithm>
#include <unordered_map>

#include "storage/search_lsm/catalog_signature.h"
#include "storage/search_lsm/search_env.h"
#include "storage/search_read/bm25_read.h"
#include "storage/search_read/catalog.h"
#include "storage/search_read/legacy_text_index.h"
#include "storage/search_read/search_objects.h"

namespace korvel::search_lsm_read {

namespace {

using Hits = std::vector<text::SearchHit>;
using Answer = std::optional<Hits>;

constexpr size_t kInsertionSortBelow = 21;

// Whether an adopted base segment describes exactly this object: its statistics, the manifest's
// descriptor and the fingerprint binding them. Only an object read by ranges may serve.
bool base_segment_consistent(const SearchSegmentRef& segment, const SstDescriptor& d,
                             const LegacyTextIndexHandle& handle) {
    const auto* ranged = std::get_if<LegacyTextIndexHandle::Ranged>(&handle.reader);
    // A decoded object keeps no footer to compare with, so an adopted base that opened in that
    // form is refused and the query goes unanswered.
    if (!ranged) return false;
    const auto* stats = std::get_if<TextIndexStats>(&d.kind_specific.value);
    if (!stats) return false;
    const text_v3::Footer& f = (*ranged)->footer;
    const SearchSegmentStats& s = segment.stats;
    if (s.kind != SearchSegmentStats::Kind::Text) return false;
    if (s.doc_count != SearchStatValue::of_absolute(f.doc_count)) return false;
    if (s.total_len != SearchStatValue::of_absolute(f.total_len)) return false;
    if (s.term_df_violation_count != 0) return false;
    if (stats->doc_count != f.doc_count || stats->term_count != f.term_count || stats->total_len != f.total_len)
        return false;
    // The key range must equal the footer's id bounds exactly, the same bounds
    // `ranged_documents_contain` uses to drop ids without reading.
    if (d.row_count != f.doc_count || d.min_key != f.min_node_id || d.max_key != f.max_node_id) return false;
    if (!segment.complete_filter_properties.empty()) return false;
    return search_lsm::legacy_base_fingerprint(d, segment.format, {}) == segment.content_xxh3;
}

bool decoded_documents_contain(const LegacyTextIndex& index, std::span<const NodeId> changed) {
    return std::any_of(changed.begin(), changed.end(), [&](const NodeId& id) {
        return std::binary_search(index.sorted_documents.begin(), index.sorted_documents.end(), id);
    });
}

// Larger score wins under the total order of the hit ranking.
void merge_hit(std::unordered_map<NodeId, double>& map, const text::SearchHit& hit) {
    // try_emplace leaves an existing entry alone, so a node met with 1.0 and 2.5 ends at 2.5 in
    // either order.
    auto [it, fresh] = map.try_emplace(hit.node_id, hit.score);
    if (!fresh && text::score_order_key(hit.score) > text::score_order_key(it->second)) it->second = hit.score;
}

// Separates an unusable object from a failed query: errors that `is_index_error` accepts, such as
// corruption or absence from the store, become no answer, and others, such as an exceeded result
// limit, reach the caller.
StorageResult<Answer> unanswered_on_index_error(StorageError e) {
    if (is_index_error(e)) return Answer();
    return err(std::move(e));
}

}  // namespace

// Runs one binary search per id in lockstep, so the number of read batches grows with the
// logarithm of the document count and not with the number of ids. Needs the document table
// ascending by NodeId. The first id found ends the search.
StorageResult<bool> ranged_documents_contain(const TextV3RangedReader& reader, std::span<const NodeId> changed) {
    const text_v3::Footer& f = reader.footer;
    if (f.doc_count == 0) return false;
    std::vector<NodeId> ids;
    for (const NodeId& id : changed) {
        if (!(id < f.min_node_id) && !(f.max_node_id < id)) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    // `changed` can name a node twice, once from the memtable and once from the overlay; one
    // search per node is enough.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    struct State {
        uint32_t low = 0;
        uint32_t high = 0;
    };
    // Each state is the half-open range [low, high) of ordinals still possible for the id at the
    // same index, and low == high means that id is absent. With 8 documents, a record at ordinal 4
    // below the id leaves [5, 8), whose midpoint is 6; a record there above the id leaves [5, 6).
    std::vector<State> states(ids.size(), State{0, f.doc_count});
    std::vector<uint32_t> midpoints;
    std::vector<ByteRange> ranges;
    std::unordered_map<uint32_t, NodeId> probed;
    for (;;) {
        midpoints.clear();
        for (const State& s : states) {
            if (s.low < s.high) midpoints.push_back(s.low + (s.high - s.low) / 2);
        }
        if (midpoints.empty()) return false;
        std::sort(midpoints.begin(), midpoints.end());
        // Searches with the same midpoint share one read. On the first pass all of them do, so a
        // single record is fetched.
        midpoints.erase(std::unique(midpoints.begin(), midpoints.end()), midpoints.end());
        ranges.clear();
        for (uint32_t m : midpoints) {
            // The footer check keeps the table inside the object, so these cannot overflow.
            const uint64_t start = f.doc_table_offset + text_v3::kDocRecordBytes * m;
            // Only the first 16 bytes of a record are read, because they hold its NodeId.
            ranges.push_back({start, start + 16});
        }
        const std::vector<SharedBytes> buffers = KORVEL_TRY(reader.source->read_all(ranges));
        if (buffers.size() != ranges.size())
            return err(StorageError::invariant("text v3 range source returned the wrong membership probe count"));
        probed.clear();
        for (size_t i = 0; i < buffers.size(); ++i) {
            KORVEL_TRY(text_v3::check_range_length("document membership probe", buffers[i].size(), 16));
            probed.emplace(midpoints[i], *NodeId::from_bytes(buffers[i].view()));
        }
        for (size_t i = 0; i < states.size(); ++i) {
            State& s = states[i];
            if (s.low >= s.high) continue;
            const uint32_t mid = s.low + (s.high - s.low) / 2;
            auto it = probed.find(mid);
            if (it == probed.end())
                return err(StorageError::invariant("text v3 membership midpoint response is absent"));
            if (it->second == ids[i]) return true;
            if (it->second < ids[i]) {
                s.low = mid == UINT32_MAX ? UINT32_MAX : mid + 1;
            } else {
                s.high = mid;
            }
        }
    }
}

StorageResult<std::optional<std::vector<text::SearchHit>>> legacy_text_search(
    std::optional<uint64_t> k, const Snapshot& snapshot, std::string_view index, std::string_view label,
    const text::Bm25QueryTerms& query, const SearchWorkspacePool& pool, const env::Lookup& env) {
    const Manifest& manifest = snapshot.manifest();
    const bool described = std::any_of(manifest.text_indexes.begin(), manifest.text_indexes.end(),
                                       [&](const TextIndexDescriptor& t) { return t.name == index && t.label == label; });
    if (!described) return Answer();

    // No list means an in-memory write carries the label, so the persisted statistics no longer
    // describe the snapshot. Otherwise the list holds deleted nodes and nodes written without the
    // label.
    const std::optional<std::vector<NodeId>> found = KORVEL_TRY(memtable_changed_nodes(snapshot, label));
    if (!found) return Answer();
    const std::vector<NodeId>& changed = *found;

    Bm25SearchOutcome lsm = KORVEL_TRY(bm25_search(k, snapshot, index, query, {}, changed, pool, env));
    if (lsm.kind == Bm25SearchOutcome::Kind::Hits) return Answer(std::move(lsm.hits));
    // Past this line the outcome is neither hits nor a fallback, and the single older object is
    // tried.
    if (lsm.kind == Bm25SearchOutcome::Kind::Fallback) return Answer();

    const SearchBaseObject base = KORVEL_TRY(resolve_search_base_object(snapshot, SearchIndexKind::Text, index));
    // `segment` stays null for a legacy object and points into `base` for an adopted one, so
    // `base` must outlive it. `position` indexes `manifest.ssts`.
    const SearchSegmentRef* segment = nullptr;
    size_t position = 0;
    if (const auto* legacy = std::get_if<LegacyObject>(&base)) {
        position = legacy->descriptor_position;
    } else if (const auto* adopted = std::get_if<LsmBaseObject>(&base)) {
        position = adopted->descriptor_position;
        segment = &adopted->segment;
    } else {
        return Answer();
    }
    const SstDescriptor& d = manifest.ssts[position];

    std::unordered_map<NodeId, double> merged;
    {
        const std::optional<LegacyTextIndexHandle> opened = KORVEL_TRY(open_legacy_text_index(snapshot, d));
        if (!opened) return Answer();
        if (segment && !base_segment_consistent(*segment, d, *opened)) return Answer();
        Hits hits;
        if (const auto* decoded = std::get_if<LegacyTextIndexHandle::Decoded>(&opened->reader)) {
            // One changed node in the object forces the scan even if it would not be a hit, since
            // the document count and total length feed every score.
            if (decoded_documents_contain(**decoded, changed)) return Answer();
            auto scored = (*decoded)->search(k, query, pool, snapshot.read_context(), env);
            if (!scored) return unanswered_on_index_error(std::move(scored).error());
            hits = std::move(*scored);
        } else {
            const TextV3RangedReader& reader = *std::get<LegacyTextIndexHandle::Ranged>(opened->reader);
            auto present = ranged_documents_contain(reader, changed);
            if (!present) return unanswered_on_index_error(std::move(present).error());
            if (*present) return Answer();
            const text_v3::TextV3Query prepared{query.terms, query.phrases, query.prefixes};
            text_v3::TextV3SearchStats stats;
            const uint64_t result_limit = search_env::u64_or_default(kMaxResultBytesVar, kDefaultMaxResultBytes, env);
            auto scored = text_v3::search(k, reader, prepared, stats, result_limit, pool, snapshot.read_context());
            if (!scored) return unanswered_on_index_error(std::move(scored).error());
            hits = std::move(*scored);
        }
        for (const text::SearchHit& hit : hits) merge_hit(merged, hit);
    }

    Hits out;
    out.reserve(merged.size());
    for (const auto& [id, score] : merged) out.push_back({id, score});
    if (out.size() < kInsertionSortBelow) {
        text::TopK::insertion_sort(out);
    } else {
        text::sort_hits(out);
    }
    // The cut to k is correct only after the sort, because the map hands out its entries in
    // arbitrary order.
    if (k && out.size() > *k) out.resize(static_cast<size_t>(*k));
    return Answer(std::move(out));
}

}  // namespace korvel::search_lsm_read
