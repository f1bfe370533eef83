// VectorSearch prepares its request without reading storage and hands it to the installed
// search; a double stands in for the search here.
#include "query/exec/walker/handoffs.h"
#include "query/exec/walker/walker_fixture.h"

namespace korvel::walker::testing {
namespace {

// What the double copied out of the latest request. The query is copied through the request's
// pointer, so a test can still read it after `execute` has returned.
struct Seen {
    std::optional<uint64_t> ef;
    std::string variable, label, alias, property;
    RuntimeValue query;
    uint64_t k = 0;
    bool filter = false;
    std::optional<std::vector<NativeFilterTerm>> prefilter;
    uint8_t metric = 0;
    int calls = 0;
};

class VectorSearchTest : public WalkerTest {
protected:
    // Without filter text `v.filter` stays unset, and the request then carries neither a predicate
    // nor prefilter terms.
    plan::VectorSearch op(const std::optional<std::string>& filter, plan::CountValue k = plan::CountValue::literal(2)) {
        plan::VectorSearch v;
        v.variable = "n";
        v.label = "Doc";
        v.property = "emb";
        v.score_alias = "score";
        v.k = k;
        v.query = ex("[1.0, 0.0]");
        if (filter) v.filter = ex(*filter);
        v.metric = plan::VectorMetric::Euclidean;
        return v;
    }
    RowsResult search(const plan::VectorSearch& v, const Params& params) {
        const Snapshot snap = session->snapshot();
        ExecContext ctx;
        ctx.vector_search = [this](const VectorSearchRequest& r) -> ExecResult<std::vector<Row>> {
            // Positional: the values must follow the field order of `Seen`. Its four strings are
            // adjacent, so swapping two still compiles and shows only in the test. The whole
            // struct is replaced, so the count is carried over by hand.
            seen = Seen{r.ef, std::string(r.node_binding), std::string(r.label.value_or("(none)")),
                        std::string(r.score_binding), std::string(r.property), *r.query, r.k, r.predicate != nullptr,
                        r.native_filters, r.metric, seen.calls + 1};
            Row row;
            row.emplace("score", RuntimeValue::float64(0.5));
            return std::vector<Row>{row};
        };
        return execute(LogicalPlan{v}, snap, params, nullptr, ctx);
    }
    Seen seen;
};

// Keeps an absent list ("none") apart from a present but empty one (""). Each term ends in a comma
// and a space: `lang` with en and de gives `lang:String("en"),String("de"), `.
std::string terms_text(const std::optional<std::vector<NativeFilterTerm>>& terms) {
    if (!terms) return "none";
    std::string out;
    for (const NativeFilterTerm& term : *terms) {
        out += term.property + ":";
        for (const Value& v : term.values) out += RuntimeValue::from_value(v).debug() + ",";
        out += " ";
    }
    return out;
}

TEST_F(VectorSearchTest, TheRequestCarriesBreadthAndPrefilterTerms) {
    // Only a non-negative integer becomes the breadth, 0 included. A negative, float or string
    // value leaves it unset, and the query still succeeds.
    struct Case {
        std::optional<RuntimeValue> ef;
        std::optional<uint64_t> want;
    } breadths[] = {
        {std::nullopt, std::nullopt},
        {RuntimeValue::integer(100), 100},
        {RuntimeValue::integer(0), 0},
        {RuntimeValue::integer(-1), std::nullopt},
        {RuntimeValue::float64(1.5), std::nullopt},
        {RuntimeValue::string("100"), std::nullopt},
    };
    for (const Case& c : breadths) {
        Params params;
        if (c.ef) params.emplace("__vector_ef", *c.ef);
        auto rows = search(op(std::nullopt), params);
        ASSERT_TRUE(rows.ok()) << rows.error().message();
        EXPECT_EQ(rows->size(), 1u);
        EXPECT_EQ(seen.ef, c.want) << (c.ef ? c.ef->debug() : "absent");
        EXPECT_EQ(terms_text(seen.prefilter), "none");
    }
    EXPECT_EQ(seen.variable + seen.label + seen.alias + seen.property, "nDocscoreemb");
    EXPECT_EQ(seen.query.debug(), "List([Float(1.0), Float(0.0)])");
    EXPECT_EQ(seen.k, 2u);
    // Euclidean travels as the number 2.
    EXPECT_EQ(seen.metric, 2);

    // Terms come from AND-ed equalities, with the property on either side, and from IN lists. The
    // range test on `n.year` adds no term, and a list mixing a string with 3 or an OR yields an
    // empty list, not an absent one.
    struct Filter {
        const char* where;
        std::string terms;
    } filters[] = {
        {"n.lang = 'en' AND n.year > 2020", "lang:String(\"en\"), "},
        {"n.lang IN ['en', 'de']", "lang:String(\"en\"),String(\"de\"), "},
        {"n.lang IN ['en', 3]", ""},
        {"$flag = n.ok AND n.lang = $l", "ok:Bool(true), lang:String(\"fr\"), "},
        {"n.lang = 'en' OR n.lang = 'de'", ""},
    };
    const Params params{{"flag", RuntimeValue::boolean(true)}, {"l", RuntimeValue::string("fr")}};
    for (const Filter& f : filters) {
        ASSERT_TRUE(search(op(f.where), params).ok()) << f.where;
        // The predicate is handed over even when no term could be drawn from it, so conditions
        // missing from the terms still reach the search.
        EXPECT_TRUE(seen.filter);
        EXPECT_EQ(terms_text(seen.prefilter), f.terms) << f.where;
    }
}

TEST_F(VectorSearchTest, CountAndQueryFailuresComeBeforeTheSearch) {
    auto missing = search(op(std::nullopt, plan::CountValue::param("k")), {});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "runtime: LIMIT parameter `$k` not provided");
    // The count here is the literal 2, so the failure can only come from evaluating the query.
    plan::VectorSearch bad = op(std::nullopt);
    bad.query = ex("1 / 0");
    EXPECT_FALSE(search(bad, {}).ok());
    // Zero after both failures: neither run got as far as calling the double.
    EXPECT_EQ(seen.calls, 0);
    // Without a search installed the operator is refused.
    const Snapshot snap = session->snapshot();
    auto refused = execute(LogicalPlan{op(std::nullopt)}, snap, {}, nullptr, ExecContext{});
    ASSERT_FALSE(refused.ok());
}

}  // namespace
}  // namespace korvel::walker::testing
