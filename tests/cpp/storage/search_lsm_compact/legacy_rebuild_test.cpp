// The index builds a compaction feeds from its node merge: which rows reach them, how a failed
// row or build ends the pass, what a finished build records; the logical rewrites of indexes
// left without a generation; and a whole pass whose rebuilt objects answer as the data does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/runtime/read_context.h"
#include "core/tokenize.h"
#include "stack_fixture.h"
#include "storage/compact/compaction_settings.h"
#include "storage/compact/cpu_task.h"
#include "storage/compact/install_prepared.h"
#include "storage/compact/node_merge.h"
#include "storage/compact/prepare_compaction.h"
#include "storage/compact/source_fetch.h"
#include "storage/flush/check_counter.h"
#include "storage/ingest/session_fixture.h"
#include "storage/protocol/faulty_store.h"
#include "storage/search_lsm/barrier_encoder.h"
#include "storage/search_lsm/catalog_signature.h"
#include "storage/search_lsm/validate_manifest.h"
#include "storage/search_lsm/workspace_pool.h"
#include "storage/search_lsm_compact/delta_run_sources.h"
#include "storage/search_lsm_compact/index_build.h"
#include "storage/search_lsm_compact/legacy_rebuild.h"
#include "storage/search_lsm_compact/search_compaction_hooks.h"
#include "storage/search_lsm_compact/search_outputs.h"
#include "storage/sst/nodes/node_sst_fixture.h"
#include "storage/sst/text/v3/builder.h"
#include "storage/sst/text/v3/reader.h"
#include "storage/sst/vector/v5/v5_search.h"
#include "storage/store/byte_source.h"
#include "storage/store/memory_store.h"

namespace korvel::search_lsm_compact {
namespace {

using compact::IndexKey;
using compact::PreparedCompaction;

// The lookup owns its map, so a test can pass a temporary one. A name that is not in the map gives
// an empty value, the same as an unset variable.
env::Lookup fake_env(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> env::Value {
        auto it = vars.find(name);
        if (it == vars.end()) return env::Value{};
        return env::Value{it->second};
    };
}

// A success gives an empty string, so a test can compare the message directly: an unexpected
// success then fails the comparison instead of reading an error that is not there.
template <class T>
std::string message_of(const StorageResult<T>& r) {
    return r.ok() ? "" : r.error().message();
}

// ---------------------------------------------------------------------------------------------
// The merge's fan-out.

// Records the rows it is offered; throws or fails at the chosen row.
class ProbeSink final : public compact::MergeRowSink {
public:
    // Points to a vector in the test, because the merge job takes ownership of the sink and the
    // recorded rows are still needed when the merge fails and no sink comes back.
    std::vector<std::pair<NodeId, int64_t>>* seen = nullptr;
    // Rows count from 0, so -1 matches no row and switches the fault off.
    int throw_at = -1, fail_at = -1;

    StorageResult<void> push(const NodeId& id, const NodeWriteRecord& record) override {
        // The number of rows recorded so far is the index of the current one. A row that throws or
        // fails is not recorded, so after a fault at row 1 the vector holds exactly one entry.
        const int row = static_cast<int>(seen->size());
        if (row == throw_at) throw std::runtime_error("probe broke at row " + std::to_string(row));
        if (row == fail_at) return err(StorageError::precondition("probe spool full"));
        // The property must exist, since at() throws on a missing key; a value that is not an
        // int64 is recorded as -1.
        const int64_t* v = record.properties.at("v").get_if<int64_t>();
        seen->emplace_back(id, v ? *v : -1);
        return {};
    }
    StorageResult<void> finish(const compact::IndexBuildTarget&, PreparedCompaction&) override { return {}; }
};

TEST(MergeRowSinkTest, WinningLiveRowsReachTheSinksAndTheFirstFailureDecides) {
    using test::live;
    using test::nid;
    using test::tombstone;
    const LabelDef doc{"Doc", {}};
    auto v = [](int64_t x) { return PropertyMap{{"v", Value::i64(x)}}; };
    // Input 0 holds 1, 2 and a tombstone of 3; input 1 a newer 1 and 4; input 2 claims to start
    // at 5 but starts at 6, which the merge finds once it reaches 5, after the rows 1, 2 and 4.
    const auto in0 = test::write_table(doc, {live(nid(1), 1, v(10)), live(nid(2), 2, v(20)), tombstone(nid(3), 3)});
    const auto in1 = test::write_table(doc, {live(nid(1), 5, v(11)), live(nid(4), 6, v(40))});
    const auto in2 = test::write_table(doc, {live(nid(6), 7, v(60))});

    struct Case {
        const char* name;
        int throw_at, fail_at;
        bool corrupt;
        const char* error;  // empty: the merge succeeds
        // How many rows of the full expected sequence the sink has recorded when the merge ends,
        // with or without an error.
        size_t rows_seen;
    };
    // The clean sequence is 1, 2, 4, 6. A sink fault at row 1 strikes on node 2, so one row is
    // recorded and the sink's error is reported, although the input is corrupt further on. The
    // corrupt input stops the merge after 1, 2 and 4, so a throw planned for row 3, which would be
    // node 6, is never reached.
    const Case cases[] = {
        {"clean", -1, -1, false, "", 4},
        {"merge failure alone", -1, -1, true, "node SST first key disagrees with manifest min_key", 3},
        {"sink throws before the merge fails", 1, -1, true, "compaction CPU task panicked: probe broke at row 1", 1},
        {"sink fails before the merge fails", -1, 1, true, "probe spool full", 1},
        {"merge fails before the sink would throw", 3, -1, true, "node SST first key disagrees with manifest min_key", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<NodeId, int64_t>> seen;
        compact::NodeMergeJob job;
        // Each input pairs the table's bytes with the smallest key its manifest entry claims. The
        // third table begins at node 6, so claiming 5 makes the two disagree.
        job.inputs = {{in0.bytes, nid(1)}, {in1.bytes, nid(1)}, {in2.bytes, c.corrupt ? nid(5) : nid(6)}};
        job.label = doc;
        job.scope = "Doc";
        job.output_id = uuid::new_v7();
        // With this set, node 3, which exists only as a tombstone, leaves no trace in the output.
        job.drop_tombstones = true;
        auto sink = std::make_unique<ProbeSink>();
        sink->seen = &seen;
        sink->throw_at = c.throw_at;
        sink->fail_at = c.fail_at;
        job.sinks.push_back(std::move(sink));
        // The task wrapper turns an exception from a sink into an ordinary storage error with the
        // "panicked" prefix. Without it the throw would escape into the test.
        auto out = compact::run_cpu_task([&] { return compact::merge_node_ssts(std::move(job)); });
        if (*c.error) {
            ASSERT_FALSE(out.ok());
            EXPECT_NE(out.error().message().find(c.error), std::string::npos) << out.error().message();
        } else {
            ASSERT_TRUE(out.ok()) << out.error().message();
            EXPECT_EQ(out->sinks.size(), 1u) << "the sinks come back unfinished";
        }
        // Node 1 appears with 11, the value from the table with the higher LSN, and not with 10.
        // The rows seen are compared in the failing cases too, as a prefix of this list.
        const std::vector<std::pair<NodeId, int64_t>> want = {{nid(1), 11}, {nid(2), 20}, {nid(4), 40}, {nid(6), 60}};
        const std::vector<std::pair<NodeId, int64_t>> prefix(want.begin(), want.begin() + c.rows_seen);
        EXPECT_EQ(seen, prefix)
            << "newest versions only, ascending, no tombstone";
    }
}

// Notes, at each row it is offered, how many cancellation checks had been made; takes its time
// over the row `slow_at`, as a build that spills would.
class CheckNotingSink final : public compact::MergeRowSink {
public:
    const testing::CheckCounter* counter = nullptr;
    std::vector<uint64_t>* checks_seen = nullptr;
    // The largest size_t matches no row index, so by default no row is slow.
    size_t slow_at = SIZE_MAX;

    StorageResult<void> push(const NodeId&, const NodeWriteRecord&) override {
        // The number of notes taken so far is the index of this row. Sleeping for twice the check
        // interval makes sure that the interval has run out when the merge goes on.
        if (checks_seen->size() == slow_at) std::this_thread::sleep_for(2 * compact::kMergeCheckInterval);
        // The count is taken when the row is offered, so rows with equal counts were offered with
        // no check between them.
        checks_seen->push_back(counter->checks());
        return {};
    }
    StorageResult<void> finish(const compact::IndexBuildTarget&, PreparedCompaction&) override { return {}; }
};

// A Ctrl-C reaches the merge within a bounded amount of work: a run of small rows is checked by
// its count, a run of large ones by its bytes long before it reaches that count, and a row that
// took long is soon followed by a check.
TEST(MergeRowSinkTest, TheMergeChecksForCancellationByRowCountAndByBytes) {
    using test::live;
    using test::nid;
    const LabelDef doc{"Doc", {}};
    struct Case {
        const char* name;
        uint64_t rows;
        size_t text_bytes;
        uint64_t most_rows_unchecked;  // the longest run of rows offered between two checks
        size_t slow_at = SIZE_MAX;
    };
    // The large rows number only half of kMergeCheckRows, so the row count alone would never cause
    // a check; only their bytes can. Their bound is the number of 40000-byte texts that fit into
    // kMergeCheckBytes, plus one for the row that crosses the limit.
    const uint64_t large = 40000;
    const Case cases[] = {
        {"small rows, checked by count", 3 * compact::kMergeCheckRows + 10, 8, compact::kMergeCheckRows},
        {"large rows, checked by bytes", compact::kMergeCheckRows / 2, large,
         compact::kMergeCheckBytes / large + 1},
        {"a slow row among small ones, checked soon after it", 200, 8, compact::kMergeCheckRows, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<NodeSstRow> rows;
        // Ascending ids with one version each, so the merge offers every row to the sink and the
        // index of a note equals the row's position in the table.
        for (uint64_t n = 1; n <= c.rows; ++n)
            rows.push_back(live(nid(n), n, {{"v", Value::i64(int64_t(n))}, {"text", Value::str(std::string(c.text_bytes, 'x'))}}));
        const auto table = test::write_table(doc, rows);
        compact::NodeMergeJob job;
        job.inputs = {{table.bytes, nid(1)}};
        job.label = doc;
        job.scope = "Doc";
        job.output_id = uuid::new_v7();
        job.drop_tombstones = true;
        std::vector<uint64_t> checks_seen;
        CancelToken token;
        testing::CheckCounter counter(token, 0);
        // The merge below is called directly, not through run_cpu_task, so it runs on the thread
        // on which this scope installed the counted token.
        const query_deadline::CancelScope scope(token);
        auto sink = std::make_unique<CheckNotingSink>();
        sink->counter = &counter;
        sink->checks_seen = &checks_seen;
        sink->slow_at = c.slow_at;
        job.sinks.push_back(std::move(sink));
        auto out = compact::merge_node_ssts(std::move(job));
        ASSERT_TRUE(out.ok()) << out.error().message();
        ASSERT_EQ(checks_seen.size(), c.rows);
        uint64_t longest = 0, run = 0;
        for (size_t i = 0; i < checks_seen.size(); ++i) {
            // Counts neighbouring rows that saw the same number of checks. For the notes 0, 0, 1,
            // 1, 1 the run goes 1, 2, 1, 2, 3 and the longest is 3.
            run = i > 0 && checks_seen[i] == checks_seen[i - 1] ? run + 1 : 1;
            longest = std::max(longest, run);
        }
        EXPECT_LE(longest, c.most_rows_unchecked);
        // Guards against checks that stop early. With R rows per check, the first case offers 3R +
        // 10 rows, and (3R + 9) / R demands at least 3 checks by the last row.
        EXPECT_GE(checks_seen.back(), (c.rows - 1) / c.most_rows_unchecked) << "the checks go on to the end";
        // The condition also keeps the index in range: for the default slow_at, adding 16 would
        // wrap around. In the slow case rows 100 and 116 of 200 are compared.
        if (c.slow_at < c.rows) {
            EXPECT_GT(checks_seen[c.slow_at + 16], checks_seen[c.slow_at]) << "a check soon follows the slow row";
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The builds themselves.

NodeId doc_id(uint64_t n) { return test::nid(n); }

// A catalog with one vector index and one text index on the same label, so that a single stream of
// rows feeds two builds. The vector index holds 3 dimensions, and the metric is left to the caller
// because it decides whether zero vectors are accepted.
Manifest doc_catalog_of(Metric metric) {
    Manifest m;
    // "Doc" is deliberately not the first entry: its label id is its position here, 1, and
    // kDocLabelId has to agree with that.
    m.label_dict = LabelDict({"Other", "Doc"});
    LabelDef doc{"Doc", {}};
    doc.properties = {PropertyDef{"tag", DataType::of(DataTypeKind::Utf8), true, false, true},
                      PropertyDef{"flag", DataType::of(DataTypeKind::Bool), true, true, false},
                      PropertyDef{"count", DataType::of(DataTypeKind::Int64), true, false, true}};
    m.schema.labels.emplace("Doc", doc);
    VectorIndexDescriptor v;
    v.name = "emb";
    v.label = "Doc";
    v.property = "vec";
    v.dim = 3;
    v.metric = metric;
    v.r = 16;
    v.l_build = 32;
    v.alpha = 1.2f;
    m.vector_indexes.push_back(v);
    m.text_indexes.push_back(TextIndexDescriptor{"docs", "Doc", {"body", "title"}});
    return m;
}

constexpr uint32_t kDocLabelId = 1;

class LegacyBuildTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test keeps its own pointer to the fault-injecting store that `ns` uses, so it can
        // set or clear a fault while the builds write through the same object.
        faulty = std::make_shared<testing::FaultyStore>(make_memory_store());
        ns = NamespaceStore{faulty, NamespacePaths("", "acme")};
    }

    // Feeds `rows` to the builds of `m` and finishes them into `p`.
    StorageResult<void> run(const Manifest& m, const std::vector<std::pair<NodeId, NodeWriteRecord>>& rows,
                            PreparedCompaction& p, const env::Lookup& env = fake_env({})) {
        // Creating the sinks already checks the settings, so a bad budget returns from here before
        // a row is pushed.
        auto sinks = KORVEL_TRY(legacy_build_sinks(m, "Doc", env));
        // Each row goes to all sinks before the next one, as in a merge. The rows must be in
        // ascending id order, because the text builder refuses any other.
        for (const auto& [id, record] : rows)
            for (auto& s : sinks) KORVEL_TRY(s->push(id, record));
        // The target asks for level 2 and LSN 77. The tests look for these two numbers in the
        // descriptors and in the build records.
        const compact::IndexBuildTarget target{ns, &m, 2, 77};
        // The sinks finish in order, the vector build before the text build, and the first failure
        // ends the loop. By then `p` may already hold the result of a sink that finished earlier.
        for (auto& s : sinks) KORVEL_TRY(s->finish(target, p));
        return {};
    }

    std::shared_ptr<testing::FaultyStore> faulty;
    NamespaceStore ns{nullptr, NamespacePaths("", "acme")};
};

// By default a row carries the Doc label. Passing {0} makes it a row of "Other" alone, and an
// empty list makes it a row without label ids.
NodeWriteRecord doc_record(PropertyMap props, std::vector<uint32_t> labels = {kDocLabelId}) {
    return NodeWriteRecord{std::move(props), 1, std::move(labels)};
}

TEST_F(LegacyBuildTest, OnlyVectorsTheIndexCanHoldReachTheVectorBuild) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    auto vec = [](std::vector<float> x) { return PropertyMap{{"vec", Value::vec(std::move(x))}}; };
    const std::vector<std::pair<NodeId, NodeWriteRecord>> rows = {
        {doc_id(1), doc_record(vec({1, 0, 0}))},
        {doc_id(2), doc_record(vec({1, 2}))},  // wrong dimension
        {doc_id(3), doc_record(vec({nan, 1, 1}))},
        {doc_id(4), doc_record(vec({inf, 0, 0}))},
        {doc_id(5), doc_record(vec({0, 0, 0}))},
        {doc_id(6), doc_record(vec({-0.0f, 0, 0}))},
        {doc_id(7), doc_record(PropertyMap{{"vec", Value::vec_i8({2, -4, 1}, 0.5f)}})},
        {doc_id(8), doc_record(PropertyMap{{"vec", Value::str("not a vector")}})},
        {doc_id(9), doc_record(PropertyMap{})},
        {doc_id(10), doc_record(vec({0, 1, 0}), {0})},  // another label only
        {doc_id(11), doc_record(vec({0, 0, 1}), {})},   // no label ids, in the index's scope
        {doc_id(12), doc_record(PropertyMap{{"vec", Value::vec({1, 1, 1})}, {"tag", Value::str("t")},
                                       {"flag", Value::boolean(true)}, {"count", Value::i64(3)}})},
    };
    struct Case {
        Metric metric;
        uint64_t points;
        uint64_t first, last;
    };
    // Under Euclidean distance the rows 1, 5, 6, 7, 11 and 12 are kept, six points. Cosine has no
    // direction for a zero vector, so 5 and 6 (negative zero counts as zero) drop out and four
    // remain. Row 7 shows that an int8 vector is accepted, row 11 that a row without label ids is.
    // The first and last kept ids are 1 and 12 for both metrics.
    for (const Case& c : {Case{Metric::Cosine, 4, 1, 12}, Case{Metric::Euclidean, 6, 1, 12}}) {
        SCOPED_TRACE(static_cast<int>(c.metric));
        Manifest m = doc_catalog_of(c.metric);
        // Leaves the vector build as the only sink, so that exactly one object is expected.
        m.text_indexes.clear();
        PreparedCompaction p;
        auto done = run(m, rows, p);
        ASSERT_TRUE(done.ok()) << done.error().message();
        ASSERT_EQ(p.added_ssts.size(), 1u);
        const SstDescriptor& d = p.added_ssts[0];
        EXPECT_EQ(d.kind, SstKind::VectorGraph);
        EXPECT_EQ(d.row_count, c.points);
        EXPECT_EQ(d.min_key, doc_id(c.first));
        EXPECT_EQ(d.max_key, doc_id(c.last));
        EXPECT_EQ(d.level, 2u);
        EXPECT_EQ(d.max_lsn, 77u);
        EXPECT_TRUE(d.path.starts_with("sst/level2/") && d.path.ends_with("-vector-graph-emb.vg")) << d.path;
        // The object must already be in the store when finish returns, with the size its
        // descriptor states, since the install only adds the descriptor to the manifest.
        auto head = ns.store->head(object_location(ns.paths, d.path));
        ASSERT_TRUE(head.ok());
        EXPECT_EQ(head->size, d.size_bytes);
    }
}

TEST_F(LegacyBuildTest, AFinishedBuildReplacesTheIndexObjectsAndRecordsItsState) {
    Manifest m = doc_catalog_of(Metric::Cosine);
    // Two older vector objects of the index, one of another index, one text object.
    for (auto [n, kind, scope] : std::initializer_list<std::tuple<uint8_t, SstKind, const char*>>{
             {1, SstKind::VectorGraph, "emb"}, {2, SstKind::VectorGraph, "emb"}, {3, SstKind::VectorGraph, "other"},
             {4, SstKind::TextIndex, "docs"}}) {
        // Only id, kind and scope are filled in, because a build recognises the objects it
        // replaces by kind and scope. Object 3 has the right kind but another index's scope and
        // must survive.
        SstDescriptor d;
        d.id = uuid::Bytes{n};
        d.kind = kind;
        d.scope = scope;
        m.ssts.push_back(d);
    }
    PreparedCompaction p;
    // The first row's body is a number and adds no text, so its document consists of the title
    // "Red fox", two tokens. The second row has a vector but no string, so it becomes a point in
    // the graph and no document.
    auto done = run(m, {{doc_id(1), doc_record(PropertyMap{{"vec", Value::vec({1, 2, 3})}, {"title", Value::str("Red fox")},
                                                      {"body", Value::i64(4)}})},
                        {doc_id(2), doc_record(PropertyMap{{"vec", Value::vec({3, 2, 1})}})}},
                    p);
    ASSERT_TRUE(done.ok()) << done.error().message();
    ASSERT_EQ(p.added_ssts.size(), 2u);
    EXPECT_EQ(p.added_ssts[1].kind, SstKind::TextIndex);
    EXPECT_EQ(p.added_ssts[1].row_count, 1u) << "a row without any string adds no document";
    EXPECT_EQ(std::get<TextIndexStats>(p.added_ssts[1].kind_specific.value).total_len, 2u);
    // The ids follow the order in which the sinks finish: both old vector objects first, then the
    // old text object. Object 3 is absent.
    EXPECT_EQ(p.removed_sst_ids, (std::vector<uuid::Bytes>{uuid::Bytes{1}, uuid::Bytes{2}, uuid::Bytes{4}}));
    EXPECT_EQ(p.rebuilt_legacy_indexes,
              (std::vector<IndexKey>{{SearchIndexKind::Vector, "emb"}, {SearchIndexKind::Text, "docs"}}));
    ASSERT_EQ(p.legacy_build_states.size(), 2u);
    EXPECT_EQ(p.legacy_build_states[0].catalog_signature,
              search_lsm::vector_catalog_signature(m.schema.labels, m.vector_indexes[0]));
    EXPECT_EQ(p.legacy_build_states[1].catalog_signature, search_lsm::text_catalog_signature(m.text_indexes[0]));
    // The LSN comes from the build target and not from the rows, so a record covers everything the
    // merge read, including rows the index could not hold.
    for (const auto& b : p.legacy_build_states) EXPECT_EQ(b.max_node_lsn, 77u);
}

// A build with nothing to index still replaces the older objects; a build that fails fails the
// pass and records nothing, so the older objects stay and the next pass builds again.
TEST_F(LegacyBuildTest, EmptyBuildsRecordNoObjectAndFailedBuildsRecordNothing) {
    // Each row carries both a string and a vector, so both builds have something to write and
    // either upload can be made to fail.
    auto text = [](const char* s) { return PropertyMap{{"body", Value::str(s)}, {"vec", Value::vec({1, 2, 3})}}; };
    const std::vector<std::pair<NodeId, NodeWriteRecord>> good = {{doc_id(1), doc_record(text("alpha"))},
                                                                  {doc_id(2), doc_record(text("beta"))}};
    struct Case {
        const char* name;
        std::vector<std::pair<NodeId, NodeWriteRecord>> rows;
        std::function<void(testing::FaultyStore&)> fault;
        std::map<std::string, std::string> env;
        const char* error;  // empty: the pass goes on
        size_t objects;
    };
    // Gives back a function that installs the rule on a store. The suffix is captured by value at
    // each level, because the rule is called long after fail_suffix has returned. It refuses any
    // operation on a matching key, so ".vg" hits only the vector object and ".ft" only the text
    // object.
    auto fail_suffix = [](std::string suffix) {
        return [suffix](testing::FaultyStore& s) {
            s.rule = [suffix](testing::StoreOp, const std::string& key) -> std::optional<ObjectStoreError> {
                if (key.ends_with(suffix)) return ObjectStoreError::generic("upload refused at " + key);
                return std::nullopt;
            };
        };
    };
    // In the first case the body is a number and there is no vector, so both builds finish empty:
    // no object, yet two build records and the old object removed. In the failing cases the object
    // count is not looked at.
    const std::vector<Case> cases = {
        {"nothing to index", {{doc_id(1), doc_record(PropertyMap{{"body", Value::i64(1)}})}}, {}, {}, "", 0},
        {"both built", good, {}, {}, "", 2},
        {"vector upload fails", good, fail_suffix(".vg"), {}, "upload refused", 0},
        {"text upload fails", good, fail_suffix(".ft"), {}, "upload refused", 0},
        {"vector build refuses its settings", good, {}, {{"KORVEL_VECTOR_BRANCH_FACTOR", "0"}}, "branch_factor must be in 2..", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The store is shared by all cases, so a rule left from the previous one has to go first.
        faulty->rule = nullptr;
        if (c.fault) c.fault(*faulty);
        Manifest m = doc_catalog_of(Metric::Euclidean);
        SstDescriptor old;
        old.id = uuid::Bytes{9};
        old.kind = SstKind::TextIndex;
        old.scope = "docs";
        m.ssts.push_back(old);
        PreparedCompaction p;
        auto done = run(m, c.rows, p, fake_env(c.env));
        if (*c.error) {
            ASSERT_FALSE(done.ok());
            EXPECT_NE(done.error().message().find(c.error), std::string::npos) << done.error().message();
            // When the text upload fails, the vector build has finished already and may have left
            // its record in `p`. That is acceptable, because the error stops the pass before an
            // install; what must be missing is a record for the text index.
            EXPECT_TRUE(p.legacy_build_states.empty() ||
                        std::none_of(p.legacy_build_states.begin(), p.legacy_build_states.end(),
                                     [](const SearchIndexBuildState& b) { return b.kind == SstKind::TextIndex; }));
            EXPECT_TRUE(std::find(p.removed_sst_ids.begin(), p.removed_sst_ids.end(), old.id) == p.removed_sst_ids.end())
                << "the text index keeps its object when the pass fails";
            continue;
        }
        ASSERT_TRUE(done.ok()) << done.error().message();
        EXPECT_EQ(p.added_ssts.size(), c.objects);
        // An empty build is recorded like any other. Without a record the index would look
        // unbuilt, although there was nothing to put in it.
        EXPECT_EQ(p.legacy_build_states.size(), 2u);
        EXPECT_EQ(p.removed_sst_ids, std::vector<uuid::Bytes>{old.id});
    }
}

TEST_F(LegacyBuildTest, ARowOutOfOrderEndsTheMergeAndPoisonsTheTextBuild) {
    Manifest m = doc_catalog_of(Metric::Euclidean);
    // Without vector indexes the text build is the only sink, which is why it can be taken at
    // index 0 below.
    m.vector_indexes.clear();
    auto sinks = legacy_build_sinks(m, "Doc", fake_env({}));
    ASSERT_TRUE(sinks.ok()) << sinks.error().message();
    auto& text = *(*sinks)[0];
    ASSERT_TRUE(text.push(doc_id(2), doc_record(PropertyMap{{"body", Value::str("beta")}})).ok());
    auto back = text.push(doc_id(1), doc_record(PropertyMap{{"body", Value::str("alpha")}}));
    EXPECT_EQ(message_of(back), "precondition failed: text external builder requires strictly ascending NodeIds");
    // Node 3 would be in order after node 2, yet it is refused: after one failed push the builder
    // accepts nothing more, so a caller that ignores the first error cannot end up with an index
    // that lacks a row.
    EXPECT_EQ(message_of(text.push(doc_id(3), doc_record(PropertyMap{{"body", Value::str("gamma")}}))),
              "precondition failed: text external builder is poisoned by an earlier push failure");
    PreparedCompaction p;
    const compact::IndexBuildTarget target{ns, &m, 1, 5};
    // Finishing must fail as well and leave `p` without a build record, or the install would list
    // the index as rebuilt.
    EXPECT_FALSE(text.finish(target, p).ok());
    EXPECT_TRUE(p.legacy_build_states.empty());
    EXPECT_TRUE(p.rebuilt_legacy_indexes.empty());
}

TEST_F(LegacyBuildTest, TheMemoryShareIsCheckedBeforeAnyRowIsRead) {
    Manifest m = doc_catalog_of(Metric::Cosine);
    // The catalog has one vector and one text index, so the budget is divided between two
    // collectors, and this one is too small for both.
    auto refused = legacy_build_sinks(m, "Doc", fake_env({{"KORVEL_INDEX_BUILD_MEMORY_BYTES", "131071"}}));
    EXPECT_NE(message_of(refused).find("cannot fund 2 concurrent search-index collectors"), std::string::npos)
        << message_of(refused);
    m.vector_indexes.clear();
    m.text_indexes.clear();
    // Even a budget of 0 passes when the catalog has no index, because there is then no collector
    // to pay for.
    auto none = legacy_build_sinks(m, "Doc", fake_env({{"KORVEL_INDEX_BUILD_MEMORY_BYTES", "0"}}));
    ASSERT_TRUE(none.ok()) << "no index: the setting is not read";
    EXPECT_TRUE(none->empty());
}

// ---------------------------------------------------------------------------------------------
// Indexes left without a generation.

using search_compact_test::Ids;

class SearchOutputsTest : public LegacyBuildTest {
protected:
    // Uploads the barrier object of `state` under a new descriptor `id`, its size off by `skew`.
    SstDescriptor put_barrier(SearchLsmState state, const uuid::Bytes& id, int64_t skew = 0) {
        // The id has to be in the state before it is encoded, since the object contains the state
        // and the state names its own barrier.
        state.compat_barrier_sst_id = id;
        auto bytes = search_lsm::encode_barrier_object(state);
        EXPECT_TRUE(bytes.ok());
        const std::string path = "sst/level0/" + search_lsm::barrier_file_name(id, state.kind, state.index_name);
        EXPECT_TRUE(ns.store->put(object_location(ns.paths, path), *bytes, PutMode{}).ok());
        // The skew changes only the size the descriptor states, not the object. With +1 the stored
        // object is one byte shorter than described, with -1 one byte longer.
        return search_lsm::barrier_descriptor(state, id, 0, path, bytes->size() + skew);
    }
};

TEST_F(SearchOutputsTest, OnlyASingleVerifyingBarrierIsReadopted) {
    struct Case {
        const char* name;
        int barriers;
        int64_t skew;
        bool readopted;
    };
    for (const Case& c : {Case{"one that verifies", 1, 0, true}, Case{"two that verify", 2, 0, false},
                          Case{"one a byte short", 1, 1, false}, Case{"one a byte long", 1, -1, false}}) {
        SCOPED_TRACE(c.name);
        Ids ids;
        Manifest m = search_compact_test::stack(SearchIndexKind::Text, 100, 2, ids);
        // A copy, taken before the manifest's list of states is cleared, so that it can serve for
        // building the barriers.
        const SearchLsmState state = search_compact_test::state_of(m, SearchIndexKind::Text);
        // The state is gone from the manifest (as after a pass that lost it); its barriers stay.
        std::erase_if(m.ssts, [&](const SstDescriptor& d) { return d.id == *state.compat_barrier_sst_id; });
        m.search_lsm.clear();
        std::vector<uuid::Bytes> barrier_ids;
        for (int i = 0; i < c.barriers; ++i) {
            // Every barrier gets its own id and a complete object. In the case with two, each
            // verifies by itself and nothing says which one is current, so neither may be chosen.
            const uuid::Bytes id = ids();
            SearchLsmState s = state;
            m.ssts.push_back(put_barrier(s, id, c.skew));
            barrier_ids.push_back(id);
        }
        PreparedCompaction p;
        auto done = rewrite_search_outputs(ns, m, p);
        ASSERT_TRUE(done.ok()) << done.error().message();
        if (c.readopted) {
            ASSERT_EQ(p.logical_search_rewrites.size(), 1u);
            EXPECT_TRUE(p.logical_search_rewrites[0].readopted);
            // Readopting takes the existing barrier and its generation id as they are. No new
            // barrier is written and nothing is removed, so the segments still in the manifest
            // stay part of the same generation.
            EXPECT_EQ(p.logical_search_rewrites[0].barrier.id, barrier_ids[0]);
            EXPECT_EQ(p.logical_search_rewrites[0].state.generation_id, state.generation_id);
            EXPECT_TRUE(p.removed_sst_ids.empty());
        } else {
            EXPECT_TRUE(p.logical_search_rewrites.empty());
            // The barriers that were not taken are removed together, so that they do not block the
            // index again in the next pass.
            EXPECT_EQ(p.removed_sst_ids, barrier_ids) << "no barrier of the index can be trusted";
        }
        EXPECT_TRUE(p.retired_index_builds.empty());
    }
}

TEST_F(SearchOutputsTest, OnlyACurrentObjectOfTheLatestFormatIsAdopted) {
    // Adopted means that the object becomes the base of a new state. Retired means that its build
    // record is dropped, so the index counts as unbuilt. Untouched leaves the record alone and
    // makes no rewrite.
    enum class Outcome { Adopted, Retired, Untouched };
    struct Case {
        const char* name;
        SearchIndexKind kind;
        std::string head;  // the object's first bytes
        bool read_fails;
        Outcome outcome;
    };
    // Makes the objects longer than their magic, so that length decides only in the case meant for
    // it.
    const std::string pad(64, 'x');
    const Case cases[] = {
        {"text v3", SearchIndexKind::Text, "KORVFT03" + pad, false, Outcome::Adopted},
        {"vector v5", SearchIndexKind::Vector, "KORVVG05" + pad, false, Outcome::Adopted},
        {"older text", SearchIndexKind::Text, "KORVFT02" + pad, false, Outcome::Retired},
        {"older vector", SearchIndexKind::Vector, "KORVVG04" + pad, false, Outcome::Retired},
        {"vector magic on a text index", SearchIndexKind::Text, "KORVVG05" + pad, false, Outcome::Retired},
        {"shorter than a magic", SearchIndexKind::Text, "KORV", false, Outcome::Retired},
        {"probe fails", SearchIndexKind::Text, "KORVFT03" + pad, true, Outcome::Untouched},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        faulty->rule = nullptr;
        Manifest m = search_compact_test::catalog_manifest();
        const std::string name = search_compact_test::index_name(c.kind);
        const SstKind kind = search_lsm::index_sst_kind(c.kind);
        SstDescriptor nodes = search_lsm_test::nodes_sst(0x31, 40);
        m.ssts.push_back(nodes);
        SstDescriptor legacy = search_lsm_test::index_sst(0x32, kind, name, 0, 40);
        legacy.level = 3;
        legacy.path = "sst/level3/legacy-" + name;
        legacy.size_bytes = c.head.size();
        m.ssts.push_back(legacy);
        // The record carries the same 40 that the node table and the index object were made with,
        // and the catalog's current signature. It is therefore up to date in every case, and only
        // the first bytes of the object can change the outcome.
        SearchIndexBuildState b;
        b.name = name;
        b.kind = kind;
        b.catalog_signature = c.kind == SearchIndexKind::Text
                                  ? search_lsm::text_catalog_signature(m.text_indexes[0])
                                  : search_lsm::vector_catalog_signature(m.schema.labels, m.vector_indexes[0]);
        b.max_node_lsn = 40;
        m.search_index_builds.push_back(b);
        const std::string key = object_location(ns.paths, legacy.path);
        ASSERT_TRUE(ns.store->put(key, c.head, PutMode{}).ok());
        // Fails only range reads of this object, and only after it has been stored. A failed read
        // says nothing about the format, so the pass must still succeed and must not discard a
        // record that may be good.
        if (c.read_fails) faulty->fail(testing::StoreOp::GetRange, legacy.path);
        PreparedCompaction p;
        auto done = rewrite_search_outputs(ns, m, p);
        ASSERT_TRUE(done.ok()) << done.error().message();
        switch (c.outcome) {
            case Outcome::Adopted: {
                ASSERT_EQ(p.logical_search_rewrites.size(), 1u);
                const auto& r = p.logical_search_rewrites[0];
                EXPECT_FALSE(r.readopted);
                EXPECT_EQ(r.state.index_name, name);
                // The barrier takes its level from the object it stands for, which was placed at
                // level 3 above.
                EXPECT_EQ(r.barrier.level, 3u);
                EXPECT_TRUE(r.barrier.path.starts_with("sst/level3/") && r.barrier.path.ends_with("-" + name + ".slb"));
                auto stored = ns.store->get(object_location(ns.paths, r.barrier.path));
                ASSERT_TRUE(stored.ok()) << "the new barrier is uploaded before the install";
                EXPECT_TRUE(p.retired_index_builds.empty());
                break;
            }
            case Outcome::Retired:
                EXPECT_TRUE(p.logical_search_rewrites.empty());
                // The key names both the kind and the index, so retiring one record leaves a
                // record of another kind under the same name alone.
                EXPECT_EQ(p.retired_index_builds, (std::vector<compact::BuildStateKey>{{kind, name}}));
                break;
            case Outcome::Untouched:
                EXPECT_TRUE(p.logical_search_rewrites.empty());
                EXPECT_TRUE(p.retired_index_builds.empty());
                break;
        }
    }
}

TEST_F(SearchOutputsTest, AFailedBarrierUploadFailsThePass) {
    Manifest m = search_compact_test::catalog_manifest();
    m.ssts.push_back(search_lsm_test::nodes_sst(0x31, 40));
    SstDescriptor legacy = search_lsm_test::index_sst(0x32, SstKind::TextIndex, "docs", 0, 40);
    m.ssts.push_back(legacy);
    m.search_index_builds.push_back(
        SearchIndexBuildState{SstKind::TextIndex, "docs", search_lsm::text_catalog_signature(m.text_indexes[0]), 40});
    // Eight bytes of the current text magic are enough to have the object adopted, which leads the
    // pass to the barrier upload that is meant to fail.
    ASSERT_TRUE(ns.store->put(object_location(ns.paths, legacy.path), "KORVFT03", PutMode{}).ok());
    // Set after the index object has been stored, and limited to puts of barrier files. In
    // contrast to a failed probe, this error has to end the pass: the manifest would otherwise
    // refer to a barrier that does not exist.
    faulty->fail(testing::StoreOp::Put, ".slb");
    PreparedCompaction p;
    EXPECT_NE(message_of(rewrite_search_outputs(ns, m, p)).find("injected"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// A whole pass.

class LegacyRebuildPassTest : public testing::SessionTest {};

// Deterministic small vectors and texts.
std::vector<float> pass_vector(uint64_t n, uint64_t round) {
    // The last component is at least 1, so no generated vector is zero and each has a cosine. For
    // n = 1 and round 0 the result is {2, -3, -3, 2}.
    return {static_cast<float>((n * 7 + round) % 11) - 5.0f, static_cast<float>((n * 3 + 2 * round) % 13) - 6.0f,
            static_cast<float>((n * 5 + 3 * round) % 17) - 8.0f, 1.0f + static_cast<float>(n % 4)};
}
// Gives one to four words, with repetitions. For n = 1 and round 0 there are two, at indexes 2 and
// 3: "cedar delta". For n = 7 each index is 0, so the text is "amber" four times, which exercises
// term frequencies above one.
std::string pass_text(uint64_t n, uint64_t round) {
    static const char* words[] = {"amber", "birch", "cedar", "delta", "ember", "fjord", "grove"};
    std::string s;
    for (uint64_t i = 0; i < 1 + (n + round) % 4; ++i) s += std::string(i ? " " : "") + words[(n * (i + 2) + round) % 7];
    return s;
}

// Both vectors must be non-zero and of the same length. The sums are kept in double, so that
// rounding is less likely to disturb the order compared with the index's.
double cosine_of(const std::vector<float>& a, const std::vector<float>& b) {
    double dot = 0, na = 0, nb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        dot += double(a[i]) * b[i];
        na += double(a[i]) * a[i];
        nb += double(b[i]) * b[i];
    }
    return dot / std::sqrt(na * nb);
}

TEST_P(LegacyRebuildPassTest, ARebuildingPassAnswersAsTheCommittedData) {
    auto s = open_session();
    std::map<uint64_t, std::vector<float>> vectors;  // what the index should hold
    std::map<uint64_t, std::string> texts;
    // Writes one document and updates the two maps to what a correct index would contain, so the
    // maps are the reference for everything checked after the install.
    auto put_doc = [&](uint64_t n, uint64_t round) {
        PropertyMap props{{"body", Value::str(pass_text(n, round))}, {"vec", Value::vec(pass_vector(n, round))}};
        if (n == 7) props["vec"] = Value::vec({1, 2, 3});                                        // wrong dimension
        if (n == 8) props["vec"] = Value::str("not a vector");  // (ingest refuses NaN)
        if (n == 9) props["vec"] = Value::vec({0, 0, 0, 0});                                      // zero under cosine
        if (n == 10) props["body"] = Value::i64(3);                                               // no text
        auto put = s->upsert_node(testing::node_n(n), {"Doc"}, props);
        ASSERT_TRUE(put.ok()) << n << ": " << put.error().message();
        // Drops the entries of an earlier version first, so a rewritten document can lose its
        // vector or text in the reference too.
        vectors.erase(n);
        texts.erase(n);
        // Documents 7, 8 and 9 have no vector the index can hold but keep their text. Document 10
        // is the reverse case, with a vector and no text.
        if (n < 7 || n > 9) vectors[n] = props["vec"].get_if<std::vector<float>>() ? *props["vec"].get_if<std::vector<float>>() : std::vector<float>{};
        if (n != 10) texts[n] = pass_text(n, round);
    };
    for (uint64_t n = 1; n <= 40; ++n) put_doc(n, 0);
    commit(*s);
    ASSERT_TRUE(testing::flush_session(*s, ns).ok());
    // This second flush holds newer versions of 1 to 6 and tombstones for 30 to 33, while the
    // first flush still holds their old rows. The rebuild gives the right answer only if the merge
    // picks the newer row of each pair.
    for (uint64_t n = 1; n <= 6; ++n) put_doc(n, 1);
    for (uint64_t n = 30; n <= 33; ++n) {
        ASSERT_TRUE(s->tombstone_node(testing::node_n(n)).ok());
        vectors.erase(n);
        texts.erase(n);
    }
    commit(*s);
    ASSERT_TRUE(testing::flush_session(*s, ns).ok());

    // Declare the indexes after the data, so that only a rebuild can cover it.
    auto cur = manifest::load_current(plain);
    ASSERT_TRUE(cur.ok());
    Manifest next = successor(*cur);
    // The catalog of the search fixtures (emb: Doc.vec, 4 dimensions, cosine; docs: Doc title
    // and body), without its schema: the tables were written for an undeclared label.
    const Manifest catalog = search_lsm_test::valid_manifest();
    next.vector_indexes = catalog.vector_indexes;
    next.text_indexes = catalog.text_indexes;
    // A new writer id under the manifest's own epoch; the same identity is used for this commit,
    // the prepare and the install.
    const WriterIdentity writer{uuid::new_v7(), next.epoch};
    auto loaded = manifest::commit(plain, writer, *cur, next);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    ASSERT_TRUE(needs_index_build(loaded->manifest));

    // The runner is empty, so no physical run can contribute and both objects must come from the
    // rebuild. The namespace is passed as well, because the hooks have to upload objects and
    // barriers here.
    const SearchLsmCompactionHooks hooks({}, fake_env({}), ns);
    auto prepared = compact::prepare_compaction(compact::CompactionBasis{*loaded, ns, writer},
                                                {compact::kDefaultBaseBytes, compact::kDefaultLevelRatio}, hooks);
    ASSERT_TRUE(prepared.ok()) << prepared.error().message();
    EXPECT_EQ(prepared->rebuilt_legacy_indexes,
              (std::vector<IndexKey>{{SearchIndexKind::Vector, "emb"}, {SearchIndexKind::Text, "docs"}}));
    EXPECT_EQ(prepared->logical_search_rewrites.size(), 2u) << "both new objects are adopted as bases";
    // Nothing was committed between prepare and install, so the basis and the current manifest are
    // the same one.
    auto installed = compact::install_prepared(std::move(*prepared), *loaded, writer, ns, hooks);
    ASSERT_TRUE(installed.ok()) << installed.error().message();
    const Manifest& m = installed->state.manifest;
    EXPECT_TRUE(search_lsm::validate_manifest(m).ok());
    EXPECT_EQ(m.search_lsm.size(), 2u);
    EXPECT_FALSE(needs_index_build(m)) << "the next pass has no index to build";

    const SstDescriptor* vg = nullptr;
    const SstDescriptor* ft = nullptr;
    // Barriers are skipped before the kind is looked at, so the two pointers end up on objects
    // that hold index data. They point into `installed`, which has to stay alive until the end of
    // the test.
    for (const auto& d : m.ssts) {
        if (search_lsm::is_search_lsm_barrier(d)) continue;
        if (d.kind == SstKind::VectorGraph) vg = &d;
        if (d.kind == SstKind::TextIndex) ft = &d;
    }
    ASSERT_TRUE(vg && ft);
    const SearchWorkspacePool pool(uint64_t{1} << 30);
    const ReadContext ctx;

    // Vectors: an exhaustive search gives the brute-force order.
    EXPECT_EQ(vg->row_count, vectors.size());
    auto vg_bytes = compact::fetch_source_sst(ns, *vg);
    ASSERT_TRUE(vg_bytes.ok());
    auto segment = sst::vector::v5::open_segment(std::make_shared<BytesSource>(*vg_bytes), vg_bytes->size());
    ASSERT_TRUE(segment.ok()) << segment.error().message();
    for (uint64_t q = 0; q < 3; ++q) {
        const std::vector<float> query = pass_vector(100 + q, 5);
        std::vector<std::pair<double, uint64_t>> brute;
        // The similarity is negated so that an ascending sort puts the nearest first; equal values
        // fall back to the smaller document number.
        for (const auto& [n, x] : vectors) brute.emplace_back(-cosine_of(query, x), n);
        std::sort(brute.begin(), brute.end());
        const uint64_t k = 5;
        // The requested breadth, 1 << 20, is far above the number of points, so the graph search
        // is not cut short by its candidate list and can be compared with brute force.
        auto params = sst::vector::v5::params_for_ef(k, 1 << 20, (*segment)->footer.pages.size());
        auto hits = sst::vector::v5::search(**segment, query, params, {}, pool, ctx);
        ASSERT_TRUE(hits.ok()) << hits.error().message();
        std::vector<NodeId> got, want;
        for (const auto& h : hits->hits) got.push_back(h.id);
        for (uint64_t i = 0; i < k; ++i) want.push_back(testing::node_n(brute[i].second));
        EXPECT_EQ(got, want) << "query " << q;
    }

    // Text: every word finds exactly the documents holding it, scored as an object built
    // straight from the committed documents.
    EXPECT_EQ(ft->row_count, texts.size());
    auto reference = compaction_input::new_text_v3_builder(m.text_indexes[0], m.label_dict.names(), 1 << 20);
    ASSERT_TRUE(reference.ok());
    // The map iterates in ascending number, which meets the builder's demand for strictly
    // ascending ids.
    for (const auto& [n, t] : texts) ASSERT_TRUE(reference->push_text(testing::node_n(n), t).ok());
    auto ref = text_v3_external::finish_blocking(std::move(*reference));
    // Success alone is not enough: the result can also be empty, so the pointer is checked before
    // its file is read.
    ASSERT_TRUE(ref.ok() && *ref);
    auto ref_bytes = (*ref)->file.read_at(0, (*ref)->length);
    ASSERT_TRUE(ref_bytes.ok());
    auto ft_bytes = compact::fetch_source_sst(ns, *ft);
    ASSERT_TRUE(ft_bytes.ok());
    auto built = text_v3::open_segment(std::make_shared<BytesSource>(*ft_bytes));
    auto want_seg = text_v3::open_segment(std::make_shared<BytesSource>(SharedBytes(std::move(*ref_bytes))));
    ASSERT_TRUE(built.ok() && want_seg.ok());
    for (const char* word : {"amber", "birch", "cedar", "delta", "ember", "fjord", "grove"}) {
        text_v3::TextV3Query query;
        query.terms = {word};
        text_v3::TextV3SearchStats stats;
        auto got = text_v3::search(std::nullopt, *built, query, stats, uint64_t{1} << 30, pool, ctx);
        auto want = text_v3::search(std::nullopt, *want_seg, query, stats, uint64_t{1} << 30, pool, ctx);
        ASSERT_TRUE(got.ok() && want.ok());
        // Compares the hits as a whole, scores included, which shows that the merged build has the
        // same document statistics as one that never saw the replaced or deleted rows.
        EXPECT_EQ(*got, *want) << word;
        // The expected holders come straight from the tokenizer and not from an index, so a
        // mistake common to both built objects would still show up.
        std::set<NodeId> holders, found;
        for (const auto& [n, t] : texts) {
            const auto tokens = text::tokenize(t);
            if (std::find(tokens.begin(), tokens.end(), word) != tokens.end()) holders.insert(testing::node_n(n));
        }
        for (const auto& h : *got) found.insert(h.node_id);
        EXPECT_EQ(found, holders) << word;
    }
}

// Runs the whole pass once for each store backend, with the backend's name in the test's name.
INSTANTIATE_TEST_SUITE_P(Stores, LegacyRebuildPassTest, ::testing::ValuesIn(testing::backends()),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel::search_lsm_compact
