// The transactional property map across commits, flushes and generation advances: carried
// through the claim delta of each node commit, emptied whenever it cannot be carried.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "storage/flush/check_counter.h"
#include "storage/read/claim_delta.h"
#include "storage/ingest/session_fixture.h"
#include "storage/protocol/manifest_commit.h"
#include "storage/unique_index/claimant.h"

namespace korvel {
namespace {

using testing::memtable_of;
using testing::node_n;
using testing::SessionTest;

// A map in plain containers: pair -> equality key -> ascending holders.
using PlainMap = std::map<PropertyPair, std::map<std::string, std::vector<NodeId>>>;

PlainMap flatten(const TransactionalPropertyMap& m) {
    PlainMap out;
    for (const auto& [pair, keys] : m) {
        auto& dst = out[pair];
        for (const auto& [key, ids] : keys) dst[key] = ids;
    }
    return out;
}

// The pairs' holders recomputed from scratch from every live node record of the memtable.
PlainMap recompute(const Memtable& memtable, const std::vector<std::string>& label_names,
                   const std::vector<PropertyPair>& pairs) {
    PlainMap out;
    for (const auto& p : pairs) out[p];
    for (auto it = memtable.begin(); it != memtable.first_edge(); ++it) {
        auto view = unique_index::claimant_delta(it->second.record.get(), it->first.id,
                                                 label_names, nullptr);
        EXPECT_TRUE(view.ok());
        if (!view.ok()) continue;
        for (const auto& p : pairs) {
            if (!p.label.empty() && view->labels.count(p.label) == 0) continue;
            auto key = view->keys.find(p.property);
            if (key != view->keys.end()) out[p][key->second].push_back(it->first.id);
        }
    }
    return out;  // memtable order is id order, so the holder lists are ascending
}

std::shared_ptr<const TransactionalPropertyMap> shared_map(const PlainMap& m) {
    auto out = std::make_shared<TransactionalPropertyMap>();
    for (const auto& [pair, keys] : m) {
        EqualityKeyMap k;
        for (const auto& [key, ids] : keys) k.insert(key, ids);
        out->insert(pair, std::move(k));
    }
    return out;
}

// Adds tracked pairs to the session's map, built from what the memtable holds now.
void track(WriterSession& s, const std::vector<PropertyPair>& pairs) {
    auto gen = s.snapshot().generation_state();
    auto current = gen->property_map();
    PlainMap next = flatten(*current);
    for (auto& [pair, keys] : recompute(*memtable_of(s), s.versions().label_dict().names(), pairs)) {
        next[pair] = std::move(keys);
    }
    ASSERT_TRUE(gen->install_property_map(current, shared_map(next)));
}

std::string ikey(int64_t v) { return *equality_key(Value::i64(v)); }

// A node write: labels, or a tombstone when none.
struct Write {
    uint64_t node;
    std::optional<std::vector<std::string>> labels;
    PropertyMap properties = {};
};

void stage(WriterSession& s, const Write& w) {
    auto r = w.labels ? s.upsert_node(node_n(w.node), *w.labels, w.properties)
                      : s.tombstone_node(node_n(w.node));
    ASSERT_TRUE(r.ok()) << r.error().message();
}

PropertyMap p_is(int64_t v) { return PropertyMap{{"p", Value::i64(v)}}; }

class PropertyMapCarryTest : public SessionTest {
protected:
    // A namespace of its own for each case of a table.
    NamespaceStore fresh_namespace(int n) {
        return NamespaceStore{faulty, NamespacePaths("", "case" + std::to_string(n))};
    }
    // A flush whose builder only commits the next manifest without the WAL segments.
    void flush(WriterSession& s) {
        auto built = s.flush([this](const LoadedManifest& cur, const uuid::Bytes& writer_id,
                                    const Memtable&) -> StorageResult<LoadedManifest> {
            Manifest next = cur.manifest;
            next.version += 1;
            next.writer_id = writer_id;
            next.wal_segments.clear();
            return manifest::commit(ns, WriterIdentity{writer_id, cur.manifest.epoch}, cur, next);
        });
        ASSERT_TRUE(built.ok()) << built.error().message();
    }
};

TEST_P(PropertyMapCarryTest, CommitsMoveHoldersOfTrackedPairs) {
    using Holders = std::map<std::string, std::vector<uint64_t>>;
    struct Case {
        const char* name;
        std::vector<PropertyPair> tracked;
        std::vector<std::vector<Write>> batches;
        std::map<PropertyPair, Holders> expected;
    };
    const std::vector<std::string> A{"A"}, B{"B"}, AB{"A", "B"};
    const Case cases[] = {
        {"a changed value moves the node to the new key",
         {{"A", "p"}},
         {{{1, A, p_is(1)}, {2, A, p_is(2)}}, {{1, A, p_is(2)}}},
         {{{"A", "p"}, {{ikey(2), {1, 2}}}}}},
        {"losing the label leaves the pair",
         {{"A", "p"}, {"B", "p"}},
         {{{1, AB, p_is(1)}}, {{1, B, p_is(1)}}},
         {{{"A", "p"}, {}}, {{"B", "p"}, {{ikey(1), {1}}}}}},
        {"an empty label tracks the property across labels",
         {{"", "p"}},
         {{{1, A, p_is(1)}, {2, B, p_is(1)}, {3, std::vector<std::string>{}, p_is(3)}}},
         {{{"", "p"}, {{ikey(1), {1, 2}}, {ikey(3), {3}}}}}},
        {"a tombstone and a value without a key leave the sets",
         {{"A", "p"}},
         {{{1, A, p_is(1)}, {2, A, p_is(1)}},
          {{1, std::nullopt}, {2, A, PropertyMap{{"p", Value::null()}}}}},
         {{{"A", "p"}, {}}}},
        {"untracked properties and labels are ignored",
         {{"A", "p"}},
         {{{1, B, p_is(1)}, {2, A, PropertyMap{{"q", Value::i64(1)}}}}},
         {{{"A", "p"}, {}}}},
        {"nothing tracked leaves the map empty", {}, {{{1, A, p_is(1)}}}, {}},
    };
    int namespace_no = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = open_session(fresh_namespace(++namespace_no));
        track(*s, c.tracked);
        auto gen = s->snapshot().generation_state();
        for (const auto& batch : c.batches) {
            for (const auto& w : batch) stage(*s, w);
            commit(*s);
        }
        EXPECT_EQ(gen->generation(), c.batches.size());
        PlainMap expected;
        for (const auto& [pair, holders] : c.expected) {
            auto& dst = expected[pair];
            for (const auto& [key, nodes] : holders) {
                for (uint64_t n : nodes) dst[key].push_back(node_n(n));
            }
        }
        EXPECT_EQ(flatten(*gen->property_map()), expected);
    }
}

TEST_P(PropertyMapCarryTest, EdgeOnlyBatchLeavesGenerationAndMap) {
    auto s = open_session();
    track(*s, {{"A", "p"}});
    auto gen = s->snapshot().generation_state();
    auto map = gen->property_map();
    ASSERT_TRUE(s->upsert_edge("E", node_n(1), node_n(2), {}).ok());
    commit(*s);
    EXPECT_EQ(gen->generation(), 0u);
    EXPECT_EQ(gen->property_map(), map);
}

// A record the commit cannot read drops the claim delta: the commit still succeeds and the next
// generation starts with an empty map.
TEST_P(PropertyMapCarryTest, UnreadableStagedRecordEmptiesTheMap) {
    NodeWriteRecord unknown_label;
    unknown_label.labels = {99};
    unknown_label.properties = p_is(1);
    const std::pair<const char*, std::string> records[] = {
        {"undecodable", "not a record"},
        {"unknown label id", unknown_label.to_json()},
    };
    int namespace_no = 0;
    for (const auto& [name, record] : records) {
        SCOPED_TRACE(name);
        auto s = open_session(fresh_namespace(++namespace_no));
        track(*s, {{"A", "p"}});
        stage(*s, {1, std::vector<std::string>{"A"}, p_is(1)});
        commit(*s);
        ASSERT_FALSE(s->snapshot().generation_state()->property_map()->empty());
        ASSERT_TRUE(s->stage_write(WalEntry{MemKey::node(node_n(2)),
                                            std::make_shared<const std::string>(record),
                                            s->take_lsn()})
                        .ok());
        commit(*s);
        EXPECT_EQ(s->snapshot().generation_state()->generation(), 2u);
        EXPECT_TRUE(s->snapshot().generation_state()->property_map()->empty());
        EXPECT_EQ(memtable_of(*s)->size(), 2u);
    }
}

TEST_P(PropertyMapCarryTest, FlushEmptiesTheMapAndKeepsTheGeneration) {
    auto s = open_session();
    track(*s, {{"A", "p"}});
    stage(*s, {1, std::vector<std::string>{"A"}, p_is(1)});
    commit(*s);
    auto gen = s->snapshot().generation_state();
    auto memo = gen->property_lookup_memo();
    ASSERT_FALSE(gen->property_map()->empty());
    flush(*s);
    EXPECT_EQ(gen->generation(), 1u);
    EXPECT_TRUE(gen->property_map()->empty());
    EXPECT_EQ(gen->property_lookup_memo(), memo);
}

// Random batches of node and edge writes, some discarded, against the holders recomputed from
// the memtable after every commit; pairs are added to the map along the way.
TEST_P(PropertyMapCarryTest, RandomCommitsMatchARecomputation) {
    // The map does not depend on the store; the memory store keeps many commits cheap.
    if (GetParam().name != "memory") GTEST_SKIP();
    std::mt19937 rng(1234);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    const std::vector<std::string> labels{"A", "B", "C"};
    const Value values[] = {Value::i64(1), Value::f64(1.0), Value::f64(-0.0), Value::f64(0.0),
                            Value::str("1"), Value::null(), Value::i64(2)};
    std::vector<PropertyPair> tracked{{"A", "p"}, {"", "p"}, {"B", "q"}};
    const std::vector<PropertyPair> later{{"C", "p"}, {"", "q"}, {"A", "q"}};
    auto s = open_session();
    track(*s, tracked);
    for (int round = 0; round < 300; ++round) {
        const size_t writes = 1 + pick(4);
        for (size_t i = 0; i < writes; ++i) {
            const uint64_t node = 1 + pick(10);
            if (pick(8) == 0) {
                ASSERT_TRUE(s->upsert_edge("E", node_n(node), node_n(1), {}).ok());
                continue;
            }
            if (pick(5) == 0) {
                stage(*s, {node, std::nullopt});
                continue;
            }
            std::vector<std::string> ls;
            for (const auto& l : labels) {
                if (pick(2) == 0) ls.push_back(l);
            }
            PropertyMap props;
            for (const char* name : {"p", "q"}) {
                if (pick(4) != 0) props.emplace(name, values[pick(std::size(values))]);
            }
            stage(*s, {node, ls, props});
        }
        if (pick(6) == 0) {
            ASSERT_TRUE(s->discard_pending().ok());
        } else {
            commit(*s);
        }
        if (round % 100 == 50) {
            tracked.push_back(later[round / 100]);
            track(*s, {tracked.back()});
        }
        if (round % 100 == 99) {
            flush(*s);
            ASSERT_TRUE(s->snapshot().generation_state()->property_map()->empty());
            track(*s, tracked);
        }
        ASSERT_EQ(flatten(*s->snapshot().generation_state()->property_map()),
                  recompute(*memtable_of(*s), s->versions().label_dict().names(), tracked))
            << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, PropertyMapCarryTest, ::testing::ValuesIn(testing::backends()),
                         ::testing::PrintToStringParamName());

// A pair that readers add after the delta was computed is left out of the next map; pairs
// without changes keep their key maps, shared.
TEST(ClaimDeltaTest, OnlyPairsTrackedBeforeTheWriteAreCarried) {
    const std::vector<std::string> names{"A", "B"};
    auto record = [](std::vector<uint32_t> labels, int64_t p) {
        NodeWriteRecord r;
        r.labels = std::move(labels);
        r.properties = p_is(p);
        return std::make_shared<const std::string>(r.to_json());
    };
    Memtable memtable;
    memtable.insert(MemKey::node(node_n(1)), MemEntry{1, record({0}, 1)});
    memtable.insert(MemKey::node(node_n(2)), MemEntry{2, record({1}, 5)});
    Memtable overlay;
    overlay.insert(MemKey::node(node_n(1)), MemEntry{3, record({0}, 2)});
    overlay.insert(MemKey::edge("E", node_n(1), node_n(2)), MemEntry{4, nullptr});

    GenerationState gen;
    PlainMap before = recompute(memtable, names, {{"A", "p"}, {"B", "p"}});
    ASSERT_TRUE(gen.install_property_map(gen.property_map(), shared_map(before)));
    auto tracked_map = gen.property_map();
    auto computed = compute_claim_delta(*tracked_map, overlay, memtable, names);
    ASSERT_TRUE(computed.ok());
    std::optional<ClaimDelta> delta = std::move(computed).value();
    ASSERT_TRUE(delta.has_value());
    EXPECT_EQ(delta->changes.size(), 1u);
    EXPECT_EQ((delta->changes[PropertyPair{"A", "p"}]),
              (std::vector<ClaimChange>{{ikey(1), node_n(1), ikey(2)}}));

    // A reader adds a pair in between; a stale install is refused.
    PlainMap added = before;
    added[{"", "p"}][ikey(1)] = {node_n(1)};
    auto added_map = shared_map(added);
    ASSERT_TRUE(gen.install_property_map(tracked_map, added_map));
    EXPECT_FALSE(gen.install_property_map(tracked_map, tracked_map));

    gen.advance_after_commit(delta, std::nullopt);
    auto next = gen.property_map();
    PlainMap expected = before;
    expected[{"A", "p"}] = {{ikey(2), {node_n(1)}}};
    EXPECT_EQ(flatten(*next), expected);
    EXPECT_TRUE(next->find({"B", "p"})->shares_root_with(*added_map->find({"B", "p"})));
}

TEST(ClaimDeltaTest, NoTrackedPairsGiveNoDelta) {
    Memtable overlay;
    overlay.insert(MemKey::node(node_n(1)), MemEntry{1, nullptr});
    auto delta = compute_claim_delta(TransactionalPropertyMap(), overlay, Memtable(), {});
    ASSERT_TRUE(delta.ok());
    EXPECT_FALSE(delta->has_value());
}

// Both ways of starting a generation empty the memos; a schema advance also empties the map
// and keeps the counts, a commit carries both.
TEST(ClaimDeltaTest, AdvancesEmptyTheMemos) {
    PlainMap seeded{{{"A", "p"}, {{ikey(1), {node_n(1)}}}}};
    for (bool schema : {true, false}) {
        SCOPED_TRACE(schema ? "schema advance" : "commit");
        GenerationState gen;
        gen.insert_counts(0, 2, {{"A", 1}});
        ASSERT_TRUE(gen.install_property_map(gen.property_map(), shared_map(seeded)));
        auto lookup = gen.property_lookup_memo();
        auto distinct = gen.distinct_value_memo();
        if (schema) {
            gen.advance();
        } else {
            gen.advance_after_commit(ClaimDelta{std::set<PropertyPair>{PropertyPair{"A", "p"}}, {}},
                                     std::vector<NodeDelta>{});
        }
        EXPECT_EQ(gen.generation(), 1u);
        EXPECT_NE(gen.property_lookup_memo(), lookup);
        EXPECT_NE(gen.distinct_value_memo(), distinct);
        EXPECT_TRUE(gen.property_lookup_memo()->empty());
        EXPECT_TRUE(gen.distinct_value_memo()->empty());
        EXPECT_EQ(flatten(*gen.property_map()), schema ? PlainMap{} : seeded);
        EXPECT_EQ(gen.count_cache(1)->get(std::nullopt), 2u);
    }
}

// A claim delta cut at each of its checks in turn reports the cancel and leaves nothing behind:
// the next run over the same batch gives the whole delta again, and likewise the map it carries.
// The batch rekeys, relabels, deletes and adds nodes across several thousand entries.
TEST(ClaimDeltaTest, CancelAtEveryCheckThenTheSameDelta) {
    constexpr uint64_t kNodes = 5000;
    const std::vector<std::string> names{"A", "B"};
    auto record = [](std::vector<uint32_t> labels, int64_t p) {
        NodeWriteRecord r;
        r.labels = std::move(labels);
        r.properties = p_is(p);
        return std::make_shared<const std::string>(r.to_json());
    };
    Memtable memtable, overlay;
    for (uint64_t n = 1; n <= kNodes; ++n) {
        memtable.insert(MemKey::node(node_n(n)), MemEntry{n, record({0}, static_cast<int64_t>(n))});
        const uint64_t lsn = kNodes + n;
        switch (n % 4) {
            case 0: overlay.insert(MemKey::node(node_n(n)), MemEntry{lsn, record({0}, -1)}); break;
            case 1: overlay.insert(MemKey::node(node_n(n)), MemEntry{lsn, record({1}, static_cast<int64_t>(n))}); break;
            case 2: overlay.insert(MemKey::node(node_n(n)), MemEntry{lsn, nullptr}); break;
            default: break;  // untouched
        }
        overlay.insert(MemKey::node(node_n(kNodes + n)), MemEntry{2 * kNodes + n, record({0, 1}, 7)});
    }
    const std::vector<PropertyPair> pairs{{"A", "p"}, {"B", "p"}, {"", "p"}};
    const auto current = shared_map(recompute(memtable, names, pairs));

    auto whole = compute_claim_delta(*current, overlay, memtable, names);
    ASSERT_TRUE(whole.ok() && whole->has_value());
    const testing::CountedChecksOnly counted;
    uint64_t cancelled = 0;
    for (uint64_t at = 1;; ++at) {
        SCOPED_TRACE("cancelled at check " + std::to_string(at));
        ASSERT_LT(at, 1000u) << "the walk never ends";
        CancelToken token;
        std::optional<StorageResult<std::optional<ClaimDelta>>> r;
        {
            testing::CheckCounter counter(token, at);
            const query_deadline::CancelScope scope(token);
            r.emplace(compute_claim_delta(*current, overlay, memtable, names));
        }
        if (r->ok()) {
            ASSERT_TRUE(r->value().has_value());
            EXPECT_EQ(r->value()->tracked, (*whole)->tracked);
            EXPECT_EQ(r->value()->changes, (*whole)->changes);
            break;
        }
        ASSERT_TRUE(r->error().is<storage_error::Cancelled>()) << r->error().message();
        ++cancelled;
    }
    // Every entry of the overlay is a step: a check at least every 4096 of them.
    EXPECT_GE(cancelled, overlay.size() / 4096);
    // The delta applied is the map recomputed over the memtable with the overlay merged in. The
    // commit applies it before its durable writes, so that too checks (every change a step) and
    // stops at any check, and then gives the same map.
    Memtable after = memtable;
    after.merge(overlay);
    const PlainMap expected = recompute(after, names, pairs);
    size_t changes = 0;
    for (const auto& [pair, list] : (*whole)->changes) changes += list.size();
    // Counted once whole, then cut at its first check (a cut at every check would redo the
    // map once per check).
    uint64_t map_checks = 0;
    {
        CancelToken never;
        testing::CheckCounter counter(never, 0);
        auto next = next_property_map(*current, **whole);
        ASSERT_TRUE(next.ok());
        EXPECT_EQ(flatten(next.value()), expected);
        map_checks = counter.checks();
    }
    EXPECT_GE(map_checks, changes / 4096);
    {
        CancelToken token;
        testing::CheckCounter counter(token, 1);
        const query_deadline::CancelScope scope(token);
        auto cut = next_property_map(*current, **whole);
        ASSERT_FALSE(cut.ok());
        EXPECT_TRUE(cut.error().is<storage_error::Cancelled>()) << cut.error().message();
    }
    EXPECT_GE(changes, 4096u);
}

}  // namespace
}  // namespace korvel
