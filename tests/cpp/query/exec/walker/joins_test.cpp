// CrossProduct, the hash joins against their nested-loop forms, Argument and the subquery
// operators (SemiApply, Apply and OptionalApply, PatternList).
#include <cmath>
#include <limits>
#include <random>

#include "query/exec/walker/row_sets.h"
#include "query/exec/walker/walker_fixture.h"
#include "soak.h"

namespace korvel::walker::testing {
namespace {

// A leaf that yields the outer row's bindings for these names, so it works only inside an operator
// that supplies an outer row, or when a test passes one.
LogicalPlan argument(std::vector<std::string> names) { return LogicalPlan{plan::Argument{std::move(names)}}; }
LogicalPlan cross(LogicalPlan l, LogicalPlan r) { return LogicalPlan{plan::CrossProduct{in(std::move(l)), in(std::move(r))}}; }

// The order within a pair matters. For HashJoin the first expression is read on the build side and
// the second on the probe side; for HashSemiJoin the first belongs to the inner rows and the
// second to the outer ones.
std::vector<plan::KeyPair> pairs(std::vector<std::pair<std::string, std::string>> texts) {
    std::vector<plan::KeyPair> out;
    for (auto& [a, b] : texts) out.emplace_back(ex(a), ex(b));
    return out;
}

TEST(WalkerRowSets, CrossProductAndDistinct) {
    auto rows = [](std::string name, std::vector<int> xs) {
        Rows out;
        for (int x : xs) out.push_back(Row{{name, RuntimeValue::integer(x)}});
        return out;
    };
    // The left input is the outer loop, so its first row meets all the right rows before the
    // second one starts.
    EXPECT_EQ(show(cross_product_rows(rows("a", {1, 2}), rows("b", {1, 2, 3}))),
              "{a: Integer(1), b: Integer(1)}; {a: Integer(1), b: Integer(2)}; {a: Integer(1), b: Integer(3)}; "
              "{a: Integer(2), b: Integer(1)}; {a: Integer(2), b: Integer(2)}; {a: Integer(2), b: Integer(3)}");
    EXPECT_EQ(show(cross_product_rows({}, rows("b", {1}))), "");
    // When both sides bind the same name the right value wins: x = 1 is replaced by 2 and then by
    // 3.
    EXPECT_EQ(show(cross_product_rows(rows("x", {1}), rows("x", {2, 3}))), "{x: Integer(2)}; {x: Integer(3)}");
    // `Rows(1)` is one row without bindings, which leaves the other side as it is, unlike an empty
    // list of rows, which gives no result at all.
    EXPECT_EQ(show(cross_product_rows(Rows(1), rows("b", {4, 5}))), "{b: Integer(4)}; {b: Integer(5)}");

    // The last row repeats the first and is dropped, the first occurrence keeping its place. The
    // third stays, because a name bound to null makes a different row from one without that name.
    Rows mixed{Row{{"x", RuntimeValue::integer(1)}}, Row{{"y", RuntimeValue::integer(1)}},
               Row{{"x", RuntimeValue::integer(1)}, {"z", RuntimeValue::null()}}, Row{{"x", RuntimeValue::integer(1)}}};
    EXPECT_EQ(show_rows(distinct_rows(mixed)), "{x: Integer(1)}; {y: Integer(1)}; {x: Integer(1), z: Null}");
    EXPECT_TRUE(distinct_rows({}).empty());
}

TEST_F(WalkerTest, HashJoinMatchesWhereEqualityHolds) {
    // Build rows a, probe rows b; 1 meets 1.0, null and NaN meet nothing, a shared name takes
    // the probe's value.
    const Params params{
        {"l", RuntimeValue::list({RuntimeValue::integer(1), RuntimeValue::null(), RuntimeValue::float64(NAN),
                                  RuntimeValue::string("s")})},
        {"r", RuntimeValue::list({RuntimeValue::float64(1.0), RuntimeValue::null(), RuntimeValue::float64(NAN),
                                  RuntimeValue::string("s"), RuntimeValue::integer(1)})}};
    // Both sides also bind `side`, so the output shows whose value survives a clash of names.
    LogicalPlan join{plan::HashJoin{pairs({{"a", "b"}}), std::nullopt,
                                    in(project({{"a", "a"}, {"side", "'build'"}}, unwind("$l", "a"))),
                                    in(project({{"b", "b"}, {"side", "'probe'"}}, unwind("$r", "b")))}};
    // The order follows the probe list 1.0, null, NaN, "s", 1: its first, fourth and fifth entries
    // find a partner, and the integer 1 of the build side is used twice.
    EXPECT_EQ(run_text(join, params),
              "{a: Integer(1), b: Float(1.0), side: String(\"probe\")}; "
              "{a: String(\"s\"), b: String(\"s\"), side: String(\"probe\")}; "
              "{a: Integer(1), b: Integer(1), side: String(\"probe\")}");
    // A residual that is null drops the joined row.
    join.get_if<plan::HashJoin>()->residual = ex("CASE WHEN a = 's' THEN true ELSE null END");
    EXPECT_EQ(run_text(join, params), "{a: String(\"s\"), b: String(\"s\"), side: String(\"probe\")}");
}

TEST_F(WalkerTest, SemiJoinsKeepOrDropOuterRowsWithNullKeys) {
    const Params params{{"o", RuntimeValue::list({RuntimeValue::integer(1), RuntimeValue::null(), RuntimeValue::integer(2)})},
                        {"i", RuntimeValue::list({RuntimeValue::float64(1.0), RuntimeValue::null()})}};
    // `anti` turns the same join from keeping outer rows with a partner into keeping those
    // without. A null key equals nothing, not even the inner null, so the outer null is dropped by
    // the first form and kept by the second.
    auto semi = [&](bool anti) {
        return LogicalPlan{plan::HashSemiJoin{pairs({{"b", "a"}}), std::nullopt, in(unwind("$o", "a")),
                                              in(unwind("$i", "b")), anti}};
    };
    EXPECT_EQ(run_text(semi(false), params), "{a: Integer(1)}");
    EXPECT_EQ(run_text(semi(true), params), "{a: Null}; {a: Integer(2)}");
}

// Random join inputs: integers, equal floats, NaN, nulls, strings, lists and vectors.
RuntimeValue random_join_key(std::mt19937_64& rng) {
    // The values come from very small sets so that matches are frequent, and they overlap across
    // kinds: 0 to 2 as integer and float, -0.0 beside 0, the string "1" beside the number, and a
    // list holding 1 or 1.0. These are the places where hashing and `=` could disagree.
    switch (rng() % 9) {
        case 0: return RuntimeValue::null();
        case 1: return RuntimeValue::float64(std::numeric_limits<double>::quiet_NaN());
        case 2: return RuntimeValue::integer(int64_t(rng() % 3));
        case 3: return RuntimeValue::float64(double(rng() % 3));
        case 4: return RuntimeValue::float64(rng() % 2 ? -0.0 : 0.5);
        case 5: return RuntimeValue::string(rng() % 2 ? "a" : "1");
        case 6: return RuntimeValue::list({rng() % 2 ? RuntimeValue::integer(1) : RuntimeValue::float64(1.0)});
        case 7: return RuntimeValue::vector({1.0f});
        default: return RuntimeValue::boolean(rng() % 2);
    }
}
// Builds one join input as a list of maps. `i` is the row's position, which tells rows with equal
// keys apart and gives the residual something to compare; `j` and `k` are the join keys.
RuntimeValue random_side(std::mt19937_64& rng, size_t n) {
    RuntimeList rows;
    for (size_t i = 0; i < n; ++i)
        rows.push_back(RuntimeValue::map({{"i", RuntimeValue::integer(int64_t(i))}, {"j", random_join_key(rng)}, {"k", random_join_key(rng)}}));
    return RuntimeValue::list(std::move(rows));
}

// Runs each random join twice, once hashed and once as a plain filter or subquery over the same
// parameters, and requires the same rows in the same order. The nested form is the reference, so
// no expected values are written down.
TEST_F(WalkerTest, HashJoinsAgreeWithNestedLoopsOnRandomKeys) {
    const uint64_t seed = korvel::testing::soak_seed(4404);
    KORVEL_SEED_TRACE(seed);
    std::mt19937_64 rng(seed);
    const int rounds = korvel::testing::soak_rounds(600, 60);
    for (int round = 0; round < rounds; ++round) {
        // Sizes run from 0 to 11, so empty inputs on either side come up too.
        const Params params{{"l", random_side(rng, rng() % 12)}, {"r", random_side(rng, rng() % 12)}};
        const bool two_keys = rng() % 2, residual = rng() % 3 == 0;
        std::vector<std::pair<std::string, std::string>> keys{{"a.k", "b.k"}};
        // States the same join as `keys` and `extra`, but as text for the nested form. The two
        // must grow together, or the forms compared below would be different joins.
        std::string condition = "a.k = b.k";
        if (two_keys) {
            keys.push_back({"a.j", "b.j"});
            condition += " AND a.j = b.j";
        }
        std::optional<cypher::Expr> extra;
        if (residual) {
            extra = ex("a.i < b.i");
            condition += " AND a.i < b.i";
        }
        // HashJoin: probe rows in order, each with its build rows in order, as a nested loop over
        // (probe, build) filtered by `=` gives them.
        LogicalPlan join{plan::HashJoin{pairs(keys), extra, in(unwind("$l", "a")), in(unwind("$r", "b"))}};
        LogicalPlan loop = filter(condition, cross(unwind("$r", "b"), unwind("$l", "a")));
        // Compared as text because rows may hold NaN, which does not equal itself under
        // floating-point comparison.
        ASSERT_EQ(run_text(join, params), run_text(loop, params));

        // Semi joins: the outer rows a, tested against the inner rows b.
        std::vector<std::pair<std::string, std::string>> semi_keys;
        // Turns each (a, b) pair into (b, a), since here b is the inner side.
        for (auto& [l, r] : keys) semi_keys.push_back({r, l});
        for (bool anti : {false, true}) {
            LogicalPlan semi{plan::HashSemiJoin{pairs(semi_keys), extra, in(unwind("$l", "a")), in(unwind("$r", "b")), anti}};
            // The Argument brings the outer row's `a` into the subquery, so the condition can
            // refer to both `a` and `b` there.
            LogicalPlan apply{plan::SemiApply{in(unwind("$l", "a")),
                                              in(filter(condition, unwind("$r", "b", argument({"a"})))), anti}};
            ASSERT_EQ(run_text(semi, params), run_text(apply, params)) << (anti ? "anti" : "semi");
        }
    }
}

TEST_F(WalkerTest, SubqueriesRunOncePerInputRow) {
    // Argument imports only the names the outer row binds.
    const Row outer{{"a", RuntimeValue::integer(1)}, {"z", RuntimeValue::integer(9)}};
    // `z` is bound but not asked for, and `missing` is asked for but not bound. Neither appears in
    // the row, not even as null.
    EXPECT_EQ(show(run(argument({"a", "missing"}), {}, &outer)), "{a: Integer(1)}");

    // The subquery yields x copies of x, shadowing the input's y.
    auto sub = [] { return unwind("range(1, x)", "y", argument({"x"})); };
    const LogicalPlan input = project({{"x", "x"}, {"y", "'input'"}}, unwind("[2, 0, 1]", "x"));
    EXPECT_EQ(run_text(LogicalPlan{plan::Apply{in(input), in(sub()), false, {}}}),
              "{x: Integer(2), y: Integer(1)}; {x: Integer(2), y: Integer(2)}; {x: Integer(1), y: Integer(1)}");
    // OptionalApply keeps the row whose subquery found nothing, its new names null.
    EXPECT_EQ(run_text(LogicalPlan{plan::Apply{in(input), in(sub()), true, {"y"}}}),
              "{x: Integer(2), y: Integer(1)}; {x: Integer(2), y: Integer(2)}; {x: Integer(0), y: Null}; "
              "{x: Integer(1), y: Integer(1)}");
    // `y * 10` reads the subquery's y, while the input's own y stays in the output row. A subquery
    // without rows gives an empty list, not null.
    EXPECT_EQ(run_text(LogicalPlan{plan::PatternList{"ys", ex("y * 10"), in(input), in(sub())}}),
              "{x: Integer(2), y: String(\"input\"), ys: List([Integer(10), Integer(20)])}; "
              "{x: Integer(0), y: String(\"input\"), ys: List([])}; "
              "{x: Integer(1), y: String(\"input\"), ys: List([Integer(10)])}");
    // Only the existence of a subquery row counts: x = 2 has two of them but appears once, and the
    // input's y is not shadowed.
    EXPECT_EQ(run_text(LogicalPlan{plan::SemiApply{in(input), in(sub()), false}}),
              "{x: Integer(2), y: String(\"input\")}; {x: Integer(1), y: String(\"input\")}");
    // The anti form keeps exactly the row the one above drops, x = 0.
    EXPECT_EQ(run_text(LogicalPlan{plan::SemiApply{in(input), in(sub()), true}}),
              "{x: Integer(0), y: String(\"input\")}");
    EXPECT_EQ(run_text(cross(unwind("[]", "a"), unwind("[1]", "b"))), "");
}

}  // namespace
}  // namespace korvel::walker::testing
