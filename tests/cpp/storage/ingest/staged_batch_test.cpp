#include "storage/ingest/staged_batch.h"

#include <gtest/gtest.h>

#include <vector>

#include "session_fixture.h"
#include "storage/flush/cut_every_check.h"

namespace korvel {
namespace {

using testing::contents;
using testing::cut_at_every_check;
using testing::node_n;

// Label ids are kept once per run of node upserts with equal labels; every node upsert must
// still answer its own labels, whatever is staged between and around it.
TEST(StagedBatch, EveryNodeUpsertAnswersItsOwnLabels) {
    struct Write {
        enum Kind { Upsert, Tombstone, Edge } kind;
        uint64_t node;
        std::vector<uint32_t> labels;
    };
    const std::vector<Write> writes = {
        {Write::Upsert, 1, {0}},
        {Write::Upsert, 2, {0}},
        {Write::Tombstone, 3, {}},
        {Write::Upsert, 4, {0}},
        {Write::Upsert, 5, {0, 2}},
        {Write::Edge, 5, {}},
        {Write::Upsert, 6, {}},
        {Write::Upsert, 7, {}},
        {Write::Upsert, 1, {3}},  // the same node again, other labels
        {Write::Upsert, 8, {0}},
    };
    StagedBatch batch;
    std::vector<std::pair<uint64_t, std::vector<uint32_t>>> expected;  // (lsn, labels)
    uint64_t lsn = 10;
    for (const auto& w : writes) {
        lsn += 3;  // LSNs a failed staging consumed leave gaps
        if (w.kind == Write::Edge) {
            ASSERT_TRUE(batch.stage(WalEntry{MemKey::edge("E", node_n(w.node), node_n(1)),
                                             std::make_shared<const std::string>("{}"), lsn})
                            .ok());
            continue;
        }
        RecordBytes record;
        if (w.kind == Write::Upsert) {
            NodeWriteRecord rec;
            rec.labels = w.labels;
            record = std::make_shared<const std::string>(rec.to_json());
            expected.emplace_back(lsn, w.labels);
        }
        auto prepared = StagedBatch::prepare(WalEntry{MemKey::node(node_n(w.node)), record, lsn});
        ASSERT_TRUE(prepared.ok());
        batch.add(std::move(*prepared), w.labels);
    }
    ASSERT_TRUE(batch.node_labels_known());
    for (const auto& [at, labels] : expected) {
        auto got = batch.node_labels(at);
        EXPECT_EQ(std::vector<uint32_t>(got.begin(), got.end()), labels) << "lsn " << at;
    }
    // Staging through the encoded form reads the labels from the record: the same answers.
    StagedBatch encoded;
    for (const auto& [at, labels] : expected) {
        NodeWriteRecord rec;
        rec.labels = labels;
        ASSERT_TRUE(encoded
                        .stage(WalEntry{MemKey::node(node_n(at)),
                                        std::make_shared<const std::string>(rec.to_json()), at})
                        .ok());
    }
    for (const auto& [at, labels] : expected) {
        auto got = encoded.node_labels(at);
        EXPECT_EQ(std::vector<uint32_t>(got.begin(), got.end()), labels) << "lsn " << at;
    }
}

// Applying a batch must leave the memtable exactly as inserting its writes one by one in
// staging order would (later writes win, tombstones are entries), for batches of every shape
// against a memtable holding nodes and edges, staged by single adds or one sorted run, and
// with the overlay held by a reader or not; a held overlay must not change.
TEST(StagedBatch, ApplyEqualsSingleInserts) {
    struct Write {
        uint64_t node;
        bool edge = false, tombstone = false;
    };
    auto range = [](uint64_t from, uint64_t n, uint64_t step, bool edge = false, bool tombstone = false) {
        std::vector<Write> out;
        for (uint64_t i = 0; i < n; ++i) out.push_back({from + i * step, edge, tombstone});
        return out;
    };
    auto concat = [](std::vector<Write> a, const std::vector<Write>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Committed: nodes 1000, 1002, ..., 2998 and edges from the first 500 of them.
    const std::vector<Write> committed = concat(range(1000, 1000, 2), range(1000, 500, 2, true));
    struct Case {
        const char* name;
        bool empty_memtable;
        std::vector<Write> batch;
    };
    const Case cases[] = {
        {"into an empty memtable", true, range(1, 300, 1)},
        {"fresh nodes between the nodes and the edges", false, range(5000, 2000, 1)},
        {"appended after the edges", false, range(5000, 300, 1, true)},
        {"before every key", false, range(1, 300, 1)},
        {"interleaved with the nodes", false, range(999, 1200, 2)},
        {"replacing nodes and edges", false, concat(range(1000, 400, 2), range(1000, 100, 4, true))},
        {"tombstones", false, concat(range(1000, 300, 6, false, true), range(1002, 50, 2, true, true))},
        {"a key written again in the batch", false,
         concat(concat(range(1500, 100, 1), range(1500, 50, 2, false, true)), range(1501, 20, 3))},
    };
    uint64_t lsn = 1;
    auto entry_of = [&](const Write& w) {
        const MemKey key = w.edge ? MemKey::edge("E", node_n(w.node), node_n(w.node + 1))
                                  : MemKey::node(node_n(w.node));
        RecordBytes record;
        if (!w.tombstone) record = std::make_shared<const std::string>("{\"n\":" + std::to_string(lsn) + "}");
        return WalEntry{key, record, lsn++};
    };
    for (const auto& c : cases) {
        for (bool as_run : {false, true}) {
            for (bool held : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + (as_run ? ", one run" : ", single adds") +
                             (held ? ", overlay held" : ""));
                Memtable memtable, expected;
                if (!c.empty_memtable) {
                    for (const auto& w : committed) {
                        WalEntry e = entry_of(w);
                        memtable.insert(e.key, MemEntry{e.lsn, e.record});
                        expected.insert(e.key, MemEntry{e.lsn, e.record});
                    }
                }
                StagedBatch batch;
                std::vector<StagedBatch::Prepared> run;
                for (const auto& w : c.batch) {
                    WalEntry e = entry_of(w);
                    expected.insert(e.key, MemEntry{e.lsn, e.record});
                    auto prepared = StagedBatch::prepare(std::move(e));
                    ASSERT_TRUE(prepared.ok());
                    if (as_run) {
                        run.push_back(std::move(*prepared));
                    } else {
                        batch.add(std::move(*prepared));
                    }
                }
                if (as_run) ASSERT_TRUE(batch.add_all(std::move(run)).ok());
                const MemtableView reader = held ? batch.overlay() : nullptr;
                using Entries = std::vector<std::pair<MemKey, MemEntry>>;
                auto same = [](const Memtable& m, const Entries& want) {
                    ASSERT_EQ(m.size(), want.size());
                    auto it = m.begin();
                    for (const auto& [key, entry] : want) {
                        ASSERT_TRUE(it->first == key);
                        EXPECT_EQ(it->second.lsn, entry.lsn);
                        EXPECT_EQ(it->second.record, entry.record);  // the same bytes, not a copy
                        ++it;
                    }
                    EXPECT_TRUE(it == m.end());
                };
                const Entries seen_by_reader = reader ? Entries(reader->begin(), reader->end()) : Entries();
                // A reader of the committed state keeps it, without the batch.
                const Memtable before_apply = memtable;
                const Entries committed_state(memtable.begin(), memtable.end());
                batch.apply_to(memtable);
                EXPECT_TRUE(batch.empty());
                same(memtable, Entries(expected.begin(), expected.end()));
                if (reader) same(*reader, seen_by_reader);
                same(before_apply, committed_state);
            }
        }
    }
}

// A large run is ordered and joined to the overlay in pieces a cancel can stop between. Cut at
// each of its checks in turn, the batch must be exactly as before the call; uncut, as after
// adding its writes one by one (scattered keys, some written twice; a run of nodes, and one of
// mixed kinds sorted on whole keys; into a batch holding a write, and into an empty one).
TEST(StagedBatch, AddAllCutAtAnyCheckAddsNothing) {
    constexpr uint64_t kWrites = 70000;  // 50,000 node ids; the mixed run has 63,334 keys
    struct Case {
        const char* name;
        bool mixed, staged_before;
        // Per 65,536 writes a check as the ids are read (nodes only) and one as entries are
        // built; one before each sorted piece and each merge (two pieces, one merge); one
        // before each piece of 16,384 entries joined, or each of the power of two subtrees
        // a built overlay has one per 16,384 entries at most.
        uint64_t checks;
    };
    const Case cases[] = {
        {"nodes", false, true, 1 + 1 + 2 + 1 + 4},
        {"nodes and edges", true, true, 1 + 2 + 1 + 4},
        {"nodes into an empty batch", false, false, 1 + 1 + 2 + 1 + 4},
    };
    const std::vector<uint32_t> labels{1}, run_labels{2};
    auto labels_at = [](const StagedBatch& b, uint64_t lsn) {
        auto got = b.node_labels(lsn);
        return std::vector<uint32_t>(got.begin(), got.end());
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto writes_of = [&] {
            std::vector<StagedBatch::Prepared> out;
            for (uint64_t i = 0; i < kWrites; ++i) {
                const NodeId id = node_n((i * 7919) % 50000);  // ids past 50000 written twice
                MemKey key = c.mixed && i % 3 == 0 ? MemKey::edge("E", id, node_n(1)) : MemKey::node(id);
                auto p = StagedBatch::prepare(WalEntry{std::move(key),
                                                       std::make_shared<const std::string>(std::to_string(i)), 100 + i});
                EXPECT_TRUE(p.ok());
                out.push_back(std::move(*p));
            }
            return out;
        };
        auto staged_before = [&](StagedBatch& b) {
            auto p = StagedBatch::prepare(WalEntry{MemKey::node(node_n(5)), std::make_shared<const std::string>("x"), 50});
            ASSERT_TRUE(p.ok());
            b.add(std::move(*p), labels);
        };
        StagedBatch single, batch;
        if (c.staged_before) {
            staged_before(single);
            staged_before(batch);
        }
        for (auto& w : writes_of()) single.add(std::move(w), run_labels);
        const auto before = contents(*batch.overlay());
        auto body = [](const StagedBatch& b) {
            auto encoded = b.encode_segment(1, UINT64_MAX);  // in memory
            EXPECT_TRUE(encoded.ok());
            return encoded.ok() ? *encoded->bytes() : std::string();
        };
        const std::string before_body = body(batch);
        const uint64_t cuts = cut_at_every_check(
            [&] { return batch.add_all(writes_of(), run_labels); },
            [&](const auto&) {
                EXPECT_EQ(batch.size(), single.size());
                EXPECT_EQ(contents(*batch.overlay()), contents(*single.overlay()));
                EXPECT_EQ(body(batch), body(single));
                EXPECT_EQ(labels_at(batch, 100 + kWrites - 1), run_labels);
            },
            [&](uint64_t, uint64_t) {
                EXPECT_EQ(batch.size(), c.staged_before ? 1u : 0u);
                EXPECT_EQ(batch.last_lsn(), c.staged_before ? 50u : 0u);
                EXPECT_EQ(contents(*batch.overlay()), before);
                EXPECT_EQ(body(batch), before_body);
                // No run of the cut call's labels is left.
                EXPECT_EQ(labels_at(batch, 100 + kWrites - 1), c.staged_before ? labels : std::vector<uint32_t>());
            });
        EXPECT_EQ(cuts, c.checks);
    }
}

}  // namespace
}  // namespace korvel
