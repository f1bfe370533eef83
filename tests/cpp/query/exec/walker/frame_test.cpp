// The execution frame: count and range resolution, node-id coercion, the deadline and row cap,
// the refusals of dispatch, the procedure hand-off and the allocation-failure guard.
#include <chrono>
#include <limits>
#include <new>

#include "core/query_deadline.h"
#include "query/exec/limits/limits.h"
#include "query/exec/walker/frame.h"
#include "query/exec/walker/walker_fixture.h"

namespace korvel::walker::testing {
namespace {

std::string error_text(const ExecError& e) { return e.message(); }

// Both outcomes are compared as one string, so a case pins either the resolved number or the full
// error text. The params have no key `n`, which makes that case the missing-parameter one. A
// string `"3"` and a float 2.5 are refused by type instead of being parsed or rounded, while 0 and
// the largest int64 are accepted.
TEST(WalkerFrame, ResolvesCountsFromLiteralsAndParameters) {
    const Params params{{"n0", RuntimeValue::integer(0)},
                        {"half", RuntimeValue::float64(2.5)},
                        {"neg", RuntimeValue::integer(-1)},
                        {"s", RuntimeValue::string("3")},
                        {"big", RuntimeValue::integer(std::numeric_limits<int64_t>::max())}};
    struct Case {
        plan::CountValue spec;
        std::string expected;
    } cases[] = {
        {plan::CountValue::literal(7), "7"},
        {plan::CountValue::param("n0"), "0"},
        {plan::CountValue::param("big"), "9223372036854775807"},
        {plan::CountValue::param("n"), "runtime: LIMIT parameter `$n` not provided"},
        {plan::CountValue::param("half"), "runtime: LIMIT parameter `$half` must be an integer, got FLOAT"},
        {plan::CountValue::param("s"), "runtime: LIMIT parameter `$s` must be an integer, got STRING"},
        {plan::CountValue::param("neg"), "runtime: LIMIT parameter `$neg` must be non-negative"},
    };
    for (const Case& c : cases) {
        // The third argument is the clause name that the error messages begin with; the
        // parameter's own name follows it in backquotes.
        auto r = resolve_count_param(c.spec, params, "LIMIT");
        EXPECT_EQ(r.ok() ? std::to_string(*r) : error_text(r.error()), c.expected) << c.spec.parameter;
    }
}

// Pins the bounds of `*min..max`: equal ends are allowed, and 4294967295 (the largest uint32) is
// the highest bound accepted, with one more refused. The case with `$missing` and `$over` has two
// bad ends and expects the message for the minimum, so the minimum has to be resolved first.
// Likewise `$neg` is refused for its sign before the two ends are compared.
TEST(WalkerFrame, ResolvesVariableLengthRanges) {
    const Params params{{"two", RuntimeValue::integer(2)},
                        {"top", RuntimeValue::integer(4294967295)},
                        {"over", RuntimeValue::integer(4294967296)},
                        {"neg", RuntimeValue::integer(-1)},
                        {"f", RuntimeValue::float64(1.0)}};
    using B = cypher::RangeBound;
    struct Case {
        B min, max;
        std::string expected;
    } cases[] = {
        {B::literal(2), B::literal(2), "2..2"},
        {B::param("two"), B::param("top"), "2..4294967295"},
        {B::literal(3), B::literal(2), "runtime: variable-length range resolves to *3..2 (max < min)"},
        {B::literal(1), B::param("over"), "runtime: variable-length bound `$over` must be at most 4294967295"},
        {B::param("missing"), B::param("over"), "runtime: variable-length bound parameter `$missing` not provided"},
        {B::literal(1), B::param("f"), "runtime: variable-length bound `$f` must be an integer, got FLOAT"},
        {B::param("neg"), B::literal(1), "runtime: variable-length bound `$neg` must be non-negative"},
    };
    for (const Case& c : cases) {
        auto r = resolve_var_length_range(cypher::VariableLength{c.min, c.max}, params);
        // The result wraps an optional, so `*r` reaches the optional and `->` the range inside it.
        // Each case here passes a length, so a successful result holds a range.
        std::string got = !r.ok() ? error_text(r.error())
                                  : std::to_string((*r)->min.value) + ".." + std::to_string((*r)->max.value);
        EXPECT_EQ(got, c.expected);
    }
    // A pattern without a length is no error: it resolves to an empty optional, which a caller has
    // to tell apart from a range such as 1..1.
    auto single = resolve_var_length_range(std::nullopt, params);
    ASSERT_TRUE(single.ok());
    EXPECT_FALSE(single->has_value());
}

TEST(WalkerFrame, CoercesNodeIdentifiers) {
    // The span is passed to every call so that a refusal can point at the query text; 7 and 12
    // must come back unchanged in the error below.
    const cypher::Span span{7, 12};
    const NodeId id = node_n(5);
    // A node value and the text of its id are two ways to name the same node, so both must give
    // back the same `id`.
    auto from_node = node_id_from_value(RuntimeValue::node(NodeValue{id, {}, {}}), span);
    ASSERT_TRUE(from_node.ok());
    EXPECT_EQ(*from_node, id);
    auto from_text = node_id_from_value(RuntimeValue::string(id.to_string()), span);
    ASSERT_TRUE(from_text.ok());
    EXPECT_EQ(*from_text, id);

    auto bad = node_id_from_value(RuntimeValue::string("nope"), span);
    ASSERT_FALSE(bad.ok());
    // This points into `bad`, so it can be used just as long as `bad` lives.
    const EvalError* e = &bad.error().get_if<exec_error::Eval>()->error;
    // Just the prefix is compared, because the rest of the message is the detailed reason why the
    // text did not parse.
    EXPECT_TRUE(e->message.starts_with("invalid NodeId `nope`: ")) << e->message;
    EXPECT_EQ(e->span_start, 7u);
    EXPECT_EQ(e->span_end, 12u);
    // Null is refused like a wrong type and named `NULL` in the message; it does not pass through
    // as a null id.
    for (const auto& [v, type] : {std::pair{RuntimeValue::integer(1), "INTEGER"}, std::pair{RuntimeValue(), "NULL"}}) {
        auto r = node_id_from_value(v, span);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().get_if<exec_error::Eval>()->error.message,
                  std::string("NodeId must be a UUID string or Node, got ") + type);
    }
}

TEST_F(WalkerTest, PassedDeadlineEndsTheQueryBeforeAnyRead) {
    node(1, {"A"});
    flush();
    reopen();
    // The deadline is set one second in the past, so it has expired before the run starts and the
    // outcome does not depend on how fast the machine is.
    query_deadline::Scope past(query_deadline::Clock::now() - std::chrono::seconds(1));
    // Cleared after the setup, so that anything counted by the check below comes from the run
    // itself.
    reads = 0;
    auto r = run(scan("n", "A"));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<exec_error::Timeout>()) << r.error().message();
    EXPECT_EQ(reads, 0u);
    // The check comes before the operator: an Argument without an outer row times out too.
    auto arg = run(LogicalPlan{plan::Argument{{"x"}}});
    ASSERT_FALSE(arg.ok());
    EXPECT_TRUE(arg.error().is<exec_error::Timeout>());
}

// The cap is inclusive: three rows pass a cap of 3 and a fourth fails the query instead of cutting
// the result short. With `std::nullopt` no cap applies, so all ten rows come through.
TEST_F(WalkerTest, RowCapLetsExactlyCapRowsPass) {
    EXPECT_EQ(limits::scope(3, [&] { return run_text(unwind("[1, 2, 3]", "x")); }),
              "{x: Integer(1)}; {x: Integer(2)}; {x: Integer(3)}");
    EXPECT_EQ(limits::scope(3, [&] { return run_text(unwind("[1, 2, 3, 4]", "x")); }),
              "error: query exceeded the configured row cap of 3");
    EXPECT_EQ(limits::scope(std::nullopt, [&] { return run(unwind("range(1, 10)", "x"))->size(); }), 10u);
    // The cap is checked at every operator, not only at the root.
    auto capped = limits::scope(3, [&] {
        // The TopN would return at most two rows, which is under the cap. The refusal can
        // therefore only come from the four rows of the unwind below it.
        return run(LogicalPlan{plan::TopN{{}, plan::CountValue::literal(0), plan::CountValue::literal(2),
                                          in(unwind("[1, 2, 3, 4]", "x"))}});
    });
    ASSERT_FALSE(capped.ok());
    EXPECT_EQ(capped.error().get_if<exec_error::RowCapExceeded>()->cap, 3u);
}

TEST_F(WalkerTest, CrossProductChecksTheCapBeforeBuildingRows) {
    auto product = [&] {
        // Each input has two rows, within both caps used here, so it is the product of 2 * 2 = 4
        // that passes a cap of 4 and breaks a cap of 3.
        return LogicalPlan{plan::CrossProduct{in(unwind("[1, 2]", "a")), in(unwind("[1, 2]", "b"))}};
    };
    EXPECT_EQ(limits::scope(4, [&] { return run(product())->size(); }), 4u);
    EXPECT_EQ(limits::scope(3, [&] { return run_text(product()); }),
              "error: query exceeded the configured row cap of 3");
}

TEST_F(WalkerTest, WriteAndMultiwayOperatorsAreRefusedWithoutRunningTheirInput) {
    // The input would fail (an Argument has no outer row here) if it were run.
    auto argument = [] { return in(LogicalPlan{plan::Argument{{"x"}}}); };
    const std::string write = "error: runtime: write operators require execute_write(plan, &mut WriterSession, params)";
    // The refusal must carry the write message. If the input had been run first, the Argument's
    // own error, pinned at the end of this test, would appear instead.
    EXPECT_EQ(run_text(LogicalPlan{plan::Create{{}, argument()}}), write);
    EXPECT_EQ(run_text(LogicalPlan{plan::Set{{}, argument()}}), write);
    EXPECT_EQ(run_text(LogicalPlan{plan::Delete{{}, argument(), true}}), write);
    EXPECT_EQ(run_text(LogicalPlan{plan::MultiwayJoin{}}),
              "error: runtime: MultiwayJoin requires the factorised executor; set KORVEL_FACTORIZE=1 (RFC-024)");
    EXPECT_EQ(run_text(LogicalPlan{plan::Argument{{"x"}}}),
              "error: runtime: Argument operator requires an outer row from a containing SemiApply / PatternList");
}

TEST_F(WalkerTest, ExpandResolvesItsRangeBeforeTheHandOver) {
    plan::Expand e;
    e.input = in(unwind("[1]", "a"));
    e.source = "a";
    e.target = "b";
    // The minimum is fixed at 3 and the maximum comes from `$m`. With m = 1 the range 3..1 is
    // refused, although the source is no node either, so the range is judged first. With m = 4 the
    // range is valid and the error moves on to the source, the integer 1.
    e.length = cypher::VariableLength{cypher::RangeBound::literal(3), cypher::RangeBound::param("m")};
    EXPECT_EQ(run_text(LogicalPlan{e}, {{"m", RuntimeValue::integer(1)}}),
              "error: runtime: variable-length range resolves to *3..1 (max < min)");
    EXPECT_EQ(run_text(LogicalPlan{e}, {{"m", RuntimeValue::integer(4)}}),
              "error: runtime: Expand source `a` is not a Node");
}

TEST_F(WalkerTest, ProceduresGoThroughTheRunnerOfTheContext) {
    plan::CallProcedure call{"pagerank", {ex("{x: 1}")}, {{"node", "n"}, {"score", "score"}}, std::string("algo")};
    EXPECT_EQ(run_text(LogicalPlan{call}), "error: runtime: unknown procedure `algo.pagerank` (no procedures are available)");
    plan::CallProcedure odd = call;
    // This plan also runs without a runner, yet it gets the namespace message, so the namespace is
    // checked before the lack of procedures is reported.
    odd.namespace_ = "dbms";
    EXPECT_EQ(run_text(LogicalPlan{odd}),
              "error: unknown procedure namespace `dbms` (supported: `algo`, `search`, `db.index.vector`)");

    std::string seen;
    // The runner records what it was handed in `seen`, captured by reference, so `seen` must
    // outlive the run. The row it returns is keyed by the output name `n`, not the procedure's
    // column `node`, and is expected to come out unchanged: the renaming is the runner's job.
    auto runner = [&](const ProcedureCall& c) -> ExecResult<Rows> {
        seen = std::string(c.namespace_name.value_or("-")) + "." + std::string(c.name) + " args=" +
               std::to_string(c.args.size());
        for (const ProcedureYield& y : c.yields) seen += " " + y.column + "->" + y.output;
        return Rows{Row{{"n", RuntimeValue::integer(1)}, {"score", RuntimeValue::float64(0.5)}}};
    };
    EXPECT_EQ(show(run(LogicalPlan{call}, {}, nullptr, runner)), "{n: Integer(1), score: Float(0.5)}");
    EXPECT_EQ(seen, "algo.pagerank args=1 node->n score->score");
}

TEST_F(WalkerTest, AllocationFailureEndsTheQueryInsteadOfTheProcess) {
    plan::CallProcedure call{"wcc", {}, {}, std::nullopt};
    // Throws from inside the run, where the walker has to turn the exception into an ordinary
    // error result rather than let it reach the caller.
    auto throws = [](const ProcedureCall&) -> ExecResult<Rows> { throw std::bad_alloc(); };
    EXPECT_EQ(show(run(LogicalPlan{call}, {}, nullptr, throws)), "error: runtime: query ran out of memory");
}

TEST_F(WalkerTest, PlansAsDeepAsTheLoweringAllowsRun) {
    LogicalPlan p = unwind("[1, 2]", "x");
    // Each filter adds one level. The condition drops x = 1 at the first filter and passes x = 2
    // at all the others, so the answer is the same at any depth and a wrong one can only come from
    // the nesting.
    for (size_t i = 1; i < plan::kMaxPlanDepth - 1; ++i) p = filter("x > 1", std::move(p));
    EXPECT_EQ(run_text(p), "{x: Integer(2)}");
}

TEST_F(WalkerTest, DeepPlansKeepTheCallersLimits) {
    LogicalPlan p = unwind("[1, 2, 3, 4]", "x");
    // The condition holds for all four rows, so each of the 100 levels passes four rows on and
    // none of them brings the count under the cap of 3.
    for (size_t i = 0; i < 100; ++i) p = filter("x > 0", std::move(p));
    EXPECT_EQ(run(p)->size(), 4u);
    EXPECT_EQ(limits::scope(3, [&] { return run_text(p); }), "error: query exceeded the configured row cap of 3");
    // Set after the cap's scope has ended, so the timeout is tested on its own over the same deep
    // plan.
    query_deadline::Scope past(query_deadline::Clock::now() - std::chrono::seconds(1));
    EXPECT_EQ(run_text(p), "error: query exceeded the configured timeout");
}

// The walker puts the query's deadline and flag on its thread for the run (on the deep-plan
// thread too) and takes them away after.
TEST_F(WalkerTest, TheQuerysReadLimitsReachCodeBelowTheSnapshot) {
    const auto seen = read_limits_seen_below_the_snapshot(
        [](const LogicalPlan& p, const Snapshot& snap, const ExecContext& ctx) { return execute(p, snap, {}, nullptr, ctx); });
    EXPECT_EQ(seen, (std::vector<std::string>{"deadline flag ok", "deadline flag ok"}));
}

}  // namespace
}  // namespace korvel::walker::testing
