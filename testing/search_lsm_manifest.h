// A small manifest with one text index and one vector index, both active and valid, over two
// Nodes tables; tests break one field at a time, benchmarks build their generations on it.
// Header-only, shared by the C++ tests and the benchmarks (testing/ is on both include paths).
#pragma once

#include <stdexcept>
#include <string>

#include "storage/manifest/manifest.h"
#include "storage/search_lsm/barrier_encoder.h"
#include "storage/search_lsm/catalog_signature.h"

namespace korvel::search_lsm_test {

// Builds a repeatable id from one byte: the first byte is 0x01, the last is `n` and the rest are
// zero. Different `n` give different ids, and even `n` = 0 does not give an all-zero id.
inline uuid::Bytes id_of(uint8_t n) {
    uuid::Bytes b{};
    b[0] = 0x01;
    b[15] = n;
    return b;
}

inline PropertyDef prop(std::string name, DataTypeKind kind, bool indexed, bool unique) {
    PropertyDef p;
    p.name = std::move(name);
    p.data_type = DataType::of(kind);
    p.indexed = indexed;
    p.unique = unique;
    return p;
}

// A cosine vector index with the build settings every fixture uses (R 16, L 32, alpha 1.2).
inline VectorIndexDescriptor cosine_vector_index(std::string name, std::string label, std::string property, uint32_t dim) {
    VectorIndexDescriptor v;
    v.name = std::move(name);
    v.label = std::move(label);
    v.property = std::move(property);
    v.dim = dim;
    v.metric = Metric::Cosine;
    v.r = 16;
    v.l_build = 32;
    v.alpha = 1.2f;
    return v;
}

// The path prints `n` in decimal, so 0x11 gives "sst/level0/n17.parquet". The LSN range starts at
// 1 whatever `max_lsn` is, so the tables 0x11 and 0x12 overlap in LSNs.
inline SstDescriptor nodes_sst(uint8_t n, uint64_t max_lsn) {
    SstDescriptor d;
    d.id = id_of(n);
    d.kind = SstKind::Nodes;
    d.scope = "Doc";
    d.path = "sst/level0/n" + std::to_string(n) + ".parquet";
    d.size_bytes = 1000;
    d.row_count = 3;
    d.min_lsn = 1;
    d.max_lsn = max_lsn;
    return d;
}

// Describes the stored table behind a search segment; `n` and the LSN range should match those
// given to segment() for the same table.
inline SstDescriptor index_sst(uint8_t n, SstKind kind, std::string scope, uint64_t min_lsn, uint64_t max_lsn) {
    SstDescriptor d;
    d.id = id_of(n);
    d.kind = kind;
    d.scope = std::move(scope);
    d.path = "sst/level0/s" + std::to_string(n);
    d.size_bytes = 4096;
    d.min_lsn = min_lsn;
    d.max_lsn = max_lsn;
    if (kind == SstKind::TextIndex) {
        d.kind_specific.value = TextIndexStats{};
    } else {
        // Any kind but TextIndex gets vector stats. They repeat the settings of
        // cosine_vector_index, and dim 4 agrees with the "emb" index.
        VectorGraphStats v;
        v.dim = 4;
        v.metric = "cosine";
        v.r = 16;
        v.l_build = 32;
        v.alpha = 1.2f;
        d.kind_specific.value = v;
    }
    return d;
}

// The counts are fixed and add up: 3 mutations are 2 live payloads plus 1 suppression. The stats
// are left for the caller to set, since they differ between base and delta.
inline SearchSegmentRef segment(uint8_t n, SearchSegmentRole role, SearchSegmentFormat format,
                                std::vector<SearchEventRange> ranges, uint64_t min_lsn, uint64_t max_lsn) {
    SearchSegmentRef s;
    s.sst_id = id_of(n);
    s.role = role;
    s.format = format;
    s.event_ranges = std::move(ranges);
    s.min_lsn = min_lsn;
    s.max_lsn = max_lsn;
    s.mutation_count = 3;
    s.live_payload_count = 2;
    s.suppress_count = 1;
    return s;
}

// Ties one Nodes table to the events it produced; `max_lsn` repeats the value given to nodes_sst
// for that table.
inline SearchCoverage covers(uint8_t node_sst, uint64_t max_lsn, uint64_t start, uint64_t end) {
    SearchCoverage c;
    c.node_sst_id = id_of(node_sst);
    c.node_sst_max_lsn = max_lsn;
    c.event_ranges = {{start, end}};
    c.disposition = CoverageDisposition::segment();
    return c;
}

// Ids: Nodes tables 0x11, 0x12; text "docs" segments 0x21 (base), 0x22 (delta), barrier 0x2B;
// vector "emb" base 0x31, barrier 0x3B.
inline Manifest valid_manifest() {
    Manifest m;
    LabelDef doc;
    doc.name = "Doc";
    doc.properties = {prop("title", DataTypeKind::Utf8, true, false), prop("tag", DataTypeKind::Utf8, true, true),
                      prop("flag", DataTypeKind::Bool, true, false), prop("count", DataTypeKind::Int64, true, false),
                      prop("body", DataTypeKind::Utf8, false, false)};
    m.schema.labels.emplace("Doc", doc);
    m.text_indexes.push_back(TextIndexDescriptor{"docs", "Doc", {"title", "body"}});
    m.vector_indexes.push_back(cosine_vector_index("emb", "Doc", "vec", 4));

    m.ssts.push_back(nodes_sst(0x11, 10));
    m.ssts.push_back(nodes_sst(0x12, 20));

    SearchLsmState t;
    t.index_name = "docs";
    t.kind = SearchIndexKind::Text;
    // The signature is computed from `m`, so the schema and both index descriptors have to be in
    // place first. A later change to them does not update the stored signature.
    t.catalog_signature = *search_lsm::catalog_signature_for(m, SearchIndexKind::Text, "docs");
    t.generation_id = id_of(0x20);
    t.status = SearchLsmStatus::Active;
    // The event numbers fit together: the base holds {0, 1} and ends at the frontier 1, the delta
    // continues with {1, 2}, and the next free number is 2.
    t.next_event_seq = 2;
    t.base_frontier = 1;
    t.segments.push_back(segment(0x21, SearchSegmentRole::Base, SearchSegmentFormat::TextV4, {{0, 1}}, 1, 10));
    t.segments[0].stats = SearchSegmentStats::text(SearchStatValue::of_absolute(5), SearchStatValue::of_absolute(50), 0);
    t.segments.push_back(segment(0x22, SearchSegmentRole::Delta, SearchSegmentFormat::TextV4, {{1, 2}}, 11, 20));
    // The base carries absolute figures and the delta carries changes to them: 5 and 50 followed
    // by 2 and 10.
    t.segments[1].stats = SearchSegmentStats::text(SearchStatValue::of_delta(2), SearchStatValue::of_delta(10), 0);
    t.coverage = {covers(0x11, 10, 0, 1), covers(0x12, 20, 1, 2)};
    t.compat_barrier_sst_id = id_of(0x2B);
    m.ssts.push_back(index_sst(0x21, SstKind::TextIndex, "docs", 1, 10));
    m.ssts.push_back(index_sst(0x22, SstKind::TextIndex, "docs", 11, 20));
    // The barrier is derived from `t`, so it is built after the segments, coverage and barrier id
    // are filled in. The id passed here is the one stored in `compat_barrier_sst_id`.
    m.ssts.push_back(search_lsm::barrier_descriptor(t, id_of(0x2B), 0, "sst/level0/t.slb", 100));

    SearchLsmState e;
    e.index_name = "emb";
    e.kind = SearchIndexKind::Vector;
    e.catalog_signature = *search_lsm::catalog_signature_for(m, SearchIndexKind::Vector, "emb");
    e.generation_id = id_of(0x30);
    e.status = SearchLsmStatus::Active;
    e.next_event_seq = 2;
    e.base_frontier = 2;
    // Here a single base spans both events and LSNs 1 to 20, so the frontier is 2 and there is no
    // delta. Coverage still lists each Nodes table separately, with the same ranges as for text.
    e.segments.push_back(segment(0x31, SearchSegmentRole::Base, SearchSegmentFormat::VectorV6, {{0, 2}}, 1, 20));
    e.segments[0].stats = SearchSegmentStats::vector(SearchStatValue::of_absolute(7));
    e.coverage = {covers(0x11, 10, 0, 1), covers(0x12, 20, 1, 2)};
    e.compat_barrier_sst_id = id_of(0x3B);
    m.ssts.push_back(index_sst(0x31, SstKind::VectorGraph, "emb", 1, 20));
    m.ssts.push_back(search_lsm::barrier_descriptor(e, id_of(0x3B), 0, "sst/level0/e.slb", 100));

    // The states are copied in last, so later edits must go through `m.search_lsm`.
    m.search_lsm = {t, e};
    return m;
}

// The descriptor with `id` (the first).
inline SstDescriptor& sst(Manifest& m, uint8_t n) {
    for (auto& d : m.ssts) {
        if (d.id == id_of(n)) return d;
    }
    // Throwing makes a mistyped id stop the test instead of leaving the manifest unchanged.
    throw std::logic_error("no such descriptor");
}

}  // namespace korvel::search_lsm_test
