#include "query/exec/writer/merge_candidates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

namespace korvel::writer {
namespace {

using walker::PatternProperties;

PropertyDef prop(std::string name, bool unique, bool indexed = false) {
    return PropertyDef{std::move(name), DataType::of(DataType::Kind::Utf8), true, unique, indexed};
}

// Person: email unique, nick indexed, city indexed; Tag: name unique; composites on
// Person(last, first) and Person(a, b, c), and a one-property constraint on Doc(code).
Schema test_schema() {
    Schema s;
    s.labels["Person"] = LabelDef{"Person", {prop("city", false, true), prop("email", true),
                                             prop("nick", false, true), prop("ssn", true, true)}};
    s.labels["Tag"] = LabelDef{"Tag", {prop("name", true)}};
    s.constraints.push_back(Constraint{"names", "Person", {"last", "first"}, {}});
    s.constraints.push_back(Constraint{"abc", "Person", {"c", "a", "b"}, {}});
    s.constraints.push_back(Constraint{"code", "Doc", {"code"}, {}});
    return s;
}

std::string show_keys(const std::vector<CoveredUniqueKey>& keys) {
    std::string out;
    for (const auto& k : keys) {
        if (!out.empty()) out += " ";
        out += k.label + "(";
        for (size_t i = 0; i < k.pairs.size(); ++i) {
            out += (i ? "," : "") + k.pairs[i].first + "=" + k.pairs[i].second.debug();
        }
        out += ")";
    }
    return out;
}

TEST(CoveredUniqueKeysTest, OrderOfPreferenceAndCoverage) {
    const Schema schema = test_schema();
    struct Case {
        std::vector<std::string> labels;
        PropertyMap stored;
        const char* keys;
    };
    const Case cases[] = {
        {{"Person"}, {{"email", Value::str("e")}}, "Person(email=Str(\"e\"))"},
        // Constraint names are sorted, whatever the declared order; a partial key is not covered.
        {{"Person"}, {{"last", Value::str("l")}, {"first", Value::str("f")}},
         "Person(first=Str(\"f\"),last=Str(\"l\"))"},
        {{"Person"}, {{"last", Value::str("l")}}, ""},
        // A single string key first, then more properties before fewer.
        {{"Person"},
         {{"a", Value::i64(1)}, {"b", Value::i64(2)}, {"c", Value::i64(3)}, {"email", Value::str("e")},
          {"first", Value::str("f")}, {"last", Value::str("l")}},
         "Person(email=Str(\"e\")) Person(a=I64(1),b=I64(2),c=I64(3)) "
         "Person(first=Str(\"f\"),last=Str(\"l\"))"},
        // A non-string single key is not preferred; ties go by label.
        {{"Tag", "Person"}, {{"email", Value::i64(5)}, {"name", Value::i64(6)}, {"ssn", Value::i64(7)}},
         "Person(email=I64(5)) Person(ssn=I64(7)) Tag(name=I64(6))"},
        {{"Tag", "Person"}, {{"email", Value::i64(5)}, {"name", Value::str("t")}},
         "Tag(name=Str(\"t\")) Person(email=I64(5))"},
        // A one-property constraint counts; a label not in the pattern contributes nothing; a
        // label named twice gives its rules once.
        {{"Doc", "Doc"}, {{"code", Value::str("x")}}, "Doc(code=Str(\"x\"))"},
        {{"Robot"}, {{"email", Value::str("e")}}, ""},
        {{"Person", "Person"}, {{"email", Value::str("e")}}, "Person(email=Str(\"e\"))"},
        {{}, {{"email", Value::str("e")}}, ""},
        {{"Person"}, {}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(show_keys(covered_unique_keys(schema, c.labels, c.stored)), c.keys) << c.keys;
    }
}

std::string show_variants(const std::optional<std::vector<KeyPairs>>& vs) {
    if (!vs) return "none";
    std::string out;
    for (const auto& v : *vs) {
        out += "(";
        for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i].second.debug();
        out += ")";
    }
    return out;
}

TEST(UniqueKeyVariantsTest, EqualityFormsAndTheCap) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        KeyPairs pairs;
        const char* variants;
    };
    const Case cases[] = {
        {{{"a", Value::i64(3)}, {"b", Value::str("s")}}, "(I64(3),Str(\"s\"))(F64(3.0),Str(\"s\"))"},
        {{{"a", Value::f64(2.0)}}, "(F64(2.0))(I64(2))"},
        {{{"a", Value::f64(-2.0)}}, "(F64(-2.0))(I64(-2))"},
        {{{"a", Value::f64(2.5)}}, "(F64(2.5))"},
        {{{"a", Value::f64(inf)}}, "(F64(inf))"},
        {{{"a", Value::f64(1e20)}}, "none"},
        {{{"a", Value::f64(9007199254740992.0)}}, "none"},
        {{{"a", Value::f64(9007199254740991.0)}}, "(F64(9007199254740991.0))(I64(9007199254740991))"},
        {{{"a", Value::f64(nan)}}, "none"},
        {{{"a", Value::str("x")}, {"b", Value::boolean(true)}}, "(Str(\"x\"),Bool(true))"},
    };
    for (const auto& c : cases) EXPECT_EQ(show_variants(unique_key_variants(c.pairs)), c.variants);

    // Eight integers give 256 variants, nine would give 512: none.
    KeyPairs eight, nine;
    for (int i = 0; i < 9; ++i) {
        if (i < 8) eight.emplace_back("p" + std::to_string(i), Value::i64(i));
        nine.emplace_back("p" + std::to_string(i), Value::i64(i));
    }
    auto v8 = unique_key_variants(eight);
    ASSERT_TRUE(v8);
    EXPECT_EQ(v8->size(), 256u);
    EXPECT_EQ(v8->back().back().second, Value::f64(7.0));
    EXPECT_FALSE(unique_key_variants(nine));
}

// An owner table keyed by (label, debug text of the pairs); every question is recorded.
struct FakeOwners {
    std::map<std::string, UniqueProbe> answers;
    std::vector<std::string> asked;
    bool fail = false;
    static std::string key(const std::string& label, const KeyPairs& pairs) {
        std::string k = label;
        for (const auto& [n, v] : pairs) k += " " + n + "=" + v.debug();
        return k;
    }
    UniqueOwnerFn fn() {
        return [this](const std::string& label, const KeyPairs& pairs) -> StorageResult<UniqueProbe> {
            asked.push_back(key(label, pairs));
            if (fail) return err(StorageError::invariant("boom"));
            auto it = answers.find(key(label, pairs));
            if (it != answers.end()) return it->second;
            // Values that form no key are undecided, as the unique index answers.
            for (const auto& [n, v] : pairs) {
                if (v.kind() == Value::Kind::Null || v.kind() == Value::Kind::List) {
                    return UniqueProbe{UniqueProbe::Kind::Undecided, {}};
                }
            }
            return UniqueProbe{UniqueProbe::Kind::Free, {}};
        };
    }
};

NodeId id_n(uint8_t n) {
    NodeId id;
    id.bytes[15] = n;
    return id;
}

PatternProperties stored_only(PropertyMap stored) {
    PatternProperties p;
    p.stored = std::move(stored);
    return p;
}

TEST(PrepareMergeCandidatesTest, FirstDecidedKeyGivesTheOwners) {
    const Schema schema = test_schema();
    FakeOwners owners;
    owners.answers["Person email=Str(\"e\")"] = {UniqueProbe::Kind::Taken, id_n(9)};
    auto got = prepare_merge_candidates(schema, owners.fn(), {"Person"},
                                        stored_only({{"email", Value::str("e")}}));
    ASSERT_TRUE(got.ok());
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->label, "Person");
    EXPECT_EQ((*got)->ids, std::set<NodeId>{id_n(9)});

    // No owner: decided, with no candidate.
    owners.asked.clear();
    got = prepare_merge_candidates(schema, owners.fn(), {"Person"}, stored_only({{"email", Value::str("z")}}));
    ASSERT_TRUE(got.ok() && *got);
    EXPECT_TRUE((*got)->ids.empty());
    EXPECT_EQ(owners.asked.size(), 1u);

    // An integer key asks both forms; owners under either join, ascending.
    owners.asked.clear();
    owners.answers["Tag name=I64(5)"] = {UniqueProbe::Kind::Taken, id_n(7)};
    owners.answers["Tag name=F64(5.0)"] = {UniqueProbe::Kind::Taken, id_n(3)};
    got = prepare_merge_candidates(schema, owners.fn(), {"Tag"}, stored_only({{"name", Value::i64(5)}}));
    ASSERT_TRUE(got.ok() && *got);
    EXPECT_EQ((*got)->ids, (std::set<NodeId>{id_n(3), id_n(7)}));
    EXPECT_EQ(owners.asked, (std::vector<std::string>{"Tag name=I64(5)", "Tag name=F64(5.0)"}));
}

TEST(PrepareMergeCandidatesTest, UndecidedOrUnusableKeysFallThroughToTheNext) {
    const Schema schema = test_schema();
    FakeOwners owners;
    // The composite (a, b, c) key is first but a list forms no key: abandoned after one question,
    // then the (first, last) key decides.
    PropertyMap stored{{"a", Value::list({})}, {"b", Value::i64(1)}, {"c", Value::i64(2)},
                       {"first", Value::str("f")}, {"last", Value::str("l")}};
    auto got = prepare_merge_candidates(schema, owners.fn(), {"Person"}, stored_only(stored));
    ASSERT_TRUE(got.ok() && *got);
    EXPECT_EQ(owners.asked.size(), 2u);
    EXPECT_EQ(owners.asked[1], "Person first=Str(\"f\") last=Str(\"l\")");

    // NaN and 1e20 have no lookup form: no question at all, and no key decides.
    owners.asked.clear();
    got = prepare_merge_candidates(
        schema, owners.fn(), {"Tag", "Person"},
        stored_only({{"name", Value::f64(std::nan(""))}, {"email", Value::f64(1e20)}}));
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(*got);
    EXPECT_TRUE(owners.asked.empty());

    // No covered key at all.
    got = prepare_merge_candidates(schema, owners.fn(), {"Person"}, stored_only({{"city", Value::str("x")}}));
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(*got);

    // A storage error of the owner lookup ends the call.
    owners.fail = true;
    got = prepare_merge_candidates(schema, owners.fn(), {"Person"}, stored_only({{"email", Value::str("e")}}));
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().is<exec_error::Storage>());
}

TEST(IndexedLookupKeysTest, FirstIndexedNonUniqueStringProperty) {
    const Schema schema = test_schema();
    auto rt = [](std::initializer_list<std::pair<const std::string, RuntimeValue>> m) { return RuntimeMap(m); };
    struct Case {
        std::vector<std::string> labels;
        RuntimeMap runtime;
        std::optional<walker::IndexedKey> want;
    };
    const Case cases[] = {
        // Declaration order: city before nick.
        {{"Person"}, rt({{"nick", RuntimeValue::string("n")}, {"city", RuntimeValue::string("c")}}),
         walker::IndexedKey{"Person", "city", "c"}},
        // An integer value, a unique indexed property, an unknown label: nothing.
        {{"Person"}, rt({{"city", RuntimeValue::integer(1)}, {"nick", RuntimeValue::string("n")}}),
         walker::IndexedKey{"Person", "nick", "n"}},
        {{"Person"}, rt({{"city", RuntimeValue::integer(1)}}), std::nullopt},
        {{"Person"}, rt({{"ssn", RuntimeValue::string("s")}}), std::nullopt},
        {{"Robot", "Tag"}, rt({{"city", RuntimeValue::string("c")}}), std::nullopt},
        {{}, rt({{"city", RuntimeValue::string("c")}}), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(walker::indexed_lookup_keys(schema.labels, c.labels, c.runtime), c.want);
}

}  // namespace
}  // namespace korvel::writer
