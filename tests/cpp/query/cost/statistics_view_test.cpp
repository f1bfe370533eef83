/*
 * Checks how build_view folds a manifest into the statistics used for costing: node counts per
 * label, merged property statistics, and edge counts and degrees. The helpers make table
 * descriptors purely in memory, a test puts them in a Manifest with a label dictionary or schema,
 * and the resulting view is compared with sums worked out by hand. Further tests cover the view
 * cache, which is keyed by manifest version, and the ordering and merging of single values. The
 * last test compares random manifests with totals it keeps itself.
 */
#include "query/cost/statistics_view.h"

#include <gtest/gtest.h>

#include <random>

#include "core/hash.h"
#include "soak.h"
#include "storage/sst/hll/hll_sketch.h"

namespace korvel::statistics {
namespace {

PropertyDef declared(std::string name, bool unique, bool indexed) {
    PropertyDef p;
    p.name = std::move(name);
    p.data_type = DataType::of(DataType::Kind::Int64);
    p.unique = unique;
    p.indexed = indexed;
    return p;
}

// The descriptor has no label index, so its live rows, meaning rows less tombstones, count for the
// label named by the scope unless the test adds an index.
SstDescriptor nodes_sst(std::string scope, uint64_t rows, uint64_t tombstones) {
    SstDescriptor s;
    s.kind = SstKind::Nodes;
    s.scope = std::move(scope);
    s.row_count = rows;
    s.kind_specific.value = NodesStats{tombstones};
    return s;
}

// The average degree of a type comes out as edges per key, so keys stands for the distinct
// endpoints on the side this table is sorted by.
SstDescriptor edge_sst(SstKind kind, std::string type, uint64_t rows, uint64_t keys, uint64_t max_degree,
                       uint64_t sum_degree) {
    SstDescriptor s;
    s.kind = kind;
    s.scope = std::move(type);
    s.row_count = rows;
    EdgesStats e;
    e.key_count = keys;
    e.degree_histogram.max_degree = max_degree;
    e.degree_histogram.sum_degree = sum_degree;
    s.kind_specific.value = e;
    return s;
}

// Hashes the eight raw bytes of each number, so equal values hash alike in separate sketches and
// merging them counts a shared value once. The random test repeats this hashing by hand and has to
// stay in step with it. The precision sets the number of registers, 2^10 = 1024 by default.
std::string sketch_of(const std::vector<uint64_t>& values, uint8_t precision = 10) {
    HllSketch h(precision);
    for (uint64_t v : values) h.add_hash(xxh3_64(std::string_view(reinterpret_cast<const char*>(&v), sizeof v)));
    return h.encode();
}

TEST(StatisticsView, EmptyNamespaceKeepsDeclarations) {
    Manifest m;
    LabelDef user{"User", {declared("email", true, false), declared("age", false, true)}};
    m.schema.labels["User"] = user;
    m.schema.edge_types["KNOWS"] = EdgeTypeDef{"KNOWS", "User", "User", {}};
    StatisticsView v = build_view(m);
    ASSERT_EQ(v.label_stats.size(), 1u);
    const auto& u = v.label_stats.at("User");
    EXPECT_EQ(u.node_count, 0u);
    EXPECT_TRUE(u.properties.at("email").unique);
    EXPECT_FALSE(u.properties.at("email").indexed);
    EXPECT_TRUE(u.properties.at("age").indexed);
    // Unknown is an empty optional, not 0, because 0 would claim that the property has no values.
    EXPECT_FALSE(u.properties.at("age").distinct_count.has_value());
    const auto& k = v.edge_type_stats.at("KNOWS");
    EXPECT_EQ(k.source_label, "User");
    // With no table there are no keys either; the average must come out as 0 and not as a division
    // by zero.
    EXPECT_EQ(k.avg_out_degree, 0.0);
    EXPECT_EQ(v.total_nodes, 0u);
    EXPECT_EQ(v.total_edges, 0u);
}

TEST(StatisticsView, NodeCountsByScopeOrLabelIndex) {
    Manifest m;
    m.label_dict = LabelDict({"A", "B"});
    m.ssts.push_back(nodes_sst("A", 10, 3));  // no label index: 7 live rows to its scope
    SstDescriptor multi = nodes_sst("A", 20, 0);
    multi.label_index = LabelIndexDescriptor{};
    // The first number is a position in the label dictionary. Once an index is present its counts
    // replace the scope's: A gains 5 here, not 20, for 7 + 5 = 12 in all.
    multi.label_index->per_label_counts = {{0, 5}, {1, 12}, {9, 100}};  // id 9 is unknown: skipped
    m.ssts.push_back(multi);
    m.ssts.push_back(nodes_sst("C", 2, 5));  // more tombstones than rows: 0, not a wrap
    StatisticsView v = build_view(m);
    EXPECT_EQ(v.label_stats.at("A").node_count, 12u);
    EXPECT_EQ(v.label_stats.at("B").node_count, 12u);
    EXPECT_EQ(v.label_stats.at("C").node_count, 0u);
    // Totals count rows, not labels: 7 + 20 + 0 = 27. The indexed table adds its 20 rows once,
    // whatever its per-label counts sum to.
    EXPECT_EQ(v.total_nodes, 27u);
}

TEST(StatisticsView, PropertyMergeSketchesAndPrefixes) {
    Manifest m;
    m.label_dict = LabelDict({"L"});
    SstDescriptor a = nodes_sst("L", 100, 0);
    // The leading 0 is the position of "L" in the label dictionary, whereas the property_stats
    // records of the second table carry no label and go to its scope.
    a.per_label_property_stats.push_back({0, "x", 10, StatScalar::int64(5), StatScalar::int64(50), sketch_of({1, 2, 3})});
    a.per_label_property_stats.push_back({0, "y", 0, StatScalar::int64(1), StatScalar::int64(2), sketch_of({1})});
    a.per_label_property_stats.push_back({7, "z", 1, std::nullopt, std::nullopt, std::nullopt});  // unknown id
    SstDescriptor b = nodes_sst("L", 100, 0);
    // The column name behind "prop_" and the bare name update the same entry.
    b.property_stats.push_back({"prop_x", 5, StatScalar::utf8("a"), StatScalar::utf8("z"), sketch_of({3, 4})});
    b.property_stats.push_back({"y", 1, std::nullopt, std::nullopt, std::nullopt});  // no sketch
    b.property_stats.push_back({"prop_", 0, std::nullopt, std::nullopt, std::nullopt});
    // The order matters: when two tables disagree on the kind of a value, the merged minimum and
    // maximum depend on which came first.
    m.ssts = {a, b};
    StatisticsView v = build_view(m);
    const auto& l = v.label_stats.at("L");
    EXPECT_EQ(l.node_count, 200u);
    const auto& x = l.properties.at("x");
    EXPECT_EQ(x.null_count, 15u);
    // Live rows of both tables less the nulls of both: 200 - (10 + 5) = 185.
    EXPECT_EQ(x.non_null_count, 185u);
    // Int64 then Utf8: the minimum takes the later kind, the maximum keeps the first.
    EXPECT_EQ(x.min, StatScalar::utf8("a"));
    EXPECT_EQ(x.max, StatScalar::int64(50));
    ASSERT_TRUE(x.distinct_count.has_value());
    // Merging sketches keeps the larger value of each register, which is what one sketch over {1,
    // 2, 3, 4} would hold, so the estimates are equal and not just close. Adding the separate
    // estimates would count 3 twice.
    EXPECT_EQ(*x.distinct_count, (*HllSketch::decode(sketch_of({1, 2, 3, 4}))).estimate());
    EXPECT_FALSE(l.properties.at("y").distinct_count.has_value());  // one record had no sketch
    EXPECT_TRUE(l.properties.count(""));
    EXPECT_FALSE(l.properties.count("z"));
    EXPECT_FALSE(x.unique);
}

TEST(StatisticsView, SketchProblemsLeaveNoEstimate) {
    struct Case {
        std::optional<std::string> first, second;
        bool estimated;
    };
    std::string p10 = sketch_of({1, 2}), p12 = sketch_of({1, 2}, 12);
    // Both records describe the same property. One that is missing, unreadable or of another
    // precision removes the estimate for good, and the third case shows that a later usable sketch
    // does not bring it back.
    std::vector<Case> cases = {
        {p10, p10, true},
        {p10, std::nullopt, false},
        {std::nullopt, p10, false},
        {p10, std::string("HLL+junk"), false},
        {std::string("bad"), p10, false},
        {p10, p12, false},  // precision mismatch
    };
    for (const auto& c : cases) {
        Manifest m;
        m.label_dict = LabelDict({"L"});
        SstDescriptor s = nodes_sst("L", 4, 0);
        s.per_label_property_stats.push_back({0, "p", 0, std::nullopt, std::nullopt, c.first});
        s.per_label_property_stats.push_back({0, "p", 0, std::nullopt, std::nullopt, c.second});
        m.ssts.push_back(s);
        EXPECT_EQ(build_view(m).label_stats.at("L").properties.at("p").distinct_count.has_value(), c.estimated);
    }
    // All registers zero at p = 4: linear counting gives 16 * ln(16 / 16) = 0.
    Manifest m;
    m.label_dict = LabelDict({"L"});
    SstDescriptor s = nodes_sst("L", 4, 0);
    s.per_label_property_stats.push_back({0, "p", 0, std::nullopt, std::nullopt, HllSketch(4).encode()});
    m.ssts.push_back(s);
    // The optional must hold a value here: a readable but empty sketch is an estimate of 0, unlike
    // the cases above.
    EXPECT_EQ(build_view(m).label_stats.at("L").properties.at("p").distinct_count, 0u);
}

TEST(StatisticsView, EdgeFiguresAndSaturation) {
    Manifest m;
    m.schema.edge_types["R"] = EdgeTypeDef{"R", "A", "B", {}};
    m.ssts.push_back(edge_sst(SstKind::EdgesFwd, "R", 10, 4, 5, 10));
    m.ssts.push_back(edge_sst(SstKind::EdgesFwd, "R", 6, 2, 7, 6));
    m.ssts.push_back(edge_sst(SstKind::EdgesInv, "R", 16, 8, 3, 16));
    m.ssts.push_back(edge_sst(SstKind::EdgesInv, "ONLY_INV", 9, 3, 4, 9));
    m.ssts.push_back(nodes_sst("N", UINT64_MAX, 0));
    m.ssts.push_back(nodes_sst("N", 5, 0));
    StatisticsView v = build_view(m);
    const auto& r = v.edge_type_stats.at("R");
    EXPECT_EQ(r.edge_count, 16u);
    // Edges and keys are summed before dividing: (10 + 6) / (4 + 2), about 2.67. Averaging the two
    // tables' own degrees, 2.5 and 3, would give 2.75.
    EXPECT_DOUBLE_EQ(r.avg_out_degree, 16.0 / 6.0);
    EXPECT_EQ(r.max_out_degree, 7u);
    EXPECT_DOUBLE_EQ(r.avg_in_degree, 2.0);
    EXPECT_EQ(r.max_in_degree, 3u);
    EXPECT_EQ(r.source_label, "A");
    const auto& inv = v.edge_type_stats.at("ONLY_INV");
    // Only forward tables add to the edge count. The inverse ones list the same edges from the
    // other end, so counting both would double the total; this type therefore has an in-degree of
    // 9 / 3 but no edges.
    EXPECT_EQ(inv.edge_count, 0u);
    EXPECT_EQ(inv.avg_out_degree, 0.0);
    EXPECT_DOUBLE_EQ(inv.avg_in_degree, 3.0);
    EXPECT_FALSE(inv.source_label.has_value());
    EXPECT_EQ(v.total_edges, 16u);
    EXPECT_EQ(v.total_nodes, UINT64_MAX);
    // Adding 5 to the largest 64-bit count stays at the maximum; a wrapped sum would be 4 and make
    // a huge label look nearly empty.
    EXPECT_EQ(v.label_stats.at("N").node_count, UINT64_MAX);
}

TEST(StatisticsView, CacheKeepsOneViewPerManifestVersion) {
    Manifest m;
    m.version = 4;
    m.ssts.push_back(nodes_sst("A", 10, 0));
    ViewCache cache;
    auto first = cache.view_for(m);
    EXPECT_EQ(first->label_stats.at("A").node_count, 10u);
    // This compares the returned handles, not the contents, so a rebuilt but equal view would
    // fail.
    EXPECT_EQ(cache.view_for(m), first) << "the same version shares its view";
    // A commit: the next version is built anew and replaces the kept one.
    m.version = 5;
    m.ssts.push_back(nodes_sst("A", 5, 0));
    auto second = cache.view_for(m);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->label_stats.at("A").node_count, 15u);
    // An older snapshot's manifest gets its own view without evicting the newer one.
    Manifest old = m;
    old.version = 4;
    // Dropping the second table brings back the state of version 4, so a count of 15 here would
    // mean the newer view was handed out for the older manifest.
    old.ssts.pop_back();
    EXPECT_EQ(cache.view_for(old)->label_stats.at("A").node_count, 10u);
    EXPECT_EQ(cache.view_for(m), second);
}

TEST(StatisticsView, ValueOrderAndMerges) {
    EXPECT_TRUE(value_less(StatScalar::int32(1), StatScalar::int32(2)));
    // Values of different kinds are never ordered, even where both are plain integers underneath,
    // as with a date or a timestamp.
    EXPECT_FALSE(value_less(StatScalar::int32(1), StatScalar::date32(2)));
    EXPECT_FALSE(value_less(StatScalar::int64(1), StatScalar::timestamp_micros(2)));
    EXPECT_TRUE(value_less(StatScalar::boolean(false), StatScalar::boolean(true)));
    EXPECT_TRUE(value_less(StatScalar::utf8("ab"), StatScalar::utf8("abc")));
    EXPECT_FALSE(value_less(*StatScalar::float64(1), *StatScalar::float64(1)));
    // Neither value is less than the other across kinds, so the minimum falls to the second
    // argument and the maximum stays with the first. A missing side simply yields the other.
    EXPECT_EQ(merge_min(StatScalar::int64(3), StatScalar::utf8("a")), StatScalar::utf8("a"));
    EXPECT_EQ(merge_max(StatScalar::int64(3), StatScalar::utf8("a")), StatScalar::int64(3));
    EXPECT_EQ(merge_min(std::nullopt, StatScalar::int64(3)), StatScalar::int64(3));
    EXPECT_EQ(merge_max(StatScalar::int64(3), std::nullopt), StatScalar::int64(3));
}

// Random multi-table manifests: the estimate equals that of one sketch over all the values,
// and the counts equal the test's own sums.
TEST(StatisticsView, RandomManifestsAgreeWithOneSketch) {
    // The seed fixes the whole sequence of draws, so a failing round can be replayed. Adding or
    // reordering a draw below changes what every later draw yields for the same seed.
    uint64_t seed = testing::soak_seed(42);
    KORVEL_SEED_TRACE(seed);
    std::mt19937_64 rng(seed);
    for (int round = 0; round < testing::soak_rounds(200, 30); ++round) {
        Manifest m;
        m.label_dict = LabelDict({"A", "B", "C"});
        std::map<std::pair<std::string, std::string>, HllSketch> whole;
        std::map<std::string, uint64_t> nodes;
        std::map<std::pair<std::string, std::string>, uint64_t> nulls;
        uint64_t total = 0;
        size_t tables = 1 + rng() % 6;
        for (size_t t = 0; t < tables; ++t) {
            // With three labels and up to six tables, tables often share a label, which is what
            // makes the merging happen.
            uint32_t label = rng() % 3;
            const std::string& name = m.label_dict.names()[label];
            uint64_t rows = rng() % 1000, tombs = rng() % 50;
            SstDescriptor s = nodes_sst(name, rows, tombs);
            // Clamped for each table before summing, as build_view does: a table with 3 rows and 5
            // tombstones counts 0 and takes nothing from the others.
            uint64_t live = rows > tombs ? rows - tombs : 0;
            total += live;
            nodes[name] += live;
            for (const char* prop : {"p", "q"}) {
                std::vector<uint64_t> values;
                size_t n = rng() % 200;
                // Drawing from only 500 values makes tables overlap, so adding up their estimates
                // would not pass for merging them.
                for (size_t i = 0; i < n; ++i) values.push_back(rng() % 500);
                // The entry is made even if no values were drawn, so a property with only empty
                // sketches is still compared below. Its precision must equal the default of
                // sketch_of.
                auto [it, _] = whole.try_emplace({name, prop}, HllSketch(10));
                for (uint64_t v : values) {
                    it->second.add_hash(xxh3_64(std::string_view(reinterpret_cast<const char*>(&v), sizeof v)));
                }
                uint64_t null_count = rng() % 20;
                nulls[{name, prop}] += null_count;
                s.per_label_property_stats.push_back({label, prop, null_count, std::nullopt, std::nullopt, sketch_of(values)});
            }
            m.ssts.push_back(std::move(s));
        }
        StatisticsView v = build_view(m);
        EXPECT_EQ(v.total_nodes, total);
        for (const auto& [key, sketch] : whole) {
            const auto& l = v.label_stats.at(key.first);
            EXPECT_EQ(l.node_count, nodes[key.first]);
            const auto& p = l.properties.at(key.second);
            EXPECT_EQ(p.distinct_count, sketch.estimate());
            EXPECT_EQ(p.null_count, nulls[key]);
            // Null counts are drawn independently of the rows and can exceed them: 5 live rows
            // with 12 nulls must give 0, not a wrapped difference.
            EXPECT_EQ(p.non_null_count, nodes[key.first] > nulls[key] ? nodes[key.first] - nulls[key] : 0);
        }
    }
}

}  // namespace
}  // namespace korvel::statistics
