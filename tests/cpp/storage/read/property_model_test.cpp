// Property lookups against a dictionary model: random upserts with repeated values, tombstones,
// commits and flushes; after each step every lookup (single, all-nodes, batched, over all
// labels) must give the model's answer, through side-cars, memos and scans, and again with
// every side-car deleted.
#include <gtest/gtest.h>

#include <random>

#include "storage/read/property_read_fixture.h"

namespace korvel::testing {
namespace {

// Drives one session with seeded random writes, mirrors them in plain maps and compares every kind
// of lookup with what the maps say. A write goes to the pending map at once; a commit or flush
// copies pending over committed, and only then does verify read a snapshot. The helpers holders
// and winner derive the expected answers from the map alone. After the last flush the same
// committed map is checked twice more, as side-car objects are taken away and the session is
// reopened.
struct ModelNode {
    std::set<std::string> labels;
    PropertyMap properties;
    uint64_t lsn = 0;
};
using Model = std::map<NodeId, ModelNode>;

// The write loop picks v0 to v3 by index, so those four must stay first. "5" is there to be
// confused with the integer 5, and "absent" is never written, so its lookups must find nothing.
const std::vector<std::string> kValues = {"v0", "v1", "v2", "v3", "5", "absent"};
// "name" has equality side-cars; "code" is unique only, so it is answered by scans and memos.
const std::vector<std::string> kProperties = {"name", "code"};

class PropertyModelTest : public PropertyReadTest {
protected:
    static bool holds(const ModelNode& n, const std::string& property, const std::string& value) {
        auto p = n.properties.find(property);
        return p != n.properties.end() && p->second == Value::str(value);
    }
    // An empty label takes in every node, even one without labels. The map is walked in id order,
    // so the result ascends, which winner's tie rule and the unsorted any-label comparison both
    // need.
    static std::vector<NodeId> holders(const Model& m, const std::string& label, const std::string& property,
                                       const std::string& value) {
        std::vector<NodeId> out;
        for (const auto& [id, n] : m) {
            if ((label.empty() || n.labels.count(label)) && holds(n, property, value)) out.push_back(id);
        }
        return out;
    }
    // Node 3 at LSN 9 and node 8 at LSN 12 give 8; an empty list gives no winner. The ids must
    // come from the same model, since at() throws on an unknown one.
    static std::optional<NodeId> winner(const Model& m, const std::vector<NodeId>& ids) {
        std::optional<NodeId> best;
        for (const NodeId& id : ids) {
            if (!best || m.at(id).lsn > m.at(*best).lsn) best = id;  // ids ascend: ties keep the smaller
        }
        return best;
    }

    void verify(WriterSession& s, const Model& m, const std::string& where) {
        for (int round = 0; round < 2; ++round) {  // the second round meets the memos the first filled
            Snapshot snap = s.snapshot();
            for (const auto& property : kProperties) {
                auto any = snap.batch_lookup_nodes_by_property_any_label(property, kValues);
                ASSERT_TRUE(any.ok()) << where << ": " << any.error().message();
                for (const std::string label : {"A", "B", ""}) {
                    auto batch = snap.batch_lookup_nodes_by_property(label, property, kValues);
                    ASSERT_TRUE(batch.ok()) << where << ": " << batch.error().message();
                    for (size_t i = 0; i < kValues.size(); ++i) {
                        const std::string& v = kValues[i];
                        const std::string at = where + " " + property + " '" + label + "' " + v;
                        auto want = holders(m, label, property, v);
                        auto win = winner(m, want);
                        ASSERT_EQ((*batch)[i].has_value(), win.has_value()) << at << " batch";
                        if (win) {
                            EXPECT_EQ((*batch)[i]->id, *win) << at << " batch";
                        }
                        // The any-label batch does not depend on the label loop, so it is compared
                        // once, in the empty-label pass. Its order is checked too, unlike that of
                        // the list sorted below.
                        if (label.empty()) {
                            EXPECT_EQ(ids_of((*any)[i]), want) << at << " any";
                            continue;
                        }
                        auto one = snap.lookup_node_by_property(label, property, v);
                        ASSERT_TRUE(one.ok()) << at << ": " << one.error().message();
                        ASSERT_EQ(one->has_value(), win.has_value()) << at << " single";
                        if (win) {
                            EXPECT_EQ((*one)->id, *win) << at << " single";
                        }
                        auto all = snap.lookup_nodes_by_property(label, property, v);
                        ASSERT_TRUE(all.ok()) << at;
                        auto got = ids_of(*all);
                        std::sort(got.begin(), got.end());
                        EXPECT_EQ(got, want) << at << " all";
                    }
                }
            }
        }
    }
};

TEST_P(PropertyModelTest, RandomWritesAndFlushesAgreeWithTheModel) {
    for (uint64_t seed : {7u, 8u}) {
        SetUp();
        std::mt19937_64 rng(seed);
        auto s = open_session();
        ASSERT_TRUE(s);
        Model committed, pending;
        for (int step = 0; step < 50; ++step) {
            const uint64_t n = 1 + rng() % 24;
            const int op = static_cast<int>(rng() % 10);
            const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
            if (op < 6) {
                ModelNode node;
                // The two labels are drawn separately, so a node may carry both or neither; one
                // with neither can be found only by lookups that name no label.
                if (rng() % 3 != 0) node.labels.insert("A");
                if (rng() % 3 == 0) node.labels.insert("B");
                for (const auto& property : kProperties) {
                    // A pick of 6 leaves the property out. That also drops any earlier value,
                    // because the model replaces the whole node instead of merging into it.
                    const uint64_t pick = rng() % 7;
                    if (pick < 4) node.properties.emplace(property, Value::str(kValues[pick]));
                    if (pick == 4) node.properties.emplace(property, Value::i64(5));  // never the text "5"
                    if (pick == 5) node.properties.emplace(property, Value::str("5"));
                }
                auto lsn = s->upsert_node(node_n(n), {node.labels.begin(), node.labels.end()}, node.properties);
                ASSERT_TRUE(lsn.ok()) << lsn.error().message();
                node.lsn = *lsn;
                pending[node_n(n)] = node;
            } else if (op < 8) {
                ASSERT_TRUE(s->tombstone_node(node_n(n)).ok());
                pending.erase(node_n(n));
            } else {
                if (op == 9) {
                    // No commit_batch comes before this, yet pending becomes committed below, so
                    // the flush must publish the staged writes as well.
                    auto f = flush(*s);
                    ASSERT_TRUE(f.ok()) << f.error().message();
                } else {
                    ASSERT_TRUE(s->commit_batch().ok());
                }
                committed = pending;
                verify(*s, committed, where);
                // A failed ASSERT inside verify returns from verify alone, so the test has to stop
                // itself here.
                if (HasFailure()) return;
            }
        }
        ASSERT_TRUE(s->commit_batch().ok());
        ASSERT_TRUE(flush(*s).ok());
        committed = pending;
        verify(*s, committed, "flushed");
        delete_companions();
        // The old session is closed and a new one opened after each deletion, so the checks do not
        // rest on what the earlier session held in memory.
        s.reset();
        s = open_session();
        verify(*s, committed, "whole-object side-cars");
        delete_sidecars();
        s.reset();
        s = open_session();
        verify(*s, committed, "no side-cars");
        if (HasFailure()) return;
        TearDown();
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, PropertyModelTest, ::testing::ValuesIn(testing::backends()),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel::testing
