/*
 * Gives the session's four upsert calls, single and bulk, properties beyond the write limits and
 * checks that they are refused with a message naming the node or edge and the property. Each call
 * is wrapped to take just a session and a property map, so one loop can run the cases over all of
 * them. The session stays open throughout: after a call's cases it commits and flushes, then goes
 * on to the next call.
 */
#include "storage/ingest/write_limits.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "storage/ingest/session_fixture.h"

namespace korvel {
namespace {

using testing::node_n;
using testing::SessionTest;

class WriteLimitsTest : public SessionTest {};

// Wraps an empty list in `lists` further lists, so lists_deep(2) is [[[]]]. The depth limit counts
// the wrappings: lists_deep(32) passes a limit of 32 and lists_deep(33) does not.
Value lists_deep(int lists) {
    Value v = Value::list({});
    for (int i = 0; i < lists; ++i) v = Value::list({std::move(v)});
    return v;
}

// Every staging call of the session refuses a write the tables cannot hold, stages nothing of it,
// and the session commits and flushes what it takes before and after.
TEST_P(WriteLimitsTest, EveryStagingCallRefusesWhatNoFlushCouldWrite) {
    using Stage = std::function<StorageResult<void>(WriterSession&, PropertyMap)>;
    const std::pair<const char*, Stage> calls[] = {
        {"upsert_node",
         [](WriterSession& s, PropertyMap p) -> StorageResult<void> {
             // The single calls return an LSN, which is dropped here to give all four wrappers the
             // same result type; an error is still passed on.
             KORVEL_TRY(s.upsert_node(node_n(1), {"L"}, std::move(p)));
             return {};
         }},
        {"upsert_nodes",
         [](WriterSession& s, PropertyMap p) {
             std::vector<WriterSession::NodeUpsert> w;
             w.push_back({node_n(1), std::move(p)});
             return s.upsert_nodes({"L"}, std::move(w));
         }},
        {"upsert_edge",
         [](WriterSession& s, PropertyMap p) -> StorageResult<void> {
             KORVEL_TRY(s.upsert_edge("E", node_n(1), node_n(2), std::move(p)));
             return {};
         }},
        {"upsert_edges",
         [](WriterSession& s, PropertyMap p) {
             std::vector<WriterSession::EdgeUpsert> w;
             w.push_back({node_n(1), node_n(2), std::move(p)});
             return s.upsert_edges("E", std::move(w));
         }},
    };
    ::setenv("KORVEL_EDGE_POINT_MAX_ENTRY_BYTES", "300", 1);
    // Opened after the variable is set, so the limit of 300 holds whether it is read at opening or
    // at staging.
    auto s = open_session();
    ASSERT_TRUE(s);
    for (const auto& [call, stage] : calls) {
        // The prefix also matches "upsert_nodes", so both node calls get the node cases.
        const bool node = std::string(call).starts_with("upsert_node");
        struct Case {
            PropertyMap ok, bad;
            std::string text;
        };
        std::vector<Case> cases;
        if (node) {
            // The limit on a property name lies between these two: 1024 bytes pass, 1025 do not.
            // The expected text stops after a few letters of the name, since it is only searched
            // for within the message.
            cases.push_back({{{std::string(1024, 'n'), Value::i64(1)}},
                             {{std::string(1025, 'n'), Value::i64(1)}},
                             "node 00000000-0000-0000-0000-000000000001 property 'nnnn"});
            cases.push_back({{{"d", lists_deep(32)}}, {{"d", lists_deep(33)}},
                             "node 00000000-0000-0000-0000-000000000001 property 'd': node property Value depth "
                             "exceeds 32 (limit KORVEL_NODE_PROPERTY_MAX_VALUE_DEPTH)"});
        } else {
            // The limit is on the encoded record and not on the value alone: a string of 200
            // characters is refused although 200 is below 300, while one of 100 leaves room for
            // the rest.
            cases.push_back({{{"s", Value::str(std::string(100, 'x'))}},
                             {{"s", Value::str(std::string(200, 'x'))}},
                             "edge E 00000000-0000-0000-0000-000000000001 -> 00000000-0000-0000-0000-000000000002 "
                             "property 's': encoded edge point record exceeds KORVEL_EDGE_POINT_MAX_ENTRY_BYTES=300 "
                             "for E"});
        }
        for (const Case& c : cases) {
            const uint64_t staged = s->staged().size();
            auto refused = stage(*s, c.bad);
            ASSERT_FALSE(refused.ok()) << call;
            EXPECT_NE(refused.error().message().find(c.text), std::string::npos)
                << call << ": " << refused.error().message();
            EXPECT_EQ(s->staged().size(), staged) << call;
            // The accepted map goes to the same node or edge as the refused one, so a refusal must
            // not block later writes to that key.
            auto taken = stage(*s, c.ok);
            ASSERT_TRUE(taken.ok()) << call << ": " << taken.error().message();
        }
        ASSERT_TRUE(s->commit_batch().ok()) << call;
        // Flushing takes the memtable, which staged writes reach through the commit above. Its
        // success shows that values right at the node limits can really be written to tables.
        auto flushed = testing::flush_session(*s, ns);
        ASSERT_TRUE(flushed.ok()) << call << ": " << flushed.error().message();
    }
    ::unsetenv("KORVEL_EDGE_POINT_MAX_ENTRY_BYTES");
}

INSTANTIATE_TEST_SUITE_P(Stores, WriteLimitsTest, ::testing::ValuesIn(testing::backends()),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel
