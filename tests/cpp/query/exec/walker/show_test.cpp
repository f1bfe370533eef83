// SHOW INDEXES and SHOW CONSTRAINTS over manifests built in memory.
#include <gtest/gtest.h>

#include "query/exec/show/show.h"
#include "query/exec/walker/walker_fixture.h"

namespace korvel::walker::testing {
namespace {

// Builds small catalogs by hand, runs the SHOW functions on them and compares the returned rows,
// flattened into one string, with the expected text. The small helpers make property definitions
// and file them under a label; a third one checks the width of each row and joins its fields. Rows
// are joined in the order they come back, so an expected string checks the sorting as well as the
// content.
PropertyDef prop(std::string name, bool unique, bool indexed) {
    PropertyDef p;
    p.name = std::move(name);
    p.data_type = DataType::of(DataType::Kind::Utf8);
    p.unique = unique;
    p.indexed = indexed;
    return p;
}
// Assigns the whole label entry, so a second call for the same label replaces the first. Pass all
// properties of a label at once.
void declare(Manifest& m, const std::string& label, std::vector<PropertyDef> props) {
    m.schema.labels[label] = LabelDef{label, std::move(props)};
}
// "name type entityType [labels] [properties]" per row.
std::string listing(const std::vector<Row>& rows) {
    std::string out;
    for (const Row& row : rows) {
        EXPECT_EQ(row.size(), show::result_columns().size());
        auto strings = [](const RuntimeValue& list) {
            std::string s;
            for (const RuntimeValue& v : *list.get_if<RuntimeList>()) s += (s.empty() ? "" : ",") + *v.get_if<std::string>();
            return "[" + s + "]";
        };
        out += (out.empty() ? "" : "; ") + *row.at("name").get_if<std::string>() + " " +
               *row.at("type").get_if<std::string>() + " " + *row.at("entityType").get_if<std::string>() + " " +
               strings(row.at("labelsOrTypes")) + " " + strings(row.at("properties"));
    }
    return out;
}

TEST(WalkerShow, EmptyCatalog) {
    const Manifest m;
    EXPECT_TRUE(show::show_indexes(m).empty());
    EXPECT_TRUE(show::show_constraints(m).empty());
    EXPECT_EQ(show::result_columns(), (std::vector<std::string>{"name", "type", "entityType", "labelsOrTypes", "properties"}));
}

TEST(WalkerShow, IndexesSortedByName) {
    Manifest m;
    // "email" is unique and indexed but is expected once, as a RANGE index; "age" is neither and
    // gives no row.
    declare(m, "Person", {prop("name", false, true), prop("email", true, true), prop("age", false, false)});
    m.vector_indexes.push_back(VectorIndexDescriptor{});
    m.vector_indexes.back().name = "vec";
    m.vector_indexes.back().label = "Doc";
    m.vector_indexes.back().property = "emb";
    // Added after "vec" but expected first, so insertion order cannot pass for sorting.
    m.text_indexes.push_back(TextIndexDescriptor{"a_idx", "Doc", {"title", "body"}});
    EXPECT_EQ(listing(show::show_indexes(m)),
              "a_idx FULLTEXT NODE [Doc] [title,body]; index_Person_email RANGE NODE [Person] [email]; "
              "index_Person_name RANGE NODE [Person] [name]; vec VECTOR NODE [Doc] [emb]");
}

TEST(WalkerShow, ConstraintsWithDefaultNamesForUncoveredUniqueProperties) {
    Manifest m;
    declare(m, "Person", {prop("email", true, true), prop("ssn", true, false), prop("tag", true, false)});
    // ssn is covered by a one-property constraint; tag only by a two-property one.
    m.schema.constraints.push_back(Constraint{"person_ssn", "Person", {"ssn"}});
    // The properties stay in declared order, "tag,email". "email" still gets its default row,
    // since a two-property constraint does not cover it.
    m.schema.constraints.push_back(Constraint{"pair", "Person", {"tag", "email"}});
    EXPECT_EQ(listing(show::show_constraints(m)),
              "pair UNIQUENESS NODE [Person] [tag,email]; person_ssn UNIQUENESS NODE [Person] [ssn]; "
              "uniq_Person_email UNIQUENESS NODE [Person] [email]; uniq_Person_tag UNIQUENESS NODE [Person] [tag]");
}

}  // namespace
}  // namespace korvel::walker::testing
