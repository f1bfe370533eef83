// Node property pages as reads use them: the verification that decides whether a table's pages
// are used (against the manifest and the object), pages-backed table rows, and limited label
// reads that fetch only what they need and stop at the limit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <random>

#include "core/query_deadline.h"
#include "storage/flush/check_counter.h"
#include "storage/ingest/session_fixture.h"
#include "storage/read/node_table_access.h"
#include "storage/read/snapshot.h"

namespace korvel::testing {
namespace {

class PropertyPagesReadTest : public SessionTest {
protected:
    // Counts store operations per key suffix.
    void count_ops() {
        faulty->before = [this](StoreOp op, const std::string& key) {
            std::lock_guard<std::mutex> lock(mu);
            ++ops[key];
            if (op == StoreOp::GetRange) ++ranged[key];
        };
    }
    uint64_t ops_on(std::string_view suffix) {
        std::lock_guard<std::mutex> lock(mu);
        uint64_t n = 0;
        for (const auto& [k, c] : ops)
            if (k.ends_with(suffix)) n += c;
        return n;
    }
    uint64_t ranged_on(const std::string& key) {
        std::lock_guard<std::mutex> lock(mu);
        return ranged[key];
    }
    uint64_t all_ops() { return ops_on(""); }
    void reset_ops() {
        std::lock_guard<std::mutex> lock(mu);
        ops.clear();
        ranged.clear();
    }

    // Nodes first..last of label L with n, a string s and, every third, an overflow-only k.
    void put_nodes(WriterSession& s, uint64_t first, uint64_t last) {
        for (uint64_t n = first; n <= last; ++n) {
            PropertyMap props{{"n", Value::i64(static_cast<int64_t>(n))}, {"s", Value::str("s" + std::to_string(n % 7))}};
            if (n % 3 == 0) props.emplace("k", Value::boolean(true));
            ASSERT_TRUE(s.upsert_node(node_n(n), {"L"}, props).ok());
        }
    }

    std::string pages_key(const SstDescriptor& d) { return "acme/" + d.node_locator->property_pages->path; }

    std::mutex mu;
    std::map<std::string, uint64_t> ops, ranged;
};

std::vector<NodeId> ids_of(const std::vector<NodeRecord>& nodes) {
    std::vector<NodeId> out;
    for (const auto& n : nodes) out.push_back(n.id);
    return out;
}

TEST_P(PropertyPagesReadTest, ReaderIsUsedOnlyWhenObjectAndManifestAgree) {
    auto s = open_session();
    put_nodes(*s, 1, 50);
    ASSERT_TRUE(flush_session(*s, ns).ok());
    const SstDescriptor table = s->manifest_state().manifest.ssts.at(0);
    ASSERT_TRUE(table.node_locator && table.node_locator->property_pages);
    const std::string key = pages_key(table);
    const std::string intact = read(key);

    enum Outcome { Reader, None, Error };
    struct Case {
        std::string name;
        std::function<void(SstDescriptor&)> edit;  // the manifest's descriptor
        std::function<void()> spoil;               // the store
        Outcome want;
        bool io;  // whether the store is asked at all
    };
    auto pages = [](SstDescriptor& d) -> NodePropertyPagesDescriptor& { return *d.node_locator->property_pages; };
    auto flip = [&](uint64_t at) {
        std::string b = intact;
        b[at] = static_cast<char>(b[at] ^ 0x20);
        write(key, b);
    };
    const uint64_t catalog_at = 192;  // the catalog follows the header
    std::vector<Case> cases = {
        {"intact", {}, {}, Reader, true},
        {"no pages in the locator", [](SstDescriptor& d) { d.node_locator->property_pages.reset(); }, {}, None, false},
        {"no locator", [](SstDescriptor& d) { d.node_locator.reset(); }, {}, None, false},
        {"format 2", [&](SstDescriptor& d) { pages(d).format_version = 2; }, {}, None, false},
        {"pages id of another table", [&](SstDescriptor& d) { pages(d).id[0] ^= 1; }, {}, None, false},
        {"parent id of another table", [&](SstDescriptor& d) { pages(d).parent_sst_id[0] ^= 1; }, {}, None, false},
        {"node count differs from rows", [&](SstDescriptor& d) { pages(d).node_count += 1; }, {}, None, false},
        {"size 271", [&](SstDescriptor& d) { pages(d).size_bytes = 271; }, {}, None, false},
        {"size differs from the object", [&](SstDescriptor& d) { pages(d).size_bytes += 1; }, {}, None, true},
        {"cell count differs", [&](SstDescriptor& d) { pages(d).cell_count += 1; }, {}, None, true},
        {"page count differs", [&](SstDescriptor& d) { pages(d).page_count += 1; }, {}, None, true},
        {"content digest differs", [&](SstDescriptor& d) { pages(d).content_xxh3 ^= 1; }, {}, None, true},
        {"object deleted", {}, [&] { ASSERT_TRUE(inner->remove(key).ok()); }, None, true},
        {"header byte flipped", {}, [&] { flip(40); }, None, true},
        {"catalog byte flipped", {}, [&] { flip(catalog_at + 3); }, None, true},
        {"footer byte flipped", {}, [&] { flip(intact.size() - 20); }, None, true},
        {"object shorter than a header and footer", {}, [&] { write(key, intact.substr(0, 200)); }, None, true},
        {"store unreachable", {}, [&] { faulty->fail(StoreOp::Head, ".npp"); }, Error, true},
        {"store refuses for a precondition",
         {},
         [&] {
             faulty->rule = [&](StoreOp op, const std::string& k) -> std::optional<ObjectStoreError> {
                 if (op != StoreOp::Head || k != key) return std::nullopt;
                 std::lock_guard<std::mutex> lock(mu);
                 ++ops[k];
                 return ObjectStoreError::precondition("refused");
             };
         },
         None, true},
    };
    for (const auto& c : cases) {
        write(key, intact);
        faulty->rule = nullptr;
        if (c.spoil) c.spoil();
        count_ops();
        reset_ops();
        SstDescriptor d = table;
        if (c.edit) c.edit(d);
        Snapshot snap = s->snapshot();
        auto got = snap.node_property_reader(d);
        faulty->rule = nullptr;
        if (c.want == Error) {
            EXPECT_FALSE(got.ok()) << c.name;
            continue;
        }
        ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
        EXPECT_EQ(*got != nullptr, c.want == Reader) << c.name;
        EXPECT_EQ(all_ops() > 0, c.io) << c.name;
        // Whatever the pages' state, a projected scan answers from the table.
        write(key, intact);
        auto scanned = snap.scan_label_with(std::vector<std::string>{"n"}, "L", {});
        ASSERT_TRUE(scanned.ok()) << c.name << ": " << scanned.error().message();
        ASSERT_EQ(scanned->size(), 50u) << c.name;
        EXPECT_EQ(scanned->at(9).properties, (PropertyMap{{"n", Value::i64(10)}})) << c.name;
    }
}

TEST_P(PropertyPagesReadTest, ReaderCacheAndLimitSettings) {
    auto s = open_session();
    put_nodes(*s, 1, 20);
    ASSERT_TRUE(flush_session(*s, ns).ok());
    const SstDescriptor table = s->manifest_state().manifest.ssts.at(0);
    count_ops();
    Snapshot snap = s->snapshot();
    auto first = snap.node_property_reader(table);
    ASSERT_TRUE(first.ok() && *first);
    const uint64_t opened = ops_on(".npp");
    EXPECT_GT(opened, 0u);
    // A bad limit setting fails a miss but not a hit: the reader was verified under valid ones.
    ASSERT_EQ(::setenv("KORVEL_NODE_PROPERTY_SORT_MEMORY_BYTES", "1000", 1), 0);
    auto again = snap.node_property_reader(table);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->get(), first->get());
    EXPECT_EQ(ops_on(".npp"), opened);
    auto miss = s->snapshot().node_property_reader(table);
    ::unsetenv("KORVEL_NODE_PROPERTY_SORT_MEMORY_BYTES");
    ASSERT_FALSE(miss.ok());
    EXPECT_TRUE(miss.error().is<storage_error::Precondition>()) << miss.error().message();

    // A zero budget caches nothing: every call opens the object again. Budgets are read when a
    // session opens, so the setting takes effect through a reopened session.
    s.reset();
    ASSERT_EQ(::setenv("KORVEL_SNAPSHOT_NODE_PROPERTY_READER_CACHE_MAX_BYTES", "0", 1), 0);
    s = open_session();
    ::unsetenv("KORVEL_SNAPSHOT_NODE_PROPERTY_READER_CACHE_MAX_BYTES");
    ASSERT_TRUE(s);
    Snapshot uncached = s->snapshot();
    reset_ops();
    ASSERT_TRUE(uncached.node_property_reader(table).ok());
    const uint64_t once = ops_on(".npp");
    ASSERT_TRUE(uncached.node_property_reader(table).ok());
    EXPECT_EQ(ops_on(".npp"), 2 * once);
}

TEST_P(PropertyPagesReadTest, PagesBackedRowsCoverEveryRowOrAnswerNothing) {
    auto s = open_session();
    put_nodes(*s, 1, 40);
    for (uint64_t n : {5u, 17u}) ASSERT_TRUE(s->tombstone_node(node_n(n + 100)).ok());
    ASSERT_TRUE(s->tombstone_node(node_n(7)).ok());
    ASSERT_TRUE(flush_session(*s, ns).ok());
    const SstDescriptor table = s->manifest_state().manifest.ssts.at(0);
    Snapshot snap = s->snapshot();
    const LabelDef def = snap.declared_label_def(table.scope);

    auto rows = snap.sst_rows_with_pages(table, def, {"k", "n"});
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    ASSERT_TRUE(rows->has_value());
    ASSERT_EQ((*rows)->size(), table.row_count);
    for (size_t i = 1; i < (*rows)->size(); ++i) EXPECT_LT((**rows)[i - 1].first, (**rows)[i].first);
    size_t tombstones = 0;
    for (const auto& [id, v] : **rows) {
        if (!v.record) {
            ++tombstones;
            continue;
        }
        const uint64_t n = static_cast<uint64_t>(*v.record->properties.at("n").get_if<int64_t>());
        EXPECT_EQ(v.record->id, node_n(n));
        EXPECT_EQ(v.record->labels, (std::set<std::string>{"L"}));
        EXPECT_EQ(v.record->properties.count("k"), n % 3 == 0 ? 1u : 0u);
        EXPECT_EQ(v.record->properties.count("s"), 0u);
    }
    EXPECT_EQ(tombstones, 3u);

    struct Case {
        std::string name;
        std::function<void(SstDescriptor&)> edit;
    };
    std::vector<Case> declines = {
        {"no usable pages", [](SstDescriptor& d) { d.node_locator->property_pages->format_version = 2; }},
        {"more rows promised than the table holds",
         [](SstDescriptor& d) {
             d.row_count += 1;
             d.node_locator->property_pages->node_count += 1;
         }},
    };
    for (const auto& c : declines) {
        SstDescriptor d = table;
        c.edit(d);
        auto got = s->snapshot().sst_rows_with_pages(d, def, {"n"});
        ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
        EXPECT_FALSE(got->has_value()) << c.name;
    }

    // Names the pages reader refuses leave the table to its own columns; the scan still answers.
    for (const std::string& odd : {std::string(), std::string(2000, 'x')}) {
        auto got = s->snapshot().sst_rows_with_pages(table, def, {odd, "n"});
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_FALSE(got->has_value());
        auto scanned = s->snapshot().scan_label_with(std::vector<std::string>{odd, "n"}, "L", {});
        ASSERT_TRUE(scanned.ok()) << scanned.error().message();
        EXPECT_EQ(scanned->size(), 39u);  // 40 less the one deleted
        auto limited = s->snapshot().scan_label_projected_limited(std::string("L"), std::vector<std::string>{odd, "n"}, {}, 3);
        ASSERT_TRUE(limited.ok()) << limited.error().message();
        EXPECT_EQ(limited->size(), 3u);
    }

    query_deadline::Scope passed(query_deadline::Clock::now());
    auto late = s->snapshot().sst_rows_with_pages(table, def, {"n"});
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().message(), "read query exceeded its deadline");
}

TEST_P(PropertyPagesReadTest, LimitedReadsStopAtTheLimitAndReadOnlyWhatTheyNeed) {
    auto s = open_session();
    // Two disjoint tables; the second's rows carry a large incompressible blob.
    put_nodes(*s, 1, 30);
    ASSERT_TRUE(flush_session(*s, ns).ok());
    std::mt19937_64 rng(9);
    for (uint64_t n = 1001; n <= 3000; ++n) {
        std::string blob(2000, '\0');
        for (auto& ch : blob) ch = static_cast<char>(rng());
        PropertyMap props{{"n", Value::i64(static_cast<int64_t>(n))}, {"blob", Value::bytes(blob)}};
        ASSERT_TRUE(s->upsert_node(node_n(n), {"L"}, props).ok());
    }
    ASSERT_TRUE(flush_session(*s, ns).ok());
    const auto& ssts = s->manifest_state().manifest.ssts;
    ASSERT_EQ(ssts.size(), 2u);
    ASSERT_TRUE(s->snapshot().disjoint_node_ssts());
    const SstDescriptor& big = ssts[0].min_key == node_n(1001) ? ssts[0] : ssts[1];
    const std::string big_key = "acme/" + big.path;
    count_ops();

    // Limit 0 reads nothing.
    auto none = s->snapshot().scan_label_projected_limited(std::string("L"), std::vector<std::string>{"n"}, {}, 0);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(all_ops(), 0u);

    // Within the first table: the second is never touched.
    auto first = s->snapshot().scan_label_projected_limited(std::string("L"), std::vector<std::string>{"n"}, {}, 5);
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ(ids_of(*first), (std::vector<NodeId>{node_n(1), node_n(2), node_n(3), node_n(4), node_n(5)}));
    EXPECT_EQ(ops_on(big.path), 0u);
    EXPECT_EQ(ops_on(pages_key(big).substr(5)), 0u);

    // Into the second table with a predicate on a property outside the projection: the blob
    // column and the blob pages are not fetched.
    const auto gt = PropertyPredicate::compare("n", PropertyPredicate::Op::Gt, StatScalar::int64(2990));
    auto cache = SstCache::for_client(64 << 20);
    Snapshot snap = s->snapshot();
    snap.set_sst_cache(cache);
    auto late = snap.scan_label_projected_limited(std::string("L"), std::vector<std::string>{"s"}, {gt}, 100);
    ASSERT_TRUE(late.ok()) << late.error().message();
    ASSERT_EQ(late->size(), 10u);
    EXPECT_EQ(late->front().id, node_n(2991));
    EXPECT_TRUE(late->front().properties.empty());  // the big table's rows have no "s"
    const uint64_t page = 256 * 1024;
    EXPECT_LT(ranged_on(big_key) * page, big.size_bytes / 2) << ranged_on(big_key);
    EXPECT_LT(ranged_on(pages_key(big)) * page, big.node_locator->property_pages->size_bytes / 2);
    EXPECT_EQ(cache->counters().get(node_tables::kLimitedFastAnswers), 1u);
    EXPECT_EQ(cache->counters().get(node_tables::kLimitedRowsReturned), 10u);

    // Without a projection every property comes back, read through the table's own columns.
    auto whole = s->snapshot().scan_label_projected_limited(std::string("L"), std::nullopt, {gt}, 2);
    ASSERT_TRUE(whole.ok()) << whole.error().message();
    ASSERT_EQ(whole->size(), 2u);
    EXPECT_EQ(whole->at(1).properties.size(), 2u);

    // A node in the memtable sends the read through the reconciling scan; it still stops at
    // the limit and keeps only the projection.
    ASSERT_TRUE(s->upsert_node(node_n(2), {"L"}, PropertyMap{{"n", Value::i64(-2)}, {"s", Value::str("x")}}).ok());
    ASSERT_TRUE(s->commit_batch().ok());
    Snapshot mixed = s->snapshot();
    mixed.set_sst_cache(cache);
    auto merged = mixed.scan_label_projected_limited(std::string("L"), std::vector<std::string>{"n"}, {}, 3);
    ASSERT_TRUE(merged.ok()) << merged.error().message();
    ASSERT_EQ(merged->size(), 3u);
    EXPECT_EQ(merged->at(1).properties, (PropertyMap{{"n", Value::i64(-2)}}));
    EXPECT_EQ(cache->counters().get(node_tables::kLimitedFallbacks), 1u);
}

TEST_P(PropertyPagesReadTest, LimitedReadThroughPagesChecksTheTableRowCount) {
    // Pages of 30 rows over a table holding only their first 20: every batch lines up with the
    // pages, but read to its end the table is short.
    auto s = open_session();
    put_nodes(*s, 1, 30);
    ASSERT_TRUE(flush_session(*s, ns).ok());
    const SstDescriptor full = s->manifest_state().manifest.ssts.at(0);
    put_nodes(*s, 1, 20);
    ASSERT_TRUE(flush_session(*s, ns).ok());
    LoadedManifest state = s->manifest_state();
    const SstDescriptor& shorter = state.manifest.ssts.at(0).row_count == 20 ? state.manifest.ssts[0] : state.manifest.ssts[1];
    SstDescriptor lying = full;
    lying.path = shorter.path;
    lying.size_bytes = shorter.size_bytes;
    Manifest m = state.manifest;
    m.ssts = {lying};
    LoadedManifest one = manifest::build_sst_level_index(state.pointer, std::nullopt, std::nullopt, m);
    Snapshot snap(one, std::make_shared<const Memtable>(), ns);
    ASSERT_TRUE(snap.disjoint_node_ssts());
    auto r = snap.scan_label_projected_limited(std::nullopt, std::vector<std::string>{"n"}, {}, 1000);
    ASSERT_FALSE(r.ok());
    // Named by the table that was read.
    EXPECT_EQ(r.error().message(),
              "corrupted artefact at acme/" + shorter.path + ": node property/Parquet row-count mismatch");
    // Stopping within the table makes no such check.
    auto few = snap.scan_label_projected_limited(std::nullopt, std::vector<std::string>{"n"}, {}, 4);
    ASSERT_TRUE(few.ok()) << few.error().message();
    EXPECT_EQ(few->size(), 4u);
    // The general scan's pages-backed rows answer nothing for such a table; it is read whole.
    auto rows = snap.sst_rows_with_pages(lying, snap.declared_label_def("L"), {"n"});
    ASSERT_TRUE(rows.ok());
    EXPECT_FALSE(rows->has_value());
    auto scanned = snap.scan_label_with(std::vector<std::string>{"n"}, "L", {});
    ASSERT_TRUE(scanned.ok()) << scanned.error().message();
    EXPECT_EQ(scanned->size(), 20u);
}

TEST_P(PropertyPagesReadTest, PagesReplacedAfterTheirHeadAreNotUsed) {
    auto s = open_session();
    put_nodes(*s, 1, 20);
    ASSERT_TRUE(flush_session(*s, ns).ok());
    const SstDescriptor table = s->manifest_state().manifest.ssts.at(0);
    const std::string key = pages_key(table);
    std::string changed = read(key);
    changed[changed.size() / 2] ^= 1;  // a payload byte: the open alone would not notice
    int seen = 0;
    faulty->rule = [&](StoreOp, const std::string& k) -> std::optional<ObjectStoreError> {
        if (k == key && ++seen == 2) write(key, changed);
        return std::nullopt;
    };
    auto got = s->snapshot().node_property_reader(table);
    faulty->rule = nullptr;
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, nullptr);
}

// Every live row of the label through the row step, on each route, as the reconciling scan sees
// it; a failing step or a broken table stops the visit.
TEST_P(PropertyPagesReadTest, LabelRowVisitHandsOnWhatTheScanSees) {
    auto s = open_session();
    put_nodes(*s, 1, 30);
    ASSERT_TRUE(s->upsert_node(node_n(40), {"L", "M"}, PropertyMap{{"n", Value::i64(40)}}).ok());
    ASSERT_TRUE(s->upsert_node(node_n(41), {"M"}, PropertyMap{{"n", Value::i64(41)}}).ok());
    ASSERT_TRUE(flush_session(*s, ns).ok());
    put_nodes(*s, 101, 120);
    ASSERT_TRUE(s->tombstone_node(node_n(105)).ok());
    ASSERT_TRUE(flush_session(*s, ns).ok());
    const std::vector<std::string> projection = {"n", "s"};

    auto visit = [&](const Snapshot& snap, std::vector<NodeRecord>& rows, size_t stop_at = SIZE_MAX) {
        return snap.visit_label_rows("L", projection, [&](NodeRecord r) -> ExecResult<void> {
            if (rows.size() == stop_at) return err(ExecError(exec_error::Runtime{"step stopped"}));
            rows.push_back(std::move(r));
            return {};
        });
    };
    auto expect_same_as_scan = [&](const Snapshot& snap, const char* route) {
        SCOPED_TRACE(route);
        std::vector<NodeRecord> rows;
        auto done = visit(snap, rows);
        ASSERT_TRUE(done.ok()) << done.error().message();
        auto scanned = snap.scan_label_with(projection, "L", {});
        ASSERT_TRUE(scanned.ok());
        ASSERT_EQ(ids_of(rows), ids_of(*scanned));
        for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].properties, (*scanned)[i].properties) << i;
    };

    Snapshot direct = s->snapshot();
    ASSERT_TRUE(direct.disjoint_node_ssts());
    expect_same_as_scan(direct, "property pages");

    // Pages whose payload no longer verifies: the table is read from its own columns.
    const SstDescriptor& first = s->manifest_state().manifest.ssts.at(0);
    const std::string key = pages_key(first);
    std::string spoiled = read(key);
    spoiled[spoiled.size() / 2] ^= 1;
    write(key, spoiled);
    expect_same_as_scan(s->snapshot(), "parquet after a failed scrub");

    // The step's error ends the visit unchanged.
    std::vector<NodeRecord> some;
    auto stopped = visit(s->snapshot(), some, 5);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().message(), "runtime: step stopped");
    EXPECT_EQ(some.size(), 5u);

    // A node in the memtable sends the visit through the reconciling scan.
    ASSERT_TRUE(s->upsert_node(node_n(3), {"L"}, PropertyMap{{"n", Value::i64(-3)}}).ok());
    ASSERT_TRUE(s->commit_batch().ok());
    ASSERT_FALSE(s->snapshot().disjoint_node_ssts());
    expect_same_as_scan(s->snapshot(), "reconciling scan");

    // A deadline already passed is the execution time-out.
    query_deadline::Scope passed(query_deadline::Clock::now());
    std::vector<NodeRecord> none;
    auto late = visit(direct, none);
    ASSERT_FALSE(late.ok());
    EXPECT_TRUE(late.error().is<exec_error::Timeout>()) << late.error().message();
}

// A label read of a table two scan batches long, through the property pages, cancelled at
// each of its checks in turn: each cut is a cancellation, and a read after it gives the rows of
// one never cut. The cuts fall in reads only: one store is enough.
class PropertyPagesScanCancelTest : public PropertyPagesReadTest {};

TEST_P(PropertyPagesScanCancelTest, LabelReadsCutAtEveryCheckThenAnswerWhole) {
    auto s = open_session();
    constexpr uint64_t kNodes = 65536 + 3000;  // a whole scan batch and a short one
    for (uint64_t n = 1; n <= kNodes; ++n) {
        ASSERT_TRUE(s->upsert_node(node_n(n), {"L"}, PropertyMap{{"n", Value::i64(static_cast<int64_t>(n))}}).ok());
        if (n % 20000 == 0) {
            ASSERT_TRUE(s->commit_batch().ok());
        }
    }
    ASSERT_TRUE(flush_session(*s, ns).ok());
    const std::vector<std::string> projection = {"n"};
    using Read = std::function<StorageResult<std::vector<NodeRecord>>(const Snapshot&)>;
    const std::pair<const char*, Read> reads[] = {
        {"label scan", [&](const Snapshot& snap) { return snap.scan_label_with(projection, "L", {}); }},
        {"label row visit",
         [&](const Snapshot& snap) -> StorageResult<std::vector<NodeRecord>> {
             std::vector<NodeRecord> rows;
             auto done = snap.visit_label_rows("L", projection, [&](NodeRecord r) -> ExecResult<void> {
                 rows.push_back(std::move(r));
                 return {};
             });
             if (done) return rows;
             if (const auto* stored = done.error().get_if<exec_error::Storage>()) return err(stored->error);
             return err(StorageError::invariant(done.error().message()));
         }},
    };
    for (const auto& [name, read] : reads) {
        SCOPED_TRACE(name);
        const Snapshot snap = s->snapshot();
        auto counted = [&](uint64_t cancel_at) {
            CancelToken token;
            CheckCounter counter(token, cancel_at);
            const query_deadline::CancelScope scope(token);
            auto r = read(snap);
            return std::make_pair(counter.checks(), std::move(r));
        };
        auto [all_checks, whole] = counted(0);
        ASSERT_TRUE(whole.ok()) << whole.error().message();
        ASSERT_EQ(whole->size(), kNodes);
        // Every check near either end, every 7th between: the middle ones repeat the same few
        // places batch after batch, and each cut reads up to half the table again.
        for (uint64_t at = 1; at <= all_checks; at += (at < 8 || at + 8 > all_checks) ? 1 : 7) {
            SCOPED_TRACE("cancelled at check " + std::to_string(at));
            auto [checks, cut] = counted(at);
            ASSERT_FALSE(cut.ok());
            ASSERT_TRUE(cut.error().is<storage_error::Cancelled>()) << cut.error().message();
        }
        auto again = read(snap);
        ASSERT_TRUE(again.ok()) << again.error().message();
        ASSERT_EQ(ids_of(*again), ids_of(*whole));
        for (size_t i = 0; i < whole->size(); ++i) ASSERT_EQ((*again)[i].properties, (*whole)[i].properties) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, PropertyPagesScanCancelTest, ::testing::Values(testing::backends().front()),
                         [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Stores, PropertyPagesReadTest, ::testing::ValuesIn(testing::backends()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvel::testing
