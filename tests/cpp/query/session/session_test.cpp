#include "query/session/session.h"

#include <gtest/gtest.h>

#include <map>

#include "query/session/session_fixture.h"

namespace korvel::session::testing {
namespace {

class SessionRunTest : public DriverTest {
protected:
    std::string text_of(Session& s, const std::string& query) {
        return outcome_text(s.run(query, {}, RequestLimits{}));
    }
};

// A client's whole request path with no binding in the process: a schema statement, a write
// it constrains, a read and a procedure call, each through one Session.
TEST_P(SessionRunTest, RunsSchemaWriteReadAndProcedureRequests) {
    Session s(*session, ClientSettings{}, nullptr, nullptr);
    const uint64_t start = manifest_version();
    EXPECT_EQ(text_of(s, "CREATE CONSTRAINT p_id FOR (p:P) REQUIRE p.id IS UNIQUE"), "[]");
    EXPECT_EQ(manifest_version(), start + 1);
    EXPECT_EQ(text_of(s, "CREATE (:P {id: 1})-[:R]->(:P {id: 2})"), "[]");
    EXPECT_EQ(manifest_version(), start + 2);
    EXPECT_EQ(session->staged().size(), 0u);
    EXPECT_EQ(text_of(s, "MATCH (a:P)-[:R]->(b:P) RETURN a.id AS a, b.id AS b"),
              "[a, b] {a: Integer(1), b: Integer(2)}");
    EXPECT_EQ(text_of(s, "CALL algo.degree() YIELD node_id, degree RETURN degree ORDER BY degree"),
              "[degree] {degree: Integer(1)}; {degree: Integer(1)}");
    // The constraint the schema statement committed holds for the next write, which leaves
    // nothing behind.
    const std::string duplicate = text_of(s, "CREATE (:P {id: 2})");
    EXPECT_EQ(duplicate.rfind("RuntimeError: Cypher execution error: ", 0), 0u) << duplicate;
    EXPECT_EQ(manifest_version(), start + 2);
    EXPECT_EQ(text_of(s, "MATCH (p:P) RETURN count(p) AS c"), "[c] {c: Integer(2)}");
    // And a failure of the text is the caller's.
    EXPECT_EQ(text_of(s, "MATCH (").rfind("ValueError: ", 0), 0u);
}

// The settings are read once, from the lookup given; the session keeps the values, so a later
// change of the environment reaches only the next client.
TEST_P(SessionRunTest, SettingsAreReadOnceFromTheEnvironment) {
    const std::map<std::string, std::string> env = {
        {"KORVEL_WCOJ", "1"}, {"KORVEL_FACTORIZE", "0"}, {"KORVEL_QUERY_MEMORY_BYTES", "4096"},
        {"KORVEL_VECTOR_FILTER_ID_CANDIDATE_CAP", "+100"}, {"KORVEL_HYBRID_TEXT_FILTER_CANDIDATE_CAP", "0"}};
    const ClientSettings read = ClientSettings::read([&](const char* name) -> korvel::env::Value {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    });
    EXPECT_TRUE(read.switches.wcoj);
    EXPECT_FALSE(read.switches.factorize);
    EXPECT_EQ(read.memory_budget, 4096u);
    EXPECT_EQ(read.vector_filter_candidate_cap, 100u);
    EXPECT_EQ(read.text_filter_candidate_cap, 0u);
    const ClientSettings unset = ClientSettings::read([](const char*) { return korvel::env::Value(); });
    EXPECT_EQ(unset.vector_filter_candidate_cap, 8192u);
    EXPECT_EQ(unset.text_filter_candidate_cap, 65536u);

    // The budget reaches the request: an operator holding more rows than it allows fails.
    Session s(*session, read, nullptr, nullptr);
    EXPECT_EQ(s.settings().memory_budget, 4096u);
    const std::string r = text_of(s, "UNWIND range(1, 100000) AS x RETURN x ORDER BY x DESC");
    EXPECT_NE(r.find("query exceeded its memory budget of 4096 bytes"), std::string::npos)
        << r.substr(0, 200);
    EXPECT_EQ(text_of(s, "RETURN 1 AS x"), "[x] {x: Integer(1)}");
}

INSTANTIATE_TEST_SUITE_P(Stores, SessionRunTest, ::testing::Values(korvel::testing::backends()[0]),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel::session::testing
