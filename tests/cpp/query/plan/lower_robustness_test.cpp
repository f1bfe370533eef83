// Statements far larger than any written by hand lower to a plan or to the nesting error, and
// never exhaust the stack: operator chains are walked with loops, and plans stop growing at
// the depth limit the executors rely on. A random statement generator checks that every
// statement gives a checked plan or one LowerError.
#include <gtest/gtest.h>

#include <random>

#include "query/parser/grammar.h"
#include "query/plan/plan_test_util.h"

namespace korvel::plan::testing {
namespace {

std::string repeat(const std::string& head, const std::string& sep, const std::string& item,
                   size_t n, const std::string& tail = "") {
    std::string out = head;
    for (size_t i = 0; i < n; ++i) out += (i ? sep : "") + item;
    return out + tail;
}

const std::string kNesting =
    "UnsupportedFeature: plan nesting exceeds the limit of " + std::to_string(kMaxPlanDepth);

TEST(LowerRobustness, LongChainsAndDeepPlans) {
    // A long AND chain stays one Filter; a long arithmetic chain one projection item.
    {
        Lowered l = lower_text(repeat("MATCH (a) WHERE ", " AND ", "a.x = 1", 100000, " RETURN a"));
        ASSERT_TRUE(l.plan.has_value()) << l.text();
        EXPECT_TRUE(l.plan->get_if<Project>()->input->is<Filter>());
    }
    {
        Lowered l = lower_text(repeat("MATCH (a) RETURN ", " + ", "a.x", 100000, " AS s, count(*)"));
        ASSERT_TRUE(l.plan.has_value()) << l.text();
    }
    {
        Lowered l = lower_text(repeat("UNWIND [1] AS x RETURN ", " + ", "sum(x)", 100000,
                                      " AS s ORDER BY s"));
        ASSERT_TRUE(l.plan.has_value()) << l.text();
        const auto* agg = l.plan->get_if<Project>()->input->get_if<TopN>()->input->get_if<Aggregate>();
        ASSERT_NE(agg, nullptr);
        EXPECT_EQ(agg->aggregates.size(), 100000u);
        EXPECT_EQ(agg->aggregates.back().name, "__agg99999");
    }
    {
        Lowered l = lower_text(repeat("MATCH (a) WHERE ", " AND ", "(a)-->()", 100000, " RETURN a"));
        ASSERT_TRUE(l.error.has_value());
        EXPECT_EQ(l.error->to_string().substr(0, kNesting.size()), kNesting);
    }
    struct Case {
        const char* what;
        std::string statement;
    } deep[] = {
        {"hops", repeat("MATCH (a)", "", "-->()", 10000, " RETURN a")},
        {"parts", repeat("MATCH ", ", ", "()", 10000, " RETURN 1")},
        {"clauses", repeat("", " ", "CREATE (:A)", 10000)},
        {"projections", repeat("", " ", "WITH 1 AS x", 10000, " RETURN x")},
        {"union branches", repeat("", " UNION ALL ", "RETURN 1 AS x", 10000)},
        {"optional clauses", repeat("MATCH (a) ", " ", "OPTIONAL MATCH (a)-->(b:L)", 5000, " RETURN a")},
    };
    for (const auto& c : deep) {
        SCOPED_TRACE(c.what);
        Lowered l = lower_text(c.statement);
        ASSERT_TRUE(l.parsed) << l.parse_error;
        ASSERT_TRUE(l.error.has_value()) << "plan of depth beyond the limit";
        EXPECT_EQ(l.error->to_string().substr(0, kNesting.size()), kNesting);
    }
    // Just below the limit the plan is built and every walk over it fits the stack.
    Lowered ok = lower_text(repeat("", " ", "CREATE (:A)", kMaxPlanDepth - 3));
    ASSERT_TRUE(ok.plan.has_value()) << ok.text();
    EXPECT_TRUE(ok.plan->contains_write());
    NameSet names;
    collect_expression_variables(*ok.plan, names, true);
    EXPECT_TRUE(write_read_binding_overlap(*ok.plan));
    LogicalPlan copy = *ok.plan;
    EXPECT_EQ(copy, *ok.plan);
    EXPECT_TRUE(check_plan(*ok.plan).empty());
}

// A small random statement generator: patterns with bound and fresh names, OPTIONAL MATCH,
// pattern predicates, EXISTS, comprehensions, aggregates and CALL subqueries.
class Generator {
public:
    explicit Generator(uint32_t seed) : rng_(seed) {}

    std::string statement() {
        bound_.clear();
        std::string out;
        size_t clauses = 1 + pick(3);
        for (size_t i = 0; i < clauses; ++i) out += clause() + " ";
        return out + projection("RETURN");
    }

private:
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
    bool coin() { return pick(2) == 0; }

    std::string name() {
        static const char* const kNames[] = {"a", "b", "c", "d", "r", "s"};
        return kNames[pick(6)];
    }
    std::string some_bound() { return bound_.empty() ? "1" : bound_[pick(bound_.size())]; }
    std::string value() {
        switch (pick(4)) {
            case 0: return "1";
            case 1: return "$p";
            case 2: return bound_.empty() ? "'x'" : some_bound() + ".k";
            default: return "'v'";
        }
    }
    std::string node(bool fresh_names) {
        std::string out = "(";
        if (coin()) {
            std::string n = fresh_names || bound_.empty() || coin() ? name() : some_bound();
            out += n;
            note(n);
        }
        if (pick(3) == 0) out += pick(4) == 0 ? ":L|M" : ":L";
        if (pick(4) == 0) out += " {k: " + value() + "}";
        return out + ")";
    }
    std::string chain(bool fresh_names) {
        std::string out = node(fresh_names);
        size_t hops = pick(3);
        for (size_t i = 0; i < hops; ++i) {
            bool left = coin();
            out += left ? "<-[" : "-[";
            if (pick(3) == 0) out += "e" + std::to_string(counter_++);
            if (coin()) out += ":T";
            if (pick(4) == 0) out += "*1..2";
            if (pick(5) == 0) out += " {w: " + value() + "}";
            out += "]-";
            out += !left && coin() ? ">" : "";
            out += node(fresh_names);
        }
        return out;
    }
    std::string predicate() {
        switch (pick(5)) {
            case 0: return chain(false);
            case 1: return "NOT " + chain(false);
            case 2: return "EXISTS { MATCH " + chain(false) + " }";
            case 3: return some_bound() + " IS NOT NULL";
            default: return value() + " = " + value();
        }
    }
    std::string clause() {
        switch (pick(4)) {
            case 0:
            case 1: {
                std::string out = coin() ? "MATCH " : "OPTIONAL MATCH ";
                if (pick(4) == 0) out += "p" + std::to_string(counter_++) + " = ";
                out += chain(true);
                if (coin()) out += ", " + chain(true);
                if (coin()) out += " WHERE " + predicate() + (coin() ? " AND " + predicate() : "");
                return out;
            }
            case 2: {
                if (bound_.empty()) return "UNWIND [1, 2] AS u";
                std::string v = some_bound();
                std::string out = "CALL { WITH " + v + " MATCH (" + v + ")-->(z" +
                                  std::to_string(counter_) + ")";
                out += coin() ? " RETURN z" + std::to_string(counter_) + " }" : " }";
                note("z" + std::to_string(counter_++));
                return out;
            }
            default: {
                std::string out = projection("WITH");
                return out;
            }
        }
    }
    std::string projection(const char* keyword) {
        std::string out = keyword;
        std::vector<std::string> items;
        if (bound_.empty() || pick(5) == 0) {
            items.push_back("1 AS one");
        } else {
            items.push_back(some_bound());
            if (coin()) items.push_back("count(*) AS n" + std::to_string(counter_++));
            if (coin()) items.push_back("[" + chain(false) + " | 1] AS l" + std::to_string(counter_++));
            if (pick(3) == 0) items.insert(items.begin(), "*");
        }
        for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : " ") + items[i];
        if (pick(3) == 0) out += " ORDER BY " + some_bound();
        if (pick(3) == 0) out += " LIMIT 3";
        return out;
    }
    void note(const std::string& n) {
        if (std::find(bound_.begin(), bound_.end(), n) == bound_.end()) bound_.push_back(n);
    }

    std::mt19937 rng_;
    std::vector<std::string> bound_;
    size_t counter_ = 0;
};

TEST(LowerRobustness, RandomStatementsGiveCheckedPlansOrOneError) {
    Generator gen(20251216);
    size_t plans = 0, errors = 0, unparsed = 0;
    for (int i = 0; i < 2000; ++i) {
        std::string s = gen.statement();
        SCOPED_TRACE(s);
        auto q = cypher::parse(s);
        if (!q.ok()) {
            ++unparsed;
            continue;
        }
        auto r = lower::lower_query(*q);
        if (!r.ok()) {
            ++errors;
            EXPECT_FALSE(r.error().message.empty());
            continue;
        }
        ++plans;
        auto problems = check_plan(*r);
        auto columns = check_columns(*r, *q);
        problems.insert(problems.end(), columns.begin(), columns.end());
        EXPECT_TRUE(problems.empty()) << problems.front() << "\n" << print_plan(*r);
        if (!problems.empty()) break;
    }
    EXPECT_GT(plans, 1000u);
    EXPECT_GT(errors, 10u);
    EXPECT_LT(unparsed, 200u);
}

}  // namespace
}  // namespace korvel::plan::testing
