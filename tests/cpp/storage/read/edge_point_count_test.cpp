// Edge-point values and index fallbacks, side-car HEAD checks, and edge counts from statistics.
#include <gtest/gtest.h>

#include <chrono>

#include "core/query_deadline.h"
#include "core/record_json.h"
#include "storage/ingest/session_fixture.h"
#include "storage/read/edge_read_fixture.h"
#include "storage/sst/edges/edge_point_record.h"
#include "storage/sst/paged_index/paged_builder.h"

namespace korvel {
namespace {

using testing::node_n;

// One gibibyte, passed for each size given to `SstCache::create`, far more than the three-edge
// tables of these tests can fill.
constexpr uint64_t kBig = 1ull << 30;

// Each case damages one aspect of an encoded record and expects the exact message of the check
// that catches it. The `with_properties` flag varies between the cases to show that the structural
// checks run either way, while the JSON itself is parsed only on request.
TEST(EdgePointValue, ChecksInOrderAndParsesOnlyWhenAsked) {
    std::string payload;
    record_json::serialize_property_map({{"w", Value::i64(3)}}, payload);
    const std::string live = edge_point::encode_record(7, false, payload);
    auto with = [](std::string b, size_t at, char c) {
        b[at] = c;
        return b;
    };
    // Byte 12 of an encoded record holds its flags, so overwriting it leaves the length and the
    // payload as they were.
    std::string flags2 = with(live, 12, '\2');
    std::string tomb_with_payload = edge_point::encode_record(9, true, "{}");
    // This record is well formed around a payload that is a JSON array, not a property map. It
    // decodes while properties are not asked for, and the same bytes are used again below to make
    // the parse fail.
    std::string not_json = edge_point::encode_record(4, false, "[1]");
    struct Case {
        std::string bytes;
        bool with_properties;
        std::string error;  // empty: decodes
    };
    const std::vector<Case> cases = {
        {live.substr(0, 20), true, "invalid edge-point value header"},
        {with(live, 0, 'X'), false, "invalid edge-point value header"},
        {flags2, true, "edge-point value has unknown flags 0x02"},
        {with(live, 12, '\xff'), false, "edge-point value has unknown flags 0xff"},
        {live + " ", true, "edge-point property payload length mismatch"},
        {with(live, live.size() - 2, '#'), false, "edge-point value checksum mismatch"},
        {tomb_with_payload, false, "edge-point tombstone carries a property payload"},
        {not_json, false, ""},
        {live, true, ""},
    };
    for (const auto& c : cases) {
        auto v = edge_point::decode_value(c.bytes, c.with_properties);
        if (c.error.empty()) {
            ASSERT_TRUE(v.ok()) << v.error().message();
            continue;
        }
        ASSERT_FALSE(v.ok()) << c.error;
        // A bad value is reported as an invariant error. The index probe tested further down turns
        // such a value into "no answer" instead of passing the error on.
        ASSERT_TRUE(v.error().is<storage_error::Invariant>()) << v.error().message();
        EXPECT_EQ(v.error().get_if<storage_error::Invariant>()->message, c.error);
    }
    auto parsed = edge_point::decode_value(live, true);
    EXPECT_EQ(parsed->lsn, 7u);
    EXPECT_EQ(parsed->properties, (PropertyMap{{"w", Value::i64(3)}}));
    // Without the request the map stays empty even though the record carries `w`, so an empty map
    // here does not mean that the edge has no properties.
    EXPECT_TRUE(edge_point::decode_value(live, false)->properties.empty());
    auto bad_json = edge_point::decode_value(not_json, true);
    ASSERT_FALSE(bad_json.ok());
    EXPECT_TRUE(bad_json.error().message().find("edge-point properties decode: ") != std::string::npos);
    auto tomb = edge_point::decode_value(edge_point::encode_record(5, true, ""), true);
    ASSERT_TRUE(tomb.ok());
    EXPECT_TRUE(tomb->tombstone);
}

// Keeps one flushed table and its edge-point index, and lets a test replace the index object in
// the store while the table stays untouched. Answers taken before and after a replacement must
// therefore agree, whether they come from the index or from the table.
class EdgePointIndexTest : public testing::EdgeSessionTest {
protected:
    void SetUp() override {
        EdgeSessionTest::SetUp();
        // (1,2) live, (1,3) live, (2,3) deleted, all in one flushed table.
        lsns.push_back(*session->upsert_edge("R", node_n(1), node_n(2), {{"w", Value::i64(1)}}));
        lsns.push_back(*session->upsert_edge("R", node_n(1), node_n(3), {{"w", Value::i64(2)}}));
        ASSERT_TRUE(session->upsert_edge("R", node_n(2), node_n(3), {}).ok());
        commit();
        // `lsns` ends up as the LSN of (1,2), of (1,3) and of the deletion of (2,3). The LSN of
        // the earlier upsert of (2,3) is left out, because the deletion is what the index row has
        // to carry.
        lsns.push_back(*session->tombstone_edge("R", node_n(2), node_n(3)));
        flush();
        for (const auto& d : session->manifest_state().manifest.ssts) {
            if (d.kind == SstKind::EdgesFwd) table = d;
        }
        ASSERT_TRUE(table.path.ends_with(".ep.csr")) << table.path;
        // The index lies beside the table under the same stem: the 7 characters of `.ep.csr` are
        // cut off and `.epidx` is added, so `x.ep.csr` gives `acme/x.epidx`.
        index_key = "acme/" + table.path.substr(0, table.path.size() - 7) + ".epidx";
        // All 16 pairs of nodes 0 to 3 in ascending order, so the pair (a,b) sits at position a *
        // 4 + b: `keys[6]` is (1,2), `keys[7]` is (1,3) and `keys[11]` is (2,3). Most pairs name
        // no edge, which covers misses as well.
        for (uint64_t a = 0; a < 4; ++a) {
            for (uint64_t b = 0; b < 4; ++b) keys.push_back({node_n(a), node_n(b)});
        }
    }

    Snapshot snapshot() {
        Snapshot snap = session->snapshot();
        // A new cache set for each snapshot makes it read the index now in the store. With a
        // shared one, pages cached before `rewrite_index` could hide the replacement.
        snap.set_sst_cache(SstCache::create(kBig, kBig, kBig, kBig, kBig, kBig, kBig, kBig, kBig));
        return snap;
    }
    std::vector<std::optional<EdgeRecord>> answers(const Snapshot& snap) {
        auto got = snap.batch_edge_point_lookup_via_sst("R", keys, true);
        EXPECT_TRUE(got.ok()) << got.error().message();
        // After a failed lookup the empty vector avoids reading a value that is not there;
        // comparing it with the 16 base answers then fails too.
        return got.ok() ? *got : std::vector<std::optional<EdgeRecord>>{};
    }
    // Replaces the index with one holding the table's three edges, the value of `broken` (if
    // any) damaged by `damage`.
    void rewrite_index(int broken, const std::function<void(std::string&)>& damage) {
        // The rows are pushed in ascending key order and carry the LSNs of the flushed writes, so
        // an undamaged rebuild describes the same edges as the table.
        auto builder = PagedIndexBuilder::in_memory(PagedIndexKind::EdgePoint);
        const std::vector<std::pair<EdgePointKey, PropertyMap>> rows = {
            {{node_n(1), node_n(2)}, {{"w", Value::i64(1)}}},
            {{node_n(1), node_n(3)}, {{"w", Value::i64(2)}}},
            {{node_n(2), node_n(3)}, {}},
        };
        for (int i = 0; i < 3; ++i) {
            std::string payload;
            // Row 2 is the tombstone and keeps an empty payload, since a tombstone with a payload
            // is refused when decoded.
            if (i < 2) record_json::serialize_property_map(rows[i].second, payload);
            std::string value = edge_point::encode_record(lsns[i], i == 2, payload);
            // With `broken` at -1 no row matches, so `damage` may be null: it is called only for a
            // matching row, and calling an empty `std::function` would throw.
            if (i == broken) damage(value);
            ASSERT_TRUE(builder.push_external(rows[i].first.bytes(), value).ok());
        }
        auto parts = std::move(builder).finish_parts();
        ASSERT_TRUE(parts.ok());
        auto bytes = parts->read_all();
        ASSERT_TRUE(bytes.ok());
        ASSERT_TRUE(store->put(index_key, *bytes, PutMode{}).ok());
    }

    std::vector<uint64_t> lsns;
    SstDescriptor table;
    std::string index_key;
    std::vector<EdgePointKey> keys;
};

TEST_F(EdgePointIndexTest, AnUnusableIndexGivesTheTablesAnswers) {
    Snapshot first = snapshot();
    const auto base = answers(first);
    ASSERT_EQ(base.size(), 16u);
    ASSERT_TRUE(base[1 * 4 + 2]);
    EXPECT_EQ(base[1 * 4 + 2]->properties, (PropertyMap{{"w", Value::i64(1)}}));
    // The deleted edge (2,3) comes back as no record, just like a pair that never existed.
    EXPECT_FALSE(base[2 * 4 + 3]);
    // The index answered: one probe counted in the client's statistics.
    EXPECT_EQ(first.sst_cache()->counters().get(37), 1u);
    // The probe has two layers of result: an error means the read failed, while success with an
    // empty optional means the index cannot be used and the table must answer.
    auto direct = first.probe_edge_point_index(table, {keys[6], keys[7]}, true);
    ASSERT_TRUE(direct.ok() && direct->has_value());
    EXPECT_EQ((*direct)->size(), 2u);

    // A rebuilt index with good values is used; one bad value anywhere discards all of it.
    struct Case {
        const char* what;
        int broken;
        std::function<void(std::string&)> damage;
        bool usable;
    };
    const std::vector<Case> cases = {
        {"intact", -1, nullptr, true},
        {"unknown flags", 0, [](std::string& v) { v[12] = '\2'; }, false},
        {"wrong checksum", 1, [](std::string& v) { v[17] ^= 1; }, false},
        {"tombstone with payload", 2, [](std::string& v) { v = edge_point::encode_record(1, true, "{}"); }, false},
        {"short header", 2, [](std::string& v) { v.resize(10); }, false},
    };
    for (const auto& c : cases) {
        rewrite_index(c.broken, c.damage);
        Snapshot snap = snapshot();
        // These three keys are the three rows of the index, so the damaged row is among the probed
        // ones in every case.
        auto probed = snap.probe_edge_point_index(table, {keys[6], keys[7], keys[11]}, true);
        ASSERT_TRUE(probed.ok()) << c.what << ": " << probed.error().message();
        // The answers are equal with or without the index, so only this check tells whether it was
        // used or the table stood in for it.
        EXPECT_EQ(probed->has_value(), c.usable) << c.what;
        EXPECT_EQ(answers(snap), base) << c.what;
    }

    // Damaged bytes, a missing object, or a count that disagrees with the table: the same.
    ASSERT_TRUE(store->put(index_key, std::string(5000, 'x'), PutMode{}).ok());
    EXPECT_EQ(answers(snapshot()), base);
    ASSERT_TRUE(store->remove(index_key).ok());
    EXPECT_EQ(answers(snapshot()), base);
    // Puts an intact index back first, so that the row count is the only thing that disagrees.
    rewrite_index(-1, nullptr);
    LoadedManifest skewed = session->manifest_state();
    // The table now claims 4 rows while the index holds 3. The descriptors are changed before the
    // level index is built from the manifest.
    for (auto& d : skewed.manifest.ssts) d.row_count += d.kind == SstKind::EdgesFwd ? 1 : 0;
    skewed = manifest::build_sst_level_index(skewed.pointer, std::nullopt, std::nullopt, skewed.manifest);
    Snapshot counted(skewed, session->snapshot().memtable(), ns);
    const SstDescriptor* d = nullptr;
    // The descriptor has to come from `counted`, because the fixture's `table` still has the
    // original row count and would match the index.
    for (const auto& s : counted.manifest().ssts) d = s.kind == SstKind::EdgesFwd ? &s : d;
    auto ignored = counted.probe_edge_point_index(*d, {keys[6]}, true);
    ASSERT_TRUE(ignored.ok());
    EXPECT_FALSE(ignored->has_value());
    EXPECT_EQ(answers(counted), base);

    // An expired deadline is not a reason to fall back: the lookup fails.
    query_deadline::Scope late(query_deadline::Clock::now() - std::chrono::seconds(1));
    // The scope lasts until the end of the test, so any read added after this point would also run
    // past the deadline.
    auto timed_out = snapshot().batch_edge_point_lookup_via_sst("R", keys, true);
    ASSERT_FALSE(timed_out.ok());
    EXPECT_EQ(timed_out.error().message(), "read query exceeded its deadline");
}

TEST_F(EdgePointIndexTest, SideCarHeadChecksPathAndSize) {
    Snapshot snap = snapshot();
    const std::string location = "acme/" + table.path;
    auto size = store->head(location);
    ASSERT_TRUE(size.ok());
    EXPECT_TRUE(snap.head_sidecar(location, size->size).ok());
    // Without an expected size only the presence of the object is checked.
    EXPECT_TRUE(snap.head_sidecar(location, std::nullopt).ok());
    auto wrong = snap.head_sidecar(location, size->size + 1);
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().message(), "corrupted artefact at " + location + ": sidecar object size " +
                                           std::to_string(size->size) + " differs from manifest size " +
                                           std::to_string(size->size + 1));
    auto missing = snap.head_sidecar("acme/sst/level0/none", std::nullopt);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is_store(ObjectStoreError::Kind::NotFound));
}

// Counts edges from table statistics, corrected by what the memtable says. The helpers pair the
// session's tables with a chosen memtable, so a test can set exact LSNs.
class EdgeCountTest : public testing::EdgeSessionTest {
protected:
    uint64_t count(const Snapshot& snap, const std::string& type = "R") {
        auto n = snap.count_edges(type);
        EXPECT_TRUE(n.ok()) << n.error().message();
        // On failure the largest value is returned, as 0 is a count that several checks expect.
        return n.ok() ? *n : UINT64_MAX;
    }
    // A snapshot of the session's manifest (edited by `edit`) over a hand-made memtable.
    Snapshot with(Memtable memtable, const std::function<void(SstDescriptor&)>& edit = nullptr) {
        LoadedManifest m = session->manifest_state();
        if (edit) {
            for (auto& d : m.manifest.ssts) edit(d);
        }
        m = manifest::build_sst_level_index(m.pointer, std::nullopt, std::nullopt, m.manifest);
        // The given memtable replaces the session's own, so unflushed writes of the session are
        // not counted in this snapshot.
        return Snapshot(m, std::make_shared<const Memtable>(std::move(memtable)), ns);
    }
    uint64_t upsert(uint64_t a, uint64_t b) { return *session->upsert_edge("R", node_n(a), node_n(b), {}); }
    uint64_t tombstone(uint64_t a, uint64_t b) { return *session->tombstone_edge("R", node_n(a), node_n(b)); }
};

TEST_F(EdgeCountTest, MemtableOnlyAndOneTableCorrections) {
    EXPECT_EQ(count(session->snapshot()), 0u);
    upsert(1, 2);
    upsert(1, 2);
    upsert(1, 3);
    commit();
    // The repeated upsert of (1,2) counts once, so three writes give 2.
    EXPECT_EQ(count(session->snapshot()), 2u);
    tombstone(1, 3);
    // The deletion is only staged: the snapshot with pending writes sees it, the committed one
    // still counts 2.
    EXPECT_EQ(count(session->snapshot_with_pending()), 1u);
    EXPECT_EQ(count(session->snapshot()), 2u);

    // One table: (1,2) live, (1,3) deleted, (2,3) live; statistics give 2.
    const uint64_t row_lsn = upsert(2, 3);
    flush();
    EXPECT_EQ(count(session->snapshot()), 2u);
    tombstone(1, 2);  // live in the table, deleted now
    upsert(2, 3);     // live already
    upsert(3, 1);     // new
    commit();
    // From a base of 2, the deletion takes one away, the repeated upsert changes nothing and the
    // new edge adds one: 2 - 1 + 0 + 1 = 2.
    EXPECT_EQ(count(session->snapshot()), 2u);
    upsert(1, 3);  // deleted in the table, written again
    commit();
    EXPECT_EQ(count(session->snapshot()), 3u);

    // A memtable entry older than the table's row does not override it; an equal one does.
    Memtable stale;
    // A null payload makes the entry a tombstone.
    stale.insert(MemKey::edge("R", node_n(2), node_n(3)), MemEntry{row_lsn - 1, nullptr});
    EXPECT_EQ(count(with(stale)), 2u);
    Memtable same;
    same.insert(MemKey::edge("R", node_n(2), node_n(3)), MemEntry{row_lsn, nullptr});
    EXPECT_EQ(count(with(same)), 1u);

    // More tombstones than rows: the base is 0 and the count never goes below it.
    Memtable deleting;
    deleting.insert(MemKey::edge("R", node_n(1), node_n(2)), MemEntry{1000, nullptr});
    auto skewed = [](SstDescriptor& d) {
        // With 3 rows this claims 8 tombstones, so an unsigned subtraction would wrap around to a
        // huge count. `get_if` skips descriptors without edge statistics.
        if (auto* s = std::get_if<EdgesStats>(&d.kind_specific.value)) s->tombstone_count = d.row_count + 5;
    };
    EXPECT_EQ(count(with(deleting, skewed)), 0u);
    EXPECT_EQ(count(with({}, skewed)), 0u);
}

TEST_F(EdgeCountTest, SeveralTablesAreMergedByLsn) {
    upsert(1, 2);
    upsert(1, 3);
    flush();
    upsert(1, 2);  // the same edge in a second table
    upsert(2, 2);
    flush();
    // The two tables hold 4 rows but 3 distinct edges, so adding up their statistics would count
    // (1,2) twice.
    EXPECT_EQ(count(session->snapshot()), 3u);
    tombstone(1, 3);  // a tombstone row in a third table
    flush();
    // The tables now hold 4 live rows and 1 tombstone, yet only (1,2) and (2,2) remain: the
    // tombstone has to hide the older row of (1,3).
    EXPECT_EQ(count(session->snapshot()), 2u);
    // Rewritten after its tombstone was flushed: counted again.
    upsert(1, 3);
    commit();
    EXPECT_EQ(count(session->snapshot()), 3u);
    // A memtable tombstone with a row's own LSN wins the tie on the full path.
    Snapshot snap = session->snapshot();
    auto rows = snap.edge_lookup_via_sst("R", node_n(2), false);
    ASSERT_TRUE(rows.ok() && rows->size() == 1);
    Memtable tie;
    tie.insert(MemKey::edge("R", node_n(2), node_n(2)), MemEntry{(*rows)[0].lsn, nullptr});
    // `with` drops the session's unflushed rewrite of (1,3), so its flushed tombstone holds again.
    // The tie removes (2,2), which leaves only (1,2).
    EXPECT_EQ(count(with(tie)), 1u);
    // A type name that merely begins with `R` must not pick up the edges of `R`.
    EXPECT_EQ(count(session->snapshot(), "RR"), 0u);
}

}  // namespace
}  // namespace korvel
