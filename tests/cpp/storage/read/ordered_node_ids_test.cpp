// The ordered search over index sources: merge order, confirmation against current versions,
// complete-or-decline answers and the retries of cut index prefixes, on hand-made sources and
// against sorting the label on random data.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "core/query_deadline.h"
#include "storage/read/ordered_node_ids.h"
#include "storage/read/property_read_fixture.h"

namespace korvel {
namespace {

// Checks that the ordered search returns the first ids by (value, id) or declines with nullopt,
// first against in-memory sources and then through the snapshot of a real session. A test fills a
// Fixture with index contents and the true node values, then run() wires both into an
// OrderedSources and calls the search. The search loads budgeted index prefixes and confirms
// candidates through a lookup that answers from the truth alone, so an index may list stale ids on
// purpose. The random tests compare the answers with a plain sort and count them, so that constant
// declining cannot pass.
NodeId id_of(uint64_t n) {
    NodeId id;
    // The number goes into the last eight bytes, most significant first, so ids compare in the
    // order of their numbers. For 258, bytes[14] becomes 1 and bytes[15] becomes 2.
    for (int i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
    return id;
}

// The current state of the nodes: id -> string value of "p" (absent: no such live node).
using Truth = std::map<NodeId, std::string>;

// What an equality index read with a budget yields: the first `budget` ids in key order.
OrderedEqualityLoad prefix_of(const OrderedPostings& full, uint64_t budget) {
    // With {a: [1, 2], b: [3, 4]}, a budget of 3 copies both ids of a, then one of b, and reports
    // a cut. A budget of 4 copies everything and reports none.
    auto out = std::make_shared<OrderedPostings>();
    bool truncated = false;
    for (const auto& [key, ids] : full) {
        // Tested only when a further key exists, so a budget that runs out exactly at the end of
        // the index still counts as a complete read.
        if (budget == 0) {
            truncated = true;
            break;
        }
        const size_t take = static_cast<size_t>(std::min<uint64_t>(budget, ids.size()));
        (*out)[key] = std::vector<NodeId>(ids.begin(), ids.begin() + static_cast<long>(take));
        budget -= take;
        // The cut fell inside this key's list. The key stays in the result with its first ids
        // only, and truncated is what tells the caller that more may follow.
        if (take < ids.size()) {
            truncated = true;
            break;
        }
    }
    return OrderedEqualityLoad{out, truncated};
}

struct Fixture {
    // Sole authority for the lookups: an id listed by an index but absent here, or present with
    // another value, is a stale posting.
    Truth truth;
    // Each map holds one id per key, so unlike a posting list it cannot show two holders of the
    // same value.
    std::vector<OrderedOwners> unique;
    std::vector<OrderedPostings> equality;
    OrderedPostings memtable;
    std::vector<uint64_t> budgets;  // every equality load's budget
    // Counts lookup calls, not ids.
    size_t lookups = 0;
    std::optional<size_t> unusable;  // this equality index cannot be used

    OrderedSources sources() {
        OrderedSources s;
        // Unique maps and the memtable are copied when sources() runs, while the callbacks below
        // read equality and truth through this. The fixture must therefore outlive the returned
        // sources.
        for (const auto& u : unique) s.unique.push_back(std::make_shared<const OrderedOwners>(u));
        s.equality_count = equality.size();
        s.load_equality = [this](size_t i, uint64_t budget) -> StorageResult<std::optional<OrderedEqualityLoad>> {
            // Recorded before the unusable check, so a load that yields nothing is counted too.
            budgets.push_back(budget);
            // An empty inner optional says the index cannot be used, which is different from an
            // error in the StorageResult. When unusable is unset, the comparison is false for each
            // i.
            if (unusable == i) return std::optional<OrderedEqualityLoad>();
            return std::optional<OrderedEqualityLoad>(prefix_of(equality[i], budget));
        };
        if (!memtable.empty()) s.memtable = std::make_shared<const OrderedPostings>(memtable);
        s.lookup = [this](const std::vector<NodeId>& ids) -> StorageResult<std::vector<std::optional<NodeRecord>>> {
            ++lookups;
            // EXPECT rather than ASSERT, because ASSERT returns void and this lambda returns a
            // value.
            EXPECT_LE(ids.size(), ordered_ids::kBatch);
            std::vector<std::optional<NodeRecord>> out;
            for (const auto& id : ids) {
                auto it = truth.find(id);
                if (it == truth.end()) {
                    // A dead node still takes a slot, which keeps the result parallel to the
                    // requested ids.
                    out.emplace_back();
                    continue;
                }
                NodeRecord r;
                r.id = id;
                // The name must match the property that run() searches for, or no candidate could
                // be confirmed.
                r.properties.emplace("p", Value::str(it->second));
                out.push_back(std::move(r));
            }
            return out;
        };
        return s;
    }

    // Three outcomes: an error, nullopt when the search declines, or a vector with the answer.
    StorageResult<std::optional<std::vector<NodeId>>> run(uint64_t limit) {
        return ordered_ids::search(sources(), "p", limit);
    }
};

std::vector<NodeId> ids(std::initializer_list<uint64_t> ns) {
    std::vector<NodeId> out;
    for (uint64_t n : ns) out.push_back(id_of(n));
    return out;
}

TEST(OrderedNodeIds, CompleteAnswersOrDeclines) {
    struct Case {
        std::string name;
        std::function<void(Fixture&)> build;
        uint64_t limit;
        // nullopt here means the search must decline, while an empty vector is a real answer.
        std::optional<std::vector<NodeId>> want;
    };
    const std::vector<Case> cases = {
        {"limit 0 answers at once", [](Fixture& f) { f.equality = {{{"a", ids({1})}}}; }, 0, std::vector<NodeId>{}},
        {"byte order of keys, the empty key first",
         [](Fixture& f) {
             f.truth = {{id_of(1), "b"}, {id_of(2), "ab"}, {id_of(3), "a"}, {id_of(4), ""}};
             f.equality = {{{"b", ids({1})}, {"ab", ids({2})}, {"a", ids({3})}, {"", ids({4})}}};
         },
         4, ids({4, 3, 2, 1})},
        {"equal values by id",
         [](Fixture& f) {
             // Ids 2 and 9 share "x" but come from different kinds of source, so the tie has to be
             // broken across sources: 5 under "w", then 2, then 9.
             f.truth = {{id_of(9), "x"}, {id_of(2), "x"}, {id_of(5), "w"}};
             f.unique = {{{"x", id_of(9)}}};
             f.equality = {{{"x", ids({2})}, {"w", ids({5})}}};
         },
         3, ids({5, 2, 9})},
        {"fewer live holders than the limit decline",
         [](Fixture& f) {
             // Both candidates are confirmed, yet two ids are not the three asked for, and a short
             // list must not be returned as if it were complete.
             f.truth = {{id_of(1), "a"}, {id_of(2), "b"}};
             f.equality = {{{"a", ids({1})}, {"b", ids({2})}}};
         },
         3, std::nullopt},
        {"a value changed in the memtable moves the node",
         [](Fixture& f) {
             // The index still lists node 1 under "a", but its value is now "z". The posting at
             // "a" fails confirmation, 2 is taken at "m", and 1 follows from the memtable at "z".
             f.truth = {{id_of(1), "z"}, {id_of(2), "m"}};
             f.equality = {{{"a", ids({1})}, {"m", ids({2})}}};
             f.memtable = {{"z", ids({1})}};
         },
         2, ids({2, 1})},
        {"deleted nodes and stale postings are skipped",
         [](Fixture& f) {
             // Node 1 and node 2 no longer exist, and node 3 is listed under both "b" and "c" but
             // holds "c". Only (c, 3) and (d, 4) are confirmed.
             f.truth = {{id_of(3), "c"}, {id_of(4), "d"}};
             f.equality = {{{"a", ids({1})}, {"b", ids({2, 3})}, {"c", ids({3})}, {"d", ids({4})}}};
         },
         2, ids({3, 4})},
        {"one pair in several sources is returned once",
         [](Fixture& f) {
             // Four sources list (a, 1). Counting it more than once would fill the limit of 2
             // before node 2 is reached.
             f.truth = {{id_of(1), "a"}, {id_of(2), "b"}};
             f.unique = {{{"a", id_of(1)}}};
             f.equality = {{{"a", ids({1})}, {"b", ids({2})}}, {{"a", ids({1})}}};
             f.memtable = {{"a", ids({1})}};
         },
         2, ids({1, 2})},
        {"a unique entry that is not confirmed declines",
         [](Fixture& f) {
             // Node 7 is gone, so the entry "a" -> 7 is stale. A unique map keeps one id per key
             // and may have hidden another holder of "a", so the search declines although the
             // equality index does list node 1.
             f.truth = {{id_of(1), "a"}, {id_of(2), "b"}};
             f.unique = {{{"a", id_of(7)}, {"b", id_of(2)}}};
             f.equality = {{{"a", ids({1})}}};
         },
         2, std::nullopt},
        {"a unique entry past the answer is not looked at",
         [](Fixture& f) {
             // The same kind of stale entry, but at "c". The limit is reached at "b", so it cannot
             // affect the order of the answer.
             f.truth = {{id_of(1), "a"}, {id_of(2), "b"}};
             f.unique = {{{"a", id_of(1)}, {"c", id_of(7)}}};
             f.equality = {{{"b", ids({2})}}};
         },
         2, ids({1, 2})},
        {"an unusable index declines",
         [](Fixture& f) {
             f.truth = {{id_of(1), "a"}};
             f.equality = {{{"a", ids({1})}}};
             f.unusable = 0;
         },
         1, std::nullopt},
    };
    for (const auto& c : cases) {
        Fixture f;
        c.build(f);
        auto got = f.run(c.limit);
        ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
        EXPECT_EQ(*got, c.want) << c.name;
        // A limit of 0 must cost nothing: no index load and no lookup.
        if (c.limit == 0) {
            EXPECT_TRUE(f.budgets.empty() && f.lookups == 0) << c.name;
        }
    }
}

TEST(OrderedNodeIds, CutPrefixesRetryWithFourTimesTheBudget) {
    // Index 0's first keys are stale: with a budget of 2 its prefix confirms nothing before
    // index 1's answer, whose ids sort after index 0's unread live entries.
    Fixture f;
    // Nodes 1 and 2 are absent, so the first two postings of index 0 are stale. A budget of 2
    // reads just those, and index 1 alone would then suggest 20 and 21, although 10 and 11 come
    // earlier.
    f.truth = {{id_of(10), "c"}, {id_of(11), "d"}, {id_of(20), "e"}, {id_of(21), "f"}};
    f.equality = {{{"a", ids({1})}, {"b", ids({2})}, {"c", ids({10})}, {"d", ids({11})}},
                  {{"e", ids({20})}, {"f", ids({21})}}};
    auto got = f.run(2);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, ids({10, 11}));
    // Guards the indexing below: two indexes loaded in at least two rounds give four entries.
    ASSERT_GE(f.budgets.size(), 4u);
    EXPECT_EQ(f.budgets[0], 2u);
    // Entries 0 and 1 belong to the first round, so entry 2 opens the second with 2 * 4 = 8,
    // enough to read all four ids of index 0.
    EXPECT_EQ(f.budgets[2], 8u);
}

TEST(OrderedNodeIds, ExpiredDeadlineFailsBeforeTheLookups) {
    Fixture f;
    f.truth = {{id_of(1), "a"}};
    f.equality = {{{"a", ids({1})}}};
    // The deadline is the current moment, so it has passed by the time the search checks it. The
    // scope has to stay alive across run().
    query_deadline::Scope passed(query_deadline::Clock::now());
    auto got = f.run(1);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "read query exceeded its deadline");
    EXPECT_EQ(f.lookups, 0u);
}

TEST(OrderedNodeIds, RandomSourcesAgreeWithSortingTheLabel) {
    int answered = 0, retried = 0;
    for (uint64_t seed = 1; seed <= 200; ++seed) {
        // One generator per seed, so the seed printed by a failing check is enough to rebuild its
        // data.
        std::mt19937_64 rng(seed);
        Fixture f;
        const uint64_t nodes = 1 + rng() % 600;
        const int tables = 1 + static_cast<int>(rng() % 3);
        f.equality.resize(static_cast<size_t>(tables));
        f.unique.resize(rng() % 2);
        auto value = [&] {
            std::string v;
            // Lengths 0 to 3 over three letters give at most 40 distinct values, so larger rounds
            // have many ties to settle by id.
            for (size_t i = rng() % 4; i > 0; --i) v.push_back(static_cast<char>('a' + rng() % 3));
            return v;
        };
        for (uint64_t n = 1; n <= nodes; ++n) {
            // Ids can repeat within a round. The later draw then replaces the value in truth and
            // leaves the earlier posting behind as a stale one.
            const NodeId id = id_of(rng() % 5000);
            const std::string old = value(), now = value();
            const int where = static_cast<int>(rng() % 5);
            // The node's current value is listed by one source; an older one may linger in another.
            if (where == 0) f.memtable[now].push_back(id);
            else if (where == 1 && !f.unique.empty() && !f.unique[0].count(now)) f.unique[0].emplace(now, id);
            else f.equality[rng() % f.equality.size()][now].push_back(id);
            if (rng() % 4 == 0) f.equality[rng() % f.equality.size()][old].push_back(id);
            if (rng() % 10 == 0) f.truth.erase(id);  // deleted since
            else f.truth[id] = now;
        }
        // Lists ascending without repeats, as indexes store them.
        auto tidy = [](OrderedPostings& m) {
            for (auto& [k, v] : m) {
                // Sorting comes first because std::unique drops only neighbouring repeats. The
                // binary searches further down also depend on this order.
                std::sort(v.begin(), v.end());
                v.erase(std::unique(v.begin(), v.end()), v.end());
            }
        };
        for (auto& e : f.equality) tidy(e);
        tidy(f.memtable);
        // Ids a unique entry was overwritten away from are listed nowhere: drop them from truth.
        std::set<NodeId> listed;
        for (const auto& u : f.unique)
            for (const auto& [k, id] : u) listed.insert(id);
        for (const auto* m : {&f.memtable}) for (const auto& [k, v] : *m) listed.insert(v.begin(), v.end());
        for (const auto& e : f.equality) for (const auto& [k, v] : e) listed.insert(v.begin(), v.end());
        std::erase_if(f.truth, [&](const auto& e) { return !listed.count(e.first); });
        // Sorting the label: (value, id) of every live node. A node listed under its current
        // value only in a unique map that lost it to another id is not findable; skip seeds
        // where the model and the indexes disagree on that.
        std::vector<std::pair<std::string, NodeId>> sorted;
        for (const auto& [id, v] : f.truth) sorted.emplace_back(v, id);
        // Pairs compare by value first and by id second, which is exactly the order the search
        // promises.
        std::sort(sorted.begin(), sorted.end());
        bool findable = true;
        for (const auto& [v, id] : sorted) {
            bool found = false;
            for (const auto& u : f.unique) found |= u.count(v) && u.at(v) == id;
            if (auto m = f.memtable.find(v); m != f.memtable.end()) found |= std::binary_search(m->second.begin(), m->second.end(), id);
            for (const auto& e : f.equality)
                if (auto m = e.find(v); m != e.end()) found |= std::binary_search(m->second.begin(), m->second.end(), id);
            findable &= found;
        }
        if (!findable) continue;
        // Ranges from 1 to three more than the number of live nodes, so some rounds ask for more
        // than exists and must get a decline.
        const uint64_t limit = 1 + rng() % (sorted.size() + 3);
        auto got = f.run(limit);
        ASSERT_TRUE(got.ok()) << got.error().message();
        if (limit > sorted.size()) {
            EXPECT_FALSE(got->has_value()) << "seed " << seed;
            continue;
        }
        std::vector<NodeId> want;
        for (size_t i = 0; i < limit; ++i) want.push_back(sorted[i].second);
        // A unique entry whose holder no longer holds it may hide another holder: the search
        // may decline then, and only then.
        bool stale_unique = false;
        for (const auto& u : f.unique)
            for (const auto& [k, id] : u) stale_unique |= !f.truth.count(id) || f.truth.at(id) != k;
        // Only the decline is excused. If the search does answer despite a stale unique entry, the
        // answer is still compared in full.
        if (stale_unique && !got->has_value()) continue;
        ASSERT_TRUE(got->has_value()) << "seed " << seed;
        EXPECT_EQ(**got, want) << "seed " << seed << " limit " << limit;
        ++answered;
        // The first round loads each equality index at most once, so more loads than indexes mean
        // that a prefix was retried.
        retried += f.budgets.size() > f.equality.size();
    }
    // The seeds reach both first-attempt answers and retries.
    EXPECT_GT(answered, 100);
    EXPECT_GT(retried, 10);
}

// ---- The ordered read of a snapshot over flushed tables and the memtable.

class OrderedNodeIdsRead : public testing::PropertyReadTest {
protected:
    StorageResult<std::optional<std::vector<NodeId>>> ordered(WriterSession& s, std::string_view label,
                                                             std::string_view property, uint64_t limit) {
        return s.snapshot().ordered_node_ids_by_string_property(label, property, limit);
    }
    // The label's live nodes by (string value, id): what sorting a scan gives.
    std::vector<NodeId> sorted_by(WriterSession& s, const std::string& label, const std::string& property) {
        auto all = s.snapshot().scan_label(label);
        // ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(all.ok());
        std::vector<std::pair<std::string, NodeId>> pairs;
        for (const auto& r : *all) {
            auto v = r.properties.find(property);
            if (v == r.properties.end()) continue;
            // Nodes lacking the property, or holding something other than a string in it, have no
            // place in the string order and are left out.
            if (const auto* text = v->second.get_if<std::string>()) pairs.emplace_back(*text, r.id);
        }
        std::sort(pairs.begin(), pairs.end());
        std::vector<NodeId> out;
        for (auto& p : pairs) out.push_back(p.second);
        return out;
    }
};

TEST_P(OrderedNodeIdsRead, DeclinesUnlessEveryTableOfTheLabelIsIndexed) {
    auto s = open_session();
    // The names repeat by n % 3: nodes 3 and 6 get "v0", 1 and 4 get "v1", 2 and 5 get "v2".
    for (uint64_t n = 1; n <= 6; ++n)
        testing::upsert(*s, n, {"A"}, {{"name", Value::str("v" + std::to_string(n % 3))}, {"flag", Value::boolean(true)}});
    ASSERT_TRUE(flush(*s).ok());
    testing::upsert(*s, 7, {"A"}, {{"name", Value::str("a")}});
    ASSERT_TRUE(flush(*s).ok());

    auto answer = ordered(*s, "A", "name", 3);
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    // "a" sorts before "v0", so node 7 from the second flush comes first, followed by the tie of 3
    // and 6 in id order.
    EXPECT_EQ(*answer, (std::vector<NodeId>{testing::node_n(7), testing::node_n(3), testing::node_n(6)}));

    struct Case {
        std::string name, label, property;
        uint64_t limit;
    };
    const std::vector<Case> declines = {
        {"undeclared label", "Z", "name", 1},
        {"undeclared property", "A", "other", 1},
        {"not a string property", "A", "flag", 1},
        {"fewer holders than the limit", "A", "name", 8},
    };
    for (const auto& c : declines) {
        auto got = ordered(*s, c.label, c.property, c.limit);
        ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
        EXPECT_FALSE(got->has_value()) << c.name;
    }
    // A limit of 0 is answered with an empty list even for a label that would otherwise be
    // declined.
    auto empty = ordered(*s, "Z", "name", 0);
    ASSERT_TRUE(empty.ok() && *empty && (*empty)->empty());

    // One table of the label without the index: decline, though the other has it.
    LoadedManifest state = s->manifest_state();
    state.manifest.ssts.at(0).equality_property_indices.clear();
    state.manifest.ssts.at(0).unique_property_indices.clear();
    LoadedManifest bare = manifest::build_sst_level_index(state.pointer, std::nullopt, std::nullopt, state.manifest);
    Snapshot snap(bare, std::make_shared<const Memtable>(), ns);
    // Even one id cannot be given: the unindexed table could hold a smaller name than the indexed
    // one.
    auto got = snap.ordered_node_ids_by_string_property("A", "name", 1);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_FALSE(got->has_value());
}

TEST_P(OrderedNodeIdsRead, DamagedIndexesDeclineAndStoreFailuresFail) {
    auto s = open_session();
    for (uint64_t n = 1; n <= 6; ++n) testing::upsert(*s, n, {"A"}, {{"name", Value::str("v" + std::to_string(n))}});
    ASSERT_TRUE(flush(*s).ok());
    delete_companions();
    // Damaged primary index objects: their first eight bytes (a paged header's magic, a
    // whole-object side-car's entry count) overwritten.
    for (const auto& key : keys("acme/sst")) {
        if (key.find(".eqidx_name") == std::string::npos) continue;
        std::string bytes = read(key);
        // The size check keeps the overwrite inside objects shorter than eight bytes.
        for (size_t i = 0; i < 8 && i < bytes.size(); ++i) bytes[i] = '\xff';
        write(key, bytes);
    }
    auto damaged = ordered(*s, "A", "name", 2);
    ASSERT_TRUE(damaged.ok()) << damaged.error().message();
    EXPECT_FALSE(damaged->has_value());
    // A store failure other than a missing object is an error, not a decline.
    faulty->rule = [](testing::StoreOp, const std::string& key) -> std::optional<ObjectStoreError> {
        if (key.find(".eqidx_name") == std::string::npos) return std::nullopt;
        return ObjectStoreError::generic("permission denied");
    };
    auto refused = ordered(*s, "A", "name", 2);
    faulty->rule = nullptr;
    EXPECT_FALSE(refused.ok());
}

TEST_P(OrderedNodeIdsRead, RandomWritesAgreeWithSortingTheLabel) {
    for (uint64_t seed : {11u, 12u}) {
        SetUp();
        std::mt19937_64 rng(seed);
        auto s = open_session();
        int answered = 0;
        for (int step = 0; step < 40; ++step) {
            for (int k = 0; k < 8; ++k) {
                // 320 writes fall on 60 ids, so nodes are rewritten and deleted many times and
                // older tables keep outdated postings.
                const uint64_t n = 1 + rng() % 60;
                if (rng() % 6 == 0) {
                    ASSERT_TRUE(s->tombstone_node(testing::node_n(n)).ok());
                    continue;
                }
                std::vector<std::string> labels = rng() % 4 ? std::vector<std::string>{"A"} : std::vector<std::string>{"B"};
                std::string name;
                // Names have 0 to 2 letters out of three, 13 possible values in all, which makes
                // ties common and includes the empty string.
                for (size_t i = rng() % 3; i > 0; --i) name.push_back(static_cast<char>('a' + rng() % 3));
                PropertyMap props{{"name", Value::str(name)}};
                // Unlike name, code differs from node to node, and about half of the upserts carry
                // it. Its order is by bytes: "c10" comes before "c2".
                if (rng() % 2) props.emplace("code", Value::str("c" + std::to_string(n)));
                testing::upsert(*s, n, labels, props);
            }
            if (rng() % 3 == 0) {
                ASSERT_TRUE(flush(*s).ok());
            } else {
                ASSERT_TRUE(s->commit_batch().ok());
            }
            for (const std::string property : {"name", "code"}) {
                const std::vector<NodeId> sorted = sorted_by(*s, "A", property);
                for (uint64_t limit : {1u, 4u, 15u}) {
                    auto got = ordered(*s, "A", property, limit);
                    ASSERT_TRUE(got.ok()) << got.error().message();
                    // A decline is allowed at any step. The count after the loop ensures that
                    // enough searches were really answered.
                    if (!*got) continue;
                    // Has to stop the test before the next check, where begin() + limit would run
                    // past the end of a shorter list.
                    ASSERT_LE(limit, sorted.size());
                    EXPECT_EQ(**got, std::vector<NodeId>(sorted.begin(), sorted.begin() + static_cast<long>(limit)))
                        << "seed " << seed << " step " << step << " " << property << " limit " << limit;
                    ++answered;
                }
            }
        }
        // Each seed makes 40 * 2 * 3 = 240 searches, and more than 40 of them must give an answer.
        EXPECT_GT(answered, 40) << "seed " << seed;
        TearDown();
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, OrderedNodeIdsRead, ::testing::ValuesIn(testing::backends()),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel
