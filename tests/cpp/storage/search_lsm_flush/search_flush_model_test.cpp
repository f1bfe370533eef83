// Random node writes and flushes against a model: after every flush each index's segments,
// read back through their formats' readers, hold the newest live document or vector of every
// node the model says the index serves, and nothing live for any other node.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "search_flush_fixture.h"
#include "storage/sst/text/v4/document.h"
#include "storage/sst/vector/v6/v6_payload.h"

namespace korvel::testing {
namespace {

// Keeps a plain map of nodes beside the real session and compares the two after each flush. Every
// accepted upsert or tombstone is applied to both, expected turns the map into fingerprints per
// index, and check holds these against the live records read from the segments. The map and the
// namespace must be reset together, as the test does for each seed.
struct ModelNode {
    std::vector<std::string> labels;
    PropertyMap props;
};

class SearchFlushModelTest : public SearchFlushTest {
protected:
    std::map<NodeId, ModelNode> model;

    // The payload fingerprint the model expects the index to hold for each node it serves.
    std::map<NodeId, uint64_t> expected(const Manifest& m, SearchIndexKind kind) const {
        std::map<NodeId, uint64_t> out;
        const std::vector<std::string> filters{"tag"};
        for (const auto& [id, node] : model) {
            const bool doc = std::find(node.labels.begin(), node.labels.end(), "Doc") != node.labels.end();
            if (!doc) continue;
            if (kind == SearchIndexKind::Text) {
                // No payload means the index does not serve this node, so it must not be live
                // there either. The fingerprints come from the library's own functions, so the
                // comparison tests which version was kept and not how a fingerprint is computed.
                auto payload = text_v4::document_from_row(m.text_indexes.at(0).properties, filters, true, node.props);
                if (!payload) continue;
                out[id] = *text_v4::TextV4Document::analyze(*payload)->payload_fingerprint();
            } else {
                auto payload = vector::v6_external::extract_vector_payload(m.vector_indexes.at(0), filters, true,
                                                                           node.props);
                if (!payload) continue;
                out[id] = *vector::v6_external::payload_fingerprint(*payload);
            }
        }
        return out;
    }

    void check(const Manifest& m) {
        EXPECT_EQ(validation(m), "");
        std::set<uuid::Bytes> tables;
        for (const auto& d : m.ssts)
            if (d.kind == SstKind::Nodes) tables.insert(d.id);
        for (SearchIndexKind kind : {SearchIndexKind::Vector, SearchIndexKind::Text}) {
            SCOPED_TRACE(kind == SearchIndexKind::Text ? "text" : "vector");
            const SearchLsmState* st = state_of(m, kind);
            ASSERT_NE(st, nullptr);
            std::set<uuid::Bytes> covered;
            for (const auto& c : st->coverage) covered.insert(c.node_sst_id);
            // Coverage must name exactly the manifest's Nodes tables, including those from flushes
            // that changed nothing in this index.
            EXPECT_EQ(covered, tables);
            std::map<NodeId, uint64_t> live;
            for (const auto& [id, r] : newest(m, kind)) {
                // Suppressed nodes are left out because the model has no entry for them; comparing
                // the maps then catches both missing and surplus live nodes.
                if (r.operation == search_delta::SearchVersionRecord::Operation::Live) live[id] = r.payload_fingerprint;
            }
            EXPECT_EQ(live, expected(m, kind));
        }
    }
};

TEST_P(SearchFlushModelTest, SegmentsHoldTheNewestLivePayloadOfEveryNode) {
    // Ten rounds can add ten segments to an index, more than the default limit of 8, and nothing
    // here compacts them.
    ScopedEnv cap(search_lsm_flush::kMaxSegmentsVar, "32");
    const std::vector<std::string> words = {"apple", "pear", "plum", "fig", "kiwi", "lime"};
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::cout << "search flush model seed " << seed << "\n";
        std::mt19937 rng(seed);
        // The remainder is taken by hand because the standard distributions may give different
        // values on different standard libraries, while mt19937 itself is fully specified.
        auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
        model.clear();
        SetUp();  // a fresh namespace per seed
        auto s = open_session();
        create_indexes(*s, true, true);
        for (int round = 0; round < 10; ++round) {
            const int writes = 1 + static_cast<int>(pick(12));
            for (int w = 0; w < writes; ++w) {
                // With only 30 ids and up to 12 writes a round, nodes are soon overwritten,
                // relabelled and deleted across flushes. A tombstone may also hit an id that was
                // not written before, and must succeed.
                const NodeId id = node_n(1 + pick(30));
                if (pick(6) == 0) {
                    ASSERT_TRUE(s->tombstone_node(id).ok());
                    model.erase(id);
                    continue;
                }
                ModelNode node;
                node.labels = pick(4) == 0 ? std::vector<std::string>{"Other"} : std::vector<std::string>{"Doc"};
                auto it = model.find(id);
                if (it != model.end() && pick(3) == 0) {
                    node.props = it->second.props;  // the same text and vector again
                } else {
                    if (pick(5) != 0) node.props["title"] = Value::str(words[pick(words.size())]);
                    if (pick(5) != 0) node.props["body"] = Value::str(words[pick(words.size())] + " " + words[pick(words.size())]);
                    node.props["tag"] = Value::str(std::string(1, static_cast<char>('a' + pick(3))));
                    const size_t dims = pick(5) == 0 ? 2 : 3;  // sometimes the wrong dimension
                    if (pick(4) != 0) {
                        std::vector<float> v(dims);
                        // Components are 0, 1 or 2, so an all-zero vector turns up now and then;
                        // the cosine index does not serve such a node.
                        for (auto& x : v) x = static_cast<float>(pick(3));
                        node.props["vec"] = Value::vec(v);
                    }
                }
                auto r = s->upsert_node(id, node.labels, node.props);
                ASSERT_TRUE(r.ok()) << r.error().message();
                // The model changes only after the session accepted the write, and the node is
                // moved only once the upsert has read it.
                model[id] = std::move(node);
            }
            commit(*s);
            flush_ok(*s);
            check(s->manifest_state().manifest);
            if (pick(3) == 0) {
                // The old session is closed before the next opens, so the second check sees state
                // loaded from the store.
                s.reset();
                s = open_session();
                check(s->manifest_state().manifest);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, SearchFlushModelTest, ::testing::ValuesIn(backends()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvel::testing
