#include <gtest/gtest.h>

#include "storage/ingest/session_fixture.h"

namespace korvel {
namespace {

using testing::node_n;
using testing::SessionTest;

class UniqueReservationTest : public SessionTest {
protected:
    // A label scan over the session's committed memtable and staged overlay (records decoded),
    // standing in for the read side.
    LabelScanFn scan_of(WriterSession& s, std::vector<std::pair<NodeId, PropertyMap>> extra = {}) {
        return [&s, extra](const std::string& label) -> StorageResult<std::vector<std::pair<NodeId, PropertyMap>>> {
            ++scans;
            Memtable merged = s.memtable();
            for (const auto& [k, e] : *s.pending_overlay()) merged.insert(k, e);
            auto out = extra;
            for (auto it = merged.begin(); it != merged.first_edge(); ++it) {
                if (it->second.is_tombstone()) continue;
                auto rec = NodeWriteRecord::from_json(*it->second.record);
                if (!rec.ok()) return err(StorageError(rec.error()));
                bool has = label.empty();
                for (uint32_t l : rec->labels) has = has || *s.label_dict().name_of(l) == label;
                if (has) out.emplace_back(it->first.id, rec->properties);
            }
            return out;
        };
    }
    static inline int scans = 0;
    void SetUp() override {
        SessionTest::SetUp();
        scans = 0;
    }
};

TEST_P(UniqueReservationTest, ChecksAgainstStagedCommittedAndOldData) {
    auto s = open_session();
    ASSERT_TRUE(s);
    // Old data that already broke the constraint: nodes 8 and 9 both hold "dup".
    std::vector<std::pair<NodeId, PropertyMap>> old{
        {node_n(8), PropertyMap{{"k", Value::str("dup")}}},
        {node_n(9), PropertyMap{{"k", Value::str("dup")}}}};
    auto scan = scan_of(*s, old);
    using K = UniqueCheck::Kind;
    struct Step {
        const char* name;
        std::vector<std::pair<std::string, Value>> pairs;
        std::optional<NodeId> exclude;
        K want;
        std::optional<uint64_t> holder;
        std::optional<uint64_t> then_stage;  // stage this node with the pairs afterwards
    };
    const Step steps[] = {
        {"missing or null value", {{"k", Value::null()}}, std::nullopt, K::NoKey, {}, {}},
        {"first create", {{"k", Value::str("a")}}, std::nullopt, K::Free, {}, 1},
        {"second create in the batch", {{"k", Value::str("a")}}, std::nullopt, K::Taken, 1, {}},
        {"update keeping own value", {{"k", Value::str("a")}}, node_n(1), K::Free, {}, {}},
        {"old violating data", {{"k", Value::str("dup")}}, node_n(8), K::Taken, 9, {}},
        {"integer is not the string", {{"k", Value::i64(1)}}, std::nullopt, K::Free, {}, {}},
    };
    for (const auto& st : steps) {
        auto r = s->reserve_unique_keys("L", st.pairs, st.exclude, scan);
        ASSERT_TRUE(r.ok()) << st.name;
        EXPECT_EQ(r->kind, st.want) << st.name;
        if (st.holder) {
            EXPECT_EQ(r->holder, node_n(*st.holder)) << st.name;
        }
        if (st.then_stage) {
            PropertyMap props;
            for (const auto& [k, v] : st.pairs) props.emplace(k, v);
            ASSERT_TRUE(s->upsert_node(node_n(*st.then_stage), {"L"}, props).ok());
        }
    }
    EXPECT_EQ(scans, 1);  // one scan built the map; memory answered the rest
}

TEST_P(UniqueReservationTest, CompositeConstraintIsCanonical) {
    auto s = open_session();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->upsert_node(node_n(1), {"L"},
                               PropertyMap{{"a", Value::i64(1)}, {"b", Value::str("x")}})
                    .ok());
    auto r = s->reserve_unique_keys("L", {{"b", Value::str("x")}, {"a", Value::i64(1)}},
                                    std::nullopt, scan_of(*s));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->kind, UniqueCheck::Kind::Taken);
    EXPECT_TRUE(s->unique_index()->has_complete_map(UniqueConstraintKey{"L", {"a", "b"}}));
}

TEST_P(UniqueReservationTest, MergeBatchResolvesStagedOverCommitted) {
    auto s = open_session();
    ASSERT_TRUE(s);
    // Committed: node 1 holds "x", node 2 holds "y".
    ASSERT_TRUE(s->upsert_node(node_n(1), {"L"}, PropertyMap{{"k", Value::str("x")}}).ok());
    ASSERT_TRUE(s->upsert_node(node_n(2), {"L"}, PropertyMap{{"k", Value::str("y")}}).ok());
    commit(*s);
    PropertyLookupFn lookup = [&](const std::string&, const std::string&,
                                  const std::vector<std::string>& values)
        -> StorageResult<std::vector<std::optional<ResolvedNode>>> {
        std::vector<std::optional<ResolvedNode>> out;
        for (const auto& v : values) {
            if (v == "x") out.push_back(ResolvedNode{node_n(1), {"L"}, {}, 1});
            else if (v == "y") out.push_back(ResolvedNode{node_n(2), {"L"}, {}, 2});
            else out.push_back(std::nullopt);
        }
        return out;
    };
    // The batch deletes node 1 and gives "z" to node 3; node 2 keeps "y".
    ASSERT_TRUE(s->tombstone_node(node_n(1)).ok());
    ASSERT_TRUE(s->upsert_node(node_n(3), {"L", "M"}, PropertyMap{{"k", Value::str("z")}}).ok());
    auto r = s->reserve_unique_keys_batch("L", "k", {"x", "y", "z", "w"}, lookup);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->size(), 4u);
    EXPECT_FALSE((*r)[0].has_value());
    ASSERT_TRUE((*r)[1].has_value());
    EXPECT_EQ((*r)[1]->id, node_n(2));
    ASSERT_TRUE((*r)[2].has_value());
    EXPECT_EQ((*r)[2]->id, node_n(3));
    EXPECT_EQ((*r)[2]->lsn, 4u);
    EXPECT_EQ((*r)[2]->labels, (std::vector<std::string>{"L", "M"}));
    EXPECT_FALSE((*r)[3].has_value());
    // The seeded map answers from memory now.
    auto probe = s->unique_index()->probe(UniqueConstraintKey{"L", {"k"}},
                                          UniqueKey{{UniqueKeyPart::string("z")}}, std::nullopt);
    ASSERT_TRUE(probe.ok());
    EXPECT_EQ(probe->kind, UniqueProbe::Kind::Taken);
    EXPECT_EQ(s->unique_index()->probe(UniqueConstraintKey{"L", {"k"}},
                                       UniqueKey{{UniqueKeyPart::string("w")}}, std::nullopt)
                  ->kind,
              UniqueProbe::Kind::Free);
}

TEST_P(UniqueReservationTest, MergeBatchEdgeCases) {
    auto s = open_session();
    ASSERT_TRUE(s);
    bool called = false;
    PropertyLookupFn lookup = [&](const std::string&, const std::string&,
                                  const std::vector<std::string>& values)
        -> StorageResult<std::vector<std::optional<ResolvedNode>>> {
        called = true;
        return std::vector<std::optional<ResolvedNode>>(values.size());
    };
    auto empty = s->reserve_unique_keys_batch("L", "k", {}, lookup);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
    EXPECT_FALSE(called);

    // A staged record whose label id has no name.
    NodeWriteRecord rec;
    rec.labels = {7};
    rec.properties.emplace("k", Value::str("x"));
    auto bytes = std::make_shared<const std::string>(rec.to_json());
    ASSERT_TRUE(s->stage_write(WalEntry{MemKey::node(node_n(5)), bytes, s->take_lsn()}).ok());
    auto r = s->reserve_unique_keys_batch("", "k", {"x"}, lookup);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invariant violation: staged node " + node_n(5).to_string() +
                                       " references unknown label id 7");
}

INSTANTIATE_TEST_SUITE_P(Stores, UniqueReservationTest,
                         ::testing::Values(testing::backends()[0]),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel
