// The index-backed vector search over an older graph object or a search-store generation of
// deltas: which requests it serves, the memtable shadowing stored versions, filters, widening
// passes and int8 re-scoring, each against the exact scan of the same request.
#include <functional>
#include <map>
#include <random>
#include <set>

#include "core/uuid.h"
#include "storage/search_lsm/barrier_encoder.h"
#include "storage/search_lsm/catalog_signature.h"
#include "storage/search_lsm/legacy_adoption.h"
#include "storage/search_lsm/validate_manifest.h"
#include "storage/sst/search_delta/search_delta_constants.h"
#include "storage/sst/vector/v6/v6_builder.h"
#include "storage/sst/vector/v5/v5_fixture.h"
#include "storage/store/fs_util.h"
#include "query/exec/walker/filter_map.h"
#include "query/exec/walker/vector_search.h"
#include "query/exec/walker/walker_fixture.h"
#include "storage/paths.h"
#include "storage/sst/vector/vector_graph_encoder.h"

namespace korvel::walker::testing {
namespace {

// Compares the index-backed vector search with an exact scan of the same request. A build step
// writes nodes through the session, flushes them, then stores a hand-made index object and lists
// it in a private copy of the manifest. Each search joins that copy with the session's current
// memtable, and its rows are turned into text for comparison. Changed rows must be set before the
// build, which copies them into the index; they make an index answer differ from the stored
// vectors. The derived fixture swaps the single graph for deltas or an adopted base.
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
                    // Links are zero-based positions in `g.ids`, while nodes count from 1. Node i
                    // sits at position i - 1, which is skipped so that no point links to itself.
                    if (j != i - 1) links.push_back(static_cast<uint32_t>(j));
                }
            } else {
                // Next and previous position on the ring, wrapping at both ends. For n = 600, node
                // 1 (position 0) links to 1 and 599, and node 600 (position 599) links to 0 and
                // 598. Adding n before subtracting 2 keeps the unsigned value from going below
                // zero.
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
        // Copied after the flush so that the node table is listed. From here on the session and
        // this copy part ways: the graph and the index are added to the copy only.
        state.emplace(session->manifest_state());
        // The graph claims the highest LSN of the tables listed so far, as an index built over all
        // of them would.
        for (const SstDescriptor& s : state->manifest.ssts) d.max_lsn = std::max(d.max_lsn, s.max_lsn);
        VectorGraphStats stats;
        stats.dim = 2;
        stats.metric = "cosine";
        stats.point_count = n;
        d.kind_specific.value = stats;
        const Snapshot plain = session->snapshot();
        // The object is stored under the namespace prefix, while its descriptor keeps the relative
        // path.
        ASSERT_TRUE(inner->put(paths::normalize_key(plain.namespace_prefix() + "/" + d.path), bytes, PutMode::overwrite()).ok());
        state->manifest.ssts.push_back(d);
        auto index = VectorIndexDescriptor::make("doc_emb", "Doc", "emb", 2, Metric::Cosine, 16, 32, 1.2f, q);
        ASSERT_TRUE(index.ok());
        state->manifest.vector_indexes.push_back(*index);
    }

    // The first component runs from 1 to 7 and is never zero, so each vector has a direction and a
    // cosine score. Node 3 gets {4, 3} and node 12 gets {6, 1}. A pair repeats only after 77
    // nodes.
    static std::vector<float> vec(uint64_t i) { return {static_cast<float>(i % 7) + 1.0f, static_cast<float>(i % 11)}; }
    std::vector<float> row(uint64_t i) const {
        auto it = changed_rows.find(i);
        return it == changed_rows.end() ? vec(i) : it->second;
    }

    Snapshot snapshot() const {
        // Made anew for each search, so edits to `state` and commits since the last search both
        // take effect. A build must have filled `state` first.
        LoadedManifest m = *state;
        // The committed memtable: writes after the flush are not in the graph.
        return Snapshot(m, session->snapshot().memtable(), *ns);
    }

    // The defaults form a request that the index built here can serve. A test case changes only
    // what it is about, so a different outcome comes from that one change.
    struct Ask {
        RuntimeValue query = RuntimeValue::vector({1.0f, 0.25f});
        uint64_t k = 5;
        std::optional<std::string_view> label = "Doc";
        std::string_view property = "emb";
        uint8_t metric = 0;
        const cypher::Expr* predicate = nullptr;
        std::optional<std::vector<NativeFilterTerm>> terms;
    };
    // The request holds pointers to the snapshot, the query, the predicate and the params, so
    // `snap` and `a` must outlive its use. The callers keep the snapshot in a local for that
    // reason.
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
        // No value means the index declined the request. An empty list is an answer and gives "",
        // and the tests rely on telling the two apart.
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
        // Each row becomes its node's "n", a colon, the score and a space. Counting colons
        // therefore counts rows, and the closing space lets a test match a whole score, as in
        // "3:1.0000 ".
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
    // Node number to the row placed in the index instead of the stored vector. It is read while
    // building; later changes have no effect on objects already written.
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
    // "?" stands for whatever the exact scan returns; other values are compared literally. The
    // int8 query {4, 1} points the same way as the default {1, 0.25}. An empty term and k = 0
    // expect "", an answer without rows, and not "none".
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
    // The session never knew of the graph, so its fresh manifest lacks both the graph and the
    // index. Both are carried over, leaving the new node table as the difference from the state
    // that answered above. The graph is at the back because the build appended it last.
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
    // The row placed in the graph equals the query and scores 1.0000. No stored vector of nodes 1
    // to 12 is parallel to the query: node 3 really has {4, 3}, and the nearest, node 12, has {6,
    // 1}. A leading "3:1.0000" can thus come only from the graph.
    EXPECT_EQ(indexed(a).rfind("3:1.0000 ", 0), 0u) << indexed(a);
    EXPECT_NE(exact(a).rfind("3:1.0000 ", 0), 0u);
    // Memtable-only writes: node 3 gets a new vector (scored exactly), node 7 is deleted, node 8
    // loses its label, node 50 is new.
    node(3, {"Doc"}, {{"emb", Value::vec({0.0f, 1.0f})}, {"tag", Value::str("b")}});
    ASSERT_TRUE(session->tombstone_node(node_n(7)).ok());
    node(8, {"Other"}, {{"emb", Value::vec(vec(8))}});
    node(50, {"Doc"}, {{"emb", Value::vec({1.0f, 0.25f})}});
    // Committed but not flushed. `state` was copied before these writes, so the memtable is their
    // only way into the snapshot; a flush would move them to a table the copy does not list.
    commit();
    // Eleven Doc nodes remain: twelve, less 7 and 8, plus 50. With k = 12 the comparison covers
    // all of them, including the rescored node 3.
    a.k = 12;
    EXPECT_EQ(indexed(a), exact(a));
    EXPECT_EQ(indexed(a).rfind("50:1.0000 ", 0), 0u) << indexed(a);
    // The space put in front lets the first row match too, and keeps " 7:" from matching the end
    // of a longer number.
    for (const char* gone : {" 7:", " 8:"}) EXPECT_EQ((" " + indexed(a)).find(gone), std::string::npos) << gone;
}

TEST_F(VectorIndexSearchTest, FiltersWidenUntilTheSearchIsExhaustive) {
    build(60, Quantization::None, 20);  // tag "a" on nodes 20, 40 and 60
    const RuntimeValue tag_a = RuntimeValue::map({{"tag", RuntimeValue::string("a")}});
    // The request keeps only a pointer to the predicate, so the parsed expression needs a named
    // local that lives as long as the searches. The two dereferences open the result and then the
    // optional inside it.
    const cypher::Expr predicate = **search_procs::parse_filter_map(&tag_a);
    Ask a;
    // The pass sizes noted in these tests, 24 hits here and 8, 32, 128 and 512 for k = 1, fit a
    // start of 8k that grows fourfold. The next pass here would be 96, more than the 60 points
    // there are.
    a.k = 3;
    a.predicate = &predicate;
    a.terms = native_filter_terms_from_map(&tag_a);
    // The graph has no postings for tag and the property no index: the residual filter decides,
    // the first pass (24 hits) finds too few and the second reads every point.
    EXPECT_EQ(indexed(a), exact(a));
    const std::string found = exact(a);
    // All three tagged nodes are found, so the equality above does not hold merely because both
    // sides are empty.
    EXPECT_EQ(std::count(found.begin(), found.end(), ':'), 3) << found;
    a.terms.reset();
    EXPECT_EQ(indexed(a), exact(a));
    // A filter nothing passes: every point read, nothing found.
    const RuntimeValue tag_c = RuntimeValue::map({{"tag", RuntimeValue::string("c")}});
    const cypher::Expr none_pass = **search_procs::parse_filter_map(&tag_c);
    a.predicate = &none_pass;
    // Once every point has been read, finding nothing is a proven result, so the index answers ""
    // and does not decline.
    EXPECT_EQ(indexed(a), "");
}

TEST_F(VectorIndexSearchTest, FourShortPassesGiveUp) {
    build(600, Quantization::None, 1000);  // no node tagged "a"
    const RuntimeValue tag_a = RuntimeValue::map({{"tag", RuntimeValue::string("a")}});
    const cypher::Expr predicate = **search_procs::parse_filter_map(&tag_a);
    Ask a;
    // A small k keeps the last pass below the 600 points. Starting from 16 hits, as k = 2 would,
    // the fourth pass would be 1024 and would cover them all, and the search could then answer by
    // itself.
    a.k = 1;
    a.predicate = &predicate;
    // Passes of 8, 32, 128 and 512 hits out of 600, none passing: the exact scan must answer.
    EXPECT_EQ(indexed(a), "none");
    // The result is just as empty, but only the scan has looked at every node. The index stopped
    // at 512 hits and cannot rule out a match among the rest.
    EXPECT_EQ(exact(a), "");
}

TEST_F(VectorIndexSearchTest, Int8IndexesAreRescoredExactly) {
    changed_rows[3] = {1.0f, 0.25f};
    build(12, Quantization::Int8);
    Ask a;
    // Asking for all twelve nodes makes sure node 3 is in the comparison. In the unquantized graph
    // the same stale row surfaces with a score of 1.0000.
    a.k = 12;
    // The stale row of node 3 does not show: every hit is scored from its stored vector.
    EXPECT_EQ(indexed(a), exact(a));
}

// The index kept in the search store: deltas built by the segment builder over the flushed
// nodes (rows `row(i)`, tag as a native filter value), listed with their barrier in a manifest
// that passes validation.
class VectorLsmSearchTest : public VectorIndexSearchTest {
protected:
    // Nodes 1..n as in build(); delta 0 holds every node, each later delta the nodes it lists
    // with their current rows (none: the node leaves the index).
    void build_lsm(uint64_t n, const std::vector<std::map<uint64_t, std::optional<std::vector<float>>>>& later = {}) {
        // Must come first: it fills `state` and declares the index that the signature and the
        // builder below refer to.
        flushed_nodes(n);
        Manifest& m = state->manifest;
        const VectorIndexDescriptor* index = &m.vector_indexes.back();
        std::vector<std::map<uint64_t, std::optional<std::vector<float>>>> deltas(1);
        for (uint64_t i = 1; i <= n; ++i) deltas[0][i] = row(i);
        deltas.insert(deltas.end(), later.begin(), later.end());

        SearchLsmState s;
        s.index_name = "doc_emb";
        s.kind = SearchIndexKind::Vector;
        s.catalog_signature = *search_lsm::catalog_signature_for(m, SearchIndexKind::Vector, "doc_emb");
        s.generation_id = uuid::new_v7();
        s.status = SearchLsmStatus::Active;
        // Delta i covers the event range from i up to but not including i + 1, so three deltas use
        // events 0, 1 and 2 and the next one is 3.
        s.next_event_seq = deltas.size();
        const SstDescriptor* nodes = nullptr;
        for (const SstDescriptor& d : m.ssts) {
            if (d.kind == SstKind::Nodes) nodes = &d;
        }
        ASSERT_NE(nodes, nullptr);
        // Copied out now because the loop below appends to `m.ssts`, which may move its elements
        // and leave `nodes` dangling.
        const uint64_t nodes_id_max_lsn = nodes->max_lsn;
        const uuid::Bytes nodes_id = nodes->id;
        std::set<uint64_t> live;
        // Runs on across the deltas, so a later delta has higher LSNs than an earlier one and its
        // version of a node is the newer. With twelve nodes, delta 0 uses 1 to 12 and delta 1
        // starts at 13.
        uint64_t lsn = 0;
        for (size_t i = 0; i < deltas.size(); ++i) {
            int64_t net = 0;
            // The change in the number of indexed nodes: +1 for a new node, 0 for a rewritten one,
            // -1 for a removed one. Twelve nodes give 12 for delta 0, rewriting nodes 3 and 4
            // gives 0, and removing node 6 gives -1. This has to run before the push loop updates
            // `live`.
            for (const auto& [node_number, v] : deltas[i]) net += (v ? 1 : 0) - (live.contains(node_number) ? 1 : 0);
            vector::v6_external::VectorV6BuildContext context;
            context.event_ranges = {{i, i + 1}};
            context.complete_filter_properties = {"tag"};
            context.sst_id = uuid::new_v7();
            vector::v6_external::VectorV6BuildLimits limits;
            // Small pages make even twelve rows need at least three of them.
            limits.max_rows_per_page = 4;
            auto builder = vector::v6_external::VectorV6ExternalBuilder::create(s, *index, context, limits, net);
            ASSERT_TRUE(builder.ok()) << builder.error().message();
            for (const auto& [node_number, v] : deltas[i]) {  // NodeId order
                vector::v6_external::VectorV6Mutation mu{node_n(node_number), ++lsn,
                                                         search_delta::kCanonicalSuppressionFingerprint};
                // Stays empty for a removal, which is pushed with a null payload and the
                // suppression fingerprint set above.
                std::optional<vector::v6_external::VectorV6Payload> payload;
                if (v) {
                    payload.emplace();
                    payload->vector = *v;
                    payload->filters.entries.emplace("tag", search_delta::FilterValue::of_str(tag(node_number)));
                    // Taken once both the vector and the filter value are in place, since it is
                    // computed from the whole payload.
                    mu.fingerprint = vector::v6_external::payload_fingerprint(*payload).value();
                    live.insert(node_number);
                } else {
                    live.erase(node_number);
                }
                auto pushed = builder->push(mu, payload ? &*payload : nullptr);
                ASSERT_TRUE(pushed.ok()) << pushed.error().message();
            }
            auto finished = std::move(*builder).finish();
            ASSERT_TRUE(finished.ok() && *finished);
            const search_delta::FinishedSearchSegment& f = (*finished)->segment;
            std::string bytes;
            // The finished segment lives in a file owned by `finished`. Its bytes are read back
            // whole so they can be stored as an ordinary object.
            ASSERT_EQ(fs::pread_full(f.file.get(), 0, f.length, bytes), 0);
            SstDescriptor d = index_object(context.sst_id, "sst/level0/delta" + std::to_string(i) + "-vector-graph-doc_emb.vg6",
                                           bytes.size(), 0);
            d.min_lsn = f.segment.min_lsn;
            d.max_lsn = f.segment.max_lsn;
            put(d.path, bytes);
            segment_paths.push_back(d.path);
            m.ssts.push_back(std::move(d));
            s.segments.push_back(f.segment);
        }
        // Ties the generation to the flushed node table: its id, its highest LSN and the event
        // ranges of all deltas, which together hold its nodes.
        SearchCoverage c;
        c.node_sst_id = nodes_id;
        c.node_sst_max_lsn = nodes_id_max_lsn;
        for (uint64_t i = 0; i < deltas.size(); ++i) c.event_ranges.push_back({i, i + 1});
        c.disposition = CoverageDisposition::segment();
        s.coverage = {c};
        s.compat_barrier_sst_id = uuid::new_v7();
        // The barrier encodes the generation's state, so segments, coverage and the barrier's own
        // id must be set before this. A barrier made from a different state makes the search
        // decline, as a later test shows. `s` is moved into the manifest only after its last use
        // here.
        const std::string barrier = search_lsm::encode_barrier_object(s).value();
        m.ssts.push_back(search_lsm::barrier_descriptor(s, *s.compat_barrier_sst_id, 0, barrier_path, barrier.size()));
        put(barrier_path, barrier);
        m.search_lsm.push_back(std::move(s));
        // A badly assembled manifest fails here, in the build, and not later as a puzzling search
        // result.
        auto valid = search_lsm::validate_manifest(m);
        ASSERT_TRUE(valid.ok()) << valid.error().display();
    }

    // Nodes 1..n of Doc, flushed, and the index "doc_emb" declared.
    void flushed_nodes(uint64_t n) {
        for (uint64_t i = 1; i <= n; ++i) {
            PropertyMap props{{"emb", Value::vec(vec(i))}, {"tag", Value::str(tag(i))},
                              {"kind", Value::str(i % 3 == 0 ? "x" : "y")}};
            node(i, {"Doc"}, std::move(props));
        }
        flush();
        state.emplace(session->manifest_state());
        auto index = VectorIndexDescriptor::make("doc_emb", "Doc", "emb", 2, Metric::Cosine, 16, 32, 1.2f, Quantization::None);
        ASSERT_TRUE(index.ok());
        state->manifest.vector_indexes.push_back(*index);
    }

    // A generation made by adopting an older centroid-tree object over rows `row(i)` as its base.
    void build_adopted(uint64_t n) {
        flushed_nodes(n);
        Manifest& m = state->manifest;
        std::vector<sst::vector::v5_test::Row> rows;
        for (uint64_t i = 1; i <= n; ++i) rows.push_back({node_n(i), row(i), {}});
        ::korvel::testing::TempDir dir;
        auto bytes = sst::vector::v5_test::build_bytes(rows, m.vector_indexes.back(), {},
                                                       sst::vector::v5_test::spool_settings(dir.path()));
        ASSERT_TRUE(bytes.ok()) << bytes.error().message();
        SstDescriptor d = index_object(uuid::new_v7(), "sst/level0/base-vector-graph-doc_emb.vg", bytes->size(), n);
        // Set before the adoption, which records what the base looks like. A later test changes
        // this count afterwards and the index stops answering.
        d.row_count = n;
        d.min_key = node_n(1);
        d.max_key = node_n(n);
        for (const SstDescriptor& s : m.ssts) d.max_lsn = std::max(d.max_lsn, s.max_lsn);
        d.min_lsn = 1;
        put(d.path, *bytes);
        // The base has to be listed before it is adopted, because the call below names it by id
        // only.
        m.ssts.push_back(d);
        auto adopted = search_lsm::register_legacy_base(m, SearchIndexKind::Vector, "doc_emb", d.id, uuid::new_v7(),
                                                        uuid::new_v7());
        ASSERT_TRUE(adopted.ok()) << adopted.error().display();
        const std::string barrier = search_lsm::encode_barrier_object(*adopted).value();
        m.ssts.push_back(search_lsm::barrier_descriptor(*adopted, *adopted->compat_barrier_sst_id, 0, barrier_path,
                                                        barrier.size()));
        put(barrier_path, barrier);
        // The adopted state is added together with its barrier, and only then is the manifest
        // validated as a whole.
        m.search_lsm.push_back(*adopted);
        auto valid = search_lsm::validate_manifest(m);
        ASSERT_TRUE(valid.ok()) << valid.error().display();
    }

    // A descriptor of an object of the index "doc_emb" with its build settings.
    static SstDescriptor index_object(const uuid::Bytes& id, std::string path, uint64_t size, uint64_t points) {
        SstDescriptor d;
        d.id = id;
        d.kind = SstKind::VectorGraph;
        d.scope = "doc_emb";
        d.path = std::move(path);
        d.size_bytes = size;
        VectorGraphStats stats;
        stats.dim = 2;
        stats.metric = "cosine";
        stats.point_count = points;
        // These three repeat the numbers given to the index descriptor, 16, 32 and 1.2. LSNs, key
        // range and row count are left to the caller.
        stats.r = 16;
        stats.l_build = 32;
        stats.alpha = 1.2f;
        d.kind_specific.value = stats;
        return d;
    }

    // Used for the stored property and for the filter value in the deltas, so filtering in the
    // index and filtering on the stored node agree.
    static std::string tag(uint64_t i) { return i % 5 == 0 ? "a" : "b"; }
    void put(const std::string& path, const std::string& bytes) {
        const Snapshot plain = session->snapshot();
        ASSERT_TRUE(inner->put(paths::normalize_key(plain.namespace_prefix() + "/" + path), bytes, PutMode::overwrite()).ok());
        // Holds the latest bytes put at each path, damaged ones included. A test that wants to
        // restore objects must copy the map before it damages them.
        written[path] = bytes;
    }
    void remove(const std::string& path) const {
        const Snapshot plain = session->snapshot();
        ASSERT_TRUE(inner->remove(paths::normalize_key(plain.namespace_prefix() + "/" + path)).ok());
    }
    // The rows of the whole step: the index's answer, else the exact scan.
    std::string stepped(const Ask& a) const {
        // Unlike the plain index search, this step falls back to the scan when the index declines,
        // so it has no "none" outcome.
        const Snapshot snap = snapshot();
        auto r = search_procs::run_vector_search(request(snap, a));
        return r.ok() ? text(*r) : "error: " + r.error().message();
    }

    const std::string barrier_path = "sst/level0/barrier-vector-graph-doc_emb.slb";
    // In delta order, so the position is the delta's number. The barrier is not among them.
    std::vector<std::string> segment_paths;
    std::map<std::string, std::string> written;
};

TEST_F(VectorLsmSearchTest, DeltasAnswerWithTheirOwnScoresNewestVersionWinning) {
    // Delta 0 holds an old row for node 3; delta 1 holds node 3's stored vector again and an old
    // row for node 4; node 6 leaves the index in delta 2 (its stored node stays).
    changed_rows[3] = {1.0f, 0.25f};
    changed_rows[4] = {1.0f, 0.25f};
    build_lsm(12, {{{3, vec(3)}, {4, std::vector<float>{1.0f, 0.25f}}}, {{6, std::nullopt}}});
    Ask a;
    a.k = 12;
    const std::string got = indexed(a);
    ASSERT_EQ(got.rfind("4:1.0000 ", 0), 0u) << got;
    EXPECT_NE(exact(a).rfind("4:1.0000 ", 0), 0u);
    // Node 3's row in delta 0 equals the query and would score 1.0000 as well. Its absence shows
    // that the version in delta 1 won.
    EXPECT_EQ((" " + got).find(" 3:1.0000"), std::string::npos) << got;
    EXPECT_EQ((" " + got).find(" 6:"), std::string::npos) << got;
    // Twelve nodes less node 6. The exact scan is no yardstick for this list, because node 6 is
    // still a stored Doc node and would appear there.
    EXPECT_EQ(std::count(got.begin(), got.end(), ':'), 11) << got;
}

TEST_F(VectorLsmSearchTest, DeltasEqualBruteForceWithAndWithoutFilters) {
    build_lsm(30);
    const RuntimeValue tag_a = RuntimeValue::map({{"tag", RuntimeValue::string("a")}});
    const cypher::Expr by_tag = **search_procs::parse_filter_map(&tag_a);
    // "kind" is not among the deltas' filter properties: the residual filter decides.
    const RuntimeValue kind_x = RuntimeValue::map({{"kind", RuntimeValue::string("x")}});
    const cypher::Expr by_kind = **search_procs::parse_filter_map(&kind_x);
    struct Case {
        const char* what;
        Ask ask;
        size_t rows;
    } cases[] = {
        {"k = 5", [] { Ask a; return a; }(), 5},
        {"k beyond the index", [] { Ask a; a.k = 40; return a; }(), 30},
        {"an int8 query", [] { Ask a; a.query = RuntimeValue::vector8({4, 1}, 0.25f); return a; }(), 5},
        {"tag filtered natively", [&] { Ask a; a.k = 10; a.predicate = &by_tag; a.terms = native_filter_terms_from_map(&tag_a); return a; }(), 6},
        {"a filter the deltas cannot apply", [&] { Ask a; a.predicate = &by_kind; a.terms = native_filter_terms_from_map(&kind_x); return a; }(), 5},
    };
    for (const Case& c : cases) {
        const std::string got = indexed(c.ask);
        ASSERT_NE(got, "none") << c.what;
        EXPECT_EQ(got, exact(c.ask)) << c.what;
        // The row count keeps two equally short answers from passing. Of 30 nodes, tag "a" is on
        // 5, 10, 15, 20, 25 and 30, six in all and fewer than k = 10. Kind "x" is on ten, of which
        // k = 5 are returned.
        EXPECT_EQ(static_cast<size_t>(std::count(got.begin(), got.end(), ':')), c.rows) << c.what << ": " << got;
    }
}

TEST_F(VectorLsmSearchTest, UnreadableObjectsFallBackToTheExactScan) {
    changed_rows[3] = {1.0f, 0.25f};  // shows whether the index answered
    // The second delta repeats node 5's stored vector. It changes no result and is there to give
    // the damage cases a second segment.
    build_lsm(12, {{{5, vec(5)}}});
    Ask a;
    a.k = 4;
    ASSERT_EQ(indexed(a).rfind("3:1.0000 ", 0), 0u);
    const std::string want = exact(a);
    struct Case {
        const char* what;
        std::function<void()> damage;
    } cases[] = {
        {"a flipped magic", [&] { std::string b = written[segment_paths[0]]; b[0] ^= 1; put(segment_paths[0], b); }},
        {"a flipped trailer", [&] { std::string b = written[segment_paths[1]]; b.back() ^= 1; put(segment_paths[1], b); }},
        {"a missing delta", [&] { remove(segment_paths[1]); }},
        {"a deleted barrier", [&] { remove(barrier_path); }},
        {"a barrier of another state", [&] {
             SearchLsmState other = state->manifest.search_lsm.back();
             // The barrier stays well formed but describes a state other than the one in the
             // manifest.
             other.next_event_seq += 1;
             put(barrier_path, search_lsm::encode_barrier_object(other).value());
         }},
    };
    // Copied before any damage, because storing a damaged object also overwrites its entry in
    // `written`.
    const std::map<std::string, std::string> intact = written;
    for (const Case& c : cases) {
        c.damage();
        EXPECT_EQ(indexed(a), "none") << c.what;
        EXPECT_EQ(stepped(a), want) << c.what;
        // Everything is put back after each case, removed objects included, so the cases do not
        // add up. The check that follows shows that the index answers again and that the damage
        // was the cause.
        for (const auto& [path, bytes] : intact) put(path, bytes);
        EXPECT_EQ(indexed(a).rfind("3:1.0000 ", 0), 0u) << "restored after " << c.what;
    }
}

TEST_F(VectorLsmSearchTest, TheMemtableShadowsTheDeltas) {
    changed_rows[3] = {1.0f, 0.25f};
    build_lsm(12);
    // Memtable-only writes: node 3 gets a new vector (scored exactly), node 7 is deleted, node 8
    // loses its label, node 50 is new.
    node(3, {"Doc"}, {{"emb", Value::vec({0.0f, 1.0f})}, {"tag", Value::str("b")}});
    ASSERT_TRUE(session->tombstone_node(node_n(7)).ok());
    node(8, {"Other"}, {{"emb", Value::vec(vec(8))}});
    node(50, {"Doc"}, {{"emb", Value::vec({1.0f, 0.25f})}});
    commit();
    Ask a;
    // Eleven Doc nodes are left after the writes, so k = 12 compares the complete result.
    a.k = 12;
    const std::string got = indexed(a);
    ASSERT_NE(got, "none");
    EXPECT_EQ(got, exact(a));
    EXPECT_EQ(got.rfind("50:1.0000 ", 0), 0u) << got;
    for (const char* gone : {" 7:", " 8:"}) EXPECT_EQ((" " + got).find(gone), std::string::npos) << gone;
}

TEST_F(VectorLsmSearchTest, AnAdoptedBaseAnswersWhileItMatchesWhatWasRecorded) {
    changed_rows[3] = {1.0f, 0.25f};  // shows whether the index answered
    build_adopted(12);
    Ask a;
    a.k = 4;
    EXPECT_EQ(indexed(a).rfind("3:1.0000 ", 0), 0u) << indexed(a);
    const RuntimeValue tag_a = RuntimeValue::map({{"tag", RuntimeValue::string("a")}});
    const cypher::Expr by_tag = **search_procs::parse_filter_map(&tag_a);
    Ask filtered = a;
    filtered.predicate = &by_tag;
    filtered.terms = native_filter_terms_from_map(&tag_a);
    // Tag "a" is on nodes 5 and 10. Node 3's stale row is filtered out by its tag "b", so here the
    // index and the scan must agree.
    EXPECT_EQ(indexed(filtered), exact(filtered));
    // The object listed now is not the one adopted: the exact scan answers.
    for (SstDescriptor& d : state->manifest.ssts) {
        // Only the descriptor changes; the stored bytes stay as they were. The mismatch with the
        // recorded base is enough to make the index decline.
        if (d.scope == "doc_emb" && d.path == "sst/level0/base-vector-graph-doc_emb.vg") d.row_count += 1;
    }
    EXPECT_EQ(indexed(a), "none");
    EXPECT_EQ(stepped(a), exact(a));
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
    // Zero is a real cap, not a request for the default. A leading plus is accepted; spaces, a
    // minus sign, an exponent or an empty text give 8192. The largest 64-bit value is kept, and
    // one more falls back to 8192 instead of being clamped.
    for (const Case& c : cases) {
        const env::Lookup lookup = [&](const char* name) -> env::Value {
            // Answers for this one variable only. Reading any other name would look unset and give
            // 8192, failing the cases that expect another cap.
            if (c.text == nullptr || std::string_view(name) != "KORVEL_VECTOR_FILTER_ID_CANDIDATE_CAP") return {};
            return std::string(c.text);
        };
        EXPECT_EQ(search_procs::vector_filter_candidate_cap(lookup), c.cap) << (c.text ? c.text : "unset");
    }
}

}  // namespace
}  // namespace korvel::walker::testing
