// The vector query step and the VectorSearch operator that feeds it.
#include "query/exec/walker/vector_search.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "core/query_deadline.h"
#include "query/exec/expr/evaluate.h"
#include "query/exec/expr/property_equalities.h"
#include "query/exec/expr/vector_functions.h"
#include "query/exec/walker/execute.h"
#include "query/exec/walker/handoffs.h"
#include "query/exec/walker/operators.h"
#include "storage/read/snapshot.h"

namespace korvel::walker {

namespace {

// The hidden parameter that sets the search breadth.
constexpr std::string_view kVectorEfParam = "__vector_ef";

// A non-negative Integer under the hidden parameter; anything else leaves the default.
std::optional<uint64_t> search_breadth(const Params& params) {
    auto it = params.find(kVectorEfParam);
    if (it == params.end()) return std::nullopt;
    const int64_t* n = it->second.get_if<int64_t>();
    if (!n || *n < 0) return std::nullopt;
    return static_cast<uint64_t>(*n);
}

bool is_finite_component(float f) { return (std::bit_cast<uint32_t>(f) & 0x7FFFFFFFu) <= 0x7F7FFFFFu; }

struct Candidate {
    int64_t key = 0;  // the sort key under the total order: smaller is better
    NodeId id;
    double score = 0;
    Row row;
};

bool better(const Candidate& a, const Candidate& b) {
    if (a.key != b.key) return a.key < b.key;
    return a.id < b.id;
}

ExecError from_storage_error(StorageError e) {
    if (e.is<storage_error::Timeout>()) return exec_error::Timeout{};
    return ExecError(std::move(e));
}

ExecResult<void> check_limits() {
    if (auto alive = query_deadline::check(); !alive) return err(from_storage_error(std::move(alive).error()));
    return {};
}

// Rows scored between two looks at the call's limits, and winners looked up at once.
constexpr uint64_t kRowsPerCheck = 1024;
constexpr size_t kLookupBatch = 256;

// Keeps `c` among the best k, worst on top of the heap.
void offer(std::vector<Candidate>& best, Candidate c, uint64_t k) {
    if (best.size() == k) {
        if (!better(c, best.front())) return;
        std::pop_heap(best.begin(), best.end(), better);
        best.pop_back();
    }
    best.push_back(std::move(c));
    std::push_heap(best.begin(), best.end(), better);
}

int64_t rank_key(expr::VectorMetric metric, double score) {
    return search_procs::score_order_key(metric == expr::VectorMetric::Euclidean ? score : -score);
}

// Without a predicate only the stored vectors are read: decoding every property of a label's
// rows made up most of the scan, a whole batch of rows at a time between two checks. The best
// k nodes are then looked up whole, as the rows return them.
ExecResult<std::vector<Row>> score_vectors_only(const VectorSearchRequest& r, expr::VectorMetric metric) {
    const Snapshot& snapshot = *r.snapshot;
    const std::string property(r.property);
    std::vector<Candidate> best;
    best.reserve(static_cast<size_t>(std::min<uint64_t>(r.k, 64)));
    uint64_t seen = 0;
    KORVEL_TRY(snapshot.visit_label_rows(*r.label, {property}, [&](NodeRecord record) -> ExecResult<void> {
        if (++seen % kRowsPerCheck == 0) KORVEL_TRY(check_limits());
        auto stored = record.properties.find(property);
        if (stored == record.properties.end()) return {};
        auto scored =
            expr::vector_distance(metric, RuntimeValue::from_value(stored->second), *r.query, r.query_span);
        if (!scored) return err(ExecError(std::move(scored).error()));
        // Every node is scored, so a bad stored vector is reported whatever k is.
        if (!*scored || r.k == 0) return {};
        const double score = (*scored)->score;
        offer(best, Candidate{rank_key(metric, score), record.id, score, {}}, r.k);
        return {};
    }));
    std::sort_heap(best.begin(), best.end(), better);

    const std::string node_binding(r.node_binding), score_binding(r.score_binding);
    std::vector<Row> rows;
    rows.reserve(best.size());
    for (size_t at = 0; at < best.size(); at += kLookupBatch) {
        KORVEL_TRY(check_limits());
        const size_t end = std::min(best.size(), at + kLookupBatch);
        std::vector<NodeId> ids;
        ids.reserve(end - at);
        for (size_t i = at; i < end; ++i) ids.push_back(best[i].id);
        auto records = snapshot.batch_lookup_nodes(*r.label, ids);
        if (!records) return err(from_storage_error(std::move(records).error()));
        for (size_t i = at; i < end; ++i) {
            const std::optional<NodeRecord>& record = (*records)[i - at];
            // The scan just read it from the same snapshot.
            if (!record)
                return err(ExecError(StorageError::invariant("vector scan: scored node " + best[i].id.to_string() +
                                                             " is missing from its label")));
            Row row{{node_binding, RuntimeValue::from_node_record(record->id, record->labels, record->properties)}};
            // A score named as the node replaces it, as in the whole-node scan.
            row.insert_or_assign(score_binding, RuntimeValue::float64(best[i].score));
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

}  // namespace

namespace search_procs {

ExecResult<std::vector<Row>> exact_vector_scan(const VectorSearchRequest& r) {
    if (r.metric > static_cast<uint8_t>(expr::VectorMetric::Euclidean))
        return err(runtime_error("vector search metric code " + std::to_string(r.metric) + " is unknown"));
    const auto metric = static_cast<expr::VectorMetric>(r.metric);
    if (r.label && !r.predicate) return score_vectors_only(r, metric);
    const Snapshot& snapshot = *r.snapshot;
    auto scanned = r.label ? snapshot.scan_label_with(std::nullopt, *r.label, {}) : snapshot.scan_all_nodes();
    if (!scanned) return err(from_storage_error(std::move(scanned).error()));

    const std::string node_binding(r.node_binding);
    const std::string property(r.property);
    // Only the best k are held, worst on top of the heap; every node is still scored, so a bad
    // stored vector is reported whatever k is.
    std::vector<Candidate> best;
    best.reserve(static_cast<size_t>(std::min<uint64_t>(r.k, std::min<size_t>(scanned->size(), 64))));
    for (size_t at = 0; at < scanned->size(); ++at) {
        // Each record is released once scored: freeing the whole label's records at the end
        // would be a long stretch without a check.
        if (at > 0) (*scanned)[at - 1] = NodeRecord{};
        NodeRecord& record = (*scanned)[at];
        if (auto alive = query_deadline::check(); !alive) return err(from_storage_error(std::move(alive).error()));
        Row row;
        row.emplace(node_binding, RuntimeValue::from_node_record(record.id, record.labels, record.properties));
        if (r.predicate) {
            auto keep = expr::evaluate(*r.predicate, row, *r.params);
            if (!keep) return err(ExecError(std::move(keep).error()));
            const bool* yes = keep->get_if<bool>();
            if (!yes || !*yes) continue;
        }
        const NodeValue& node = *row.begin()->second.get_if<NodeValue>();
        auto stored = node.properties.find(property);
        if (stored == node.properties.end()) continue;
        auto scored = expr::vector_distance(metric, stored->second, *r.query, r.query_span);
        if (!scored) return err(ExecError(std::move(scored).error()));
        if (!*scored) continue;
        const double score = (*scored)->score;
        if (r.k == 0) continue;
        offer(best, Candidate{rank_key(metric, score), record.id, score, std::move(row)}, r.k);
    }
    std::sort_heap(best.begin(), best.end(), better);
    std::vector<Row> rows;
    rows.reserve(best.size());
    const std::string score_binding(r.score_binding);
    for (Candidate& c : best) {
        c.row.insert_or_assign(score_binding, RuntimeValue::float64(c.score));
        rows.push_back(std::move(c.row));
    }
    return rows;
}

ExecResult<std::vector<Row>> run_vector_search(const VectorSearchRequest& r) {
    if (auto query = r.query->to_f32_list()) {
        if (!std::all_of(query->begin(), query->end(), is_finite_component))
            return err(runtime_error("vector query contains a non-finite component (NaN or infinity)"));
    }
    auto indexed = KORVEL_TRY(vector_search(r));
    if (indexed) return std::move(*indexed);
    return exact_vector_scan(r);
}

}  // namespace search_procs

RowsResult execute_vector_search(const plan::VectorSearch& op, const Frame& f) {
    const RuntimeValue query = KORVEL_TRY(expr::evaluate(op.query, Row{}, f.params));
    const uint64_t k = KORVEL_TRY(resolve_count_param(op.k, f.params, "LIMIT"));
    std::optional<std::vector<NativeFilterTerm>> native_filters;
    if (op.filter) {
        native_filters.emplace();
        expr::extract_property_equalities(*op.filter, op.variable, f.params, *native_filters);
    }
    if (!f.ctx.vector_search) return err(runtime_error("VectorSearch is not available: no vector search runner"));
    VectorSearchRequest request;
    request.snapshot = &f.snapshot;
    if (op.label) request.label = *op.label;
    request.property = op.property;
    request.query = &query;
    request.query_span = op.query.span;
    request.k = k;
    request.ef = search_breadth(f.params);
    request.metric = static_cast<uint8_t>(op.metric);
    request.node_binding = op.variable;
    request.score_binding = op.score_alias;
    request.predicate = op.filter ? &*op.filter : nullptr;
    request.native_filters = std::move(native_filters);
    request.params = &f.params;
    request.filter_candidate_cap = f.ctx.vector_filter_candidate_cap;
    return f.ctx.vector_search(request);
}

}  // namespace korvel::walker
