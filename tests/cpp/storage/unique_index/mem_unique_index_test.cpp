/*
 * Checks MemUniqueIndex mainly by driving it and a brute-force model through the same random steps
 * and comparing their answers after each one. The model keeps committed nodes and a staged
 * overlay, and recomputes holders by scanning the merged view, while the index answers through
 * lookup_owner and probe. An undecided answer is accepted only while the index has no complete map
 * for the constraint. The remaining tests fix single behaviours: several holders of one key, key
 * equality and hashing, keys built from property values, and what a flush keeps.
 */
#include "storage/unique_index/mem_unique_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <set>

namespace korvel {
namespace {

// Only byte 15 is set, from the low eight bits of i, so ids made from small numbers sort in the
// order of those numbers. The model walks its nodes in that order, which lets its holder lists be
// compared with sorted index answers.
NodeId nid(int i) {
    NodeId id;
    id.bytes[15] = static_cast<uint8_t>(i);
    return id;
}

UniqueKey ikey(int64_t v) { return UniqueKey{{UniqueKeyPart::integer(v)}}; }

const UniqueConstraintKey kLabelled{"L", {"p"}};
// An empty label makes the constraint apply to each node whatever its labels, as Model::applies
// spells out.
const UniqueConstraintKey kAnyLabel{"", {"p"}};

// The brute-force model: committed nodes and the staged overlay (nullopt = tombstone).
struct NodeState {
    std::set<std::string> labels;
    // nullopt means the node has no value for p, so it holds no key even when its label matches.
    std::optional<int64_t> value;
};
struct Model {
    std::map<int, NodeState> committed;
    std::map<int, std::optional<NodeState>> staged;

    // Lays the staged overlay over a copy of the committed nodes: a staged state replaces the node
    // whole, and a tombstone removes it. With node 3 committed at value 1 and staged at value 4,
    // the view shows only 4.
    std::map<int, NodeState> view() const {
        auto v = committed;
        for (const auto& [n, s] : staged) {
            if (s) {
                v[n] = *s;
            } else {
                v.erase(n);
            }
        }
        return v;
    }
    static bool applies(const UniqueConstraintKey& c, const NodeState& s) {
        return c.label.empty() || s.labels.count(c.label) != 0;
    }
    // Holders come out in ascending node number because the view is an ordered map. A node without
    // a value never matches, since an empty optional does not equal a number.
    std::vector<NodeId> holders(const UniqueConstraintKey& c, int64_t value) const {
        std::vector<NodeId> out;
        for (const auto& [n, s] : view()) {
            if (applies(c, s) && s.value == value) out.push_back(nid(n));
        }
        return out;
    }
};

// Every answer of lookup_owner, undecided ones included, for both constraints.
using Answers = std::vector<std::optional<std::vector<NodeId>>>;
// Values 0 to 4 are the full range that the random upserts draw from. Holders are sorted so that
// two snapshots differ only when the answers do, not when their order does.
Answers all_answers(MemUniqueIndex& ix, const UniqueConstraintKey& c) {
    Answers out;
    for (int64_t v = 0; v < 5; ++v) {
        auto a = ix.lookup_owner(c, ikey(v)).value();
        if (a) std::sort(a->begin(), a->end());
        out.push_back(a);
    }
    return out;
}

// Compares each value under both constraints. A complete map must decide everything; without one,
// an undecided answer passes, but a decided one must still be exact.
void check_against_model(MemUniqueIndex& ix, const Model& model, std::mt19937_64& rng) {
    for (const auto* c : {&kLabelled, &kAnyLabel}) {
        bool complete = ix.has_complete_map(*c);
        for (int64_t v = 0; v < 5; ++v) {
            auto want = model.holders(*c, v);
            auto got = ix.lookup_owner(*c, ikey(v)).value();
            if (complete) { ASSERT_TRUE(got.has_value()); }
            if (got) {
                std::sort(got->begin(), got->end());
                ASSERT_EQ(*got, want) << c->label << " value " << v;
            }
            std::optional<NodeId> exclude;
            // About half the probes exclude a random node, as a writer does when checking a key
            // that its own node may already hold.
            if (rng() % 2) exclude = nid(static_cast<int>(rng() % 8));
            auto p = ix.probe(*c, ikey(v), exclude).value();
            std::vector<NodeId> others;
            for (const auto& h : want) {
                if (!exclude || h != *exclude) others.push_back(h);
            }
            if (complete) { ASSERT_NE(p.kind, UniqueProbe::Kind::Undecided); }
            if (p.kind == UniqueProbe::Kind::Free) { ASSERT_TRUE(others.empty()); }
            if (p.kind == UniqueProbe::Kind::Taken) {
                // Any remaining holder is acceptable here, because a key with several holders has
                // no single right one to report.
                ASSERT_NE(std::find(others.begin(), others.end(), p.holder), others.end());
            }
        }
    }
}

// Random upserts, tombstones, commits, discards, scans, batch seeds, flushes and schema
// clears; every decided answer of the index must equal the model's holders. Writes that break
// the constraint (which the writer's checks refuse, but loaders may stage) are made only while
// no partial map can exist: a partial map knows only the nodes written since it was seeded.
TEST(MemUniqueIndexTest, MatchesBruteForceModel) {
    // The fixed seed makes the sequence of steps repeatable, so a failure can be reproduced.
    std::mt19937_64 rng(77);
    for (int round = 0; round < 40; ++round) {
        MemUniqueIndex ix;
        Model model;
        // Set by a seed of kLabelled, the only constraint seeded here, and cleared by a full scan
        // of it, a flush or a schema clear.
        bool partial_possible = false;
        // What the index answered before the batch's first write; a discard restores it
        // exactly, except for constraints whose map was built or cleared during the batch.
        std::map<const UniqueConstraintKey*, Answers> before;
        // Must run before the model or the index takes the write, or the snapshot would already
        // contain it. A non-empty overlay means the batch is open and its snapshot stands.
        auto begin_batch = [&] {
            if (!model.staged.empty()) return;
            before.clear();
            for (const auto* c : {&kLabelled, &kAnyLabel}) before[c] = all_answers(ix, *c);
        };
        for (int step = 0; step < 300; ++step) {
            int op = static_cast<int>(rng() % 100);
            int n = static_cast<int>(rng() % 8);
            if (op < 52) begin_batch();
            if (op < 40) {
                NodeState s;
                if (rng() % 3) s.labels.insert("L");
                if (rng() % 2) s.labels.insert("M");
                if (rng() % 5) s.value = static_cast<int64_t>(rng() % 5);
                // Checking against kAnyLabel is the stricter choice, as it counts holders with or
                // without label L. If node 5 holds 2 and node 3 draws 2, node 3 is written without
                // a value.
                if (s.value && partial_possible) {
                    for (const auto& h : model.holders(kAnyLabel, *s.value)) {
                        if (h != nid(n)) s.value.reset();
                    }
                }
                model.staged[n] = s;
                std::vector<std::string> labels(s.labels.begin(), s.labels.end());
                // Both constraints cover the same property, so the callback returns one key for
                // either of them.
                ASSERT_TRUE(ix.apply_upsert(nid(n), labels,
                                            [&](const UniqueConstraintKey&) {
                                                return s.value ? std::optional(ikey(*s.value))
                                                               : std::nullopt;
                                            })
                                .ok());
            } else if (op < 52) {
                model.staged[n] = std::nullopt;
                ASSERT_TRUE(ix.apply_tombstone(nid(n)).ok());
            } else if (op < 62) {
                model.committed = model.view();
                model.staged.clear();
                ASSERT_TRUE(ix.commit_pending().ok());
            } else if (op < 70) {
                // Snapshots outlive a commit until the next batch begins. Without an open batch
                // they may describe an older state, so they are not compared.
                bool had_batch = !model.staged.empty();
                model.staged.clear();
                ASSERT_TRUE(ix.rollback_pending().ok());
                for (const auto& [c, answers] : before) {
                    if (had_batch) {
                        ASSERT_EQ(all_answers(ix, *c), answers) << c->label;
                    }
                }
            } else if (op < 80) {
                // c must stay a reference to one of the two globals, because before is keyed by
                // their addresses.
                const auto& c = rng() % 2 ? kLabelled : kAnyLabel;
                std::vector<std::pair<NodeId, std::optional<UniqueKey>>> scanned;
                // The scan reads the merged view, staged writes included, and the last argument
                // tells the index whether a batch is open. Nodes the constraint covers but that
                // have no value are passed with nullopt.
                for (const auto& [node, s] : model.view()) {
                    if (!Model::applies(c, s)) continue;
                    scanned.emplace_back(nid(node),
                                         s.value ? std::optional(ikey(*s.value)) : std::nullopt);
                }
                ASSERT_TRUE(ix.install_scanned_map(c, scanned, !model.staged.empty()).ok());
                before.erase(&c);
                if (&c == &kLabelled) partial_possible = false;
            } else if (op < 90) {
                // A batch lookup resolves a few values to their single holder or to none.
                std::vector<std::pair<UniqueKey, std::optional<NodeId>>> res;
                for (int64_t v = 0; v < 5; ++v) {
                    if (rng() % 2) continue;
                    auto h = model.holders(kLabelled, v);
                    // A resolution can name one holder at most, so a value with two or more is
                    // left out.
                    if (h.size() > 1) continue;
                    res.emplace_back(ikey(v), h.empty() ? std::nullopt : std::optional(h[0]));
                }
                // Seeding without an existing map builds one, so the earlier answers no longer
                // apply. With a map already present, they are kept and a discard must still return
                // to them.
                if (!ix.has_map(kLabelled)) before.erase(&kLabelled);
                ASSERT_TRUE(ix.seed_resolutions(kLabelled, res, !model.staged.empty()).ok());
                partial_possible = true;
            } else if (op < 96) {
                // Flush: the batch commits first, then partial maps go.
                model.committed = model.view();
                model.staged.clear();
                ASSERT_TRUE(ix.commit_pending().ok());
                ASSERT_TRUE(ix.retain_complete().ok());
                partial_possible = false;
            } else {
                ASSERT_TRUE(ix.clear().ok());
                partial_possible = false;
                // The model's overlay stays, so a batch left open across the clear has no snapshot
                // to compare if it is later discarded.
                before.clear();
            }
            check_against_model(ix, model, rng);
        }
    }
}

TEST(MemUniqueIndexTest, ManyHoldersAndExclusion) {
    MemUniqueIndex ix;
    ASSERT_TRUE(ix.install_scanned_map(kLabelled, {{nid(1), ikey(7)}, {nid(2), ikey(7)}}, false)
                    .ok());
    auto both = ix.lookup_owner(kLabelled, ikey(7)).value();
    ASSERT_TRUE(both);
    EXPECT_EQ(*both, (std::vector<NodeId>{nid(1), nid(2)}));
    // Excluding node 1 still leaves node 2 on key 7, so the key is taken and node 2 must be the
    // holder reported.
    auto p = ix.probe(kLabelled, ikey(7), nid(1)).value();
    EXPECT_EQ(p.kind, UniqueProbe::Kind::Taken);
    EXPECT_EQ(p.holder, nid(2));
    // The tombstone is only staged, yet probes see it at once: key 7 is free for node 1 and still
    // held by node 1 for anyone else.
    ASSERT_TRUE(ix.apply_tombstone(nid(2)).ok());
    EXPECT_EQ(ix.probe(kLabelled, ikey(7), nid(1))->kind, UniqueProbe::Kind::Free);
    EXPECT_EQ(ix.probe(kLabelled, ikey(7), std::nullopt)->holder, nid(1));
}

TEST(MemUniqueIndexTest, KeyPartsCompareByTagAndFoldZero) {
    struct Case {
        UniqueKeyPart a, b;
        bool equal;
    };
    const Case cases[] = {
        {UniqueKeyPart::integer(1), UniqueKeyPart::float64(1.0), false},
        {UniqueKeyPart::float64(0.0), UniqueKeyPart::float64(-0.0), true},
        {UniqueKeyPart::string("ab"), UniqueKeyPart::byte_string("ab"), false},
        {UniqueKeyPart::date(-1), UniqueKeyPart::date_time(-1), false},
        {UniqueKeyPart::boolean(true), UniqueKeyPart::boolean(true), true},
    };
    for (const auto& c : cases) {
        UniqueKey a{{c.a}}, b{{c.b}};
        EXPECT_EQ(a == b, c.equal);
        // Equal keys must hash alike, which matters for the two zeros because their bits differ.
        // Unequal keys may collide, so their hashes are not compared.
        if (c.equal) { EXPECT_EQ(UniqueKeyHash()(a), UniqueKeyHash()(b)); }
    }
}

TEST(MemUniqueIndexTest, KeysFromPropertyValues) {
    struct Case {
        const char* name;
        Value value;
        std::optional<UniqueKeyPart> part;
    };
    const Case cases[] = {
        {"string", Value::str("ab"), UniqueKeyPart::string("ab")},
        {"integer", Value::i64(-3), UniqueKeyPart::integer(-3)},
        {"negative zero", Value::f64(-0.0), UniqueKeyPart::float64(0.0)},
        {"bytes", Value::bytes("ab"), UniqueKeyPart::byte_string("ab")},
        {"date", Value::date(19000), UniqueKeyPart::date(19000)},
        {"date-time", Value::date_time(-5), UniqueKeyPart::date_time(-5)},
        {"bool", Value::boolean(false), UniqueKeyPart::boolean(false)},
        {"null", Value::null(), std::nullopt},
        {"NaN", Value::f64(std::nan("")), std::nullopt},
        {"vector", Value::vec({1.0f}), std::nullopt},
        {"list", Value::list({Value::i64(1)}), std::nullopt},
        {"map", Value::map({}), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UniqueKeyPart::from_value(c.value), c.part) << c.name;
    }
    // Composite keys follow the given name order; a missing name gives no key.
    PropertyMap props{{"a", Value::i64(1)}, {"b", Value::str("x")}};
    auto key = UniqueKey::collect_parts(props, {"a", "b"});
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, (UniqueKey{{UniqueKeyPart::integer(1), UniqueKeyPart::string("x")}}));
    EXPECT_FALSE(UniqueKey::collect_parts(props, {"a", "c"}));
    // Values given in the same order as the names must build the same key as collecting them from
    // the map.
    EXPECT_EQ(UniqueKey::from_values({Value::i64(1), Value::str("x")}), key);
}

TEST(MemUniqueIndexTest, FlushDropsPartialMapsOnly) {
    MemUniqueIndex ix;
    ASSERT_TRUE(ix.seed_resolutions(kLabelled, {{ikey(1), nid(1)}}, false).ok());
    ASSERT_TRUE(ix.install_scanned_map(kAnyLabel, {{nid(1), ikey(1)}}, false).ok());
    EXPECT_EQ(ix.probe(kLabelled, ikey(1), std::nullopt)->kind, UniqueProbe::Kind::Taken);
    ASSERT_TRUE(ix.retain_complete().ok());
    // With the partial map gone, the answer is Undecided rather than Free: a dropped map says
    // nothing about who holds the key.
    EXPECT_EQ(ix.probe(kLabelled, ikey(1), std::nullopt)->kind, UniqueProbe::Kind::Undecided);
    EXPECT_EQ(ix.probe(kAnyLabel, ikey(1), std::nullopt)->kind, UniqueProbe::Kind::Taken);
}

}  // namespace
}  // namespace korvel
