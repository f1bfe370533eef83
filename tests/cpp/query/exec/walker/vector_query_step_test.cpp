// The vector query step over the exact scan: random graphs, updates, tombstones, flushes and
// memtable-only commits against a plain loop over a model of the data, and the step's refusals.
#include <cmath>
#include <limits>
#include <random>

#include "query/exec/walker/filter_map.h"
#include "query/exec/walker/vector_search.h"
#include "query/exec/walker/walker_fixture.h"

namespace korvel::walker::testing {
namespace {

struct ModelNode {
    bool doc = true;  // Doc, else Other
    std::optional<std::vector<float>> emb;
    std::optional<std::string> tag;
};

class VectorStepTest : public WalkerTest {
protected:
    ExecResult<Rows> step(const RuntimeValue& query, uint8_t metric, uint64_t k, const cypher::Expr* predicate = nullptr,
                          std::optional<std::string_view> label = "Doc", std::string_view score = "score") {
        const Snapshot snap = session->snapshot();
        VectorSearchRequest r;
        r.snapshot = &snap;
        r.label = label;
        r.property = "emb";
        r.query = &query;
        r.query_span = cypher::Span{3, 9};
        r.k = k;
        r.metric = metric;
        r.node_binding = "node";
        r.score_binding = score;
        r.predicate = predicate;
        r.params = &params;
        return search_procs::run_vector_search(r);
    }

    // "n:score" per row.
    static std::string hits(const ExecResult<Rows>& rows) {
        if (!rows.ok()) return "error: " + rows.error().message();
        std::string out;
        for (const Row& row : *rows) {
            const NodeValue* node = row.at("node").get_if<NodeValue>();
            out += std::to_string(*node->properties.at("n").get_if<int64_t>()) + ":" +
                   std::to_string(*row.at("score").get_if<double>()) + " ";
        }
        return out;
    }

    Params params;
};

// What the step must answer, by a plain loop over the model.
std::vector<std::pair<uint64_t, double>> brute_force(const std::map<uint64_t, ModelNode>& model, const std::vector<float>& q,
                                                     uint8_t metric, uint64_t k, bool only_tag_a) {
    struct Hit {
        double key;
        NodeId id;
        uint64_t n;
        double score;
    };
    std::vector<Hit> all;
    for (const auto& [n, node] : model) {
        if (!node.doc || !node.emb || (only_tag_a && node.tag != "a")) continue;
        double dot = 0, na = 0, nb = 0, sq = 0;
        for (size_t i = 0; i < q.size(); ++i) {
            const double x = (*node.emb)[i], y = q[i];
            dot += x * y;
            na += x * x;
            nb += y * y;
            sq += (x - y) * (x - y);
        }
        double score = metric == 1 ? dot : metric == 2 ? std::sqrt(sq) : 0;
        if (metric == 0) {
            if (na == 0 || nb == 0) continue;
            score = dot / (std::sqrt(na) * std::sqrt(nb));
        }
        all.push_back({metric == 2 ? score : -score, node_n(n), n, score});
    }
    std::sort(all.begin(), all.end(), [](const Hit& a, const Hit& b) {
        if (a.key != b.key) return a.key < b.key;
        return a.id < b.id;
    });
    std::vector<std::pair<uint64_t, double>> out;
    for (size_t i = 0; i < all.size() && i < k; ++i) out.emplace_back(all[i].n, all[i].score);
    return out;
}

TEST_F(VectorStepTest, ExactScanEqualsBruteForceThroughUpdatesTombstonesAndFlushes) {
    std::mt19937 rng(74);
    std::uniform_int_distribution<int> component(-2, 2), pick(1, 60), percent(0, 99);
    std::map<uint64_t, ModelNode> model;
    const RuntimeValue tag_a = RuntimeValue::map({{"tag", RuntimeValue::string("a")}});
    auto compiled = search_procs::parse_filter_map(&tag_a);
    ASSERT_TRUE(compiled.ok());
    const cypher::Expr only_a = std::move(**compiled);
    size_t compared = 0;
    for (int round = 0; round < 8; ++round) {
        for (int w = 0; w < 25; ++w) {
            const uint64_t n = static_cast<uint64_t>(pick(rng));
            if (percent(rng) < 12) {
                ASSERT_TRUE(session->tombstone_node(node_n(n)).ok());
                model.erase(n);
                continue;
            }
            ModelNode m;
            m.doc = percent(rng) < 85;
            PropertyMap props;
            if (percent(rng) < 90) {
                // Small integers: many equal scores, and now and then an all-zero vector.
                std::vector<float> v{float(component(rng)), float(component(rng)), float(component(rng))};
                m.emb = v;
                // Stored both as a float vector and as a plain list of numbers.
                if (percent(rng) < 50) {
                    props.emplace("emb", Value::vec(v));
                } else {
                    props.emplace("emb", Value::list({Value::f64(v[0]), Value::i64(int64_t(v[1])), Value::f64(v[2])}));
                }
            }
            if (int t = percent(rng); t < 70) m.tag = t < 35 ? "a" : "b";
            if (m.tag) props.emplace("tag", Value::str(*m.tag));
            node(n, {m.doc ? "Doc" : "Other"}, std::move(props));
            model[n] = m;
        }
        if (round % 3 == 2) {
            flush();
        } else {
            commit();
        }
        for (int q = 0; q < 4; ++q) {
            const std::vector<float> query{float(component(rng)), float(component(rng)), float(component(rng)) + 0.5f};
            const RuntimeValue qv = RuntimeValue::vector(query);
            for (uint8_t metric = 0; metric < 3; ++metric) {
                for (bool filtered : {false, true}) {
                    for (uint64_t k : {0u, 1u, 7u, 1000u}) {
                        auto rows = step(qv, metric, k, filtered ? &only_a : nullptr);
                        ASSERT_TRUE(rows.ok()) << rows.error().message();
                        std::vector<std::pair<uint64_t, double>> got;
                        for (const Row& row : *rows) {
                            ASSERT_EQ(row.size(), 2u);
                            got.emplace_back(*row.at("node").get_if<NodeValue>()->properties.at("n").get_if<int64_t>(),
                                             *row.at("score").get_if<double>());
                        }
                        ASSERT_EQ(got, brute_force(model, query, metric, k, filtered))
                            << "round " << round << " metric " << int(metric) << " k " << k << " filtered " << filtered;
                        ++compared;
                    }
                }
            }
        }
    }
    EXPECT_EQ(compared, 8u * 4 * 3 * 2 * 4);
}

TEST_F(VectorStepTest, ScanEdgesAndRefusals) {
    node(1, {"Doc"}, {{"emb", Value::vec({1, 0})}});
    node(2, {"Doc"}, {{"emb", Value::vec({0, 0})}, {"rank", Value::i64(3)}});
    node(3, {"Other"}, {{"emb", Value::vec({0, 1})}});
    node(4, {"Doc"}, {{"emb", Value::vec({1, 0})}, {"rank", Value::i64(1)}});
    node(5, {"Doc"}, {});
    commit();
    const RuntimeValue x = RuntimeValue::vector({1, 0});
    // Equal scores: the smaller NodeId first; a zero vector has no cosine and is skipped, not
    // scored 0; without a label every node is scanned.
    EXPECT_EQ(hits(step(x, 0, 10)), "1:1.000000 4:1.000000 ");
    EXPECT_EQ(hits(step(x, 2, 10)), "1:0.000000 4:0.000000 2:1.000000 ");
    EXPECT_EQ(hits(step(x, 0, 10, nullptr, std::nullopt)), "1:1.000000 4:1.000000 3:0.000000 ");
    // A predicate that is not true (null for a node without the property, or not a Boolean)
    // skips the node.
    const cypher::Expr ranked = ex("node.rank < 2");
    EXPECT_EQ(hits(step(x, 2, 10, &ranked)), "4:0.000000 ");
    const cypher::Expr not_boolean = ex("node.rank");
    EXPECT_EQ(hits(step(x, 2, 10, &not_boolean)), "");
    // The score under the node's own name replaces the node.
    auto replaced = step(x, 1, 1, nullptr, "Doc", "node");
    ASSERT_TRUE(replaced.ok());
    EXPECT_EQ(*replaced, (Rows{Row{{"node", RuntimeValue::float64(1.0)}}}));

    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        RuntimeValue query;
        uint64_t k;
        std::string error;
    } cases[] = {
        {RuntimeValue::list({RuntimeValue::float64(nan), RuntimeValue::float64(1)}), 1,
         "runtime: vector query contains a non-finite component (NaN or infinity)"},
        {RuntimeValue::vector8({1, 0}, std::numeric_limits<float>::infinity()), 1,
         "runtime: vector query contains a non-finite component (NaN or infinity)"},
        // Every node is scored whatever k is, so a bad stored vector shows with k = 0.
        {RuntimeValue::vector({1, 0, 0}), 0, "EvalError: vector dimension mismatch (2 vs 3) at [3..9)"},
        {RuntimeValue::string("x"), 3, "EvalError: vector requires vectors; got STRING at [3..9)"},
    };
    for (const Case& c : cases) EXPECT_EQ(hits(step(c.query, 0, c.k)), "error: " + c.error) << c.query.debug();
    // A plain list of numbers is a query like any other.
    EXPECT_EQ(hits(step(RuntimeValue::list({RuntimeValue::integer(1), RuntimeValue::float64(0)}), 0, 1)), "1:1.000000 ");
    // A passed deadline stops the scan.
    query_deadline::Scope late(query_deadline::Clock::now() - std::chrono::seconds(1));
    EXPECT_EQ(hits(step(x, 0, 1)), "error: query exceeded the configured timeout");
}

}  // namespace
}  // namespace korvel::walker::testing
