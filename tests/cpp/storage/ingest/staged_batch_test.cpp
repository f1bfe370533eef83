#include "storage/ingest/staged_batch.h"

#include <gtest/gtest.h>

#include <vector>

#include "session_fixture.h"

namespace korvel {
namespace {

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

}  // namespace
}  // namespace korvel
