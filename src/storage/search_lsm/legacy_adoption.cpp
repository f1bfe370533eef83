/*
 * Builds a first search state around an index object that already exists as a whole, treating it
 * as the complete base segment. It checks the catalog entry, the ids, the base descriptor and the
 * Nodes tables in turn, and returns the first violated invariant with its number. Only then does
 * it assemble the segment, the coverage and the state. The manifest is only read, so installing
 * the returned state is up to the caller.
 */
#include "storage/search_lsm/legacy_adoption.h"

#include <algorithm>

#include "storage/search_lsm/barrier_encoder.h"
#include "storage/search_lsm/catalog_signature.h"

namespace korvel::search_lsm {

Result<SearchLsmState, SearchLsmInvariantError> register_legacy_base(const Manifest& manifest, SearchIndexKind kind,
                                                                    std::string_view index_name,
                                                                    const uuid::Bytes& base_id,
                                                                    const uuid::Bytes& generation_id,
                                                                    const uuid::Bytes& barrier_id) {
    auto fail = [&](uint8_t invariant, std::string message) {
        return err(SearchLsmInvariantError{std::string(index_name), std::move(message), invariant});
    };
    // Succeeds only if exactly one descriptor has the name, so the first-match lookup further down
    // finds that same descriptor.
    auto signature = catalog_signature_for(manifest, kind, index_name);
    if (!signature) return fail(1, "catalog descriptor is missing or ambiguous");
    const uuid::Bytes nil{};
    if (generation_id == nil || barrier_id == nil || generation_id == barrier_id) {
        return fail(1, "generation and barrier UUIDs must be distinct and non-nil");
    }

    const SstKind sst_kind = index_sst_kind(kind);
    const SstDescriptor* base = nullptr;
    bool repeated = false;
    // The loop goes on after the first match, since a second descriptor with the same id has to be
    // noticed and refused.
    for (const auto& d : manifest.ssts) {
        if (d.id != base_id) continue;
        if (base) repeated = true;
        else base = &d;
    }
    if (!base) return fail(4, "legacy base descriptor " + uuid::to_string(base_id) + " is missing");
    if (repeated || base->kind != sst_kind || base->scope != index_name) {
        return fail(4, "legacy base UUID is ambiguous or has the wrong kind/scope");
    }

    std::vector<const SstDescriptor*> nodes;
    for (const auto& d : manifest.ssts) {
        if (d.kind == SstKind::Nodes) nodes.push_back(&d);
    }
    if (nodes.empty()) return fail(6, "cannot register a physical legacy base without a visible Nodes SST");
    // Event numbers are handed out by position below, so sorting by id makes them independent of
    // the order of tables in the manifest.
    std::sort(nodes.begin(), nodes.end(), [](const SstDescriptor* a, const SstDescriptor* b) { return a->id < b->id; });
    for (const SstDescriptor* n : nodes) {
        // The base is taken to contain the events of all Nodes tables, so none may reach past its
        // highest LSN. With a base at 100, a table at 100 passes and one at 101 fails.
        if (n->max_lsn > base->max_lsn) {
            return fail(6, "Nodes SST " + uuid::to_string(n->id) + " at LSN " + std::to_string(n->max_lsn) +
                               " outruns legacy base LSN " + std::to_string(base->max_lsn));
        }
    }

    SearchSegmentRef seg;
    uint64_t rows = 0;
    if (kind == SearchIndexKind::Text) {
        const auto* t = std::get_if<TextIndexStats>(&base->kind_specific.value);
        if (!t) return fail(4, "legacy base descriptor has mismatched kind statistics");
        rows = t->doc_count;
        seg.format = SearchSegmentFormat::TextV3Base;
        seg.stats = SearchSegmentStats::text(SearchStatValue::of_absolute(t->doc_count),
                                             SearchStatValue::of_absolute(t->total_len), 0);
    } else {
        const VectorIndexDescriptor* d = first_vector_index(manifest, index_name);
        if (!d) return fail(1, "catalog descriptor is missing or ambiguous");  // step 1 rules this out
        // Set before the fingerprint is computed, which takes this list as input. The text branch
        // does not set it.
        seg.complete_filter_properties = native_filter_properties(manifest.schema.labels, d->label);
        const auto* v = std::get_if<VectorGraphStats>(&base->kind_specific.value);
        if (!v) return fail(4, "legacy base descriptor has mismatched kind statistics");
        rows = v->point_count;
        seg.format = SearchSegmentFormat::VectorV5Base;
        seg.stats = SearchSegmentStats::vector(SearchStatValue::of_absolute(v->point_count));
    }
    // The row count is stored in two places, and both have to agree because it becomes the
    // segment's mutation and live payload counts.
    if (rows != base->row_count) return fail(4, "legacy base row count disagrees with kind statistics");

    const uint64_t n = nodes.size();
    seg.sst_id = base_id;
    seg.role = SearchSegmentRole::Base;
    seg.payload = SearchPayloadMode::Complete;
    // Each Nodes table counts as one event. Three tables give the base the range [0, 3), and the
    // coverage entries below split it into [0, 1), [1, 2) and [2, 3).
    seg.event_ranges = {SearchEventRange{0, n}};
    seg.min_lsn = base->min_lsn;
    seg.max_lsn = base->max_lsn;
    seg.mutation_count = rows;
    seg.live_payload_count = rows;
    seg.suppress_count = 0;
    // Depends on the format and filter properties chosen above, so it has to come after both
    // branches. The field holds the fingerprint of the descriptor, not a hash of the object's
    // contents.
    seg.content_xxh3 = legacy_base_fingerprint(*base, seg.format, seg.complete_filter_properties);

    SearchLsmState s;
    s.index_name = std::string(index_name);
    s.kind = kind;
    s.catalog_signature = std::move(*signature);
    s.generation_id = generation_id;
    s.status = SearchLsmStatus::Active;
    // With n tables, events 0 to n-1 are used up by the base, so the next flushed event gets
    // number n and the base frontier sits at the same place.
    s.next_event_seq = n;
    s.base_frontier = n;
    s.segments.push_back(std::move(seg));
    for (uint64_t i = 0; i < n; ++i) {
        SearchCoverage c;
        c.node_sst_id = nodes[i]->id;
        c.node_sst_max_lsn = nodes[i]->max_lsn;
        c.event_ranges = {SearchEventRange{i, i + 1}};
        c.disposition = CoverageDisposition::segment();
        s.coverage.push_back(std::move(c));
    }
    // Only the id is recorded; no barrier object or descriptor is made here, so the caller has to
    // provide them under this id.
    s.compat_barrier_sst_id = barrier_id;
    return s;
}

}  // namespace korvel::search_lsm
