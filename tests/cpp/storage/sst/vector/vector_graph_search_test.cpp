/*
 * Each test describes a graph field by field, encodes it, decodes it, then searches it and
 * compares the hits with values worked out by hand. The helpers reduce hits to pairs of ordinal
 * and score, so expectations stay short literals. The tests move from ordering by metric through
 * empty results, int8 scoring and bad input to the hit mapper, and end with the two ways to
 * restrict a search: by id set and by stored postings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "storage/sst/vector/vector_graph.h"
#include "storage/sst/vector/vector_graph_encoder.h"
#include "storage/sst/vector/vector_graph_search.h"

namespace korvel::sst::vector {
namespace {

using vector_graph_test::GraphBody;
using vector_graph_test::Posting;
using vector_graph_test::test_id;

// Every point linked to every other: the search sees the whole graph.
GraphBody complete_graph(std::vector<std::vector<float>> rows, std::string metric) {
    GraphBody g;
    // Read before `rows` is moved from below. With no rows the dimension is 0, so a caller that
    // queries an empty graph sets `dim` itself.
    g.dim = static_cast<uint32_t>(rows.empty() ? 0 : rows[0].size());
    g.metric = std::move(metric);
    g.rows = std::move(rows);
    const uint32_t n = static_cast<uint32_t>(g.rows.size());
    for (uint32_t i = 0; i < n; ++i) {
        g.ids.push_back(test_id(i));
        std::vector<uint32_t> list;
        for (uint32_t j = 0; j < n; ++j) {
            if (j != i) list.push_back(j);
        }
        g.adjacency.push_back(list);
    }
    return g;
}

// A decoding failure is recorded without stopping the test, which then goes on with an empty
// graph.
LoadedVectorGraph load(const GraphBody& g) {
    auto r = decode_vector_graph(g.encode());
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? std::move(*r) : LoadedVectorGraph{};
}

// The ordinal comes back from the last id byte, where `test_id` puts its lowest eight bits.
// Ordinals from 256 up would wrap, so graphs here must stay smaller.
std::vector<std::pair<uint32_t, float>> plain(const std::vector<ann::ScoredVectorHit>& hits) {
    std::vector<std::pair<uint32_t, float>> out;
    for (const auto& h : hits) out.push_back({h.id.bytes[15], h.score});
    return out;
}

// A failed search gives an empty list but is also recorded, so a test that expects no hits cannot
// pass on an error.
std::vector<std::pair<uint32_t, float>> unrestricted(const LoadedVectorGraph& g,
                                                     std::vector<float> q, size_t k, size_t ef) {
    auto r = search_graph_unrestricted(g, q, k, ef);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? plain(*r) : decltype(plain({})){};
}

// Euclidean scores ascend, cosine and dot scores descend; equal scores keep the navigation
// order; a cosine all-zero row scores 0 and a dot graph finds its largest product.
TEST(VectorGraphSearch, OrderByMetric) {
    // Against the query (1, 0), ordinals 0 to 4 have Euclidean distances 0, 1, 2, sqrt(5) and 1,
    // and products 1, 0, 3, 0 and 2.
    const std::vector<std::vector<float>> rows = {{1, 0}, {0, 0}, {3, 0}, {0, 2}, {2, 0}};
    using Hits = std::vector<std::pair<uint32_t, float>>;
    EXPECT_EQ(unrestricted(load(complete_graph(rows, "euclidean")), {1, 0}, 5, 5),
              (Hits{{0, 0.0f}, {1, 1.0f}, {4, 1.0f}, {2, 2.0f}, {3, static_cast<float>(std::sqrt(5.0))}}));
    // Cosine: 0, 2 and 4 are parallel to the query (distance 0, ties by ordinal); the zero row
    // and the orthogonal one are both at distance 1 and score 0.
    EXPECT_EQ(unrestricted(load(complete_graph(rows, "cosine")), {1, 0}, 5, 5),
              (Hits{{0, 1.0f}, {2, 1.0f}, {4, 1.0f}, {1, 0.0f}, {3, 0.0f}}));
    // Dot navigates by cosine but scores the product: the stable sort by score reorders.
    EXPECT_EQ(unrestricted(load(complete_graph(rows, "dot")), {1, 0}, 3, 5),
              (Hits{{2, 3.0f}, {4, 2.0f}, {0, 1.0f}}));
    EXPECT_EQ(unrestricted(load(complete_graph(rows, "dot-mips")), {1, 0}, 2, 5),
              (Hits{{2, 3.0f}, {4, 2.0f}}));
}

TEST(VectorGraphSearch, EmptyResults) {
    const auto g = load(complete_graph({{1, 0}, {0, 1}}, "dot-mips"));
    EXPECT_TRUE(unrestricted(g, {1, 0, 0}, 2, 2).empty()) << "dot-mips takes dim components, not dim + 1";
    EXPECT_TRUE(unrestricted(g, {1}, 2, 2).empty());
    EXPECT_TRUE(unrestricted(g, {1, 0}, 0, 2).empty());
    // An `ef` of 0 does not empty the result: with k = 1, one hit still comes back.
    EXPECT_EQ(unrestricted(g, {1, 0}, 1, 0).size(), 1u);

    // No row supplies the dimension, so it is set to fit the two-component queries; the results
    // are then empty for lack of points alone.
    GraphBody empty = complete_graph({}, "cosine");
    empty.dim = 2;
    empty.filters = {{"color", {{"s:red", Posting{0, {}, {}}}}}};
    const auto none = load(empty);
    EXPECT_TRUE(unrestricted(none, {1, 0}, 5, 5).empty());
    const std::set<NodeId> ids = {test_id(0)};
    EXPECT_TRUE(search_graph(none, std::vector<float>{1, 0}, 5, 5, ids)->empty());
    const NativeFilterTerm red[] = {{"color", {Value::str("red")}}};
    auto filtered = search_graph_with_native_filters(none, std::vector<float>{1, 0}, 5, 5, red);
    // The posting for red exists but is empty, so the search does answer, with zero admitted
    // points.
    ASSERT_TRUE(filtered.ok() && filtered->has_value());
    EXPECT_TRUE((*filtered)->hits.empty());
    EXPECT_EQ((*filtered)->allowed, 0u);
}

TEST(VectorGraphSearch, Int8HitsScoreOneMinusDistance) {
    GraphBody g = complete_graph({}, "cosine");
    g.dim = 2;
    g.storage_variant = 1;
    g.codes = {{4, 3}, {3, 4}};
    // Row 1 has scale 0.5 and must still score exactly 1 against a parallel query, because a
    // positive scale cancels out of a cosine.
    g.scales = {1.0f, 0.5f};
    g.ids = {test_id(0), test_id(1)};
    g.adjacency = {{1}, {0}};
    const auto loaded = load(g);
    // cos((4,3), (3,4)) = 24/25: distance 0.04 rounded in f32, score 1 - that distance.
    const auto hits = unrestricted(loaded, {3, 4}, 2, 2);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0], (std::pair<uint32_t, float>{1, 1.0f}));
    const float d = *ann::space::int8_cosine_distance(loaded.space.int8, std::vector<float>{3, 4}, 0);
    EXPECT_EQ(hits[1], (std::pair<uint32_t, float>{0, 1.0f - d}));

    // The real distance of row 0 is about 0.04, so a score of 0.75 shows that the mapper uses the
    // distance in the hit, 1 - 0.25, and does not compute it anew.
    const ann::search::GraphHit quarter[] = {{0, 0.25f}};
    GraphHitMapper mapper(loaded, std::vector<float>{3, 4}, quarter, Admission{});
    auto one = mapper.next();
    ASSERT_TRUE(one.ok() && one->has_value());
    EXPECT_EQ((*one)->score, 0.75f);
    // After the last hit `next` succeeds without a value, which tells the end from an error.
    EXPECT_FALSE(mapper.next()->has_value());
}

TEST(VectorGraphSearch, MapperInvariants) {
    const auto g = load(complete_graph({{1, 0}, {0, 1}}, "cosine"));
    const std::vector<float> q = {1, 0};
    // The two points have ordinals 0 and 1, so 2 is the first out of range; it must be reported,
    // not skipped.
    const ann::search::GraphHit outside[] = {{2, 0.0f}};
    auto r = GraphHitMapper(g, q, outside, Admission{}).next();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<storage_error::Invariant>());

    // A graph claiming more points than it has f32 rows.
    LoadedVectorGraph short_rows = load(complete_graph({{1, 0}, {0, 1}}, "cosine"));
    // Added after decoding, so the mismatch reaches the mapper directly: ordinal 2 now has an id
    // but no row.
    short_rows.ids.push_back(test_id(9));
    const ann::search::GraphHit third[] = {{2, 0.0f}};
    auto s = GraphHitMapper(short_rows, q, third, Admission{}).next();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "invariant violation: non-int8 navigation must retain f32 vectors");
}

// Restrictions keep the admitted points among the L nearest and never look further.
TEST(VectorGraphSearch, IdSetNarrowsTheNearest) {
    // Point i lies at distance i + 1 from the origin, so the L nearest are ordinals 0 to L - 1.
    const auto g = load(complete_graph({{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}}, "euclidean"));
    const std::vector<float> q = {0, 0};
    auto run = [&](std::set<NodeId> ids, size_t k, size_t ef) {
        auto r = search_graph(g, q, k, ef, ids);
        EXPECT_TRUE(r.ok());
        return r.ok() ? plain(*r) : decltype(plain({})){};
    };
    using Hits = std::vector<std::pair<uint32_t, float>>;
    EXPECT_EQ(run({test_id(1), test_id(4)}, 2, 6), (Hits{{1, 2.0f}, {4, 5.0f}}));
    // L = 3: points 0..2 only. Point 4 is admitted but not among them.
    EXPECT_EQ(run({test_id(1), test_id(4)}, 2, 3), (Hits{{1, 2.0f}}));
    EXPECT_TRUE(run({test_id(5)}, 2, 2).empty());
    // An empty set admits nothing; it does not lift the restriction. An id unknown to the graph,
    // as below, is no error either.
    EXPECT_TRUE(run({}, 2, 6).empty());
    EXPECT_TRUE(run({test_id(77)}, 2, 6).empty());
}

TEST(VectorGraphSearch, NativeFilters) {
    // 70 points on a line: point i at (i + 1, 0); the query at the origin.
    std::vector<std::vector<float>> rows;
    // Seventy points take the ordinals past 63, so a full dense posting needs a second word.
    for (int i = 0; i < 70; ++i) rows.push_back({static_cast<float>(i + 1), 0});
    GraphBody body = complete_graph(rows, "euclidean");
    // Ordinal o is bit o % 64 of word o / 64. The words 0x38 and 0x4 thus hold 3, 4, 5 and 64 + 2
    // = 66; blue holds 4 and 5, and its absent word counts as zeros.
    body.filters = {
        {"color", {{"s:red", Posting{0, {3, 5, 66}, {}}},
                   {"s:blue", Posting{1, {}, {uint64_t{1} << 4 | 1u << 5}}}}},  // word 1 missing
        {"flag", {{"b:1", Posting{1, {}, {0x38, 0x4}}}, {"b:0", Posting{0, {0}, {}}}}},
    };
    const auto g = load(body);
    const std::vector<float> q = {0, 0};
    // `answered` is false where the search returns no value, which differs from answering with
    // zero admitted points. `allowed` counts admitted points over the whole graph, `ordinals`
    // lists the hits. Red and blue together admit {3, 4, 5, 66}, so 4 are allowed, but 66 is not
    // among the ten nearest.
    struct Case {
        const char* name;
        std::vector<NativeFilterTerm> filters;
        bool answered;
        uint64_t allowed;
        std::vector<uint32_t> ordinals;
        // By default the list covers ordinals 0 to 9. With k = 2 and ef = 5 it holds 0 to 4, so of
        // the flagged points 3 and 4 are hits, while 5 and 66 are only counted.
        size_t k = 10, ef = 10;
    } cases[] = {
        {"one text", {{"color", {Value::str("red")}}}, true, 3, {3, 5}},
        {"two texts: union", {{"color", {Value::str("red"), Value::str("blue")}}}, true, 4, {3, 4, 5}},
        {"two filters: intersection", {{"color", {Value::str("blue")}}, {"flag", {Value::boolean(true)}}}, true, 2, {4, 5}},
        {"bool false", {{"flag", {Value::boolean(false)}}}, true, 1, {0}},
        {"disjoint filters", {{"color", {Value::str("red")}}, {"flag", {Value::boolean(false)}}}, true, 0, {}},
        {"absent key", {{"color", {Value::str("green")}}}, true, 0, {}},
        {"an I64 value skips the filter", {{"color", {Value::str("red"), Value::i64(1)}}}, false, 0, {}},
        {"skipped filter does not restrict", {{"color", {Value::i64(1)}}, {"flag", {Value::boolean(false)}}}, true, 1, {0}},
        {"unknown property", {{"size", {Value::str("red")}}}, false, 0, {}},
        {"no filters", {}, false, 0, {}},
        {"admitted beyond the list", {{"color", {Value::str("red")}}}, true, 3, {3, 5, 66}, 10, 70},
        {"beyond the list stays out", {{"flag", {Value::boolean(true)}}}, true, 4, {3, 4}, 2, 5},
    };
    for (const Case& c : cases) {
        auto r = search_graph_with_native_filters(g, q, c.k, c.ef, c.filters);
        ASSERT_TRUE(r.ok()) << c.name;
        ASSERT_EQ(r->has_value(), c.answered) << c.name;
        if (!c.answered) continue;
        EXPECT_EQ((*r)->allowed, c.allowed) << c.name;
        std::vector<uint32_t> got;
        for (const auto& h : (*r)->hits) got.push_back(h.id.bytes[15]);
        EXPECT_EQ(got, c.ordinals) << c.name;
    }
    // A version 3 graph answers nothing.
    body.magic = "KORVVG03";
    const NativeFilterTerm red[] = {{"color", {Value::str("red")}}};
    // The encoder leaves out the filter section under this magic, so even a term that matched
    // before gets no answer.
    EXPECT_FALSE(search_graph_with_native_filters(load(body), q, 10, 10, red)->has_value());
}

}  // namespace
}  // namespace korvel::sst::vector
