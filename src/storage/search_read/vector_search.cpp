/*
 * Answers a nearest-neighbour query over an index made of a base and deltas. It resolves and
 * verifies the index state, opens the segments within a memory limit, then repeats a pass: run one
 * round per segment, drop candidates superseded by a newer version in some delta, and merge the
 * survivors into the k best. If the merged result may still be incomplete, the rounds of the
 * responsible segments are enlarged and the pass starts over. Index trouble at any stage ends as a
 * Fallback outcome, leaving the answer to another path, while other errors are returned.
 */
#include "storage/search_read/vector_search.h"

#include <algorithm>
#include <set>

#include "ann/search.h"
#include "core/saturating.h"
#include "storage/cache/range_source.h"
#include "storage/read/snapshot.h"
#include "storage/search_read/catalog.h"
#include "storage/search_read/search_objects.h"
#include "storage/sst/text/v4/query_cursors.h"
#include "storage/sst/text/v4/query_filter.h"
#include "storage/sst/vector/v5/native_filter_covers.h"

namespace korvel::search_lsm_read {

namespace {

using Kind = VectorSearchOutcome::Kind;
using search_delta::SearchVersionRecord;

// Divides the pool's capacity into the largest candidate count a segment's round may be asked for.
constexpr uint64_t kBytesPerResult = 512;

// A failure of a step: Fallback for index errors, the error otherwise.
StorageResult<VectorSearchOutcome> fallback_or(StorageError e) {
    // Errors that are not about the index, such as an expired deadline, must reach the caller,
    // since another path would not cure them.
    if (is_index_error(e)) return VectorSearchOutcome::of(Kind::Fallback);
    return err(std::move(e));
}

struct HeapEntry {
    NodeId id;
    float score = 0.0f;
};

// Best first: the metric's direction under the IEEE total order, then the smaller NodeId.
struct Better {
    // Also used as the less-than relation of the result heap, which puts the worst entry in front.
    bool higher_better = true;
    bool operator()(const HeapEntry& a, const HeapEntry& b) const {
        const int32_t ka = ann::search::total_order_key(a.score), kb = ann::search::total_order_key(b.score);
        if (ka != kb) return higher_better ? ka > kb : ka < kb;
        return a.id < b.id;
    }
};

// What one segment contributed to a pass: candidates that survived the version check, whether the
// round returned all its matching rows, and whether it looked at every row. Drained is the
// stronger statement, as a fully scanned segment may still have matches beyond the budget.
struct Summary {
    uint64_t accepted = 0;
    bool drained = false;
    bool exhausted = false;
};

// Requires both the manifest's list and the segment's own footer to name the property. Each lookup
// is a binary search and depends on its list being sorted.
bool filter_property_listed(const OpenedVectorSegment& seg, const std::string& property) {
    const auto& complete = seg.ref.complete_filter_properties;
    if (!std::binary_search(complete.begin(), complete.end(), property)) return false;
    if (seg.delta) {
        const auto& dir = seg.delta->footer.filters;
        auto it = std::lower_bound(dir.begin(), dir.end(), property,
                                   [](const search_delta::FilterPropertyRef& p, const std::string& name) {
                                       return p.property < name;
                                   });
        return it != dir.end() && it->property == property;
    }
    const auto& names = seg.base->footer.filter_properties;
    return std::binary_search(names.begin(), names.end(), property);
}

// The newest record of each probe over the deltas' tables, or Fallback. `records[t][p]` is
// table t's answer for probe p.
enum class WinnerFault { None, Conflict };

// Takes the record with the highest LSN. The caller needs `any` as well as the winner: for a base
// row the mere presence of a record, even a deletion, is decisive. The winner points into
// `records` and is valid only as long as that batch.
WinnerFault winner_of(const std::vector<std::vector<std::optional<SearchVersionRecord>>>& records, size_t probe,
                      const SearchVersionRecord*& winner, bool& any) {
    winner = nullptr;
    any = false;
    for (const auto& table : records) {
        const auto& r = table[probe];
        if (!r) continue;
        any = true;
        if (winner == nullptr || r->lsn > winner->lsn) {
            winner = &*r;
        }
    }
    // Two records of one LSN must be the same version.
    for (size_t a = 0; a < records.size(); ++a) {
        const auto& ra = records[a][probe];
        if (!ra) continue;
        // Compares each pair of tables, not just those holding the winner, so contradictory
        // records of an older LSN are reported too. The same LSN with equal operation and
        // fingerprint is a harmless repeat.
        for (size_t b = a + 1; b < records.size(); ++b) {
            const auto& rb = records[b][probe];
            if (rb && rb->lsn == ra->lsn &&
                (rb->operation != ra->operation || rb->payload_fingerprint != ra->payload_fingerprint))
                return WinnerFault::Conflict;
        }
    }
    return WinnerFault::None;
}

// Scans the whole manifest instead of stopping at the first match, because an id listed twice is
// ambiguous and gives null, as do a wrong kind and a wrong scope.
const SstDescriptor* segment_descriptor(const Manifest& manifest, const SearchSegmentRef& ref,
                                        const std::string& index_name) {
    const SstDescriptor* found = nullptr;
    for (const SstDescriptor& d : manifest.ssts) {
        if (d.id != ref.sst_id) continue;
        if (found != nullptr) return nullptr;
        found = &d;
    }
    if (found == nullptr || found->kind != SstKind::VectorGraph || found->scope != index_name) return nullptr;
    return found;
}

}  // namespace

// Prepares the search: resolves the index, checks its barrier, finds its single descriptor and
// opens each segment. One segment that cannot be opened abandons the whole attempt, since leaving
// it out could hide newer versions or lose rows.
StorageResult<VectorSearchOutcome> vector_search(const Snapshot& snapshot, const std::string& index_name,
                                                 std::span<const float> query,
                                                 std::span<const NativeFilterTerm> filters, uint64_t k, uint64_t ef) {
    const Manifest& manifest = snapshot.manifest();
    const SearchIndexResolution resolution =
        SearchLsmCatalog::states_for_index(manifest, SearchIndexKind::Vector, index_name);
    // Has its own outcome, so the caller can tell an index without this kind of state from one
    // whose state could not be used.
    if (std::holds_alternative<LegacyDescriptor>(resolution)) return VectorSearchOutcome::of(Kind::NoSearchLsmState);
    // A generation whose only segment is an adopted version 5 base is read like any other.
    const SearchLsmState* state = nullptr;
    uuid::Bytes barrier_id{};
    if (const auto* lsm = std::get_if<Lsm>(&resolution)) {
        state = &lsm->state;
        barrier_id = lsm->barrier_sst_id;
    } else if (const auto* single = std::get_if<SingleBase>(&resolution)) {
        state = &single->state;
        barrier_id = single->barrier_sst_id;
    } else {
        return VectorSearchOutcome::of(Kind::Fallback);
    }
    // Done before any segment is opened, so a state that does not match its barrier costs no
    // further reads.
    if (!KORVEL_TRY(load_verified_barrier(snapshot, *state, barrier_id))) return VectorSearchOutcome::of(Kind::Fallback);

    const VectorIndexDescriptor* descriptor = nullptr;
    for (const VectorIndexDescriptor& d : manifest.vector_indexes) {
        if (d.name != index_name) continue;
        // Two descriptors of one name could disagree on metric or dimension, so neither is chosen.
        if (descriptor != nullptr) return VectorSearchOutcome::of(Kind::Fallback);
        descriptor = &d;
    }
    if (descriptor == nullptr) return VectorSearchOutcome::of(Kind::Fallback);
    const VectorIndexDescriptor index = *descriptor;
    const std::optional<uint64_t> total_points = search_lsm::sum_vector_segment_counts(state->segments);
    if (!total_points) return VectorSearchOutcome::of(Kind::Fallback);

    const SearchWorkspacePool& pool = search_workspace::pool();
    // Tracks the estimated memory of all opened readers together, starting with a flat amount per
    // segment.
    uint64_t resident = saturating_mul(kSegmentResidentBase, state->segments.size());
    std::vector<OpenedVectorSegment> opened;
    opened.reserve(state->segments.size());
    for (const SearchSegmentRef& ref : state->segments) {
        const SstDescriptor* d = segment_descriptor(manifest, ref, index_name);
        if (d == nullptr) return VectorSearchOutcome::of(Kind::Fallback);
        auto pinned = KORVEL_TRY(pin_segment_object(snapshot, *d));
        if (!pinned) return VectorSearchOutcome::of(Kind::Fallback);
        auto source = std::make_shared<const PinnedByteSource>(std::move(*pinned));
        OpenedVectorSegment seg;
        seg.ref = ref;
        uint64_t estimate = 0;
        if (ref.format == SearchSegmentFormat::VectorV5Base) {
            auto base = sst::vector::v5::open_segment(source, d->size_bytes);
            if (!base) return fallback_or(std::move(base).error());
            if (!predicates::native_filter_covers(1, base->get(), *d, ref)) return VectorSearchOutcome::of(Kind::Fallback);
            estimate = v5_resident_estimate(**base);
            seg.base = std::move(*base);
        } else if (ref.format == SearchSegmentFormat::VectorV6) {
            auto delta = vector::v6::open_for_reads(source, *state, ref, index);
            if (!delta) return fallback_or(std::move(delta).error());
            estimate = delta->resident_bytes;
            seg.delta = std::move(delta->segment);
        } else {
            return VectorSearchOutcome::of(Kind::Fallback);
        }
        resident = saturating_add(resident, estimate);
        // Tested after each segment, so opening stops as soon as the sum passes the pool's
        // capacity. A saturated sum counts as too large even if the capacity were UINT64_MAX.
        if (resident == UINT64_MAX || resident > pool.capacity_bytes()) return VectorSearchOutcome::of(Kind::Fallback);
        opened.push_back(std::move(seg));
    }
    for (const OpenedVectorSegment& seg : opened)
        if (seg.ref.sst_id == uuid::Bytes{}) return VectorSearchOutcome::of(Kind::Fallback);

    return search_opened_segments(opened, index, *total_points, query, filters, k, ef, pool, snapshot.read_context());
}

// Example: a node with 100 code bytes and 16 children counts 68 + 100 + 64 = 232, and ten pages
// count 560. Unlike the cache weight of the same segment, no key charge and no metric name are
// included.
uint64_t v5_resident_estimate(const sst::vector::v5::Segment& base) {
    uint64_t total = 0;
    for (const auto& node : base.footer.nodes)
        total = saturating_add(total, saturating_add(68 + node.codes.size(), saturating_mul(4, node.children.size())));
    total = saturating_add(total, saturating_mul(56, base.footer.pages.size()));
    for (const auto& name : base.footer.filter_properties) total = saturating_add(total, name.size());
    return total;
}

// Runs passes until the result is settled or no segment can be asked for more. Every round starts
// from scratch with its enlarged budget, so the merge state is rebuilt in each pass and nothing is
// carried over but the budgets and ef values.
StorageResult<VectorSearchOutcome> search_opened_segments(std::span<const OpenedVectorSegment> segments,
                                                          const VectorIndexDescriptor& descriptor,
                                                          uint64_t total_points, std::span<const float> query,
                                                          std::span<const NativeFilterTerm> filters, uint64_t k,
                                                          uint64_t ef, const SearchWorkspacePool& pool,
                                                          const ReadContext& ctx) {
    // Filters: canonical values, each property covered by every segment.
    std::vector<std::pair<std::string, std::vector<Value>>> given;
    given.reserve(filters.size());
    for (const NativeFilterTerm& t : filters) given.emplace_back(t.property, t.values);
    auto canonical = search_filter::canonical_filter_values(given);
    // Reported as a property of the query's filters, not as index trouble, hence not a Fallback.
    if (!canonical) return VectorSearchOutcome::of(Kind::FilterNotNative);
    for (const CanonicalFilter& f : *canonical)
        for (const OpenedVectorSegment& seg : segments)
            if (!filter_property_listed(seg, f.property)) return VectorSearchOutcome::of(Kind::FilterNotNative);

    const bool higher_better = descriptor.metric != Metric::Euclidean;
    const Better better{higher_better};
    // No more than the stored points can be returned, and a smaller target lets small indexes
    // finish early.
    const uint64_t k_eff = std::min(k, total_points);
    // Covers both k = 0 and an index without points. It comes after the filter checks, so an
    // unsupported filter is reported even here.
    if (k_eff == 0) {
        VectorSearchOutcome out = VectorSearchOutcome::of(Kind::Hits);
        out.total_points = total_points;
        out.complete_count = 0;
        return out;
    }
    // Example: a pool of 64 MiB gives 67108864 / 512 = 131072 candidates. The lower bound of 1
    // keeps a tiny pool from yielding a cap of zero.
    const uint64_t candidate_cap = std::max<uint64_t>(1, pool.capacity_bytes() / kBytesPerResult);
    if (k_eff > candidate_cap) return VectorSearchOutcome::of(Kind::Fallback);

    const size_t n = segments.size();
    std::vector<uint64_t> rows(n), budget(n), seg_ef(n);
    std::vector<size_t> deltas;  // positions of the deltas, last first
    for (size_t i = 0; i < n; ++i) {
        rows[i] = segments[i].delta ? segments[i].delta->footer.binding.segment.live_payload_count
                                    : segments[i].base->footer.point_count;
        // Starts at the smallest budget that could fill the result from this segment alone. It
        // cannot exceed the cap, as k_eff was checked above.
        budget[i] = std::min(rows[i], k_eff);
        seg_ef[i] = std::max<uint64_t>(ef, 1);
    }
    // The test decrements after comparing, which lets an unsigned index run down to 0 and also
    // handles zero segments.
    for (size_t i = n; i-- > 0;)
        if (segments[i].delta) deltas.push_back(i);

    while (true) {
        // Rounds, at most 16 at a time; the first failure in segment order ends the pass.
        std::vector<std::optional<SegmentRoundResult>> results(n);
        std::vector<size_t> active;
        for (size_t i = 0; i < n; ++i)
            if (budget[i] != 0) active.push_back(i);
        auto rounds = ctx.run_parallel(active.size(), kVectorRoundWidth, [&](size_t j) -> StorageResult<void> {
            const size_t i = active[j];
            VectorRound round;
            round.segment = &segments[i];
            round.query = query;
            round.filters = filters;
            round.canonical = *canonical;
            round.budget = budget[i];
            round.ef = seg_ef[i];
            // Each task writes only its own slot, so the parallel rounds need no lock.
            results[i] = KORVEL_TRY(vector_round(round, pool, ctx));
            return {};
        });
        // Invariant errors of a round, among them a query of the wrong dimension for a delta, end
        // as Fallback here.
        if (!rounds.ok()) return fallback_or(std::move(rounds.error()));

        std::vector<HeapEntry> heap;  // the worst on top
        heap.reserve(static_cast<size_t>(k_eff) + 1);
        // Mirrors the ids in the heap, so that a node offered by several segments takes one place.
        std::set<NodeId> in_heap;
        bool evicted = false;
        std::vector<Summary> summary(n);

        for (size_t i = 0; i < n; ++i) {
            if (budget[i] == 0) {
                // k_eff is above zero here, so a zero budget means a segment without rows: it has
                // nothing more to give.
                summary[i] = {0, true, true};
                continue;
            }
            if (!results[i]) return err(StorageError::invariant("vector segment round lost a result"));
            const SegmentRoundResult& round = *results[i];
            const auto& cands = round.candidates;
            uint64_t accepted = 0;
            // Candidates are checked in batches, so one lookup per delta answers many nodes and
            // the deadline is tested between batches.
            for (size_t start = 0; start < cands.size(); start += kWinnerProbeBatch) {
                KORVEL_TRY(ctx.check());
                const size_t count = std::min(kWinnerProbeBatch, cands.size() - start);
                std::vector<NodeId> probes(count);
                for (size_t p = 0; p < count; ++p) probes[p] = cands[start + p].node_id;
                std::vector<std::vector<std::optional<SearchVersionRecord>>> records(deltas.size());
                auto probed = ctx.run_parallel(deltas.size(), kVectorRoundWidth, [&](size_t t) -> StorageResult<void> {
                    // All deltas are asked about each candidate, including the delta it came from,
                    // because any of them may hold the newest version.
                    records[t] = KORVEL_TRY(segments[deltas[t]].delta->versions.read_pages(probes));
                    return {};
                });
                if (!probed.ok()) return fallback_or(std::move(probed.error()));
                for (const auto& table : records) {
                    if (table.size() != count) return VectorSearchOutcome::of(Kind::Fallback);  // wrong record count
                    // Answers are matched to probes by position. A record for another node would
                    // judge the wrong candidate, so the index is given up.
                    for (size_t p = 0; p < count; ++p)
                        if (table[p] && table[p]->node_id != probes[p]) return VectorSearchOutcome::of(Kind::Fallback);
                }
                for (size_t p = 0; p < count; ++p) {
                    const VectorCandidate& c = cands[start + p];
                    const SearchVersionRecord* winner = nullptr;
                    bool any = false;
                    if (winner_of(records, p, winner, any) == WinnerFault::Conflict)
                        return VectorSearchOutcome::of(Kind::Fallback);
                    // A delta row survives only if it is itself the newest version and live: LSN,
                    // fingerprint and id must all agree. A base row survives only if no delta has
                    // a record of its node. Example: node 7 in the base, with a deletion at LSN 20
                    // in a delta, is dropped although its score may be the best.
                    const bool survives =
                        c.from_delta ? winner != nullptr && winner->operation == SearchVersionRecord::Operation::Live &&
                                           winner->lsn == c.lsn && winner->payload_fingerprint == c.fingerprint &&
                                           winner->node_id == c.node_id
                                     : !any;
                    if (!survives) continue;
                    // Counted before the duplicate test, since the number describes how far this
                    // segment's list has been explored, not how many places it won.
                    ++accepted;
                    // A second copy is skipped, because surviving delta copies are the same
                    // version.
                    if (!in_heap.insert(c.node_id).second) continue;
                    heap.push_back({c.node_id, c.score});
                    std::push_heap(heap.begin(), heap.end(), better);
                    if (heap.size() > k_eff) {
                        std::pop_heap(heap.begin(), heap.end(), better);
                        // The id must leave with the entry. pop_heap has just moved the worst to
                        // the back, so the id is read before pop_back removes it.
                        in_heap.erase(heap.back().id);
                        heap.pop_back();
                        // Remembers that valid matches exist beyond the k returned, which rules
                        // out an exact total below.
                        evicted = true;
                    }
                }
            }
            summary[i].accepted = accepted;
            summary[i].exhausted = round.exhausted;
            // Example: a delta of 50 rows with a budget of 10 and 7 matches returns all 7 and is
            // drained after one round. With 12 matches it returns 10, so it is not, even though
            // every row was scanned.
            summary[i].drained = round.exhausted && round.matched <= budget[i] && round.matched == cands.size();
        }

        const bool all_drained = std::all_of(summary.begin(), summary.end(), [](const Summary& s) { return s.drained; });
        const bool full = heap.size() == k_eff;
        bool finish = all_drained;
        if (!finish && full) {
            // Candidates arrive best first, so once a segment has k_eff survivors, those behind
            // them in its ranking cannot displace the result. A segment with fewer survivors may
            // still hold a better one, unless it is drained.
            finish = std::all_of(summary.begin(), summary.end(),
                                 [&](const Summary& s) { return s.drained || s.accepted >= k_eff; });
        }
        if (finish) {
            std::sort(heap.begin(), heap.end(), better);
            VectorSearchOutcome out = VectorSearchOutcome::of(Kind::Hits);
            out.total_points = total_points;
            out.hits.reserve(heap.size());
            for (const HeapEntry& e : heap) out.hits.push_back({e.id, e.score});
            // The number of hits is the complete number of matches only if each segment was
            // drained and the heap never dropped one. Otherwise the field is left as it was.
            if (all_drained && !evicted) out.complete_count = out.hits.size();
            return out;
        }

        // Grow the rounds of the segments that may still hold better candidates.
        bool changed = false;
        auto grow_ef = [&](size_t i) {
            // Quadruples the breadth, for example 100, 400, 1600. At UINT64_MAX neither term
            // grows, and leaving `changed` untouched keeps the loop from repeating an identical
            // pass.
            const uint64_t next = std::max(saturating_mul(4, seg_ef[i]), saturating_inc(seg_ef[i]));
            if (next > seg_ef[i]) {
                seg_ef[i] = next;
                changed = true;
            }
        };
        for (size_t i = 0; i < n; ++i) {
            const Summary& s = summary[i];
            // Segments that cannot improve the result keep their budget and ef.
            if (s.drained || (full && s.accepted >= k_eff)) continue;
            // At the cap only a wider search can help. A segment that was already fully covered
            // has no such option, which is the case for every delta, since its rounds always
            // report exhausted.
            if (budget[i] >= candidate_cap) {
                if (s.exhausted) return VectorSearchOutcome::of(Kind::Fallback);
                grow_ef(i);
                continue;
            }
            // Every row was looked at and the budget allows all of them, yet the segment is not
            // drained. A larger round could not change that.
            if (budget[i] >= rows[i] && s.exhausted) return VectorSearchOutcome::of(Kind::Fallback);
            if (budget[i] < rows[i]) {
                const uint64_t missing = k_eff > s.accepted ? k_eff - s.accepted : 0;
                // At least doubles, so the number of passes stays logarithmic in the rows. With a
                // budget of 10, k_eff 10 and 4 survivors, the candidates are 20 and 10 + 6 = 16,
                // so 20 is asked for, cut to the row count and the cap.
                const uint64_t wanted =
                    std::max(saturating_mul(2, budget[i]), saturating_add(budget[i], std::max<uint64_t>(1, missing)));
                const uint64_t next = std::min({rows[i], candidate_cap, wanted});
                if (next > budget[i]) {
                    budget[i] = next;
                    changed = true;
                }
            }
            // Applies to the base only, and in addition to a larger budget, because unread leaves
            // may hold matches that no budget alone would reach.
            if (!s.exhausted) grow_ef(i);
        }
        // The next pass would repeat this one exactly, so the loop ends here. Otherwise a budget
        // or an ef has risen, and since both are bounded, the loop terminates.
        if (!changed) return VectorSearchOutcome::of(Kind::Fallback);
    }
}

}  // namespace korvel::search_lsm_read
