#include "query/session/plan_cache.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "query/session/session.h"
#include "query/session/session_fixture.h"

namespace korvel::session::testing {
namespace {

std::shared_ptr<const CompiledStatement> compiled(bool writes = false) {
    auto c = std::make_shared<CompiledStatement>();
    c->writes = writes;
    return c;
}

// A change of the manifest and whether the plans made before it may still serve.
struct ManifestChange {
    const char* what;
    std::function<void(Manifest&)> apply;
    bool plans_kept;
};

TEST(PlanCacheTest, PlansLiveUntilWhatTheyWerePlannedAgainstChanges) {
    const std::vector<ManifestChange> changes = {
        {"a commit of data only", [](Manifest& m) { m.wal_segments = {}; }, true},
        {"a unique constraint", [](Manifest& m) { m.schema.constraints.push_back(Constraint{"c", "L", {"k"}}); }, false},
        {"a declared property",
         [](Manifest& m) {
             PropertyDef k;
             k.name = "k";
             m.schema.labels["L"].properties.push_back(k);
         },
         false},
        {"a vector index", [](Manifest& m) { m.vector_indexes.push_back(VectorIndexDescriptor{"v", "L", "e", 2}); }, false},
        {"a full-text index", [](Manifest& m) { m.text_indexes.push_back(TextIndexDescriptor{"t", "L", {"s"}}); }, false},
        {"a flushed table", [](Manifest& m) { m.ssts.push_back(SstDescriptor{}); }, false},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.what);
        PlanCache cache;
        Manifest m;
        m.version = 7;
        cache.insert("MATCH (n) RETURN n", m, compiled());
        ASSERT_NE(cache.find("MATCH (n) RETURN n", m), nullptr);
        EXPECT_EQ(cache.find("MATCH (n) RETURN n ", m), nullptr);  // the text is the key, exactly
        Manifest next = m;
        next.version = 8;
        change.apply(next);
        EXPECT_EQ(cache.find("MATCH (n) RETURN n", next) != nullptr, change.plans_kept);
        EXPECT_EQ(cache.invalidations(), change.plans_kept ? 0u : 1u);
        // A plan made after the change serves until the next one.
        cache.insert("MATCH (n) RETURN n", next, compiled(true));
        next.version = 9;
        ASSERT_NE(cache.find("MATCH (n) RETURN n", next), nullptr);
        EXPECT_TRUE(cache.find("MATCH (n) RETURN n", next)->writes);
    }
}

TEST(PlanCacheTest, HoldsAtMostItsCapacityDroppingTheLeastRecentlyUsed) {
    PlanCache cache(2);
    Manifest m;
    cache.insert("a", m, compiled());
    cache.insert("b", m, compiled());
    ASSERT_NE(cache.find("a", m), nullptr);  // b is now the least recently used
    cache.insert("c", m, compiled());
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_NE(cache.find("a", m), nullptr);
    EXPECT_EQ(cache.find("b", m), nullptr);
    EXPECT_NE(cache.find("c", m), nullptr);
    // Inserting a text again replaces its plan without growing the cache.
    cache.insert("c", m, compiled(true));
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_TRUE(cache.find("c", m)->writes);
    // A huge text is planned every time rather than held.
    const std::string huge(PlanCache::kMaxTextBytes + 1, ' ');
    cache.insert(huge, m, compiled());
    EXPECT_EQ(cache.find(huge, m), nullptr);
    EXPECT_EQ(cache.size(), 2u);
}

class SessionPlanCacheTest : public DriverTest {};

// Through a client's session: a statement run again is not planned again, a schema statement is
// never kept, and a constraint created between two runs of a text makes the next run plan anew
// and enforce it.
TEST_P(SessionPlanCacheTest, RepeatedStatementsReusePlansUntilTheSchemaChanges) {
    Session s(*session, ClientSettings{}, nullptr, nullptr);
    auto run_text = [&](const std::string& q, const Params& p) { return outcome_text(s.run(q, p, RequestLimits{})); };
    const std::string create = "CREATE (:P {k: $k})";
    EXPECT_EQ(run_text(create, {{"k", RuntimeValue::integer(1)}}), "[]");
    EXPECT_EQ(run_text(create, {{"k", RuntimeValue::string("1")}}), "[]");
    EXPECT_EQ(s.plans().size(), 1u);
    EXPECT_EQ(run_text("CREATE CONSTRAINT p_k FOR (p:P) REQUIRE p.k IS UNIQUE", {}), "[]");
    EXPECT_EQ(s.plans().size(), 1u);
    const std::string again = run_text(create, {{"k", RuntimeValue::integer(1)}});
    EXPECT_NE(again.find("already exists (unique constraint)"), std::string::npos) << again;
    EXPECT_EQ(s.plans().invalidations(), 1u);
    EXPECT_EQ(run_text("MATCH (p:P {k: $k}) RETURN p.k AS k", {{"k", RuntimeValue::string("1")}}),
              "[k] {k: String(\"1\")}");
    EXPECT_EQ(s.plans().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Stores, SessionPlanCacheTest, ::testing::Values(korvel::testing::backends()[0]),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel::session::testing
