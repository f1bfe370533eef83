/*
 * Turns the map argument of the algo procedures into typed option structs, or into a refusal that
 * names the procedure and the offending key. Each parser starts from the defaults, gets the
 * evaluated map and overwrites only the keys that are present, stopping at the first bad value.
 * The projection keys are read separately by read_projection_options, so one map can carry both a
 * procedure's own options and the projection's.
 */
#include "graph/algo/options.h"

#include <cmath>
#include <new>

#include "graph/algo/allocation_limit.h"
#include "query/exec/expr/evaluate.h"

namespace korvel::algo {
namespace {

const Row kEmptyRow;

// Arguments are evaluated against an empty row, so they have no row bindings to draw on, only the
// query parameters.
ExecResult<RuntimeValue> evaluate_argument(const cypher::Expr& e, const Params& params) {
    auto v = expr::evaluate(e, kEmptyRow, params);
    if (!v) return err(ExecError(std::move(v).error()));
    return std::move(*v);
}

// The single map argument of a procedure: none for no argument, else the map, or the
// procedure's refusal of two or more arguments or of a value that is not a map.
ExecResult<std::optional<RuntimeMap>> single_map(Args args, const Params& params,
                                                 std::string_view too_many, std::string_view not_map) {
    // An empty optional means "use the defaults" and is not an error; callers test it after
    // KORVEL_TRY has passed on real refusals. The argument count is checked before anything is
    // evaluated.
    if (args.empty()) return std::optional<RuntimeMap>();
    if (args.size() > 1) return err(plain_message(std::string(too_many)));
    RuntimeValue v = KORVEL_TRY(evaluate_argument(args[0], params));
    auto* map = std::get_if<RuntimeMap>(&v.variant());
    if (!map) return err(plain_message(std::string(not_map)));
    return std::optional<RuntimeMap>(std::move(*map));
}

// The pointer leads into `map` and is valid only while the map lives unchanged. Null means the key
// is absent, which the callers keep apart from a value of the wrong type.
const RuntimeValue* lookup(const RuntimeMap& map, std::string_view key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

// Accepts integers only, so 3.0 is refused as -1 is. The result is at most 2^63 - 1, which leaves
// room for adding one in uint64_t.
std::optional<uint64_t> non_negative_integer(const RuntimeValue& v) {
    const int64_t* i = v.get_if<int64_t>();
    if (!i || *i < 0) return std::nullopt;
    return static_cast<uint64_t>(*i);
}

// Integers are accepted where a float is expected, so {damping: 1} works like {damping: 1.0}.
// Beyond 2^53 the conversion may round.
std::optional<double> number(const RuntimeValue& v) {
    if (const double* f = v.get_if<double>()) return *f;
    if (const int64_t* i = v.get_if<int64_t>()) return static_cast<double>(*i);
    return std::nullopt;
}

// Reads `key` as a non-negative integer into `out` when present.
ExecResult<void> read_count(const RuntimeMap& map, std::string_view key, uint64_t& out,
                            std::string_view refusal) {
    const RuntimeValue* v = lookup(map, key);
    // An absent key leaves `out` untouched, which is how the caller's default survives. `out` is
    // also unchanged on a refusal.
    if (!v) return {};
    auto n = non_negative_integer(*v);
    if (!n) return err(plain_message(std::string(refusal)));
    out = *n;
    return {};
}

ExecResult<void> read_number(const RuntimeMap& map, std::string_view key, double& out,
                             std::string_view refusal) {
    const RuntimeValue* v = lookup(map, key);
    if (!v) return {};
    auto n = number(*v);
    if (!n) return err(plain_message(std::string(refusal)));
    out = *n;
    return {};
}

}  // namespace

// All or nothing: one item that is not a string voids the whole list, as does an empty list.
// Callers report every such case with the same message.
std::optional<std::vector<std::string>> string_list_option(const RuntimeValue& value) {
    const RuntimeList* list = value.get_if<RuntimeList>();
    if (!list || list->empty()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(list->size());
    for (const RuntimeValue& item : *list) {
        const std::string* s = item.get_if<std::string>();
        if (!s) return std::nullopt;
        out.push_back(*s);
    }
    return out;
}

ExecResult<ProjectionOptions> read_projection_options(Args args, const Params& params) {
    ProjectionOptions options;
    // Lenient about the argument's shape: with no argument, several, or a value that is not a map,
    // the defaults are returned. The procedure's own parser refuses the bad shapes. Unknown keys
    // are passed over too, as they may be the algorithm's options.
    if (args.size() != 1) return options;
    auto v = expr::evaluate(args[0], kEmptyRow, params);
    if (!v) return err(plain_message(v.error().message));
    const RuntimeMap* map = v->get_if<RuntimeMap>();
    if (!map) return options;
    if (const RuntimeValue* labels = lookup(*map, "labels")) {
        // The optional is assigned before it is tested, so a bad list shows as an empty optional
        // and must be refused at once. Otherwise it would look like `labels` had not been given.
        options.labels = string_list_option(*labels);
        if (!options.labels) return err(plain_message("algo projection `labels` must be a non-empty list of strings"));
    }
    if (const RuntimeValue* types = lookup(*map, "edge_types")) {
        options.edge_types = string_list_option(*types);
        if (!options.edge_types)
            return err(plain_message("algo projection `edge_types` must be a non-empty list of strings"));
    }
    if (const RuntimeValue* direction = lookup(*map, "direction")) {
        const std::string* text = direction->get_if<std::string>();
        std::string lowered = text ? *text : std::string();
        // Only ASCII letters are folded, independent of the locale, so 'UNDIRECTED' and
        // 'Undirected' both match. A value that is not a string ends in the same refusal as an
        // unknown word.
        for (char& c : lowered)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (lowered == "natural") options.direction = ProjectionDirection::Natural;
        else if (lowered == "reverse") options.direction = ProjectionDirection::Reverse;
        else if (lowered == "undirected") options.direction = ProjectionDirection::Undirected;
        else return err(plain_message("algo projection `direction` must be 'natural', 'reverse', or 'undirected'"));
    }
    return options;
}

// For procedures whose map may hold nothing but projection options. It checks the keys only; the
// values are checked when read_projection_options reads the same argument.
ExecResult<void> parse_projection_args(std::string_view name, Args args, const Params& params) {
    const std::string n(name);
    auto map = KORVEL_TRY(single_map(args, params, "algo." + n + " takes at most one (map) argument",
                                     "algo." + n + " accepts only a projection map argument, e.g. {labels: ['Person']}"));
    if (!map) return {};
    // The map iterates its keys in ascending byte order, so the first unknown key is the smallest.
    for (const auto& [key, value] : *map) {
        // With {labels: [...], zeta: 1, alpha: 2} the refusal names `alpha`.
        if (key == "labels" || key == "edge_types" || key == "direction") continue;
        return err(plain_message("algo." + n +
                                 " accepts only projection options (labels, edge_types, direction); unknown option `" +
                                 key + "`"));
    }
    return {};
}

// Keys other than the three read here are ignored, not refused, because the same map may hold
// projection options. The same goes for the Louvain, label propagation and fastRP parsers.
ExecResult<PageRankOptions> parse_pagerank_args(Args args, const Params& params) {
    PageRankOptions o;
    auto map = KORVEL_TRY(single_map(args, params, "algo.pagerank takes at most one (map) argument",
                                     "algo.pagerank expects a single map argument, e.g. {damping: 0.9}"));
    if (!map) return o;
    KORVEL_TRY(read_number(*map, "damping", o.damping, "algo.pagerank `damping` must be a number"));
    KORVEL_TRY(read_count(*map, "max_iterations", o.max_iterations,
                          "algo.pagerank `max_iterations` must be a non-negative integer"));
    KORVEL_TRY(read_number(*map, "tolerance", o.tolerance, "algo.pagerank `tolerance` must be a number"));
    return o;
}

ExecResult<LouvainOptions> parse_louvain_args(Args args, const Params& params) {
    LouvainOptions o;
    auto map = KORVEL_TRY(single_map(args, params, "algo.louvain takes at most one (map) argument",
                                     "algo.louvain expects a single map argument, e.g. {max_levels: 5}"));
    if (!map) return o;
    // A 0 passes here and is raised to 1 inside louvain, as is a 0 for max_iterations.
    KORVEL_TRY(read_count(*map, "max_levels", o.max_levels, "algo.louvain `max_levels` must be a non-negative integer"));
    KORVEL_TRY(read_count(*map, "max_iterations", o.max_iterations,
                          "algo.louvain `max_iterations` must be a non-negative integer"));
    KORVEL_TRY(read_number(*map, "tolerance", o.tolerance, "algo.louvain `tolerance` must be a number"));
    return o;
}

ExecResult<uint64_t> parse_label_propagation_args(Args args, const Params& params) {
    // The default when the key or the whole argument is missing. An explicit 0 is kept and makes
    // label_propagation run no pass, leaving each node in its own community.
    uint64_t max_iterations = 10;
    auto map = KORVEL_TRY(single_map(args, params, "algo.label_propagation takes at most one (map) argument",
                                     "algo.label_propagation expects a single map argument, e.g. {max_iterations: 20}"));
    if (!map) return max_iterations;
    KORVEL_TRY(read_count(*map, "max_iterations", max_iterations,
                          "algo.label_propagation `max_iterations` must be a non-negative integer"));
    return max_iterations;
}

ExecResult<FastRpOptions> parse_fastrp_args(Args args, const Params& params) {
    FastRpOptions o;
    auto map = KORVEL_TRY(single_map(args, params, "algo.fastRP takes at most one (map) argument",
                                     "algo.fastRP expects a single map argument, e.g. {dimension: 256}"));
    if (!map) return o;
    KORVEL_TRY(read_count(*map, "dimension", o.dimension, "algo.fastRP `dimension` must be a non-negative integer"));
    double strength = 0.0;
    KORVEL_TRY(read_number(*map, "normalization_strength", strength, "algo.fastRP `normalization_strength` must be a number"));
    o.normalization_strength = static_cast<float>(strength);
    KORVEL_TRY(read_count(*map, "seed", o.seed, "algo.fastRP `seed` must be a non-negative integer"));
    if (const RuntimeValue* v = lookup(*map, "iterations")) {
        auto n = non_negative_integer(*v);
        if (!n) return err(plain_message("algo.fastRP `iterations` must be a non-negative integer"));
        // N + 1 weights, held whole: the size is checked before the list is made.
        const std::string what = "algo.fastRP `iterations` " + std::to_string(*n);
        // *n is at most 2^63 - 1, so *n + 1 cannot wrap. The byte count is kept for the message
        // below, because the allocation can still fail after the check has passed.
        const uint64_t bytes = KORVEL_TRY(checked_allocation_bytes(what, {*n + 1, sizeof(float)}));
        try {
            o.iteration_weights.assign(static_cast<size_t>(*n) + 1, 1.0f);
        } catch (const std::bad_alloc&) {
            return err(allocation_refused(what, bytes));
        }
        // The first weight is zero and the others one: `iterations` 3 gives 0, 1, 1, 1, and 0
        // gives the single weight 0.
        o.iteration_weights[0] = 0.0f;
    }
    // Read after `iterations`, so an explicit list replaces the weights made from it when both are
    // given. A bad `iterations` is still refused first.
    if (const RuntimeValue* v = lookup(*map, "iteration_weights")) {
        const RuntimeList* list = v->get_if<RuntimeList>();
        if (!list) return err(plain_message("algo.fastRP `iteration_weights` must be a list of numbers"));
        // Collected aside and moved in only once every item has converted and the list is known to
        // be non-empty.
        std::vector<float> weights;
        weights.reserve(list->size());
        for (const RuntimeValue& item : *list) {
            auto n = number(item);
            if (!n) return err(plain_message("algo.fastRP `iteration_weights` must be a list of numbers"));
            weights.push_back(static_cast<float>(*n));
        }
        if (weights.empty()) return err(plain_message("algo.fastRP `iteration_weights` must be non-empty"));
        o.iteration_weights = std::move(weights);
    }
    // read_count lets 0 through, so the lower bound is checked here, after the type checks of the
    // other keys.
    if (o.dimension == 0) return err(plain_message("algo.fastRP `dimension` must be >= 1"));
    return o;
}

ExecResult<ShortestPathOptions> parse_shortest_path_args(Args args, const Params& params) {
    // `source` has no default, so unlike the other procedures a call without an argument is
    // refused, and single_map is not used.
    if (args.size() != 1)
        return err(plain_message("algo.shortest_path requires one map argument with a `source`, e.g. {source: \"<uuid>\"}"));
    RuntimeValue v = KORVEL_TRY(evaluate_argument(args[0], params));
    const RuntimeMap* map = v.get_if<RuntimeMap>();
    if (!map) return err(plain_message("algo.shortest_path expects a single map argument, e.g. {source: \"<uuid>\"}"));
    ShortestPathOptions o;
    const RuntimeValue* source = lookup(*map, "source");
    if (!source) return err(plain_message("algo.shortest_path requires a `source` (node-id string or node)"));
    // A node may be given as its id in text or as a node value, whose id is taken directly. Only
    // the text form needs parsing and can be malformed; whether the projection contains the id is
    // not checked here.
    if (const std::string* text = source->get_if<std::string>()) {
        auto id = NodeId::parse(*text);
        if (!id) return err(plain_message("algo.shortest_path `source` is not a valid node id: " + *text));
        o.source = *id;
    } else if (const NodeValue* node = source->get_if<NodeValue>()) {
        o.source = node->id;
    } else {
        return err(plain_message("algo.shortest_path `source` must be a node-id string or a node"));
    }
    if (const RuntimeValue* weighted = lookup(*map, "weighted")) {
        // Strictly a boolean: 1 or 'true' is refused, not converted.
        const bool* b = weighted->get_if<bool>();
        if (!b) return err(plain_message("algo.shortest_path `weighted` must be a boolean"));
        o.weighted = *b;
    }
    return o;
}

}  // namespace korvel::algo
