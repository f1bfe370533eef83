// The index-backed vector search over an older graph object: which requests it serves, the
// memtable shadowing stored versions, filters, widening passes and int8 re-scoring, each against
// the exact scan of the same request.
#include <random>

#include "core/uuid.h"
#include "query/exec/walker/filter_map.h"
#include "query/exec/walker/vector_search.h"
#include "query/exec/walker/walker_fixture.h"
#include "storage/paths.h"
#include "storage/sst/vector/vector_graph_encoder.h"

namespace korvel::walker::testing {
namespace {

class VectorIndexSearchTest : public WalkerTest {
protected:
    // Nodes 1..n of Doc with 2-dimensional vectors `vec(i)` and tag "a" for every `tag_every`-th,
    // flushed; then a graph object over them whose rows are `row(i)` (the stored vector unless
    // changed), each point linked to every other (up to 64 points a search visits them all) or,
    // for more, to its two ring neighbours.
    void build(uint64_t n, Quantization q = Quantization::None, uint64_t tag_every = 5) {
        for (uint64_t i = 1; i <= n; ++i) {
            PropertyMap props{{"emb", Value::vec(vec(i))}, {"tag", Value::str(i % tag_every == 0 ? "a" : "b")}};
            node(i, {"Doc"}, std::move(props));
        }
        flush();
        vector_graph_test::GraphBody g;
        g.dim = 2;
        g.metric = "cosine";
        for (uint64_t i = 1; i <= n; ++i) {
            g.ids.push_back(node_n(i));
            g.rows.push_back(row(i));
            std::vector<uint32_t> links;
            if (n <= 64) {
                for (uint32_t j = 0; j < n; ++j) {
                    if (j != i - 1) links.push_back(static_cast<uint32_t>(j));
                }
            } else {
                links = {static_cast<uint32_t>(i % n), static_cast<uint32_t>((i + n - 2) % n)};
            }
            g.adjacency.push_back(links);
        }
        const std::string bytes = g.encode();
        SstDescriptor d;
        d.id = uuid::new_v7();
        d.kind = SstKind::VectorGraph;
        d.scope = "doc_emb";
        d.path = "sst/level0/graph-vector-graph-doc_emb.vg";
        d.size_bytes = bytes.size();
        d.min_key = node_n(1);
        d.max_key = node_n(n);
        state.emplace(session->manifest_state());
        for (const SstDescriptor& s : state->manifest.ssts) d.max_lsn = std::max(d.max_lsn, s.max_lsn);
        VectorGraphStats stats;
        stats.dim = 2;
        stats.metric = "cosine";
        stats.point_count = n;
        d.kind_specific.value = stats;
        const Snapshot plain = session->snapshot();
        ASSERT_TRUE(inner->put(paths::normalize_key(plain.namespace_prefix() + "/" + d.path), bytes, PutMode::overwrite()).ok());
        state->manifest.ssts.push_back(d);
        auto index = VectorIndexDescriptor::make("doc_emb", "Doc", "emb", 2, Metric::Cosine, 16, 32, 1.2f, q);
        ASSERT_TRUE(index.ok());
        state->manifest.vector_indexes.push_back(*index);
    }

    static std::vector<float> vec(uint64_t i) { return {static_cast<float>(i % 7) + 1.0f, static_cast<float>(i % 11)}; }
    std::vector<float> row(uint64_t i) const {
        auto it = changed_rows.find(i);
        return it == changed_rows.end() ? vec(i) : it->second;
    }

    Snapshot snapshot() const {
        LoadedManifest m = *state;
        // The committed memtable: writes after the flush are not in the graph.
        return Snapshot(m, session->snapshot().memtable(), *ns);
    }

    struct Ask {
        RuntimeValue query = RuntimeValue::vector({1.0f, 0.25f});
        uint64_t k = 5;
        std::optional<std::string_view> label = "Doc";
        std::string_view property = "emb";
        uint8_t metric = 0;
        const cypher::Expr* predicate = nullptr;
        std::optional<std::vector<NativeFilterTerm>> terms;
    };
    VectorSearchRequest request(const Snapshot& snap, const Ask& a) const {
        VectorSearchRequest r;
        r.snapshot = &snap;
        r.label = a.label;
        r.property = a.property;
        r.query = &a.query;
        r.k = a.k;
        r.metric = a.metric;
        r.node_binding = "node";
        r.score_binding = "score";
        r.predicate = a.predicate;
        r.native_filters = a.terms;
        r.params = &params;
        return r;
    }
    // "none", or "n:score ..." of the index search.
    std::string indexed(const Ask& a) const {
        const Snapshot snap = snapshot();
        auto r = search_procs::vector_search(request(snap, a));
        if (!r.ok()) return "error: " + r.error().message();
        if (!*r) return "none";
        return text(**r);
    }
    std::string exact(const Ask& a) const {
        const Snapshot snap = snapshot();
        auto r = search_procs::exact_vector_scan(request(snap, a));
        return r.ok() ? text(*r) : "error: " + r.error().message();
    }
    // Index scores are f32: four decimals.
    static std::string text(const std::vector<Row>& rows) {
        std::string out;
        for (const Row& row : rows) {
            char score[32];
            std::snprintf(score, sizeof score, "%.4f", *row.at("score").get_if<double>());
            out += std::to_string(*row.at("node").get_if<NodeValue>()->properties.at("n").get_if<int64_t>()) + ":" +
                   score + " ";
        }
        return out;
    }

    std::optional<LoadedManifest> state;
    std::map<uint64_t, std::vector<float>> changed_rows;
    Params params;
};

TEST_F(VectorIndexSearchTest, ServesOnlyRequestsTheIndexFits) {
    build(12);
    const Ask plain;
    ASSERT_NE(indexed(plain), "none");
    EXPECT_EQ(indexed(plain), exact(plain));
    struct Case {
        const char* what;
        Ask ask;
        std::string want;
    } cases[] = {
        {"no label", [] { Ask a; a.label = std::nullopt; return a; }(), "none"},
        {"another label", [] { Ask a; a.label = "Other"; return a; }(), "none"},
        {"another property", [] { Ask a; a.property = "emb2"; return a; }(), "none"},
        {"another metric", [] { Ask a; a.metric = 2; return a; }(), "none"},
        {"another dimension", [] { Ask a; a.query = RuntimeValue::vector({1, 0, 0}); return a; }(), "none"},
        {"an all-zero cosine query", [] { Ask a; a.query = RuntimeValue::vector({0, -0.0f}); return a; }(), "none"},
        {"a list of numbers", [] { Ask a; a.query = RuntimeValue::list({RuntimeValue::float64(1), RuntimeValue::float64(0)}); return a; }(), "none"},
        {"an int8 query", [] { Ask a; a.query = RuntimeValue::vector8({4, 1}, 0.25f); return a; }(), "?"},
        {"a term without values", [] { Ask a; a.terms = std::vector<NativeFilterTerm>{{"tag", {}}}; return a; }(), ""},
        {"k = 0", [] { Ask a; a.k = 0; return a; }(), ""},
    };
    for (const Case& c : cases) {
        if (std::string(c.want) == "?") {
            EXPECT_EQ(indexed(c.ask), exact(c.ask)) << c.what;
        } else {
            EXPECT_EQ(indexed(c.ask), c.want) << c.what;
        }
    }
    // A node table written after the graph that holds Doc nodes: the graph misses them.
    node(100, {"Doc"}, {{"emb", Value::vec({1, 0})}});
    flush();
    LoadedManifest newer = session->manifest_state();
    newer.manifest.ssts.push_back(state->manifest.ssts.back());
    newer.manifest.vector_indexes = state->manifest.vector_indexes;
    state = newer;
    EXPECT_EQ(indexed(plain), "none");
}

TEST_F(VectorIndexSearchTest, IndexScoresAreTheGraphsAndTheMemtableShadowsThem) {
    // The graph holds an old row for node 3: its score shows the index answered.
    changed_rows[3] = {1.0f, 0.25f};
    build(12);
    Ask a;
    a.k = 3;
    EXPECT_EQ(indexed(a).rfind("3:1.0000 ", 0), 0u) << indexed(a);
    EXPECT_NE(exact(a).rfind("3:1.0000 ", 0), 0u);
    // Memtable-only writes: node 3 gets a new vector (scored exactly), node 7 is deleted, node 8
    // loses its label, node 50 is new.
    node(3, {"Doc"}, {{"emb", Value::vec({0.0f, 1.0f})}, {"tag", Value::str("b")}});
    ASSERT_TRUE(session->tombstone_node(node_n(7)).ok());
    node(8, {"Other"}, {{"emb", Value::vec(vec(8))}});
    node(50, {"Doc"}, {{"emb", Value::vec({1.0f, 0.25f})}});
    commit();
    a.k = 12;
    EXPECT_EQ(indexed(a), exact(a));
    EXPECT_EQ(indexed(a).rfind("50:1.0000 ", 0), 0u) << indexed(a);
    for (const char* gone : {" 7:", " 8:"}) EXPECT_EQ((" " + indexed(a)).find(gone), std::string::npos) << gone;
}

TEST_F(VectorIndexSearchTest, FiltersWidenUntilTheSearchIsExhaustive) {
    build(60, Quantization::None, 20);  // tag "a" on nodes 20, 40 and 60
    const RuntimeValue tag_a = RuntimeValue::map({{"tag", RuntimeValue::string("a")}});
    const cypher::Expr predicate = **search_procs::parse_filter_map(&tag_a);
    Ask a;
    a.k = 3;
    a.predicate = &predicate;
    a.terms = native_filter_terms_from_map(&tag_a);
    // The graph has no postings for tag and the property no index: the residual filter decides,
    // the first pass (24 hits) finds too few and the second reads every point.
    EXPECT_EQ(indexed(a), exact(a));
    const std::string found = exact(a);
    EXPECT_EQ(std::count(found.begin(), found.end(), ':'), 3) << found;
    a.terms.reset();
    EXPECT_EQ(indexed(a), exact(a));
    // A filter nothing passes: every point read, nothing found.
    const RuntimeValue tag_c = RuntimeValue::map({{"tag", RuntimeValue::string("c")}});
    const cypher::Expr none_pass = **search_procs::parse_filter_map(&tag_c);
    a.predicate = &none_pass;
    EXPECT_EQ(indexed(a), "");
}

TEST_F(VectorIndexSearchTest, FourShortPassesGiveUp) {
    build(600, Quantization::None, 1000);  // no node tagged "a"
    const RuntimeValue tag_a = RuntimeValue::map({{"tag", RuntimeValue::string("a")}});
    const cypher::Expr predicate = **search_procs::parse_filter_map(&tag_a);
    Ask a;
    a.k = 1;
    a.predicate = &predicate;
    // Passes of 8, 32, 128 and 512 hits out of 600, none passing: the exact scan must answer.
    EXPECT_EQ(indexed(a), "none");
    EXPECT_EQ(exact(a), "");
}

TEST_F(VectorIndexSearchTest, Int8IndexesAreRescoredExactly) {
    changed_rows[3] = {1.0f, 0.25f};
    build(12, Quantization::Int8);
    Ask a;
    a.k = 12;
    // The stale row of node 3 does not show: every hit is scored from its stored vector.
    EXPECT_EQ(indexed(a), exact(a));
}

TEST(VectorFilterCandidateCap, ReadsAPlainUnsignedNumber) {
    struct Case {
        const char* text;
        uint64_t cap;
    } cases[] = {
        {nullptr, 8192}, {"0", 0}, {"+100", 100}, {"100", 100}, {" 100", 8192}, {"100 ", 8192}, {"-1", 8192},
        {"1e3", 8192}, {"", 8192}, {"+", 8192}, {"-", 8192}, {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", 8192},
    };
    for (const Case& c : cases)
        EXPECT_EQ(search_procs::vector_filter_candidate_cap(c.text), c.cap) << (c.text ? c.text : "unset");
}

}  // namespace
}  // namespace korvel::walker::testing
