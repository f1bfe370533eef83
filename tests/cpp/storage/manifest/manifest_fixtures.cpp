/*
 * Builds one large manifest that fills the format's optional parts and uses values at the edges of
 * their ranges. Private helpers make the schema, the tables and the search state, and
 * full_manifest joins them. All ids, keys and times are fixed, so repeated calls give equal
 * manifests. The values are chosen to exercise reading and writing and do not describe a
 * consistent database: a level can be the largest u32 while the path says level0.
 */
#include "manifest_fixtures.h"

#include <limits>

namespace korvel::manifest_test {

// Bytes count up from fill and wrap at 256, so id(0x10) starts 10, 11, 12. Neighbouring bytes
// differ, which makes a swapped byte order visible in the text.
uuid::Bytes id(uint8_t fill) {
    uuid::Bytes b;
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(fill + i);
    return b;
}

// Repeats one byte, so key(0x00) and key(0xff) are the lowest and highest possible keys.
NodeId key(uint8_t fill) {
    NodeId k;
    k.bytes.fill(fill);
    return k;
}

namespace {

Schema full_schema() {
    Schema s;
    s.version = 7;
    LabelDef person{"Person", {}};
    const DataType types[] = {
        DataType::of(DataType::Kind::Bool),      DataType::of(DataType::Kind::Int32),
        DataType::of(DataType::Kind::Int64),     DataType::of(DataType::Kind::Float32),
        DataType::of(DataType::Kind::Float64),   DataType::of(DataType::Kind::Utf8),
        DataType::of(DataType::Kind::LargeUtf8), DataType::of(DataType::Kind::Binary),
        DataType::of(DataType::Kind::Date32),    DataType::of(DataType::Kind::TimestampMicrosUtc),
        DataType::float_vector(128),             DataType::int8_vector(4294967295u),
        DataType::of(DataType::Kind::Json)};
    int n = 0;
    for (const auto& t : types) {
        person.properties.push_back(
            PropertyDef{"p" + std::to_string(n), t, n % 2 == 0, n % 3 == 0, n % 5 == 0});
        ++n;
    }
    s.labels.emplace("Person", person);
    s.labels.emplace("Doc", LabelDef{"Doc", {}});
    s.edge_types.emplace("KNOWS", EdgeTypeDef{"KNOWS", "Person", "Person",
                                              {PropertyDef{"since", DataType::of(DataType::Kind::Date32), true, false, false}}});
    s.edge_types.emplace("CITES", EdgeTypeDef{"CITES", "Doc", "Doc", {}});
    s.constraints.push_back(Constraint{"person_key", "Person", {"p1", "p2"}, ConstraintKind::Unique});
    // An empty property list has to be written as an empty list and not left out.
    s.constraints.push_back(Constraint{"empty", "Doc", {}, ConstraintKind::Unique});
    return s;
}

// Gives one column for each kind of scalar, using it as both minimum and maximum, then two columns
// without scalars.
std::vector<PropertyColumnStats> every_stat_scalar() {
    std::vector<StatScalar> scalars = {
        StatScalar::boolean(true),
        StatScalar::int32(std::numeric_limits<int32_t>::min()),
        StatScalar::int64(std::numeric_limits<int64_t>::min()),
        *StatScalar::float32(1.2f),
        *StatScalar::float64(-0.5),
        StatScalar::utf8("a\"b\tc\x01 \xc3\xa9"),
        StatScalar::large_utf8(""),
        StatScalar::binary(std::string("\x00\xff", 2)),
        StatScalar::date32(-719162),
        StatScalar::timestamp_micros(std::numeric_limits<int64_t>::max()),
    };
    std::vector<PropertyColumnStats> out;
    for (size_t i = 0; i < scalars.size(); ++i) {
        out.push_back(PropertyColumnStats{"c" + std::to_string(i), i, scalars[i], scalars[i],
                                          std::string("\x01\x02\xfe", 3)});
    }
    // These two differ in the sketch: the first has none, the second has one of zero length. The
    // written form must keep them apart.
    out.push_back(PropertyColumnStats{"bare", 0, std::nullopt, std::nullopt, std::nullopt});
    out.push_back(PropertyColumnStats{"empty_sketch", 1, std::nullopt, std::nullopt, std::string()});
    return out;
}

SstDescriptor node_table() {
    SstDescriptor d;
    d.id = id(0x10);
    d.kind = SstKind::Nodes;
    d.scope = "Person";
    d.level = 4294967295u;
    d.path = "sst/level0/nodes.parquet";
    d.size_bytes = 123456;
    d.row_count = 99;
    d.created_at = Timestamp::from_civil(2026, 1, 2, 3, 4, 5, 1'500'000);
    d.min_key = key(0x00);
    d.max_key = key(0xff);
    d.min_lsn = 1;
    // The largest 64-bit value fits neither a signed integer nor a double, so a reader that goes
    // through either would change it.
    d.max_lsn = std::numeric_limits<uint64_t>::max();
    d.schema_version_min = 3;
    d.schema_version_max = 7;
    d.property_stats = every_stat_scalar();
    d.kind_specific = KindSpecificStats{NodesStats{4}};
    d.bloom = BloomDescriptor{"sst/level0/b.bloom", 356, 1000, 10, 10, std::numeric_limits<uint64_t>::max()};
    // One entry has the legacy format plus a paged companion, the other is paged itself and has no
    // companion, so the optional part is covered both present and absent.
    d.unique_property_indices = {
        UniquePropertyIndexDescriptor{"email", "sst/level0/u1", 10, 2, SidecarFormat::Legacy,
                                      PagedPropertyIndexDescriptor{"sst/level0/u1.paged", 77}, true},
        UniquePropertyIndexDescriptor{"name", "sst/level0/u2", 11, 3, SidecarFormat::PagedV1,
                                      std::nullopt, false}};
    // Covers both key encodings. The second entry's companion has size 0, which must not be
    // mistaken for a missing companion.
    d.equality_property_indices = {
        EqualityIndexDescriptor{"age", "sst/level0/e1", 12, 4, EqualityKeyEncoding::ScalarV1, true,
                                SidecarFormat::PagedV1, std::nullopt, false},
        EqualityIndexDescriptor{"city", "sst/level0/e2", 13, 5, EqualityKeyEncoding::StringV0,
                                false, SidecarFormat::Legacy,
                                PagedPropertyIndexDescriptor{"sst/level0/e2.paged", 0}, true}};
    // The counts agree with the list: two labels, with 10 + 2 = 12 entries.
    d.label_index = LabelIndexDescriptor{"sst/level0/l", 14, 2, 12, SidecarFormat::PagedV1,
                                         {{1, 10}, {4, 2}}};
    // The second id repeats this table's own id, and 99 repeats its row count.
    d.node_locator = NodeLocatorDescriptor{
        "sst/level0/loc", 15, 99,
        NodePropertyPagesDescriptor{id(0x20), id(0x10), "sst/level0/pages", 16, 65535, 99, 500,
                                    4294967295u, 7, std::numeric_limits<uint64_t>::max() - 1}};
    // The first entry has all its optional values. The second has none, along with the largest
    // label id.
    d.per_label_property_stats = {
        PerLabelPropertyStat{0, "age", 2, StatScalar::int64(1), StatScalar::int64(90), std::string("\x05", 1)},
        PerLabelPropertyStat{4294967295u, "x", 0, std::nullopt, std::nullopt, std::nullopt}};
    return d;
}

// Sets just the basics and leaves the LSNs, counts, bloom filter and indexes at their defaults, to
// cover the short form of a table. The caller must pass stats that match the kind.
SstDescriptor plain_table(uint8_t fill, SstKind kind, KindSpecificStats stats) {
    SstDescriptor d;
    d.id = id(fill);
    d.kind = kind;
    d.scope = "scope";
    d.level = 1;
    d.path = "sst/level1/x";
    // The last argument has nine digits and no trailing zeros, while the other times here end in
    // zeros, so both long and short fractions get written.
    d.created_at = Timestamp::from_civil(2026, 5, 6, 7, 8, 9, 123'456'789);
    d.min_key = key(fill);
    d.max_key = key(fill);
    d.kind_specific = std::move(stats);
    return d;
}

SearchLsmState full_search_state() {
    SearchLsmState s;
    s.index_name = "docs_text";
    s.kind = SearchIndexKind::Text;
    s.catalog_signature = "sig";
    s.generation_id = id(0x40);
    s.status = SearchLsmStatus::Active;
    s.next_event_seq = 42;
    s.base_frontier = 0;
    SearchSegmentRef base;
    base.sst_id = id(0x41);
    base.role = SearchSegmentRole::Base;
    base.format = SearchSegmentFormat::TextV3Base;
    base.payload = SearchPayloadMode::Complete;
    base.event_ranges = {{0, 10}, {12, 20}};
    base.min_lsn = 1;
    base.max_lsn = 2;
    base.mutation_count = 3;
    base.live_payload_count = 4;
    base.suppress_count = 5;
    base.content_xxh3 = std::numeric_limits<uint64_t>::max();
    // Unsorted and with a repeat, so any sorting or removal of duplicates on the way would show.
    base.complete_filter_properties = {"b", "a", "b"};
    base.stats = SearchSegmentStats::text(SearchStatValue::of_absolute(std::numeric_limits<uint64_t>::max()),
                                          SearchStatValue::of_absolute(0), 9);
    base.equal_lsn_conflict_count = 1;
    SearchSegmentRef delta;
    delta.sst_id = id(0x42);
    delta.format = SearchSegmentFormat::VectorV6;
    delta.payload = SearchPayloadMode::ShadowOnly;
    delta.stats = SearchSegmentStats::vector(SearchStatValue::of_delta(std::numeric_limits<int64_t>::min()));
    // Keeps the default stats, next to segments that carry text or vector stats in absolute and
    // delta form.
    SearchSegmentRef unknown;
    unknown.format = SearchSegmentFormat::VectorV5Base;
    SearchSegmentRef text_v4;
    text_v4.format = SearchSegmentFormat::TextV4;
    text_v4.stats = SearchSegmentStats::text(SearchStatValue::of_delta(-1), SearchStatValue::of_delta(5), 0);
    s.segments = {base, delta, unknown, text_v4};
    // Fills the gap between the base segment's ranges, which stop at 10 and resume at 12.
    s.proven_empty_event_ranges = {{10, 12}};
    // One entry for each way of building a disposition, ending with the default one. The first
    // reuses the node table's id and its row count of 99.
    s.coverage = {
        SearchCoverage{id(0x10), 99, {{0, 10}}, CoverageDisposition::segment()},
        SearchCoverage{id(0x11), 5, {}, CoverageDisposition::proven_empty(65535, std::numeric_limits<uint64_t>::max())},
        SearchCoverage{id(0x12), 6, {{1, 2}, {3, 4}}, CoverageDisposition::logical_rewrite(77)},
        SearchCoverage{id(0x13), 0, {}, CoverageDisposition{}},
    };
    s.compat_barrier_sst_id = id(0x43);
    s.equal_lsn_conflict_count = 3;
    return s;
}

}  // namespace

Manifest full_manifest() {
    Manifest m;
    m.version = std::numeric_limits<uint64_t>::max();
    m.epoch = 12;
    m.writer_id = id(0xa0);
    m.created_at = Timestamp::from_civil(2026, 12, 14, 8, 30, 0, 5'000'000);
    m.schema = full_schema();

    DegreeHistogram h;
    // Buckets hold 0, 3, 6 and so on, so a shifted bucket is noticed. Bucket 63 is then raised to
    // the largest u32; the maximum and sum are set on their own and are not computed from the
    // buckets.
    for (size_t i = 0; i < h.counts.size(); ++i) h.counts[i] = static_cast<uint32_t>(i * 3);
    h.counts[63] = 4294967295u;
    h.max_degree = 1000;
    h.sum_degree = std::numeric_limits<uint64_t>::max();
    m.ssts.push_back(node_table());
    m.ssts.push_back(plain_table(0x30, SstKind::EdgesFwd, KindSpecificStats{EdgesStats{5, 1, h}}));
    // Default edge stats, in contrast to the filled ones of the table before.
    m.ssts.push_back(plain_table(0x31, SstKind::EdgesInv, KindSpecificStats{EdgesStats{}}));
    m.ssts.push_back(plain_table(
        0x32, SstKind::VectorGraph,
        *KindSpecificStats::vector_graph(VectorGraphStats{128, "cosine", 1000, 32, 64, 1.2f, 17})));
    m.ssts.push_back(plain_table(0x33, SstKind::TextIndex, KindSpecificStats{TextIndexStats{10, 200, 5000}}));

    // The three digests are absent, zero and the largest value; zero must not be treated as
    // absent.
    m.wal_segments = {WalSegmentDescriptor{1, "ns/wal/0000000000000001.wal", 5, std::nullopt},
                      WalSegmentDescriptor{2, "ns/wal/0000000000000002.wal", 9, 0},
                      WalSegmentDescriptor{3, "ns/wal/0000000000000003.wal", 10,
                                           std::numeric_limits<uint64_t>::max()}};
    // The repeated name holds id 2, so dropping it would change the dictionary's size and ids.
    m.label_dict = LabelDict({"Person", "Doc", "Person"});
    // The alphas 1.2, 1.0 and 1e-7 cover a fraction, a whole number and exponent notation, and the
    // third index also has zero sizes.
    m.vector_indexes = {
        *VectorIndexDescriptor::make("emb", "Doc", "embedding", 128, Metric::Cosine, 32, 64, 1.2f,
                                     Quantization::Int8),
        *VectorIndexDescriptor::make("emb2", "Doc", "e2", 3, Metric::Dot, 1, 2, 1.0f, Quantization::None),
        *VectorIndexDescriptor::make("emb3", "Doc", "e3", 0, Metric::Euclidean, 0, 0, 1e-7f,
                                     Quantization::None)};
    m.text_indexes = {TextIndexDescriptor{"docs_text", "Doc", {"title", "body"}},
                      TextIndexDescriptor{"none", "Doc", {}}};
    // The first build uses the same index name, signature and number 42 as the full search state;
    // the second has empty strings and zero.
    m.search_index_builds = {SearchIndexBuildState{SstKind::TextIndex, "docs_text", "sig", 42},
                             SearchIndexBuildState{SstKind::VectorGraph, "", "", 0}};
    // A default state beside the full one covers the form with nothing filled in.
    SearchLsmState bare;
    m.search_lsm = {full_search_state(), bare};
    return m;
}

}  // namespace korvel::manifest_test
