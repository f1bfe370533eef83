// The argument parsers: every option's kinds, defaults, order of checks and exact refusals.
#include <gtest/gtest.h>

#include "graph/algo/options.h"
#include "query/parser/grammar.h"

namespace korvel::algo {
namespace {

// The argument list of `CALL p(<args>)`.
std::vector<cypher::Expr> args_of(const std::string& args) {
    // The text goes through the real grammar as the argument list of a CALL, so an empty string
    // becomes `CALL p()` and gives an empty list. Nothing is run, and the name p is a placeholder
    // for the parser.
    auto q = cypher::parse("CALL p(" + args + ")");
    EXPECT_TRUE(q.ok()) << args;
    // A failed parse is recorded but does not stop the test, so the empty list keeps the next line
    // from reading a result that is not there. The caller then goes on as if no argument had been
    // written.
    if (!q.ok()) return {};
    return std::get<cypher::CallProcedureClause>(q->first.clauses[0].node).args;
}

// The error text of a parse that must fail. An unexpected success is recorded and gives "", which
// matches none of the expected messages, so the caller's comparison fails as well.
template <class T>
std::string refusal(const ExecResult<T>& r) {
    EXPECT_FALSE(r.ok());
    if (r.ok()) return "";
    // An Eval error gives its bare message and another kind its general one. The kind itself is
    // not asserted, so a test built on this pins the wording alone.
    const auto* e = r.error().template get_if<exec_error::Eval>();
    return e ? e->error.message : r.error().message();
}

// One row of the refusal table: the text between the parentheses of the CALL, and the complete
// message expected, compared as a whole string.
struct Refusal {
    const char* args;
    const char* message;
};

TEST(ProcedureArguments, ProjectionOptions) {
    // `$opts` stands for the whole options map, which shows that an argument is evaluated against
    // the parameters before it is read as a map.
    const Params params{{"opts", RuntimeValue::map({{"labels", RuntimeValue::list({RuntimeValue::string("P")})}})}};
    auto read = [&](const std::string& a) { return read_projection_options(args_of(a), params); };
    auto o = read("{labels: ['A', 'B'], edge_types: ['T'], direction: 'UNDIRECTED'}");
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(o->labels, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(o->edge_types, (std::vector<std::string>{"T"}));
    EXPECT_EQ(o->direction, ProjectionDirection::Undirected);
    EXPECT_EQ(read("$opts")->labels, (std::vector<std::string>{"P"}));
    // Direction names match without regard to case: 'UNDIRECTED' above and 'Reverse' here are both
    // taken, while the refusal text spells them in lower case.
    EXPECT_EQ(read("{direction: 'Reverse'}")->direction, ProjectionDirection::Reverse);
    // No argument, two, or a single non-map: the defaults.
    for (const char* a : {"", "{labels: []}, {}", "5", "{}"}) {
        // This reader does not judge the number or kind of arguments. `{labels: []}` alone is
        // refused, yet followed by a second map it is never looked into and the defaults come
        // back. Refusing such calls is left to parse_projection_args, as the Refusals test shows.
        auto d = read(a);
        ASSERT_TRUE(d.ok()) << a;
        // The two lists must be unset, which differs from being set to an empty list.
        EXPECT_FALSE(d->labels || d->edge_types) << a;
        EXPECT_EQ(d->direction, ProjectionDirection::Natural) << a;
    }
    // Rows with two options fix the order of checks and the option that is blamed. With direction
    // 'both' and empty labels the message names `labels`, although direction is written first. The
    // `$nope` row fails while the argument is evaluated, so its text has no projection prefix.
    const std::vector<Refusal> refusals = {
        {"{labels: []}", "algo projection `labels` must be a non-empty list of strings"},
        {"{labels: null}", "algo projection `labels` must be a non-empty list of strings"},
        {"{labels: ['A', 1]}", "algo projection `labels` must be a non-empty list of strings"},
        {"{labels: 'A'}", "algo projection `labels` must be a non-empty list of strings"},
        {"{edge_types: [], labels: ['A']}", "algo projection `edge_types` must be a non-empty list of strings"},
        {"{direction: ''}", "algo projection `direction` must be 'natural', 'reverse', or 'undirected'"},
        {"{direction: 1}", "algo projection `direction` must be 'natural', 'reverse', or 'undirected'"},
        {"{direction: 'both', labels: []}", "algo projection `labels` must be a non-empty list of strings"},
        {"$nope", "parameter `$nope` not provided"},
    };
    for (const auto& r : refusals) EXPECT_EQ(refusal(read(r.args)), r.message) << r.args;
}

TEST(ProcedureArguments, Refusals) {
    const Params params;
    // One parser serves the procedures that take nothing but a projection, so the name is passed
    // in and comes back in the message after "algo.".
    auto projection = [&](const char* name, const char* a) { return refusal(parse_projection_args(name, args_of(a), params)); };
    auto pagerank = [&](const char* a) { return refusal(parse_pagerank_args(args_of(a), params)); };
    auto louvain = [&](const char* a) { return refusal(parse_louvain_args(args_of(a), params)); };
    auto lp = [&](const char* a) { return refusal(parse_label_propagation_args(args_of(a), params)); };
    // The allocation refusals follow from one 4-byte float per iteration plus one more:
    // 1099511627776 iterations need 1099511627777 * 4 = 4398046511108 bytes. For
    // 9223372036854775807 the product is 2^65, which does not fit in 64 bits, so the message gives
    // the 64-bit maximum as a bound.
    auto fastrp = [&](const char* a) { return refusal(parse_fastrp_args(args_of(a), params)); };
    // A source is mandatory here, so the empty argument list is refused, whereas the pagerank,
    // louvain, label propagation and fastRP parsers answer it with defaults.
    auto path = [&](const char* a) { return refusal(parse_shortest_path_args(args_of(a), params)); };
    // The parsers run while this table is built and the loop below compares strings. Rows with two
    // faults pin which is reported: `{zeta: 1, alpha: 2}` names alpha, a bad damping comes before
    // a bad max_iterations, and a seed of the wrong kind comes before the range check on dimension
    // 0.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {projection("wcc", "{weight: 1}"),
         "algo.wcc accepts only projection options (labels, edge_types, direction); unknown option `weight`"},
        {projection("wcc", "{zeta: 1, alpha: 2}"),
         "algo.wcc accepts only projection options (labels, edge_types, direction); unknown option `alpha`"},
        {projection("betweenness", "5"),
         "algo.betweenness accepts only a projection map argument, e.g. {labels: ['Person']}"},
        {projection("degree", "{}, {}"), "algo.degree takes at most one (map) argument"},
        {pagerank("{}, {}"), "algo.pagerank takes at most one (map) argument"},
        {pagerank("[1]"), "algo.pagerank expects a single map argument, e.g. {damping: 0.9}"},
        {pagerank("{damping: '0.5'}"), "algo.pagerank `damping` must be a number"},
        {pagerank("{max_iterations: 10.0}"), "algo.pagerank `max_iterations` must be a non-negative integer"},
        {pagerank("{max_iterations: -1, damping: null}"), "algo.pagerank `damping` must be a number"},
        {pagerank("{tolerance: true}"), "algo.pagerank `tolerance` must be a number"},
        {louvain("1, 2"), "algo.louvain takes at most one (map) argument"},
        {louvain("'x'"), "algo.louvain expects a single map argument, e.g. {max_levels: 5}"},
        {louvain("{max_levels: -1}"), "algo.louvain `max_levels` must be a non-negative integer"},
        {louvain("{max_iterations: 1.5}"), "algo.louvain `max_iterations` must be a non-negative integer"},
        {louvain("{tolerance: 'x'}"), "algo.louvain `tolerance` must be a number"},
        {lp("{}, 1"), "algo.label_propagation takes at most one (map) argument"},
        {lp("null"), "algo.label_propagation expects a single map argument, e.g. {max_iterations: 20}"},
        {lp("{max_iterations: -3}"), "algo.label_propagation `max_iterations` must be a non-negative integer"},
        {fastrp("{}, {}"), "algo.fastRP takes at most one (map) argument"},
        {fastrp("1"), "algo.fastRP expects a single map argument, e.g. {dimension: 256}"},
        {fastrp("{dimension: 0, seed: -1}"), "algo.fastRP `seed` must be a non-negative integer"},
        {fastrp("{dimension: 0}"), "algo.fastRP `dimension` must be >= 1"},
        {fastrp("{dimension: 1.0}"), "algo.fastRP `dimension` must be a non-negative integer"},
        {fastrp("{normalization_strength: 'x'}"), "algo.fastRP `normalization_strength` must be a number"},
        {fastrp("{iterations: -1}"), "algo.fastRP `iterations` must be a non-negative integer"},
        // The weight list is held whole: sizes beyond memory, or beyond 64 bits, are refused.
        {fastrp("{iterations: 1099511627776}"),
         "algo.fastRP `iterations` 1099511627776 needs 4398046511108 bytes, more than can be allocated"},
        {fastrp("{iterations: 9223372036854775807}"),
         "algo.fastRP `iterations` 9223372036854775807 needs more than 18446744073709551615 bytes, more than can be "
         "allocated"},
        {fastrp("{iteration_weights: []}"), "algo.fastRP `iteration_weights` must be non-empty"},
        {fastrp("{iteration_weights: [1, 'a']}"), "algo.fastRP `iteration_weights` must be a list of numbers"},
        {fastrp("{iteration_weights: 1}"), "algo.fastRP `iteration_weights` must be a list of numbers"},
        {path(""), "algo.shortest_path requires one map argument with a `source`, e.g. {source: \"<uuid>\"}"},
        {path("{}, {}"), "algo.shortest_path requires one map argument with a `source`, e.g. {source: \"<uuid>\"}"},
        {path("'x'"), "algo.shortest_path expects a single map argument, e.g. {source: \"<uuid>\"}"},
        {path("{weighted: true}"), "algo.shortest_path requires a `source` (node-id string or node)"},
        {path("{source: 'abc'}"), "algo.shortest_path `source` is not a valid node id: abc"},
        {path("{source: null}"), "algo.shortest_path `source` must be a node-id string or a node"},
        {path("{source: 1}"), "algo.shortest_path `source` must be a node-id string or a node"},
        {path("{source: '00000000-0000-0000-0000-000000000001', weighted: null}"),
         "algo.shortest_path `weighted` must be a boolean"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(ProcedureArguments, DefaultsAndValues) {
    const Params params;
    // The misspelt `dampning` is ignored and the default stays, unlike the projection-only
    // procedures, which refuse an unknown option.
    for (const char* a : {"", "{}", "{dampning: 0.1}"}) {
        auto o = parse_pagerank_args(args_of(a), params);
        ASSERT_TRUE(o.ok()) << a;
        EXPECT_EQ(o->damping, 0.85);
        EXPECT_EQ(o->max_iterations, 100u);
        EXPECT_EQ(o->tolerance, 1e-6);
    }
    // Kinds are checked here, not ranges: the integer 1 is taken as the number 1.0, and zero
    // iterations and a negative tolerance pass through unchanged.
    auto pr = parse_pagerank_args(args_of("{damping: 1, max_iterations: 0, tolerance: -2}"), params);
    ASSERT_TRUE(pr.ok());
    EXPECT_EQ(pr->damping, 1.0);
    EXPECT_EQ(pr->max_iterations, 0u);
    EXPECT_EQ(pr->tolerance, -2.0);
    EXPECT_EQ(*parse_label_propagation_args(args_of(""), params), 10u);
    EXPECT_EQ(*parse_label_propagation_args(args_of("{max_iterations: 3}"), params), 3u);
    auto lv = parse_louvain_args(args_of(""), params);
    EXPECT_EQ(lv->max_levels, 10u);
    EXPECT_EQ(lv->max_iterations, 10u);
    EXPECT_EQ(lv->tolerance, 0.0001);
    // Bad values under known keys pass, because this parser looks at the argument count, its kind
    // and the option names. The values are left to read_projection_options.
    EXPECT_TRUE(parse_projection_args("wcc", args_of("{labels: 1, edge_types: [], direction: 'x'}"), params).ok());

    struct FastRpCase {
        const char* args;
        std::vector<float> weights;
    };
    // Without explicit weights, n iterations give n + 1 entries, a 0 followed by n ones: 2 gives
    // {0, 1, 1}, and the default list is that of 3. An explicit list wins and is kept as written,
    // so [1, 2] beside `iterations: 2` stays two entries long.
    for (const FastRpCase& c : std::vector<FastRpCase>{{"", {0, 1, 1, 1}},
                                                       {"{iterations: 0}", {0}},
                                                       {"{iterations: 2}", {0, 1, 1}},
                                                       {"{iterations: 2, iteration_weights: [1, 2]}", {1, 2}},
                                                       {"{iteration_weights: [0.1]}", {0.1f}}}) {
        auto f = parse_fastrp_args(args_of(c.args), params);
        ASSERT_TRUE(f.ok()) << c.args;
        EXPECT_EQ(f->iteration_weights, c.weights) << c.args;
        EXPECT_EQ(f->dimension, 256u);
        EXPECT_EQ(f->seed, 42u);
    }
    auto f = parse_fastrp_args(args_of("{dimension: 8, normalization_strength: 0.1, seed: 0}"), params);
    EXPECT_EQ(f->dimension, 8u);
    // The option is narrowed to float, so the expected value must be 0.1f; the double 0.1 would
    // compare unequal.
    EXPECT_EQ(f->normalization_strength, 0.1f);
    // An explicit zero seed is kept and not mistaken for a missing one, which would give 42.
    EXPECT_EQ(f->seed, 0u);

    auto sp = parse_shortest_path_args(args_of("{source: '00000000-0000-0000-0000-000000000007'}"), params);
    ASSERT_TRUE(sp.ok());
    EXPECT_EQ(sp->source.to_string(), "00000000-0000-0000-0000-000000000007");
    EXPECT_FALSE(sp->weighted);
    // The source may also be a node value, from which the id is taken; its labels and properties
    // can be empty.
    const Params node{{"n", RuntimeValue::node(NodeValue{*NodeId::parse("00000000-0000-0000-0000-000000000009"), {}, {}})}};
    auto by_node = parse_shortest_path_args(args_of("{source: $n, weighted: true}"), node);
    ASSERT_TRUE(by_node.ok());
    EXPECT_EQ(by_node->source.to_string(), "00000000-0000-0000-0000-000000000009");
    EXPECT_TRUE(by_node->weighted);
}

}  // namespace
}  // namespace korvel::algo
