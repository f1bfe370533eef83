/*
 * Checks the search states of a manifest against its descriptors and catalog, and separately
 * decides whether an older whole-index object is still usable. validate_manifest builds one
 * ManifestIndex, then runs a fresh StateValidator per state, with a claims map shared between them
 * so that no two states can own the same descriptor. Inside a validator the order matters: the
 * segment checks collect the ids that the barrier and classification checks read, and the
 * structure check collects the sorted ranges that the ownership check reads. The first failure
 * travels up through KORVEL_TRY and ends the whole call.
 */
#include "storage/search_lsm/validate_manifest.h"

#include <algorithm>
#include <bit>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "storage/search_lsm/barrier_encoder.h"
#include "storage/search_lsm/catalog_signature.h"
#include "storage/search_lsm/uuid_hash.h"

namespace korvel::search_lsm {

namespace {

// Both containers iterate in no fixed order, so they serve lookups only; where the order decides
// which error comes first, a vector or the manifest itself is walked.
template <class V>
using IdMap = std::unordered_map<uuid::Bytes, V, UuidHash>;
using IdSet = std::unordered_set<uuid::Bytes, UuidHash>;

// These three tables are indexed by the numeric value of their enum, so their entries must stay in
// enumerator order, and a new enumerator needs an entry here before a message can print it.
constexpr std::string_view kFormatNames[] = {"Unknown", "VectorV5Base", "VectorV6", "TextV3Base", "TextV4"};
constexpr std::string_view kKindNames[] = {"Vector", "Text"};
constexpr std::string_view kRoleNames[] = {"Base", "Delta"};

std::string id_text(const uuid::Bytes& id) { return uuid::to_string(id); }

// The current format of a kind fits both roles, while the older one fits a base only: VectorV5Base
// passes as a vector base but fails as a vector delta. Unknown fits nothing.
bool format_fits(SearchIndexKind kind, SearchSegmentRole role, SearchSegmentFormat f) {
    using F = SearchSegmentFormat;
    if (kind == SearchIndexKind::Vector) {
        return f == F::VectorV6 || (role == SearchSegmentRole::Base && f == F::VectorV5Base);
    }
    return f == F::TextV4 || (role == SearchSegmentRole::Base && f == F::TextV3Base);
}

// Ties the descriptor kind to the alternative held in its statistics variant. Later code calls
// std::get on that variant, which throws on the wrong alternative, so this has to pass first.
bool stats_fit_kind(const SstDescriptor& d) {
    if (d.kind == SstKind::VectorGraph) return std::holds_alternative<VectorGraphStats>(d.kind_specific.value);
    if (d.kind == SstKind::TextIndex) return std::holds_alternative<TextIndexStats>(d.kind_specific.value);
    return false;
}

// The lookups shared by every state of one call.
struct ManifestIndex {
    // Keeps every descriptor that shares an id instead of the last one seen, so that a duplicate
    // can be told from a missing one. The pointers refer into the manifest's own list, which must
    // outlive this index and stay unchanged.
    IdMap<std::vector<const SstDescriptor*>> by_id;
    IdMap<std::pair<size_t, uint64_t>> nodes;  // id -> (count, max_lsn of the first)
    std::vector<uuid::Bytes> node_order;       // distinct Nodes ids in manifest order

    explicit ManifestIndex(const Manifest& m) {
        for (const SstDescriptor& d : m.ssts) {
            by_id[d.id].push_back(&d);
            if (d.kind != SstKind::Nodes) continue;
            // A new id starts at count 0 and is raised to 1 below; a repeat finds the existing
            // entry and only raises the count. Two Nodes tables with one id thus give count 2, the
            // first one's max_lsn and a single place in node_order.
            auto [it, fresh] = nodes.try_emplace(d.id, 0, d.max_lsn);
            if (fresh) node_order.push_back(d.id);
            ++it->second.first;
        }
    }
};

using Check = Result<void, SearchLsmInvariantError>;

// One state's checks, in the order the rules are numbered.
class StateValidator {
public:
    // Only references are stored, so the manifest, index, claims and state must outlive the
    // validator. The SST kind is worked out once because both the claim and the classification
    // checks compare against it.
    StateValidator(const Manifest& m, const ManifestIndex& index, IdMap<std::string>& claims, const SearchLsmState& s)
        : m_(m), index_(index), claims_(claims), s_(s), sst_kind_(index_sst_kind(s.kind)) {}

    // The order is part of the contract, since each step relies on what the earlier ones
    // established. Segments come before the barrier because barrier() looks for its id among the
    // segment ids.
    Check run() {
        KORVEL_TRY(identity());
        for (const auto& seg : s_.segments) KORVEL_TRY(segment(seg));
        KORVEL_TRY(barrier());
        // A state that is not Active stops here, so its ranges, coverage, ownership and statistics
        // may still be incomplete. Its descriptors have been claimed by now and stay closed to
        // other states.
        if (s_.status != SearchLsmStatus::Active) return {};
        KORVEL_TRY(classification());
        KORVEL_TRY(structure());
        KORVEL_TRY(coverage());
        KORVEL_TRY(ownership());
        KORVEL_TRY(statistics());
        return conflicts();
    }

private:
    SearchLsmInvariantError fail(uint8_t invariant, std::string message) const {
        return SearchLsmInvariantError{s_.index_name, std::move(message), invariant};
    }

    // The signature is computed anew from the manifest and compared with the one stored in the
    // state, so a declaration that changed after registration is caught before its segments are
    // looked at.
    Check identity() {
        auto sig = catalog_signature_for(m_, s_.kind, s_.index_name);
        if (!sig) return err(fail(1, "catalog descriptor is missing or ambiguous"));
        if (*sig != s_.catalog_signature) {
            return err(fail(1, "catalog signature does not match the registered descriptor/schema"));
        }
        if (s_.generation_id == uuid::Bytes{}) return err(fail(1, "generation UUID is nil"));
        return {};
    }

    // Claims `id` for this state and returns its single descriptor (rules 5.2 to 5.4; the
    // kind/scope rule reports under `kind_invariant`).
    Result<const SstDescriptor*, SearchLsmInvariantError> owned_descriptor(const uuid::Bytes& id,
                                                                          uint8_t kind_invariant) {
        const std::string id_s = id_text(id);
        // The claim comes before the lookups. As the map outlives this validator, a second state
        // naming the same id fails here, and the message gives the index that claimed it first.
        if (auto it = claims_.find(id); it != claims_.end()) {
            return err(fail(4, "descriptor " + id_s + " is already claimed by '" + it->second + "'"));
        }
        claims_.emplace(id, s_.index_name);
        auto found = index_.by_id.find(id);
        if (found == index_.by_id.end()) return err(fail(4, "descriptor " + id_s + " is missing"));
        if (found->second.size() > 1) return err(fail(4, "descriptor UUID " + id_s + " is not unique"));
        const SstDescriptor* d = found->second.front();
        // Scope is compared as well as kind, so a segment built for another index of the same kind
        // is refused.
        if (d->kind != sst_kind_ || d->scope != s_.index_name) {
            return err(fail(kind_invariant, "descriptor " + id_s + " has kind/scope " +
                                                std::string(sst_kind_name(d->kind)) + "/'" + d->scope +
                                                "', expected " + std::string(sst_kind_name(sst_kind_)) + "/'" +
                                                s_.index_name + "'"));
        }
        if (!stats_fit_kind(*d)) {
            return err(fail(kind_invariant, "descriptor " + id_s + " has mismatched kind statistics"));
        }
        return d;
    }

    Check segment(const SearchSegmentRef& seg) {
        const std::string id_s = id_text(seg.sst_id);
        // This test must precede the claim: a segment repeated within one state would otherwise be
        // reported as already claimed by that very state.
        if (!segment_ids_.insert(seg.sst_id).second) {
            return err(fail(4, "segment " + id_s + " is listed more than once"));
        }
        const SstDescriptor* d = KORVEL_TRY(owned_descriptor(seg.sst_id, 4));
        // Runs after owned_descriptor, which has matched the statistics variant to the
        // descriptor's kind.
        if (s_.kind == SearchIndexKind::Vector) KORVEL_TRY(vector_configuration(*d));
        if (!format_fits(s_.kind, seg.role, seg.format)) {
            return err(fail(4, "segment " + id_s + " format " +
                                   std::string(kFormatNames[static_cast<size_t>(seg.format)]) + " is invalid for " +
                                   std::string(kKindNames[static_cast<size_t>(s_.kind)]) + " " +
                                   std::string(kRoleNames[static_cast<size_t>(seg.role)])));
        }
        // Bounds are compared only when the segment has mutations; with a count of zero their
        // order is not tested here, though they must still equal the descriptor's bounds below.
        if (seg.mutation_count != 0 && seg.min_lsn > seg.max_lsn) {
            return err(fail(4, "segment " + id_s + " has reversed LSN bounds"));
        }
        uint64_t sum = 0;
        // Live 3 and suppressed 2 require a mutation count of 5. The overflow test is needed
        // because a wrapped sum could happen to equal a small stored count.
        if (__builtin_add_overflow(seg.live_payload_count, seg.suppress_count, &sum) || sum != seg.mutation_count) {
            return err(fail(4, "segment " + id_s + " mutation counts do not add up"));
        }
        const auto& props = seg.complete_filter_properties;
        for (size_t i = 1; i < props.size(); ++i) {
            // Strict order also rules out duplicates, as two equal neighbours fail the comparison.
            // An empty or single-entry list passes.
            if (!(props[i - 1] < props[i])) {
                return err(fail(4, "segment " + id_s + " filter properties are not strictly sorted"));
            }
        }
        if (seg.min_lsn != d->min_lsn || seg.max_lsn != d->max_lsn) {
            return err(fail(4, "segment " + id_s + " LSN bounds disagree with its descriptor"));
        }
        // An older whole-index object holds live payloads only, so the suppress count must be zero
        // and the mutation, live and row counts must all agree. A base of 100 rows needs 100 live
        // payloads and 100 mutations.
        if (seg.format == SearchSegmentFormat::VectorV5Base || seg.format == SearchSegmentFormat::TextV3Base) {
            if (seg.role != SearchSegmentRole::Base || seg.suppress_count != 0 ||
                seg.mutation_count != seg.live_payload_count || d->row_count != seg.live_payload_count) {
                return err(fail(4, "legacy base segment " + id_s + " has inconsistent physical counts"));
            }
            // The fingerprint is recomputed from the descriptor, format and filter properties, so
            // a change to one of these inputs without an update of the stored value is caught
            // here.
            if (legacy_base_fingerprint(*d, seg.format, props) != seg.content_xxh3) {
                return err(fail(4, "legacy base segment " + id_s + " descriptor/footer fingerprint disagrees"));
            }
        }
        return {};
    }

    Check vector_configuration(const SstDescriptor& d) {
        const VectorIndexDescriptor* cat = first_vector_index(m_, s_.index_name);
        if (!cat) return err(fail(1, "vector catalog descriptor disappeared during validation"));
        const auto& v = std::get<VectorGraphStats>(d.kind_specific.value);
        // Alpha is compared by bit pattern, not by float equality: a NaN matches an identical NaN,
        // while 0.0 and -0.0 count as different.
        if (v.dim != cat->dim || v.metric != kMetricNames[static_cast<size_t>(cat->metric)] || v.r != cat->r ||
            v.l_build != cat->l_build || std::bit_cast<uint32_t>(v.alpha) != std::bit_cast<uint32_t>(cat->alpha)) {
            return err(fail(4, "segment descriptor " + id_text(d.id) + " disagrees with its catalog configuration"));
        }
        return {};
    }

    // A missing barrier is an error for an Active state only. One that is present gets checked
    // whatever the status, and is claimed like a segment.
    Check barrier() {
        if (!s_.compat_barrier_sst_id) {
            if (s_.status == SearchLsmStatus::Active) {
                return err(fail(3, "active generation has no compatibility barrier"));
            }
            return {};
        }
        const uuid::Bytes& id = *s_.compat_barrier_sst_id;
        // Asked before the claim so that the overlap is reported under rule 3; owned_descriptor
        // would find the id already claimed and report rule 4.
        if (segment_ids_.count(id)) return err(fail(3, "compatibility barrier is also listed as a data segment"));
        const SstDescriptor* d = KORVEL_TRY(owned_descriptor(id, 3));
        if (!is_search_lsm_barrier(*d)) return err(fail(3, "barrier descriptor is not the canonical zero-valued artifact"));
        return {};
    }

    // The reverse of the segment checks: those show that each listed id has a descriptor, this one
    // that each descriptor of this kind and scope is listed. A physical object left out of the
    // state therefore fails here.
    Check classification() {
        for (const SstDescriptor& d : m_.ssts) {
            if (d.kind != sst_kind_ || d.scope != s_.index_name) continue;
            if (s_.compat_barrier_sst_id && d.id == *s_.compat_barrier_sst_id) continue;
            if (!segment_ids_.count(d.id)) return err(fail(4, "physical descriptor " + id_text(d.id) + " is not classified"));
        }
        return {};
    }

    // Works on half-open event ranges. Segments may interleave, so ordering by first event does
    // not prove them disjoint: 10..12 with 14..16, followed by 13..15, is in order yet collides at
    // 14.
    Check structure() {
        const auto& segs = s_.segments;
        for (size_t i = 0; i < segs.size(); ++i) {
            // Rejects an empty list, which makes the front() calls below valid for this segment
            // and for the one before it, checked in the previous round.
            KORVEL_TRY(validate_ranges(s_, segs[i].event_ranges, 5, "segment"));
            if (i > 0 && segs[i].event_ranges.front().start <= segs[i - 1].event_ranges.front().start) {
                return err(fail(5, "segments are not strictly ordered by first event"));
            }
            if (i > 0 && segs[i].role == SearchSegmentRole::Base) return err(fail(5, "base is not the first segment"));
        }
        const bool has_base = !segs.empty() && segs.front().role == SearchSegmentRole::Base;
        // The frontier is set exactly when the first segment is a base. A state of deltas alone,
        // or with no segments at all, must leave it unset.
        if (has_base != s_.base_frontier.has_value()) return err(fail(5, "base_frontier and base segment disagree"));
        if (has_base) {
            const uint64_t frontier = *s_.base_frontier;
            const auto& base = segs.front().event_ranges;
            if (frontier == 0 || base.size() != 1 || base[0].start != 0 || base[0].end != frontier) {
                return err(fail(5, "base must own exactly the contiguous prefix 0..base_frontier"));
            }
            // Every range is tested, not just the first of each delta. With a frontier of 10, a
            // delta may start at 10 but not at 9.
            for (size_t i = 1; i < segs.size(); ++i) {
                for (const auto& r : segs[i].event_ranges) {
                    if (r.start < frontier) return err(fail(5, "delta begins before the base frontier"));
                }
            }
        }
        segment_ranges_.clear();
        for (const auto& seg : segs) {
            segment_ranges_.insert(segment_ranges_.end(), seg.event_ranges.begin(), seg.event_ranges.end());
        }
        // Once sorted by start, comparing neighbours is enough to find any overlap. The sorted
        // list is kept for ownership(), whose binary search needs it ordered and disjoint.
        sort_by_start(segment_ranges_);
        for (size_t i = 1; i < segment_ranges_.size(); ++i) {
            if (segment_ranges_[i].start < segment_ranges_[i - 1].end) {
                return err(fail(5, "segment event ranges overlap"));
            }
        }
        return {};
    }

    // Matches coverage entries and Nodes tables one to one. The loop over the entries rejects
    // repeats, unknown ids and stale LSNs, and the loop over the tables then finds those without
    // an entry.
    Check coverage() {
        IdSet seen;
        for (const SearchCoverage& c : s_.coverage) {
            const std::string id_s = id_text(c.node_sst_id);
            if (!seen.insert(c.node_sst_id).second) {
                return err(fail(6, "Nodes SST " + id_s + " has more than one coverage entry"));
            }
            auto it = index_.nodes.find(c.node_sst_id);
            if (it == index_.nodes.end()) return err(fail(6, "coverage references missing Nodes SST " + id_s));
            if (it->second.first > 1) return err(fail(6, "Nodes SST UUID " + id_s + " is not unique"));
            if (c.node_sst_max_lsn != it->second.second) {
                return err(fail(6, "coverage max LSN for " + id_s + " is " + std::to_string(c.node_sst_max_lsn) +
                                       ", descriptor has " + std::to_string(it->second.second)));
            }
            KORVEL_TRY(validate_ranges(s_, c.event_ranges, 6, "coverage"));
        }
        // Walking node_order instead of the hash map makes the first uncovered table reported
        // follow manifest order.
        for (const uuid::Bytes& id : index_.node_order) {
            if (!seen.count(id)) return err(fail(6, "Nodes SST " + id_text(id) + " has no coverage entry"));
        }
        return {};
    }

    Check ownership() {
        const auto& empty = s_.proven_empty_event_ranges;
        // The proven-empty list may be absent altogether, but validate_ranges refuses an empty
        // list, hence the guard.
        if (!empty.empty()) KORVEL_TRY(validate_ranges(s_, empty, 7, "proven-empty"));
        std::vector<SearchEventRange> all = segment_ranges_;
        all.insert(all.end(), empty.begin(), empty.end());
        sort_by_start(all);
        // Sweeps segment and proven-empty ranges together, with `end` as the first event not yet
        // owned. Segments 0..4 and 6..9 with proven-empty 4..6 move it to 4, 6 and 9, so
        // next_event_seq must be 9. Had the empty range been 5..6, its start would exceed 4 and
        // show a gap. With no ranges, next_event_seq must be 0.
        uint64_t end = 0;
        for (const auto& r : all) {
            if (r.start > end) return err(fail(7, "search event coverage has a gap"));
            if (r.start < end) return err(fail(7, "search events have multiple owners"));
            end = r.end;
        }
        if (end != s_.next_event_seq) {
            return err(fail(7, "event ownership ends at " + std::to_string(end) + ", next_event_seq is " +
                                   std::to_string(s_.next_event_seq)));
        }
        std::vector<SearchEventRange> empty_sorted = empty;
        sort_by_start(empty_sorted);
        for (const SearchCoverage& c : s_.coverage) {
            using K = CoverageDisposition::Kind;
            const std::vector<SearchEventRange>* owners = nullptr;
            // Each disposition selects the list its ranges must lie in. LogicalRewrite has no such
            // list: `continue` moves on to the next coverage entry, so only its input digest is
            // tested.
            switch (c.disposition.kind) {
                case K::Unknown:
                    return err(fail(7, "active coverage has unknown disposition"));
                case K::Segment:
                    owners = &segment_ranges_;
                    break;
                case K::ProvenEmpty:
                    if (c.disposition.classifier_version == 0 || c.disposition.before_after_digest == 0) {
                        return err(fail(7, "ProvenEmpty coverage has a zero classifier version or digest"));
                    }
                    owners = &empty_sorted;
                    break;
                case K::LogicalRewrite:
                    if (c.disposition.input_coverage_digest == 0) {
                        return err(fail(7, "LogicalRewrite coverage has input digest zero"));
                    }
                    continue;
            }
            for (const auto& r : c.event_ranges) {
                // A coverage range must fit within one owner range. Owners 0..4 and 4..8 do not
                // hold 2..6, even though together they own all its events.
                if (!inside_one(*owners, r)) {
                    return err(fail(7, "coverage disposition for Nodes SST " + id_text(c.node_sst_id) +
                                           " disagrees with event ownership"));
                }
            }
        }
        return {};
    }

    // Applies one statistic to its running total by the position rule.
    Check apply(const SearchSegmentRef& seg, const SearchStatValue& v, uint64_t& total, std::string_view name) {
        const std::string n(name);
        // A base sets the total outright and a delta adjusts it. structure() has already forced
        // the base to be first, so no delta's effect is overwritten; without a base the total
        // starts at 0.
        if (seg.role == SearchSegmentRole::Base) {
            if (v.kind != SearchStatValue::Kind::Absolute) return err(fail(8, "base " + n + " is signed instead of absolute"));
            total = v.absolute;
            return {};
        }
        if (v.kind != SearchStatValue::Kind::Delta) return err(fail(8, "delta " + n + " is absolute instead of signed"));
        bool in_range;
        if (v.delta >= 0) {
            // On overflow the builtin still stores the wrapped value in the total, which does no
            // harm because the error below ends the validation.
            in_range = !__builtin_add_overflow(total, static_cast<uint64_t>(v.delta), &total);
        } else {
            // Subtracting in unsigned arithmetic gives the size of a negative delta without signed
            // overflow: -7 becomes 7. A total of 5 is then too small, so the delta is refused
            // instead of wrapping.
            const uint64_t magnitude = uint64_t{0} - static_cast<uint64_t>(v.delta);  // INT64_MIN too
            in_range = total >= magnitude;
            if (in_range) total -= magnitude;
        }
        if (!in_range) return err(fail(8, n + " overflows or becomes negative"));
        return {};
    }

    // Totals are tested after each segment, not just at the end, so a delta that takes a count
    // below zero fails even if a later one would restore it.
    Check statistics() {
        uint64_t docs = 0, len = 0, live = 0;
        for (const auto& seg : s_.segments) {
            if (s_.kind == SearchIndexKind::Text) {
                if (seg.stats.kind != SearchSegmentStats::Kind::Text) {
                    return err(fail(8, "text segment has non-text statistics"));
                }
                if (seg.stats.term_df_violation_count != 0) {
                    return err(fail(8, "text segment reports invalid/overflowing term document frequencies"));
                }
                KORVEL_TRY(apply(seg, seg.stats.doc_count, docs, "doc_count"));
                KORVEL_TRY(apply(seg, seg.stats.total_len, len, "total_len"));
                // If deltas bring 10 documents and length 500 down to 0 and 20, the leftover
                // length shows that the statistics do not belong together.
                if (docs == 0 && len != 0) return err(fail(8, "zero-document corpus has non-zero total length"));
            } else {
                if (seg.stats.kind != SearchSegmentStats::Kind::Vector) {
                    return err(fail(8, "vector segment has non-vector statistics"));
                }
                KORVEL_TRY(apply(seg, seg.stats.live_count, live, "live_count"));
            }
        }
        return {};
    }

    // Conflicts are only counted here, not searched for: a nonzero count on the state or on one of
    // its segments is enough to fail.
    Check conflicts() {
        bool any = s_.equal_lsn_conflict_count != 0;
        for (const auto& seg : s_.segments) any = any || seg.equal_lsn_conflict_count != 0;
        if (any) return err(fail(10, "equal-LSN records with different payload fingerprints were reported"));
        return {};
    }

    static void sort_by_start(std::vector<SearchEventRange>& v) {
        std::sort(v.begin(), v.end(), [](const SearchEventRange& a, const SearchEventRange& b) {
            return a.start < b.start || (a.start == b.start && a.end < b.end);
        });
    }

    // `sorted` holds disjoint ranges ordered by start: the one that could hold `r` is the last
    // starting at or before it.
    static bool inside_one(const std::vector<SearchEventRange>& sorted, const SearchEventRange& r) {
        // For owners 0..4 and 6..9, the range 3..5 finds 6..9 as the first later start, steps back
        // to 0..4 and fails because 5 is past 4. A range starting before the first owner has
        // nothing to step back to.
        auto it = std::upper_bound(sorted.begin(), sorted.end(), r.start,
                                   [](uint64_t start, const SearchEventRange& x) { return start < x.start; });
        if (it == sorted.begin()) return false;
        --it;
        return it->start <= r.start && r.end <= it->end;
    }

    const Manifest& m_;
    const ManifestIndex& index_;
    // Shared with the validators of the other states in the same call, unlike the two containers
    // below, which start empty for each state.
    IdMap<std::string>& claims_;
    const SearchLsmState& s_;
    const SstKind sst_kind_;
    // Filled by segment() and read by barrier() and classification().
    IdSet segment_ids_;
    std::vector<SearchEventRange> segment_ranges_;  // all segment ranges, sorted by start
};

}  // namespace

Result<void, SearchLsmInvariantError> validate_ranges(const SearchLsmState& state,
                                                      std::span<const SearchEventRange> ranges, uint8_t invariant,
                                                      std::string_view label) {
    const std::string l(label);
    auto fail = [&](std::string message) {
        return err(SearchLsmInvariantError{state.index_name, std::move(message), invariant});
    };
    if (ranges.empty()) return fail(l + " has no event ranges");
    for (size_t i = 0; i < ranges.size(); ++i) {
        const auto& r = ranges[i];
        // Ends are exclusive, so with next_event_seq 10 the range 8..10 passes, while 8..11 and
        // the empty 8..8 fail.
        if (!(r.start < r.end && r.end <= state.next_event_seq)) {
            return fail(l + " has invalid event range " + std::to_string(r.start) + ".." + std::to_string(r.end) +
                        " for frontier " + std::to_string(state.next_event_seq));
        }
        // Touching ranges such as 0..4 and 4..6 are allowed. As each range is known to be
        // non-empty, comparing neighbours keeps the whole list ordered and disjoint.
        if (i > 0 && r.start < ranges[i - 1].end) return fail(l + " ranges overlap or are out of order");
    }
    return {};
}

Result<void, SearchLsmInvariantError> validate_manifest(const Manifest& manifest) {
    const ManifestIndex index(manifest);
    IdMap<std::string> claims;
    // The views point at names inside the manifest, so nothing is copied. The kind is part of the
    // key, which lets a text and a vector index share a name.
    std::set<std::pair<SearchIndexKind, std::string_view>> seen;
    for (const SearchLsmState& s : manifest.search_lsm) {
        if (!seen.emplace(s.kind, s.index_name).second) {
            return err(SearchLsmInvariantError{s.index_name, "more than one state has the same kind and index name", 2});
        }
        KORVEL_TRY(StateValidator(manifest, index, claims, s).run());
    }
    return {};
}

bool legacy_index_is_current(const Manifest& manifest, SearchIndexKind kind, std::string_view index_name,
                             uint64_t lsn) {
    for (const auto& s : manifest.search_lsm) {
        // A state of any status rules the older object out, even one that is still being built.
        if (s.kind == kind && s.index_name == index_name) return false;
    }
    const SstKind sst_kind = index_sst_kind(kind);
    const SstDescriptor* object = nullptr;
    for (const auto& d : manifest.ssts) {
        // A barrier has the kind and scope of its index, so without this exception it would count
        // as a second object and make the answer false.
        if (d.kind != sst_kind || d.scope != index_name || is_search_lsm_barrier(d)) continue;
        if (object) return false;
        object = &d;
    }
    if (!object || object->max_lsn < lsn) return false;
    // The lookups below dereference their result, so a missing declaration has to be turned away
    // first.
    if (!catalog_signature_for(manifest, kind, index_name)) return false;
    std::string build_form, json_form;
    if (kind == SearchIndexKind::Text) {
        const TextIndexDescriptor* d = first_text_index(manifest, index_name);
        build_form = text_catalog_signature(*d);
        json_form = text_descriptor_json(*d);
    } else {
        const VectorIndexDescriptor* d = first_vector_index(manifest, index_name);
        build_form = vector_catalog_signature(manifest.schema.labels, *d);
        json_form = vector_descriptor_json(manifest.schema.labels, *d);
    }
    for (const auto& b : manifest.search_index_builds) {
        // One matching record suffices. It must reach `lsn` on its own account: for lsn 40, a
        // record at 39 does not count even when the object itself reaches 40.
        if (b.kind == sst_kind && b.name == index_name && b.max_node_lsn >= lsn &&
            (b.catalog_signature == build_form || b.catalog_signature == json_form)) {
            return true;
        }
    }
    return false;
}

}  // namespace korvel::search_lsm
