/*
 * Turns one search call into rows of a node and its score. The entry point at the end merges the
 * time limits, installs them for the thread and picks one of three handlers by name. Each handler
 * evaluates its map argument, reads the options, compiles the optional filter, runs the text
 * search, the vector search or both, and passes its rows to check_output_columns together with the
 * YIELD items. Hits from a text search carry only ids, so their nodes are read from the snapshot
 * afterwards, while the vector search gives rows that already hold the node.
 */
#include "query/exec/walker/search_procedures.h"

#include <array>
#include <cmath>

#include "core/native_filter.h"
#include "core/query_deadline.h"
#include "core/saturating.h"
#include "core/tokenize.h"
#include "query/exec/expr/evaluate.h"
#include "query/exec/walker/bm25_legs.h"
#include "query/exec/walker/filter_map.h"
#include "query/exec/walker/frame.h"
#include "query/exec/walker/full_text_search.h"
#include "query/exec/walker/output_columns.h"
#include "query/exec/walker/search_fusion.h"
#include "query/exec/walker/vector_search.h"
#include "storage/read/snapshot.h"

namespace korvel::walker::search_procs {
namespace {

using text::SearchHit;
using ValueRows = std::vector<std::vector<RuntimeValue>>;

// The handlers build each row in this same order, node first and score second, so a change here
// must be made in every place that pushes a row.
const std::vector<std::string> kColumns{"node", "score"};
// Hits are turned into nodes this many at a time, with one deadline check each.
constexpr size_t kLookupBatch = 256;

// In the order the unknown-option refusal lists them.
constexpr std::array<std::string_view, 7> kVectorOptions{"label", "property", "query", "k", "ef", "metric", "filter"};
constexpr std::array<std::string_view, 15> kHybridOptions{
    "label", "query_text", "text_property", "text_properties", "query_vector", "vector_property", "k", "k_dense",
    "k_sparse", "ef", "fusion", "rrf_k", "alpha", "metric", "filter"};

const RuntimeValue* find(const RuntimeMap& map, std::string_view key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

// An absent key and a value of another type both give null, so a caller that refuses on null
// covers the two cases with one message.
const std::string* string_option(const RuntimeMap& map, std::string_view key) {
    const RuntimeValue* v = find(map, key);
    return v ? v->get_if<std::string>() : nullptr;
}

// A present `key` that is a non-negative Integer; absent: none.
ExecResult<std::optional<uint64_t>> count_option(const RuntimeMap& map, std::string_view key, const std::string& refusal) {
    const RuntimeValue* v = find(map, key);
    if (!v) return std::optional<uint64_t>();
    const int64_t* n = v->get_if<int64_t>();
    // Only an Integer is accepted: 5 passes, while 5.0 and "5" are refused. The sign is checked
    // first because -1 cast to unsigned would become the largest count.
    if (!n || *n < 0) return err(plain_message(refusal));
    return std::optional<uint64_t>(static_cast<uint64_t>(*n));
}

// Works on bytes and changes only A to Z, so the result does not depend on the locale and the
// bytes of multi-byte characters stay as they are.
std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Text properties from `text_properties` when present, else `text_property`.
ExecResult<std::vector<std::string>> text_properties_of(const RuntimeMap& map, const std::string& procedure,
                                                        const std::string& missing) {
    // The list wins when both keys are given, and a malformed list is refused rather than replaced
    // by `text_property`.
    if (const RuntimeValue* list = find(map, "text_properties")) {
        const RuntimeList* items = list->get_if<RuntimeList>();
        if (!items) return err(plain_message(procedure + " `text_properties` must be a list of strings"));
        std::vector<std::string> out;
        out.reserve(items->size());
        for (const RuntimeValue& item : *items) {
            const std::string* s = item.get_if<std::string>();
            if (!s) return err(plain_message(procedure + " `text_properties` must be a list of strings"));
            out.push_back(*s);
        }
        // Refused here so that the searches get at least one property to look in.
        if (out.empty()) return err(plain_message(procedure + " `text_properties` must be non-empty"));
        return out;
    }
    if (const RuntimeValue* one = find(map, "text_property")) {
        const std::string* s = one->get_if<std::string>();
        if (!s) return err(plain_message(procedure + " `text_property` must be a string"));
        return std::vector<std::string>{*s};
    }
    return err(plain_message(missing));
}

// The compiled `filter` option with what the legs need beside the predicate.
struct Filter {
    // Empty when the call is unfiltered; the handlers choose between the plain and the filtered
    // search by it. The searches take its address, so this struct must outlive them.
    std::optional<cypher::Expr> predicate;
    std::vector<std::string> properties;  // the filter map's keys, in key order
    std::vector<NativeFilterTerm> native;
};

ExecResult<Filter> compile_filter(const RuntimeMap& map) {
    Filter f;
    const RuntimeValue* value = find(map, "filter");
    f.predicate = KORVEL_TRY(parse_filter_map(value));
    if (f.predicate) {
        // Relies on parse_filter_map giving a predicate only for a map value: neither `value` nor
        // the result of get_if is checked before it is dereferenced.
        for (const auto& [key, unused] : *value->get_if<RuntimeMap>()) f.properties.push_back(key);
        f.native = native_filter_terms_from_map(value);
    }
    return f;
}

// Only a Boolean true lets the row through; null, false and values of other types reject it. A
// failing evaluation is returned as an error and not counted as a rejection.
ExecResult<bool> passes(const cypher::Expr& predicate, const Row& row, const Params& params) {
    auto keep = expr::evaluate(predicate, row, params);
    if (!keep) return err(ExecError(std::move(keep).error()));
    const bool* yes = keep->get_if<bool>();
    return yes && *yes;
}

RuntimeValue node_of(const NodeRecord& r) { return RuntimeValue::from_node_record(r.id, r.labels, r.properties); }

// The hits that still name a node of the label, in order, as [node, score].
ExecResult<ValueRows> resolve_batches(const Snapshot& snapshot, std::string_view label, const std::vector<SearchHit>& hits) {
    ValueRows rows;
    rows.reserve(hits.size());
    // With 600 hits the batches cover 0 to 255, 256 to 511 and 512 to 599, so a time-out is
    // noticed after at most one batch of reads.
    for (size_t at = 0; at < hits.size(); at += kLookupBatch) {
        KORVEL_TRY(check_query_deadline());
        const size_t end = std::min(hits.size(), at + kLookupBatch);
        std::vector<NodeId> ids;
        ids.reserve(end - at);
        for (size_t i = at; i < end; ++i) ids.push_back(hits[i].node_id);
        auto records = KORVEL_TRY(storage_read(snapshot.batch_lookup_nodes(label, ids)));
        for (size_t i = at; i < end; ++i) {
            // The lookup answers by position, so records[i - at] belongs to hits[i]: in the second
            // batch hit 300 is record 44. An empty slot drops the hit, and the result may then be
            // shorter than `hits`.
            const auto& record = records[i - at];
            if (record) rows.push_back({node_of(*record), RuntimeValue::float64(hits[i].score)});
        }
    }
    return rows;
}

// Chooses among three searches: without a filter bm25_search, with or without a `k`; with a filter
// and a `k` filtered_bm25_search; with a filter but no `k` full_text_search. All three give hits
// that resolve_batches then turns into rows in the same order.
ExecResult<std::vector<Row>> call_bm25(const ProcedureCall& call) {
    constexpr const char* kName = "search.bm25";
    if (call.args.size() != 1)
        return err(plain_message("search.bm25 requires one map argument, e.g. {label: 'Note', text_property: 'body', query: $q}"));
    // The row is empty, so the argument can use query parameters but no variables bound earlier in
    // the query.
    auto value = expr::evaluate(call.args[0], Row{}, call.params);
    if (!value) return err(ExecError(std::move(value).error()));
    const RuntimeMap* map = value->get_if<RuntimeMap>();
    if (!map)
        return err(plain_message("search.bm25 expects a single map argument, e.g. {label: 'Note', text_property: 'body', query: $q}"));

    const std::string* label = string_option(*map, "label");
    if (!label) return err(plain_message("search.bm25 requires a `label` string"));
    const std::string* query = string_option(*map, "query");
    if (!query) return err(plain_message("search.bm25 requires a `query` string"));
    const std::vector<std::string> properties = KORVEL_TRY(text_properties_of(
        *map, kName, "search.bm25 requires `text_property` (string) or `text_properties` (list)"));
    const std::optional<uint64_t> k =
        KORVEL_TRY(count_option(*map, "k", "search.bm25 `k` must be a non-negative integer"));
    const Filter filter = KORVEL_TRY(compile_filter(*map));

    std::vector<SearchHit> hits;
    // An absent `k` is passed on as none and not replaced by a default, unlike in the other two
    // procedures, where it becomes 10.
    if (!filter.predicate) {
        hits = KORVEL_TRY(bm25_search(BM25Request{k, &call.snapshot, *label, properties, *query}));
    } else if (k) {
        hits = KORVEL_TRY(filtered_bm25_search(TextLegRequest{*k, &call.snapshot, *label, properties, *query,
                                                              &*filter.predicate, &call.params, filter.properties,
                                                              filter.native, call.text_filter_candidate_cap}));
    } else {
        std::vector<std::string> sorted = properties;
        // std::unique removes only neighbouring repeats, so the sort has to come first: title,
        // body, title becomes body, title. The list is a copy because `properties` is const and
        // the other branches use it as given.
        std::sort(sorted.begin(), sorted.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        const text::Bm25QueryTerms parsed = text::parse_bm25_query(*query);
        // The nullopt stands where a limit would go, as this branch is reached only when the call
        // gave no `k`. The filter holds addresses of the predicate and the params, both of which
        // live until the handler returns.
        hits = KORVEL_TRY(::korvel::search_procs::full_text_search(
            std::nullopt, call.snapshot, *label, sorted, text::FullTextQuery{parsed.terms, parsed.phrases, parsed.prefixes},
            ::korvel::search_procs::FullTextFilter{&*filter.predicate, &call.params, filter.properties}));
    }
    ValueRows rows = KORVEL_TRY(resolve_batches(call.snapshot, *label, hits));
    return check_output_columns(kName, kColumns, call.yields, std::move(rows));
}

// The vector step's request for `query` over `label`.`property`; the strings stay borrowed.
VectorSearchRequest vector_request(const ProcedureCall& call, const std::string& label, const std::string& property,
                                   const RuntimeValue& query, uint64_t k, std::optional<uint64_t> ef, uint8_t metric,
                                   const Filter& filter) {
    VectorSearchRequest r;
    // The snapshot, query value, predicate and params are stored by address, so the caller must
    // keep them alive until run_vector_search has returned. Both callers hold them in locals or in
    // `call`.
    r.snapshot = &call.snapshot;
    r.label = label;
    r.property = property;
    r.query = &query;
    r.k = k;
    r.ef = ef;
    r.metric = metric;
    // These two names are a contract: call_vector and rows_to_hits look the results up under them,
    // and call_hybrid binds the same names when it evaluates the predicate again.
    r.node_binding = "node";
    r.score_binding = "score";
    r.predicate = filter.predicate ? &*filter.predicate : nullptr;
    if (filter.predicate) r.native_filters = filter.native;
    r.params = &call.params;
    return r;
}

// Reads and checks the options, then runs one vector search, whose rows already hold the node and
// the score. No snapshot lookup follows; the two values are moved out of each row into column
// order.
ExecResult<std::vector<Row>> call_vector(const ProcedureCall& call) {
    constexpr const char* kName = "search.vector";
    const RuntimeValue value = KORVEL_TRY(single_map_argument(call.args, call.params, kName, kVectorOptions));
    // The dereference holds because single_map_argument returns only values that are maps. `map`
    // and the strings found in it point into `value`, which therefore has to stay in scope for the
    // whole handler.
    const RuntimeMap& map = *value.get_if<RuntimeMap>();
    const std::string* label = string_option(map, "label");
    if (!label) return err(plain_message("search.vector requires a `label` string"));
    const std::string* property = string_option(map, "property");
    if (!property) return err(plain_message("search.vector requires a `property` string"));
    const RuntimeValue* query_value = find(map, "query");
    // A missing `query` and one that cannot be read as a list of floats both leave `list` empty
    // and share one refusal.
    std::optional<std::vector<float>> list = query_value ? query_value->to_f32_list() : std::nullopt;
    if (!list) return err(plain_message("search.vector requires a `query` vector (list or vector())"));
    const uint64_t k =
        KORVEL_TRY(count_option(map, "k", "search.vector `k` must be a non-negative integer")).value_or(10);
    const std::optional<uint64_t> ef =
        KORVEL_TRY(count_option(map, "ef", "search.vector `ef` must be a non-negative integer"));
    const uint8_t metric = KORVEL_TRY(parse_metric_option(find(map, "metric")));
    const Filter filter = KORVEL_TRY(compile_filter(map));

    // Rebuilt from the converted floats, so a plain list and a vector() reach the search in the
    // same form.
    const RuntimeValue query = RuntimeValue::vector(std::move(*list));
    std::vector<Row> found =
        KORVEL_TRY(run_vector_search(vector_request(call, *label, *property, query, k, ef, metric, filter)));
    ValueRows rows;
    rows.reserve(found.size());
    for (Row& row : found) {
        // Moves the value out of the row, so each name may be taken once per row. A missing
        // binding gives null rather than an error.
        auto take = [&row](const char* name) {
            auto it = row.find(name);
            return it == row.end() ? RuntimeValue::null() : std::move(it->second);
        };
        rows.push_back({take("node"), take("score")});
    }
    return check_output_columns(kName, kColumns, call.yields, std::move(rows));
}

// Runs the dense leg, the sparse leg or both, fuses their hits into one ranking, and walks down
// that ranking reading nodes until `k` rows are filled. The legs fetch more than `k` hits by
// default, since fusion can lift a node that neither leg ranks near the top and some hits may be
// dropped during the walk.
ExecResult<std::vector<Row>> call_hybrid(const ProcedureCall& call) {
    constexpr const char* kName = "search.hybrid";
    const RuntimeValue value = KORVEL_TRY(single_map_argument(call.args, call.params, kName, kHybridOptions));
    const RuntimeMap& map = *value.get_if<RuntimeMap>();
    const std::string* label = string_option(map, "label");
    if (!label) return err(plain_message("search.hybrid requires a `label` string"));
    const uint64_t k = KORVEL_TRY(option_count(map, "k")).value_or(10);
    const std::optional<uint64_t> ef = KORVEL_TRY(option_count(map, "ef"));
    const uint8_t metric = KORVEL_TRY(parse_metric_option(find(map, "metric")));
    const Filter filter = KORVEL_TRY(compile_filter(map));
    const std::string fusion = ascii_lower(fusion_or_default(string_option(map, "fusion")));
    const double rrf_k = KORVEL_TRY(option_number(map, "rrf_k")).value_or(60.0);
    // Written so that NaN fails too: NaN would make every fused score NaN.
    if (!(rrf_k > 0.0)) return err(plain_message("search.hybrid `rrf_k` must be > 0"));
    // Every contribution would be 0 and the ranking plain NodeId order.
    if (std::isinf(rrf_k)) return err(plain_message("search.hybrid `rrf_k` must be finite"));
    const double alpha = KORVEL_TRY(option_number(map, "alpha")).value_or(0.5);
    // NaN fails both comparisons and is refused too. An alpha of 0.7 weights the dense scores by
    // 0.7 and the sparse ones by 0.3 in linear fusion; reciprocal rank fusion does not use it.
    if (!(alpha >= 0.0 && alpha <= 1.0)) return err(plain_message("search.hybrid `alpha` must be in [0, 1]"));
    // With the default `k` of 10 each leg fetches 80 hits. Saturating keeps a huge `k` from
    // wrapping round to a small number and starving the legs.
    const uint64_t by_default = saturating_mul(k, uint64_t{8});
    const uint64_t k_dense = KORVEL_TRY(option_count(map, "k_dense")).value_or(by_default);
    const uint64_t k_sparse = KORVEL_TRY(option_count(map, "k_sparse")).value_or(by_default);

    const bool dense = option_present(map, "query_vector");
    const bool sparse = option_present(map, "query_text");
    // Compares presence, so exactly one of the two options is refused, while neither is fine as
    // long as the sparse leg is there.
    if (dense != option_present(map, "vector_property"))
        return err(plain_message("search.hybrid dense leg needs both `query_vector` and `vector_property`"));
    if (!dense && !sparse)
        return err(plain_message("search.hybrid needs a dense leg (query_vector + vector_property) and/or a sparse leg "
                                 "(query_text + text_property/properties)"));

    // Stays empty when its leg is not asked for. An empty list adds nothing in either fusion, so
    // the other leg then decides the ranking alone.
    std::vector<SearchHit> dense_hits;
    if (dense) {
        std::optional<std::vector<float>> list = find(map, "query_vector")->to_f32_list();
        if (!list) return err(plain_message("search.hybrid `query_vector` must be a list or vector()"));
        const std::string* property = string_option(map, "vector_property");
        if (!property) return err(plain_message("search.hybrid `vector_property` must be a string"));
        const RuntimeValue query = RuntimeValue::vector(std::move(*list));
        dense_hits = rows_to_hits(
            KORVEL_TRY(run_vector_search(vector_request(call, *label, *property, query, k_dense, ef, metric, filter))));
    }
    std::vector<SearchHit> sparse_hits;
    if (sparse) {
        // option_present has only shown that the key exists; its type is checked here, when the
        // leg is about to use it.
        const std::string* text = string_option(map, "query_text");
        if (!text) return err(plain_message("search.hybrid `query_text` must be a string"));
        const std::vector<std::string> properties = KORVEL_TRY(hybrid_text_properties(map));
        if (filter.predicate) {
            sparse_hits = KORVEL_TRY(filtered_bm25_search(TextLegRequest{k_sparse, &call.snapshot, *label, properties,
                                                                         *text, &*filter.predicate, &call.params,
                                                                         filter.properties, filter.native,
                                                                         call.text_filter_candidate_cap}));
        } else {
            sparse_hits = KORVEL_TRY(bm25_search(BM25Request{k_sparse, &call.snapshot, *label, properties, *text}));
        }
    }

    std::vector<SearchHit> fused;
    if (fusion == "rrf") fused = hybrid::fuse_rrf(dense_hits, sparse_hits, rrf_k);
    else if (fusion == "linear") fused = hybrid::fuse_linear(dense_hits, sparse_hits, alpha, 1.0 - alpha);
    else return err(plain_message("unknown fusion `" + fusion + "` (rrf|linear)"));

    ValueRows rows;
    // Bounded by the number of fused hits, so a very large `k` does not reserve memory for rows
    // that cannot exist.
    rows.reserve(static_cast<size_t>(std::min<uint64_t>(k, fused.size())));
    for (const SearchHit& hit : fused) {
        // Counts rows and not hits, so a dropped hit is made up for by the next one in the
        // ranking. With `k` 0 the loop ends before its first lookup.
        if (rows.size() >= k) break;
        KORVEL_TRY(check_query_deadline());
        // Nodes are read one by one, so none is read once the last row is filled. A node no longer
        // found under the label is skipped.
        auto record = KORVEL_TRY(storage_read(call.snapshot.lookup_node(*label, hit.node_id)));
        if (!record) continue;
        RuntimeValue node = node_of(*record);
        // Checks the predicate again on the node as read here and with the fused score bound, not
        // the score of a leg. The row takes a copy of `node`, because the original is moved into
        // the result afterwards.
        if (filter.predicate) {
            Row row;
            row.emplace("node", node);
            row.emplace("score", RuntimeValue::float64(hit.score));
            if (!KORVEL_TRY(passes(*filter.predicate, row, call.params))) continue;
        }
        rows.push_back({std::move(node), RuntimeValue::float64(hit.score)});
    }
    return check_output_columns(kName, kColumns, call.yields, std::move(rows));
}

}  // namespace

// Evaluates the argument with parameters only and checks every key before the caller reads an
// option. Callers rely on the success value being a map and dereference it unchecked. An unknown
// key is refused by name together with the full list, in the order of `allowed`.
ExecResult<RuntimeValue> single_map_argument(std::span<const cypher::Expr> args, const Params& params,
                                             std::string_view procedure, std::span<const std::string_view> allowed) {
    const std::string name(procedure);
    if (args.size() != 1) return err(plain_message(name + " requires one map argument"));
    auto value = expr::evaluate(args[0], Row{}, params);
    if (!value) return err(ExecError(std::move(value).error()));
    const RuntimeMap* map = value->get_if<RuntimeMap>();
    if (!map) return err(plain_message(name + " expects a single map argument"));
    for (const auto& [key, unused] : *map) {
        if (std::find(allowed.begin(), allowed.end(), key) != allowed.end()) continue;
        std::string listed;
        for (std::string_view a : allowed) {
            if (!listed.empty()) listed += ", ";
            listed += a;
        }
        return err(plain_message(name + " does not recognise the option `" + key + "`; allowed options: " + listed));
    }
    // `map` points into `value` and must not be used after this move; callers take their own
    // pointer from the value they receive.
    return std::move(*value);
}

ExecResult<uint8_t> parse_metric_option(const RuntimeValue* metric) {
    if (!metric) return uint8_t{0};
    const std::string* text = metric->get_if<std::string>();
    if (!text) return err(plain_message("`metric` must be a string"));
    const std::string name = ascii_lower(*text);
    // The numbers go unchanged into VectorSearchRequest::metric, so they must stay in step with
    // what the vector search reads there.
    if (name == "cosine") return uint8_t{0};
    if (name == "dot" || name == "dot_product") return uint8_t{1};
    if (name == "euclidean" || name == "l2") return uint8_t{2};
    return err(plain_message("unknown metric `" + name + "` (cosine|dot|euclidean)"));
}

ExecResult<std::vector<std::string>> hybrid_text_properties(const RuntimeMap& options) {
    return text_properties_of(options, "search.hybrid",
                              "search.hybrid sparse leg requires `text_property` or `text_properties`");
}

ExecResult<std::optional<double>> option_number(const RuntimeMap& options, std::string_view key) {
    const RuntimeValue* v = find(options, key);
    if (!v) return std::optional<double>();
    // An Integer is widened, so `rrf_k: 60` and `rrf_k: 60.0` mean the same; beyond 2^53 the
    // conversion may round. NaN and infinity pass, which is why call_hybrid checks the range
    // itself.
    if (const int64_t* n = v->get_if<int64_t>()) return std::optional<double>(static_cast<double>(*n));
    if (const double* d = v->get_if<double>()) return std::optional<double>(*d);
    return err(plain_message("search.hybrid `" + std::string(key) + "` must be a number"));
}

ExecResult<std::optional<uint64_t>> option_count(const RuntimeMap& options, std::string_view key) {
    return count_option(options, key, "search.hybrid `" + std::string(key) + "` must be a non-negative integer");
}

// Looks only for the key: one that holds null counts as present, and its value is judged where it
// is read.
bool option_present(const RuntimeMap& options, std::string_view key) { return find(options, key) != nullptr; }

std::string fusion_or_default(const std::string* fusion) { return fusion ? *fusion : std::string("rrf"); }

// Keeps the order of the rows, which matters because reciprocal rank fusion uses the position as
// the rank and linear fusion takes the first and last scores as the range.
std::vector<SearchHit> rows_to_hits(const std::vector<Row>& rows) {
    std::vector<SearchHit> hits;
    hits.reserve(rows.size());
    for (const Row& row : rows) {
        auto node = row.find("node");
        auto score = row.find("score");
        if (node == row.end() || score == row.end()) continue;
        const NodeValue* n = node->second.get_if<NodeValue>();
        if (!n) continue;
        if (const double* d = score->second.get_if<double>()) hits.push_back({n->id, *d});
        else if (const int64_t* i = score->second.get_if<int64_t>()) hits.push_back({n->id, static_cast<double>(*i)});
    }
    return hits;
}

// Expects the name without its `search.` prefix. The limits are merged and installed before the
// name is looked at, so the three handlers run under the same rules.
ExecResult<std::vector<Row>> execute_search_procedure(const ProcedureCall& call) {
    // The steps below the call check the thread's limits: the call's own deadline and the read's
    // cancellation count there too, the earliest deadline winning.
    query_deadline::Limits limits = query_deadline::installed();
    const query_deadline::Limits read = call.read_context.limits();
    // Either deadline replaces the current one only when it is earlier: with 9 s installed, 5 s
    // for the read and 3 s for the call, 3 s is left. An absent deadline changes nothing.
    for (const auto& at : {read.deadline, call.deadline})
        if (at && (!limits.deadline || *at < *limits.deadline)) limits.deadline = at;
    // A cancellation already installed on the thread is kept; the read's own is used only when
    // there is none.
    if (!limits.cancel) limits.cancel = read.cancel;
    // Has to be a named local: an unnamed object would be destroyed at the end of this statement,
    // and the handlers would run without the merged limits.
    const query_deadline::Scope installed(std::move(limits));
    if (call.name == "bm25") return call_bm25(call);
    if (call.name == "vector") return call_vector(call);
    if (call.name == "hybrid") return call_hybrid(call);
    return err(plain_message("unknown procedure `search." + std::string(call.name) +
                             "` (supported: search.bm25, search.vector, search.hybrid)"));
}

}  // namespace korvel::walker::search_procs
