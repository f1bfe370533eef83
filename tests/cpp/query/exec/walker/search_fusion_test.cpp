// Score fusion of the hybrid search and the filtered text leg's candidate budgets.
#include "query/exec/walker/search_fusion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "query/exec/walker/bm25_legs.h"

namespace korvel::testing {
namespace {

using text::SearchHit;

// Checks how a dense and a sparse hit list merge into one ranking, by rank or by normalised score,
// and how the text leg widens its candidate budget and reads its cap setting. Small tables of
// cases drive nearly all of it: the fusion tests build hit lists from short node numbers and
// compare order and score bits, while the budget tests follow the sequence of requests until it
// ends.
NodeId fusion_node(uint8_t n) {
    NodeId id;
    // Ids differ only in the last byte, so they sort in the order of n, which the cases with tied
    // scores rely on.
    id.bytes[15] = n;
    return id;
}

// Keeps the entries in the order given: rank fusion goes by position, so a list need not be sorted
// by score.
std::vector<SearchHit> fusion_list(std::initializer_list<std::pair<uint8_t, double>> entries) {
    std::vector<SearchHit> out;
    for (auto [n, s] : entries) out.push_back({fusion_node(n), s});
    return out;
}

struct FusionCase {
    const char* what;
    std::vector<SearchHit> dense;
    std::vector<SearchHit> sparse;
    // Picks the fusion function and with it the meaning of `parameter`.
    bool linear;
    double parameter;  // rrf_k, or alpha for linear
    std::vector<SearchHit> expected;
};

TEST(ScoreFusion, RanksAndNormalisesAsTheRulesSay) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // By rank, an entry adds 1 / (parameter + position), counted from 1, so the first at 60 adds
    // 1/61. Linear fusion reads dense scores as distances, where the smallest is best, and sparse
    // scores as larger is better. With distances 0.1, 0.4 and 0.9, the middle one becomes (0.9 -
    // 0.4) / (0.9 - 0.1) = 0.625. Expected rank scores are written as sums, not rounded decimals,
    // because they are compared bit for bit.
    const std::vector<FusionCase> cases = {
        {"both lists empty", {}, {}, false, 60.0, {}},
        {"both lists empty, linear", {}, {}, true, 0.5, {}},
        {"one node twice in one list gets both contributions",
         fusion_list({{1, 0.9}, {2, 0.8}, {3, 0.7}, {1, 0.6}}),
         {},
         false,
         60.0,
         {{fusion_node(1), 1.0 / 61 + 1.0 / 64}, {fusion_node(2), 1.0 / 62}, {fusion_node(3), 1.0 / 63}}},
        {"first in both lists beats first in one",
         fusion_list({{5, 0.1}, {2, 0.2}}),
         fusion_list({{5, 3.0}, {7, 1.0}}),
         false,
         60.0,
         {{fusion_node(5), 1.0 / 61 + 1.0 / 61}, {fusion_node(2), 1.0 / 62}, {fusion_node(7), 1.0 / 62}}},
        {"rrf ignores the entries' own scores; equal fused scores by node id",
         fusion_list({{9, 100.0}}),
         fusion_list({{4, -5.0}}),
         false,
         1.0,
         {{fusion_node(4), 0.5}, {fusion_node(9), 0.5}}},
        {"first dense and last sparse at alpha 0.5",
         fusion_list({{1, 0.9}, {2, 0.5}}),
         fusion_list({{3, 8.0}, {1, 2.0}}),
         true,
         0.5,
         {{fusion_node(1), 0.5}, {fusion_node(3), 0.5}, {fusion_node(2), 0.0}}},
        {"a distance list maps best to 1 and worst to +0",
         fusion_list({{1, 0.1}, {2, 0.4}, {3, 0.9}}),
         {},
         true,
         1.0,
         {{fusion_node(1), 1.0}, {fusion_node(2), 0.625}, {fusion_node(3), 0.0}}},
        {"equal scores and a single entry normalise to 1",
         fusion_list({{3, 0.7}, {1, 0.7}}),
         fusion_list({{2, 4.0}}),
         true,
         0.25,
         {{fusion_node(2), 0.75}, {fusion_node(1), 0.25}, {fusion_node(3), 0.25}}},
        {"alpha 1 with an empty dense list leaves every score 0, in node order",
         {},
         fusion_list({{8, 3.0}, {2, 2.0}, {5, 1.0}}),
         true,
         1.0,
         {{fusion_node(2), 0.0}, {fusion_node(5), 0.0}, {fusion_node(8), 0.0}}},
        {"a NaN span divides instead of counting as flat",
         fusion_list({{1, nan}, {2, 0.5}}),
         {},
         true,
         1.0,
         {{fusion_node(1), nan}, {fusion_node(2), nan}}},
    };
    for (const FusionCase& c : cases) {
        // The sparse weight is what alpha leaves over: at 0.25, a lone sparse hit normalised to 1
        // scores 0.75.
        const auto got = c.linear ? hybrid::fuse_linear(c.dense, c.sparse, c.parameter, 1.0 - c.parameter)
                                  : hybrid::fuse_rrf(c.dense, c.sparse, c.parameter);
        // Stops the test on a size mismatch, since the loop indexes both lists by the same i.
        ASSERT_EQ(got.size(), c.expected.size()) << c.what;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].node_id, c.expected[i].node_id) << c.what << " at " << i;
            // Bit for bit: the sign of a zero and NaN both count.
            EXPECT_EQ(std::bit_cast<uint64_t>(got[i].score), std::bit_cast<uint64_t>(c.expected[i].score))
                << c.what << " at " << i << ": " << got[i].score;
        }
    }
}

TEST(ScoreFusion, OrdersByTheTotalOrderNotByPartialComparison) {
    // +0.0 ranks above -0.0 and a positive NaN above everything; a partial comparison would
    // call them equal or unordered and leave node order.
    std::map<NodeId, double> acc{{fusion_node(1), -0.0},
                                 {fusion_node(2), 0.0},
                                 {fusion_node(3), std::numeric_limits<double>::quiet_NaN()},
                                 {fusion_node(4), -1.0}};
    const auto got = hybrid::sorted_by_score(acc);
    std::vector<NodeId> order;
    for (const auto& h : got) order.push_back(h.node_id);
    // Node 2 comes before node 1 only if the two zeros are told apart; as a tie, the lower id
    // would lead.
    EXPECT_EQ(order, (std::vector<NodeId>{fusion_node(3), fusion_node(2), fusion_node(1), fusion_node(4)}));
}

TEST(TextLegBudget, GrowsFourfoldFromEightTimesKUpToTheCap) {
    struct Case {
        uint64_t k;
        uint64_t cap;
        std::vector<uint64_t> budgets;
    };
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    // For k = 10 the requests start at 80 and grow to 20480; four times that is 81920, over the
    // cap, so the last one is 65536. With k = 1 the first request already equals the cap. For k =
    // 2^60 the first is 2^63, and the next would overflow and becomes the cap.
    const std::vector<Case> cases = {
        {10, 65536, {80, 320, 1280, 5120, 20480, 65536}},
        {1, 8, {8}},
        {3, 100, {24, 96, 100}},
        // 8k saturates: the first request is the cap, and there is no second.
        {uint64_t{1} << 61, max, {max}},
        {uint64_t{1} << 60, max, {uint64_t{1} << 63, max}},
    };
    for (const Case& c : cases) {
        // The loop ends only because no further budget is given once the last one has reached the
        // cap.
        std::vector<uint64_t> seen{walker::search_procs::first_candidate_budget(c.k, c.cap)};
        while (auto next = walker::search_procs::next_candidate_budget(seen.back(), c.cap)) seen.push_back(*next);
        EXPECT_EQ(seen, c.budgets) << "k " << c.k << " cap " << c.cap;
    }
}

TEST(TextLegBudget, CapSettingIsStrictDecimal) {
    struct Case {
        const char* text;  // null: unset
        uint64_t cap;
    };
    // A leading plus and a plain zero are accepted. Spaces, a minus sign, an exponent, a bare plus
    // or an empty text fall back to 65536, the same as unset. The largest 64-bit value is taken as
    // it is, and one more falls back instead of wrapping or clamping.
    const std::vector<Case> cases = {
        {nullptr, 65536}, {"5", 5},      {"+7", 7},         {"0", 0},     {" 100", 65536},
        {"100 ", 65536},  {"", 65536},   {"+", 65536},      {"-1", 65536}, {"1e3", 65536},
        {"18446744073709551615", std::numeric_limits<uint64_t>::max()}, {"18446744073709551616", 65536},
    };
    for (const Case& c : cases) {
        // Only the cap's own variable is read.
        const env::Lookup lookup = [&](const char* name) -> env::Value {
            // Other names look unset, so reading the wrong variable would give 65536 and fail
            // cases such as "5".
            if (c.text == nullptr || std::string_view(name) != "KORVEL_HYBRID_TEXT_FILTER_CANDIDATE_CAP") return {};
            return std::string(c.text);
        };
        // The substitute text keeps a null pointer out of the message stream.
        EXPECT_EQ(walker::search_procs::text_filter_candidate_cap(lookup), c.cap) << (c.text ? c.text : "(unset)");
    }
}

}  // namespace
}  // namespace korvel::testing
