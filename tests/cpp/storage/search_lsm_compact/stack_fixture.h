// Hand-made manifests holding one search index's segment stack, valid for the search store's
// manifest validation: a catalog declaring text "docs" and vector "emb" over label Doc, and
// helpers that append a base, deltas and proven-empty events the way flushes would.
#pragma once

#include <string>

#include "../search_lsm/search_lsm_fixtures.h"
#include "storage/compact/prepared_compaction.h"
#include "storage/search_lsm/barrier_encoder.h"
#include "storage/search_lsm/catalog_signature.h"
#include "storage/search_lsm/compaction_policy.h"
#include "storage/search_lsm/validate_manifest.h"

namespace korvel::search_compact_test {

using search_lsm_test::index_sst;
using search_lsm_test::nodes_sst;

// Ids of one test: distinct from each other and from the fixtures' id_of range.
struct Ids {
    uint64_t next = 1;
    uuid::Bytes operator()() {
        uuid::Bytes b{};
        b[0] = 0x07;
        for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<uint8_t>(next >> (8 * i));
        ++next;
        return b;
    }
};

inline Manifest catalog_manifest() {
    Manifest m = search_lsm_test::valid_manifest();
    m.ssts.clear();
    m.search_lsm.clear();
    return m;
}

inline SearchLsmState& state_of(Manifest& m, SearchIndexKind kind) {
    for (auto& s : m.search_lsm)
        if (s.kind == kind) return s;
    throw std::logic_error("no state of that kind");
}

inline const char* index_name(SearchIndexKind kind) { return kind == SearchIndexKind::Text ? "docs" : "emb"; }

// An active state without segments, with its barrier; `name` must be declared in the catalog.
inline SearchLsmState& add_state(Manifest& m, SearchIndexKind kind, Ids& ids, std::string name = {}) {
    SearchLsmState s;
    s.index_name = name.empty() ? index_name(kind) : name;
    s.kind = kind;
    s.catalog_signature = search_lsm::catalog_signature_for(m, kind, s.index_name).value();
    s.generation_id = ids();
    s.status = SearchLsmStatus::Active;
    s.compat_barrier_sst_id = ids();
    m.ssts.push_back(search_lsm::barrier_descriptor(s, *s.compat_barrier_sst_id, 0, "sst/level0/b.slb", 100));
    m.search_lsm.push_back(s);
    return m.search_lsm.back();
}

// Statistics of one segment: `n` documents (5 tokens each) or vectors; absolute on a base.
inline SearchSegmentStats stats_of(SearchIndexKind kind, SearchSegmentRole role, int64_t n) {
    auto v = [&](int64_t x) {
        return role == SearchSegmentRole::Base ? SearchStatValue::of_absolute(static_cast<uint64_t>(x))
                                               : SearchStatValue::of_delta(x);
    };
    if (kind == SearchIndexKind::Text) return SearchSegmentStats::text(v(n), v(5 * n), 0);
    return SearchSegmentStats::vector(v(n));
}

// A Nodes table flushed with the events [start, end), covered by `disposition` in every state.
inline void add_nodes(Manifest& m, Ids& ids, uint64_t start, uint64_t end, CoverageDisposition disposition,
                      uint64_t max_lsn) {
    SstDescriptor d = nodes_sst(0, max_lsn);
    d.id = ids();
    m.ssts.push_back(d);
    for (auto& s : m.search_lsm) {
        SearchCoverage c;
        c.node_sst_id = d.id;
        c.node_sst_max_lsn = max_lsn;
        c.event_ranges = {{start, end}};
        c.disposition = disposition;
        s.coverage.push_back(c);
    }
}

// Appends a segment owning the next `events` events (a base must come first), with its
// descriptor and, when `nodes`, the Nodes table the events came from. Returns the segment id.
inline uuid::Bytes append_segment(Manifest& m, SearchIndexKind kind, Ids& ids, SearchSegmentRole role, int64_t n,
                                  uint64_t events = 1, bool nodes = true, uint64_t size_bytes = 4096) {
    SearchLsmState& s = state_of(m, kind);
    const uint64_t start = s.next_event_seq, end = start + events;
    const uint64_t lsn = 10 * end;
    SstDescriptor d = index_sst(0, search_lsm::index_sst_kind(kind), s.index_name, lsn - 5, lsn);
    d.id = ids();
    d.size_bytes = size_bytes;
    SearchSegmentRef seg;
    seg.sst_id = d.id;
    seg.role = role;
    seg.format = kind == SearchIndexKind::Text ? SearchSegmentFormat::TextV4 : SearchSegmentFormat::VectorV6;
    seg.event_ranges = {{start, end}};
    seg.min_lsn = d.min_lsn;
    seg.max_lsn = d.max_lsn;
    seg.live_payload_count = static_cast<uint64_t>(n < 0 ? -n : n) + 1;
    seg.suppress_count = role == SearchSegmentRole::Base ? 0 : 1;
    seg.mutation_count = seg.live_payload_count + seg.suppress_count;
    seg.stats = stats_of(kind, role, n);
    d.row_count = seg.mutation_count;
    m.ssts.push_back(d);
    s.segments.push_back(seg);
    s.next_event_seq = end;
    if (role == SearchSegmentRole::Base) s.base_frontier = end;
    if (nodes) add_nodes(m, ids, start, end, CoverageDisposition::segment(), lsn);
    return d.id;
}

// Events [next, next + events) that produced no search mutation.
inline void append_empty(Manifest& m, SearchIndexKind kind, Ids& ids, uint64_t events = 1, bool nodes = true) {
    SearchLsmState& s = state_of(m, kind);
    const uint64_t start = s.next_event_seq, end = start + events;
    s.proven_empty_event_ranges.push_back({start, end});
    s.next_event_seq = end;
    if (nodes) add_nodes(m, ids, start, end, CoverageDisposition::proven_empty(1, 0xE0 + end), 10 * end);
}

// A base of `base` (none when negative) and `deltas` deltas of one document each, one event
// each, with their Nodes tables when `nodes`.
inline Manifest stack(SearchIndexKind kind, int64_t base, int deltas, Ids& ids, bool nodes = true) {
    Manifest m = catalog_manifest();
    add_state(m, kind, ids);
    if (base >= 0) append_segment(m, kind, ids, SearchSegmentRole::Base, base, 1, nodes);
    for (int i = 0; i < deltas; ++i) append_segment(m, kind, ids, SearchSegmentRole::Delta, 1, 1, nodes);
    return m;
}

inline SstDescriptor& sst_by_id(Manifest& m, const uuid::Bytes& id) {
    for (auto& d : m.ssts)
        if (d.id == id) return d;
    throw std::logic_error("no such descriptor");
}

inline search_lsm::SearchLsmCompactionPolicy policy(uint64_t compact_segments, uint64_t max_segments) {
    search_lsm::SearchLsmCompactionPolicy p;
    p.compact_segments = compact_segments;
    p.max_segments = max_segments;
    return p;
}

// "ok", or the error's display text.
template <class T>
std::string error_of(const StorageResult<T>& r) {
    return r ? std::string("ok") : r.error().message();
}

inline std::string validation_text(const Manifest& m) {
    auto v = search_lsm::validate_manifest(m);
    return v ? std::string() : v.error().display();
}

// The output a correct run of `plan` would make: one object, or none with a proof.
inline compact::PhysicalSearchOutput output_of(const compact::SearchCompactionPlan& plan, Ids& ids, bool with_object) {
    compact::PhysicalSearchOutput o;
    o.key = compact::index_key(plan.state);
    o.plan = plan;
    for (const auto& d : plan.selected_descriptors) o.replaced.push_back(d.id);
    if (!with_object) {
        o.empty_proof = 0xABCDEF;
        return o;
    }
    const SearchIndexKind kind = plan.state.kind;
    const bool base = plan.kind == compact::SearchCompactionKind::BasePrefix;
    uint64_t min_lsn = UINT64_MAX, max_lsn = 0;
    for (const auto& d : plan.selected_descriptors) {
        min_lsn = std::min(min_lsn, d.min_lsn);
        max_lsn = std::max(max_lsn, d.max_lsn);
    }
    SstDescriptor d = index_sst(0, search_lsm::index_sst_kind(kind), plan.state.index_name, min_lsn, max_lsn);
    d.id = ids();
    d.level = 1;
    SearchSegmentRef s;
    s.sst_id = d.id;
    s.role = base ? SearchSegmentRole::Base : SearchSegmentRole::Delta;
    s.format = kind == SearchIndexKind::Text ? SearchSegmentFormat::TextV4
               : base                        ? SearchSegmentFormat::VectorV5Base
                                             : SearchSegmentFormat::VectorV6;
    s.event_ranges = plan.owned_ranges;
    s.min_lsn = min_lsn;
    s.max_lsn = max_lsn;
    if (base) {
        uint64_t live = 0;
        for (const auto& seg : plan.state.segments) {
            const SearchStatValue& v = kind == SearchIndexKind::Text ? seg.stats.doc_count : seg.stats.live_count;
            live = v.kind == SearchStatValue::Kind::Absolute ? v.absolute : live + static_cast<uint64_t>(v.delta);
        }
        s.live_payload_count = live;
        s.mutation_count = live;
        s.stats = stats_of(kind, SearchSegmentRole::Base, static_cast<int64_t>(live));
    } else {
        int64_t sum = 0;
        for (size_t i = plan.first_segment; i < plan.state.segments.size(); ++i) {
            const auto& st = plan.state.segments[i].stats;
            sum += kind == SearchIndexKind::Text ? st.doc_count.delta : st.live_count.delta;
        }
        s.live_payload_count = 3;
        s.suppress_count = 1;
        s.mutation_count = 4;
        s.stats = stats_of(kind, SearchSegmentRole::Delta, sum);
    }
    d.row_count = s.mutation_count;
    // A vector base is a V5 object, bound to its descriptor by the fingerprint.
    if (s.format == SearchSegmentFormat::VectorV5Base)
        s.content_xxh3 = search_lsm::legacy_base_fingerprint(d, s.format, {});
    o.descriptor = d;
    o.segment = s;
    return o;
}

// The manifest an install of `rebased` over `m` makes (the barrier kept).
inline Manifest installed(Manifest m, const compact::PhysicalSearchOutput& o, const SearchLsmState& rebased) {
    std::erase_if(m.ssts, [&](const SstDescriptor& d) {
        return std::find(o.replaced.begin(), o.replaced.end(), d.id) != o.replaced.end();
    });
    if (o.descriptor) m.ssts.push_back(*o.descriptor);
    state_of(m, rebased.kind) = rebased;
    return m;
}

inline std::vector<uuid::Bytes> segment_ids(const SearchLsmState& s) {
    std::vector<uuid::Bytes> out;
    for (const auto& seg : s.segments) out.push_back(seg.sst_id);
    return out;
}

}  // namespace korvel::search_compact_test
