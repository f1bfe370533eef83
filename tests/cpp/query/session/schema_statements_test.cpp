/*
 * Sends schema statements as query text through the driver and checks both the reply and the
 * session's manifest afterwards. A reply of "[]" means success with no columns and no rows, while
 * a refusal comes back as an error text that is compared in full or by its prefix. Nodes that a
 * statement has to scan are staged and committed directly on the writer session, not through
 * queries. The manifest version is the witness for statements that must change nothing: it is read
 * after the setup and again after the statement, and must be equal.
 */
#include "query/session/schema_statements.h"

#include <gtest/gtest.h>

#include "query/session/session_fixture.h"
#include "storage/unique_index/mem_unique_index.h"

namespace korvel::session::testing {
namespace {

using korvel::testing::node_n;

class SchemaStatementTest : public DriverTest {
protected:
    // Only stages the node; it counts as committed after commit(). ASSERT_TRUE returns from this
    // helper alone, so after a failed upsert the test body still runs on.
    void node(uint64_t n, const std::string& label, PropertyMap props) {
        ASSERT_TRUE(session->upsert_node(node_n(n), {label}, std::move(props)).ok());
    }
    void commit() { ASSERT_TRUE(session->commit_batch().ok()); }
    // Null stands for both an unknown label and a known label without the property. The pointer
    // leads into the session's manifest, so callers ask again after a statement instead of keeping
    // it.
    const PropertyDef* declared(const std::string& label, const std::string& property) const {
        const auto& labels = session->manifest_state().manifest.schema.labels;
        auto it = labels.find(label);
        if (it == labels.end()) return nullptr;
        for (const auto& p : it->second.properties) {
            if (p.name == property) return &p;
        }
        return nullptr;
    }
};

constexpr const char* kRefused = "RuntimeError: korvel storage error: precondition failed: ";

TEST_P(SchemaStatementTest, RefusalsNameWhatIsInTheWay) {
    // The full-text index is created on (b, a) and the constraint gets no name. The cases below
    // rely on what becomes of both: the properties are reported as a,b and the constraint is
    // called uniq_Person_email.
    for (const char* setup : {"CREATE VECTOR INDEX v ON :Doc(emb) METRIC cosine DIMENSION 3",
                              "CREATE FULLTEXT INDEX t ON :Doc(b, a)", "CREATE CONSTRAINT FOR (p:Person) REQUIRE p.email IS UNIQUE",
                              "CREATE INDEX ON :Person(age)"}) {
        ASSERT_EQ(text(setup), "[]") << setup;
    }
    // Read after the setup, whose four statements commit changes of their own.
    const uint64_t version = manifest_version();
    // Names and definitions clash separately. `v` on :Other(x) shares only the name, while `w`
    // shares label, property and metric with `v` and is refused although its dimension is 8
    // instead of 3. The list (a, b, a) is reduced to a,b before it is compared, but a repeated
    // property in a constraint is an error.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"CREATE VECTOR INDEX v ON :Other(x) METRIC dot DIMENSION 3", "a vector index named `v` already exists"},
        {"CREATE VECTOR INDEX w ON :Doc(emb) METRIC cosine DIMENSION 8",
         "a vector index on (Doc:emb) with metric `cosine_similarity` already exists: `v`"},
        {"CREATE FULLTEXT INDEX t ON :Other(x)", "a text index named `t` already exists"},
        {"CREATE FULLTEXT INDEX u ON :Doc(a, b, a)", "a text index on (Doc:a,b) already exists: `t`"},
        {"DROP VECTOR INDEX nope", "no vector index named `nope` exists"},
        // DROP INDEX names full-text indexes only.
        {"DROP INDEX v", "no text index named `v` exists"},
        {"CREATE CONSTRAINT FOR (p:Person) REQUIRE (p.a, p.b, p.a) IS UNIQUE",
         "property 'a' is listed twice in the same constraint"},
        {"CREATE CONSTRAINT uniq_Person_email FOR (p:Person) REQUIRE p.name IS UNIQUE",
         "a constraint named 'uniq_Person_email' already exists with a different definition"},
        {"CREATE CONSTRAINT other FOR (p:Person) REQUIRE p.email IS UNIQUE",
         "a uniqueness constraint on Person(email) already exists"},
        {"CREATE INDEX ON :Person(age)", "an index on Person(age) already exists"},
    };
    for (const auto& [statement, message] : cases) EXPECT_EQ(text(statement), kRefused + message) << statement;
    // Nothing was committed by any of them.
    EXPECT_EQ(manifest_version(), version);
}

TEST_P(SchemaStatementTest, IfNotExistsAndIfExistsFindingNothingToDoKeepTheVersion) {
    ASSERT_EQ(text("CREATE VECTOR INDEX v ON :Doc(emb) METRIC cosine DIMENSION 3"), "[]");
    ASSERT_EQ(text("CREATE FULLTEXT INDEX t ON :Doc(a)"), "[]");
    ASSERT_EQ(text("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.email IS UNIQUE"), "[]");
    ASSERT_EQ(text("CREATE INDEX ON :Person(age)"), "[]");
    const uint64_t version = manifest_version();
    // A match by name alone or by definition alone is enough to do nothing: the first statement
    // shares only the name `v`, the second only the definition. `idx` matches through Person(age),
    // since the existing index was created without a name.
    for (const char* statement : {
             "CREATE VECTOR INDEX v IF NOT EXISTS ON :Other(x) METRIC dot DIMENSION 3",
             "CREATE VECTOR INDEX w IF NOT EXISTS ON :Doc(emb) METRIC cosine DIMENSION 3",
             "CREATE FULLTEXT INDEX t IF NOT EXISTS ON :Other(x)",
             "CREATE CONSTRAINT IF NOT EXISTS FOR (p:Person) REQUIRE p.email IS UNIQUE",
             "CREATE INDEX idx IF NOT EXISTS FOR (p:Person) ON (p.age)",
             "DROP VECTOR INDEX nope IF EXISTS",
             "DROP INDEX nope IF EXISTS",
         }) {
        EXPECT_EQ(text(statement), "[]") << statement;
    }
    EXPECT_EQ(manifest_version(), version);
}

TEST_P(SchemaStatementTest, WhatChangesStoreInTheManifest) {
    ASSERT_EQ(text("CREATE VECTOR INDEX v ON :Doc(emb) METRIC euclidean DIMENSION 3"), "[]");
    ASSERT_EQ(text("CREATE FULLTEXT INDEX t ON :Doc(b, a, a)"), "[]");
    ASSERT_EQ(text("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.email IS UNIQUE"), "[]");
    ASSERT_EQ(text("CREATE CONSTRAINT pair FOR (p:Pair) REQUIRE (p.b, p.a) IS UNIQUE"), "[]");
    // This reference serves the checks before the drops; after them the manifest is read from the
    // session again.
    const Manifest& m = session->manifest_state().manifest;
    ASSERT_EQ(m.vector_indexes.size(), 1u);
    const VectorIndexDescriptor& v = m.vector_indexes[0];
    // The defaults of options left out.
    EXPECT_EQ(v.r, 64u);
    EXPECT_EQ(v.l_build, 128u);
    EXPECT_FLOAT_EQ(v.alpha, 1.2f);
    EXPECT_EQ(v.quantization, Quantization::None);
    EXPECT_EQ(v.metric, Metric::Euclidean);
    ASSERT_EQ(m.text_indexes.size(), 1u);
    // Written as (b, a, a), stored sorted and without the repeat.
    EXPECT_EQ(m.text_indexes[0].properties, (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(m.schema.constraints.size(), 2u);
    // Without a name in the statement, the name is built from label and property.
    EXPECT_EQ(m.schema.constraints[0], (Constraint{"uniq_Person_email", "Person", {"email"}, ConstraintKind::Unique}));
    // Unlike the full-text index, a constraint keeps its properties in the order written, here b
    // before a.
    EXPECT_EQ(m.schema.constraints[1], (Constraint{"pair", "Pair", {"b", "a"}, ConstraintKind::Unique}));
    // A single property is declared unique; a composite constraint declares nothing.
    ASSERT_NE(declared("Person", "email"), nullptr);
    EXPECT_TRUE(declared("Person", "email")->unique);
    EXPECT_EQ(declared("Pair", "a"), nullptr);
    // Both drops leave nothing of their index behind.
    ASSERT_EQ(text("DROP VECTOR INDEX v"), "[]");
    ASSERT_EQ(text("DROP INDEX t"), "[]");
    EXPECT_TRUE(session->manifest_state().manifest.vector_indexes.empty());
    EXPECT_TRUE(session->manifest_state().manifest.text_indexes.empty());
}

TEST_P(SchemaStatementTest, PropertyIndexTypeComesFromTheDeclarationOrTheFirstValue) {
    // The two nodes disagree on purpose. For age, 30 comes before "old", so Int64 shows that the
    // first value decided. For tags, a list comes before 5, so a scan that went on past the list
    // would give Int64 instead of Utf8.
    node(1, "Person", {{"age", Value::i64(30)}, {"tags", Value::list({Value::str("x")})}});
    node(2, "Person", {{"age", Value::str("old")}, {"tags", Value::i64(5)}});
    commit();
    ASSERT_EQ(text("CREATE INDEX ON :Person(age)"), "[]");
    // No node has this property, which leaves Utf8 as the fallback type.
    ASSERT_EQ(text("CREATE INDEX ON :Person(nobody)"), "[]");
    ASSERT_EQ(text("CREATE INDEX ON :Person(tags)"), "[]");
    EXPECT_EQ(declared("Person", "age")->data_type, DataType::of(DataTypeKind::Int64));
    EXPECT_TRUE(declared("Person", "age")->indexed);
    EXPECT_EQ(declared("Person", "nobody")->data_type, DataType::of(DataTypeKind::Utf8));
    // The first value decides even when it has no type of its own.
    EXPECT_EQ(declared("Person", "tags")->data_type, DataType::of(DataTypeKind::Utf8));
    // A name is accepted and not stored: the listing names the label and property.
    ASSERT_EQ(text("CREATE INDEX by_city FOR (p:Person) ON (p.city)"), "[]");
    const std::string listed = text("SHOW INDEXES");
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(listed.rfind("[name, type, entityType, labelsOrTypes, properties]", 0), 0u) << listed;
    // "by_city" contains "city", so the next check says something about the property only because
    // this one rules the name out.
    EXPECT_EQ(listed.find("by_city"), std::string::npos) << listed;
    EXPECT_NE(listed.find("city"), std::string::npos) << listed;
}

TEST_P(SchemaStatementTest, ConstraintRefusesDuplicatesCommittedOrStaged) {
    node(1, "Person", {{"email", Value::str("a@x")}});
    node(2, "Person", {{"email", Value::null()}});
    node(3, "Person", {});
    node(4, "Person", {{"email", Value::i64(1)}});
    node(5, "Person", {{"email", Value::str("1")}});
    commit();
    // A staged duplicate would break the constraint once committed.
    node(6, "Person", {{"email", Value::str("a@x")}});
    const uint64_t version = manifest_version();
    EXPECT_EQ(text("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.email IS UNIQUE"),
              std::string(kRefused) + "cannot create unique constraint on Person(email): duplicate (email=Str(\"a@x\")) already exists");
    EXPECT_EQ(manifest_version(), version);
    // The schema statement left the staged batch alone.
    EXPECT_EQ(session->staged().size(), 1u);
    // Drops node 6, the only duplicate of "a@x", so that the same statement can now succeed.
    ASSERT_TRUE(session->discard_pending().ok());
    // Missing and null values do not count; an integer 1 and a string "1" are different keys.
    EXPECT_EQ(text("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.email IS UNIQUE"), "[]");
    // The type of an undeclared property comes from the first value that has one.
    ASSERT_NE(declared("Person", "email"), nullptr);
    EXPECT_EQ(declared("Person", "email")->data_type, DataType::of(DataTypeKind::Utf8));
}

TEST_P(SchemaStatementTest, ACreateRestartsTheGenerationAndEmptiesTheUniqueIndex) {
    ASSERT_EQ(text("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.email IS UNIQUE"), "[]");
    node(1, "Person", {{"email", Value::str("a@x")}});
    commit();
    // Must name the same label and property list as the constraint, or has_map would look for a
    // different map.
    const UniqueConstraintKey key{"Person", {"email"}};
    // A check loads the constraint's map.
    ASSERT_TRUE(session->reserve_unique_keys("Person", {{"email", Value::str("b@x")}}, std::nullopt).ok());
    // Without this the later EXPECT_FALSE would also pass if the map had never been loaded.
    ASSERT_TRUE(session->constraints().has_map(key));
    const uint64_t generation = session->versions().generation_state()->generation();
    // The new index is on age and has nothing to do with the email constraint, yet the
    // constraint's map goes and the generation rises.
    ASSERT_EQ(text("CREATE INDEX ON :Person(age)"), "[]");
    EXPECT_FALSE(session->constraints().has_map(key));
    EXPECT_GT(session->versions().generation_state()->generation(), generation);
}

TEST_P(SchemaStatementTest, AFencedSessionChangesNothing) {
    // Another writer claims the namespace: this session's next manifest commit is refused.
    auto other = open_session();
    ASSERT_NE(other, nullptr);
    const uint64_t version = manifest_version();
    const std::string r = text("CREATE INDEX ON :Person(age)");
    EXPECT_EQ(r.rfind("RuntimeError: korvel storage error: ", 0), 0u) << r;
    EXPECT_NE(r.find("fenced"), std::string::npos) << r;
    EXPECT_EQ(manifest_version(), version);
    // The session's own copy of the schema must be unchanged too; applying the index there before
    // the commit succeeded would show here.
    EXPECT_EQ(declared("Person", "age"), nullptr);
}

// Only the first backend is passed, so each TEST_P runs once.
INSTANTIATE_TEST_SUITE_P(Stores, SchemaStatementTest, ::testing::Values(korvel::testing::backends()[0]),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel::session::testing
