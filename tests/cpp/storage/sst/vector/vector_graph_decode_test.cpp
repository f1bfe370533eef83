/*
 * Tests the vector graph decoder with bodies that are encoded from an editable GraphBody, damaged
 * in one or more places and decoded again. Tables pair each body with the exact refusal message or
 * with "loaded", and where a body breaks several rules the expected message fixes which check
 * comes first. Other tests inspect the fields of accepted graphs for each metric, storage form and
 * version. A final sweep flips bytes one at a time and searches whatever still loads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "storage/sst/vector/vector_graph.h"
#include "storage/sst/vector/vector_graph_encoder.h"
#include "storage/sst/vector/vector_graph_search.h"

namespace korvel::sst::vector {
namespace {

using vector_graph_test::GraphBody;
using vector_graph_test::Posting;
using vector_graph_test::small_graph;
using vector_graph_test::test_id;

// Folds the outcome into one string, so accepted and refused bodies share a table. An error of
// another kind gets a prefix that matches no expected message, and so fails the comparison instead
// of passing by its text.
std::string refusal(const std::string& object) {
    auto r = decode_vector_graph(object);
    if (r.ok()) return "loaded";
    const auto* inv = r.error().get_if<storage_error::Invariant>();
    return inv ? inv->message : "not an invariant error: " + r.error().message();
}

// Three points of dimension 2 in the int8 form. The f32 rows are cleared because variant 1 carries
// codes and scales in their place.
GraphBody int8_graph() {
    GraphBody g = small_graph(3);
    g.storage_variant = 1;
    g.rows.clear();
    g.codes = {{1, 2}, {3, -4}, {0, 0}};
    // One scale per code row, so row 0 stands for 0.5 and 1.0. Scale 0 is accepted for row 2
    // because its codes are all zero. The table below shows that -0.0 is accepted there too, while
    // negative, NaN and infinite scales are refused.
    g.scales = {0.5f, 1.0f, 0.0f};
    return g;
}

struct Case {
    const char* name;
    // A function and not a finished string, so each body is built when its case runs.
    std::function<std::string()> object;
    std::string message;
};

// The graph is taken by value, so an edit cannot affect another case. Encoding happens after the
// edit, so list counts on the wire match the edited lists: dropping an id leads to a length
// mismatch, not to a failed decode.
std::string edit(std::function<void(GraphBody&)> f, GraphBody g = small_graph()) {
    f(g);
    return g.encode();
}

// One field changed at a time, in the order the checks run.
TEST(VectorGraphDecode, RefusalsInCheckOrder) {
    static constexpr float inf = std::numeric_limits<float>::infinity();
    // Some bodies break a second rule to pin the order of checks. An unknown metric also lacks an
    // id, and the metric is reported. A missing id comes with entry 99, and the length is
    // reported. Neighbours 2, 6, 3 of point 3 hold an index out of range before a self-loop, and
    // 2, 3, 3 a self-loop before a repeat. Keep such pairs when adding a check, or a change of
    // order would go unnoticed.
    const Case cases[] = {
        {"seven bytes", [] { return std::string("KORVVG0"); }, "vector graph body too short for magic"},
        {"version 5 magic", [] { return edit([](GraphBody& g) { g.magic = "KORVVG05"; }); },
         "vector graph magic mismatch: [75, 79, 82, 86, 86, 71, 48, 53]"},
        {"zero magic", [] { return std::string(8, '\0') + "rest"; },
         "vector graph magic mismatch: [0, 0, 0, 0, 0, 0, 0, 0]"},
        {"magic alone", [] { return std::string("KORVVG04"); },
         "vector graph decode failed: unexpected end of input"},
        {"v3 with one byte more", [] { return edit([](GraphBody& g) { g.magic = "KORVVG03"; g.trailing = "x"; }); },
         "legacy vector graph decode failed: Slice had bytes remaining after deserialization"},
        {"v4 with one byte more", [] { return edit([](GraphBody& g) { g.trailing = "x"; }); },
         "vector graph decode failed: Slice had bytes remaining after deserialization"},
        {"v3 cut short", [] { std::string s = edit([](GraphBody& g) { g.magic = "KORVVG03"; }); return s.substr(0, s.size() - 1); },
         "legacy vector graph decode failed: unexpected end of input"},
        {"storage variant 2", [] { return edit([](GraphBody& g) { g.storage_variant = 2; }); },
         "vector graph decode failed: invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {"posting variant 3", [] { return edit([](GraphBody& g) { g.filters[0].second[0].second.variant = 3; }); },
         "vector graph decode failed: invalid value: integer `3`, expected variant index 0 <= i < 2"},
        {"metric not UTF-8", [] { return edit([](GraphBody& g) { g.metric = "\xff"; }); },
         "vector graph decode failed: invalid value: byte array, expected a valid UTF-8 string"},
        {"huge row count", [] {
             // With the lists emptied no ids lie between the id count and the variant, so the row
             // count sits at a fixed offset: 8 + 4 + (8 + 6) + 8 + 4 = 38. The 8 + 6 is the length
             // and the text of "cosine".
             std::string s = edit([](GraphBody& g) { g.rows.clear(); g.ids.clear(); g.adjacency.clear(); });
             // The row count sits after magic, dim, metric, the id count and the variant.
             const size_t at = 8 + 4 + 8 + 6 + 8 + 4;
             // Eight equal bytes make a count of about 9.2e18 whatever the byte order. The decoder
             // is expected to run out of input, so it must not allocate for the claimed count
             // before reading the rows.
             for (int i = 0; i < 8; ++i) s[at + i] = '\x7f';
             return s; },
         "vector graph decode failed: unexpected end of input"},
        {"unknown metric", [] { return edit([](GraphBody& g) { g.metric = "manhattan"; g.ids.pop_back(); }); },
         "vector graph unknown metric: manhattan"},
        {"one id fewer", [] { return edit([](GraphBody& g) { g.ids.pop_back(); g.entry = 99; }); },
         "vector graph body length mismatch"},
        {"one list fewer", [] { return edit([](GraphBody& g) { g.adjacency.pop_back(); }); },
         "vector graph body length mismatch"},
        {"entry out of range", [] { return edit([](GraphBody& g) { g.entry = 6; g.rows[0].push_back(1); }); },
         "vector graph entry out of range"},
        {"empty graph with entry 0", [] { return small_graph(0).encode(); }, "loaded"},
        {"empty graph with entry 1", [] { return edit([](GraphBody& g) { g.entry = 1; }, small_graph(0)); },
         "empty vector graph has a non-zero entry point"},
        {"f32 row of dimension 3", [] { return edit([](GraphBody& g) { g.rows[2].push_back(1); g.rows[3][0] = inf; }); },
         "vector graph f32 vector 2 has dimension 3 (expected 2)"},
        {"infinite component", [] { return edit([](GraphBody& g) { g.rows[1][1] = inf; g.ids[4] = g.ids[0]; }); },
         "vector graph f32 vector 1 has a non-finite component"},
        {"NaN component", [] { return edit([](GraphBody& g) { g.rows[1][0] = std::numeric_limits<float>::quiet_NaN(); }); },
         "vector graph f32 vector 1 has a non-finite component"},
        {"overflowing norm", [] { return edit([](GraphBody& g) { g.rows[4] = {3e38f, 1.0f}; }); },
         "vector graph f32 vector 4 has a non-finite norm"},
        {"int8 with dot", [] { return edit([](GraphBody& g) { g.metric = "dot"; g.scales.pop_back(); }, int8_graph()); },
         "vector graph int8 storage requires the cosine metric"},
        {"int8 scales missing", [] { return edit([](GraphBody& g) { g.scales.pop_back(); g.codes[0].push_back(1); }, int8_graph()); },
         "vector graph int8 codes/scales mismatch"},
        {"int8 row of dimension 1", [] { return edit([](GraphBody& g) { g.codes[1].pop_back(); g.scales[1] = -1; }, int8_graph()); },
         "vector graph int8 code 1 has dimension 1 (expected 2)"},
        {"int8 scale -1", [] { return edit([](GraphBody& g) { g.scales[1] = -1.0f; }, int8_graph()); },
         "vector graph int8 code 1 has an invalid scale"},
        {"int8 scale NaN", [] { return edit([](GraphBody& g) { g.scales[0] = std::numeric_limits<float>::quiet_NaN(); }, int8_graph()); },
         "vector graph int8 code 0 has an invalid scale"},
        {"int8 scale infinite", [] { return edit([](GraphBody& g) { g.scales[0] = inf; }, int8_graph()); },
         "vector graph int8 code 0 has an invalid scale"},
        {"int8 scale -0.0 with zero codes", [] { return edit([](GraphBody& g) { g.scales[2] = -0.0f; }, int8_graph()); }, "loaded"},
        {"int8 codes at zero scale", [] { return edit([](GraphBody& g) { g.codes[2] = {0, 1}; }, int8_graph()); },
         "vector graph int8 code 2 has non-zero components at zero scale"},
        {"int8 overflowing norm", [] { return edit([](GraphBody& g) { g.codes[1] = {127, 127}; g.scales[1] = 3e38f; }, int8_graph()); },
         "vector graph int8 code 1 has a non-finite norm"},
        {"duplicate ids", [] { return edit([](GraphBody& g) { g.ids[4] = g.ids[1]; g.adjacency[0] = {0}; }); },
         "vector graph contains duplicate node ids"},
        {"list longer than the corpus", [] { return edit([](GraphBody& g) { g.adjacency[1] = {0, 2, 3, 4, 5, 0}; }); },
         "vector graph adjacency 1 exceeds the corpus"},
        {"one point with a neighbour", [] { return edit([](GraphBody& g) { g.adjacency[0] = {0}; }, small_graph(1)); },
         "vector graph adjacency 0 exceeds the corpus"},
        {"out-of-range neighbour", [] { return edit([](GraphBody& g) { g.adjacency[3] = {2, 6, 3}; }); },
         "vector graph adjacency 3 has an out-of-range neighbor"},
        {"self-loop", [] { return edit([](GraphBody& g) { g.adjacency[3] = {2, 3, 3}; }); },
         "vector graph adjacency 3 contains a self-loop"},
        {"duplicate neighbour", [] { return edit([](GraphBody& g) { g.adjacency[0] = {1, 1}; }, small_graph(3)); },
         "vector graph adjacency 0 contains a duplicate neighbor"},
        {"neighbour repeated in another list", [] { return edit([](GraphBody& g) { g.adjacency[0] = {1}; g.adjacency[2] = {1}; }, small_graph(3)); },
         "loaded"},
        {"dense posting too long", [] { return edit([](GraphBody& g) { g.filters[0].second[1].second.words = {1, 0}; }); },
         "vector graph dense filter posting exceeds corpus"},
        {"dense bit 6 of 6 points", [] { return edit([](GraphBody& g) { g.filters[1].second[0].second.words = {1u << 6}; }); },
         "vector graph dense filter posting has out-of-range bits"},
        {"sparse repeat", [] { return edit([](GraphBody& g) { g.filters[0].second[0].second.ordinals = {3, 3}; }); },
         "vector graph sparse filter posting is invalid"},
        {"sparse descending", [] { return edit([](GraphBody& g) { g.filters[0].second[0].second.ordinals = {5, 2}; }); },
         "vector graph sparse filter posting is invalid"},
        {"sparse reaching n", [] { return edit([](GraphBody& g) { g.filters[0].second[0].second.ordinals = {0, 6}; }); },
         "vector graph sparse filter posting is invalid"},
        {"sparse empty", [] { return edit([](GraphBody& g) { g.filters[0].second[0].second.ordinals = {}; }); }, "loaded"},
        // Postings are checked by property, then by key, in byte order: "color" before "flag",
        // and its "s:blue" before "s:red" though written after it.
        {"postings in key order", [] { return edit([](GraphBody& g) {
             // Three postings are broken at once. In written order the repeat in "s:red" would be
             // reported first, but "s:blue" sorts before it, and its two words for six points give
             // the expected message. The stray bit 7 under "flag" comes last.
             g.filters[1].second[0].second.words = {1u << 7};
             g.filters[0].second[0].second.ordinals = {3, 3};
             g.filters[0].second[1].second.words = {1, 1}; }); },
         "vector graph dense filter posting exceeds corpus"},
    };
    // EXPECT lets the table run on after a mismatch, so one run shows how far a changed check
    // order reaches.
    for (const Case& c : cases) EXPECT_EQ(refusal(c.object()), c.message) << c.name;
}

TEST(VectorGraphDecode, DensePostingBounds) {
    // A dense posting has one bit per point in 64-bit words. 70 points need two words, the second
    // using bits 0 to 5, so 0x3f fits and bit 6, which would be point 70, does not. 64 points fill
    // one word exactly and no points need none, so a further word is refused even when it is zero.
    struct Dense {
        uint32_t n;
        std::vector<uint64_t> words;
        std::string message;
    } cases[] = {
        {70, {~uint64_t{0}, uint64_t{1} << 6}, "vector graph dense filter posting has out-of-range bits"},
        {70, {0, 0, 0}, "vector graph dense filter posting exceeds corpus"},
        {70, {~uint64_t{0}, 0x3f}, "loaded"},
        {70, {~uint64_t{0}}, "loaded"},  // shorter: the missing word is zero
        {64, {~uint64_t{0}}, "loaded"},
        {64, {0, 0}, "vector graph dense filter posting exceeds corpus"},
        {0, {}, "loaded"},
        {0, {0}, "vector graph dense filter posting exceeds corpus"},
    };
    for (const Dense& c : cases) {
        GraphBody g = small_graph(c.n);
        // Replaces the graph's own filters with a single dense posting, so the result hangs on the
        // words of this case. In Posting the first field is the variant, 1 for dense words and 0
        // for sparse ordinals.
        g.filters = {{"p", {{"s:x", Posting{1, {}, c.words}}}}};
        EXPECT_EQ(refusal(g.encode()), c.message) << "n " << c.n << " words " << c.words.size();
    }
}

TEST(VectorGraphDecode, LoadedForms) {
    // What each metric name decodes to. Both dot forms use the Cosine space kind while metric_kind
    // stays Dot, so code that needs the user's metric must read metric_kind and not the space. The
    // width counts stored components per row, and just dot-mips has one more than the dimension.
    struct Form {
        std::string metric;
        ann::GraphSpace::Kind kind;
        ann::Metric metric_kind;
        bool mips;
        size_t width;
    } forms[] = {
        {"cosine", ann::GraphSpace::Kind::Cosine, ann::Metric::Cosine, false, 2},
        {"dot", ann::GraphSpace::Kind::Cosine, ann::Metric::Dot, false, 2},
        {"dot-mips", ann::GraphSpace::Kind::Cosine, ann::Metric::Dot, true, 3},
        {"euclidean", ann::GraphSpace::Kind::Euclidean, ann::Metric::Euclidean, false, 2},
    };
    for (const Form& f : forms) {
        auto g = decode_vector_graph(small_graph(6, f.metric).encode());
        // Stops the test on a failed decode, since the checks below dereference g.
        ASSERT_TRUE(g.ok()) << f.metric << ": " << g.error().message();
        EXPECT_EQ(g->metric, f.metric);
        EXPECT_EQ(g->space.kind, f.kind) << f.metric;
        EXPECT_EQ(g->metric_kind, f.metric_kind) << f.metric;
        EXPECT_EQ(g->mips, f.mips) << f.metric;
        // The dimension stays 2 for dot-mips as well, although its rows are stored with three
        // components.
        EXPECT_EQ(g->dim, 2u) << f.metric;
        EXPECT_EQ(g->space.f32.width, f.width) << f.metric;
        EXPECT_EQ(g->point_count(), 6u);
        EXPECT_EQ(g->ids[5], test_id(5));
        EXPECT_EQ(g->adjacency.list(2).size(), 2u);
    }
    // dot-mips: rows (i+1, 6-i); sums of squares 37, 29, 25, 25, 29, 37; M = 37.
    auto mips = decode_vector_graph(small_graph(6, "dot-mips").encode());
    ASSERT_TRUE(mips.ok());
    EXPECT_EQ(mips->space.f32.row(0)[2], 0.0f);
    // Row 2 is (3, 4) with a sum of squares of 25, so its added component is the root of 37 - 25 =
    // 12. That lifts the row to 9 + 16 + 12 = 37, the same as row 0, which already has 1 + 36 and
    // gets 0.
    EXPECT_EQ(mips->space.f32.row(2)[2], std::sqrt(12.0f));
    // The original components are kept as they were, without scaling.
    EXPECT_EQ(mips->space.f32.row(2)[0], 3.0f);

    auto i8 = decode_vector_graph(int8_graph().encode());
    ASSERT_TRUE(i8.ok());
    EXPECT_EQ(i8->space.kind, ann::GraphSpace::Kind::Int8);
    EXPECT_EQ(i8->space.int8.width, 2u);
    // Codes stay raw after loading, with the scale kept beside them: this reads -4 itself, and row
    // 0 would need its 0.5 applied by the reader.
    EXPECT_EQ(i8->space.int8.row(1)[1], -4);
    EXPECT_EQ(i8->space.int8.scales[0], 0.5f);

    // A repeated property or key: the later one wins. Version 3 has no filters at all.
    GraphBody g = small_graph();
    // The default graph already has a "color" property with "s:red" and "s:blue". This second one
    // names "s:red" twice, so it tests a repeated property and a repeated key together.
    g.filters.push_back({"color", {{"s:red", Posting{0, {1}, {}}}, {"s:red", Posting{0, {4}, {}}}}});
    auto repeated = decode_vector_graph(g.encode());
    ASSERT_TRUE(repeated.ok());
    // A size of 1 shows that the later property replaces the earlier one whole. Merging the two
    // would have kept "s:blue" as well.
    ASSERT_EQ(repeated->filters.at("color").size(), 1u);
    EXPECT_EQ(repeated->filters.at("color").at("s:red").ordinals, (std::vector<uint32_t>{4}));
    // The body still has its filters set when it is encoded again, yet as version 3 it loads and
    // exposes none.
    g.magic = "KORVVG03";
    auto v3 = decode_vector_graph(g.encode());
    ASSERT_TRUE(v3.ok());
    EXPECT_TRUE(v3->filters.empty());
}

// Every single-byte change of a small encoded graph either loads (and can be searched) or is
// refused with one of the decoder's messages.
TEST(VectorGraphDecode, FlippedByteSweep) {
    GraphBody body = small_graph(5);
    // Both ordinals are below the five points, and they give the sweep a sparse posting with bytes
    // to damage.
    body.filters[0].second[0].second.ordinals = {0, 3};
    const std::string good = body.encode();
    // These are prefixes, because many messages end in an index, a value or a decoder detail that
    // depends on the flipped byte. A new refusal message in the decoder has to be added here, or
    // the sweep fails as soon as a flip reaches it.
    const std::vector<std::string> known = {
        "vector graph magic mismatch: ", "vector graph decode failed: ", "vector graph unknown metric: ",
        "vector graph body length mismatch", "vector graph exceeds the u32 ordinal space",
        "vector graph entry out of range", "empty vector graph has a non-zero entry point",
        "vector graph f32 vector ", "vector graph int8 ", "vector graph contains duplicate node ids",
        "legacy vector graph decode failed: ",
        "vector graph adjacency ", "vector graph dense filter posting ",
        "vector graph sparse filter posting is invalid",
    };
    size_t loaded = 0, refused = 0;
    const std::vector<float> q = {1.0f, 2.0f};
    for (size_t at = 0; at < good.size(); ++at) {
        // The masks flip the lowest bit, bit 4, the top bit and all eight bits. None is zero, so
        // the tried body always differs from the good one.
        for (uint8_t flip : {0x01, 0x10, 0x80, 0xff}) {
            std::string bad = good;
            bad[at] = static_cast<char>(bad[at] ^ flip);
            auto g = decode_vector_graph(bad);
            if (g.ok()) {
                ++loaded;
                // A flip inside a component or an id can leave a valid graph, so loading is no
                // failure. The search then walks that graph, and it is checked for success alone,
                // since changed values may rightly change the hits.
                auto hits = search_graph_unrestricted(*g, q, 3, 4);
                EXPECT_TRUE(hits.ok()) << "byte " << at;
                continue;
            }
            ++refused;
            const auto* inv = g.error().get_if<storage_error::Invariant>();
            // Ends the test on another kind of error, because the message is read through this
            // pointer next.
            ASSERT_NE(inv, nullptr) << "byte " << at;
            EXPECT_TRUE(std::any_of(known.begin(), known.end(), [&](const std::string& k) {
                // Searching backwards from position 0 can match at the start alone, which makes
                // this a prefix test.
                return inv->message.rfind(k, 0) == 0;
            })) << "byte " << at << ": " << inv->message;
        }
    }
    // Both outcomes must occur. Otherwise a decoder that refuses everything, or one that accepts
    // everything, would pass the sweep.
    EXPECT_GT(loaded, 0u);
    EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace korvel::sst::vector
