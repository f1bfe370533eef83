// Aggregation and ORDER BY ... LIMIT straight over a node scan that reads only the properties
// the statement uses: no row map, node value or group of rows per scanned node. The scan, its
// filters and the row caps run as the general path runs them, so rows, errors and their order
// are the general path's; evaluation errors past the filters hand the statement back to it.
#include <algorithm>
#include <unordered_map>

#include "core/stable_sort.h"
#include "query/exec/expr/evaluate.h"
#include "query/exec/walker/aggregate.h"
#include "query/exec/walker/fast_paths.h"
#include "query/exec/walker/operators.h"
#include "query/exec/walker/sort.h"
#include "query/exec/walker/value_order.h"
#include "query/plan/expr_walk.h"
#include "storage/read/snapshot.h"

namespace korvel::walker {

namespace {

using AggKind = plan::AggregateFunction::Kind;
// The statement's rows, or nothing when it is handed back to the general path.
using Folded = std::optional<Rows>;

// Past this many rows kept, reading each winner back by id stops paying.
constexpr uint64_t kMaxTopK = 4096;

// The property `e` is, when it is exactly `variable.p`.
const std::string* plain_property(const cypher::Expr& e, const std::string& variable) {
    const auto* access = e.get_if<cypher::PropertyAccess>();
    const auto* base = access && access->target ? access->target->get_if<cypher::Variable>() : nullptr;
    return base && base->name.name == variable ? &access->key.name : nullptr;
}

// Adds to `props` the properties `e` reads of `variable`; false when it may read the variable
// any other way (whole, through a pattern, or under a binder that could rename it), as then a
// node holding only those properties could change the answer.
bool add_property_reads(const cypher::Expr& e, const std::string& variable, std::vector<std::string>& props) {
    // The walk visits a property read's target after the read itself: that use is not bare.
    std::vector<const cypher::Expr*> targets;
    return plan::walk_expr(e, plan::Reach::Patterns, [&](const cypher::Expr& x) {
        if (const std::string* p = plain_property(x, variable)) {
            if (std::find(props.begin(), props.end(), *p) == props.end()) props.push_back(*p);
            targets.push_back(x.get_if<cypher::PropertyAccess>()->target.get());
            return true;
        }
        if (const auto* v = x.get_if<cypher::Variable>())
            return v->name.name != variable || std::find(targets.begin(), targets.end(), &x) != targets.end();
        return !(x.is<cypher::PatternPredicate>() || x.is<cypher::ExistsSubquery>() ||
                 x.is<cypher::PatternComprehension>() || x.is<cypher::ListComprehension>() ||
                 x.is<cypher::Quantifier>() || x.is<cypher::Reduce>());
    });
}

// The properties read that the scan's own projection keeps: the others are null on its rows.
std::vector<std::string> within_projection(const plan::NodeScan& scan, std::vector<std::string> props) {
    if (!scan.projection) return props;
    const std::vector<std::string>& kept = *scan.projection;
    std::erase_if(props, [&](const std::string& p) { return std::find(kept.begin(), kept.end(), p) == kept.end(); });
    return props;
}

// The labelled or unlabelled scan under a chain of Filters, the filters outermost first.
const plan::NodeScan* scan_below_filters(const plan::LogicalPlan* p, std::vector<const plan::Filter*>& filters) {
    while (p) {
        if (const auto* filter = p->get_if<plan::Filter>()) {
            filters.push_back(filter);
            p = filter->input.get();
        } else {
            return p->get_if<plan::NodeScan>();
        }
    }
    return nullptr;
}

// The scanned nodes holding only the properties the statement reads, with the scan's and the
// filters' row caps checked as the general path checks them and the filters applied in its order.
class SlimScan {
public:
    SlimScan(const plan::NodeScan& scan, const Frame& f) : scan_(scan), f_(f) {}

    ExecResult<void> run(const std::vector<std::string>& props, const std::vector<const plan::Filter*>& filters) {
        auto scanned = scan_.label ? f_.snapshot.scan_label_with(props, *scan_.label, scan_.predicates)
                                   : f_.snapshot.scan_all_nodes(props, scan_.predicates);
        nodes_ = KORVEL_TRY(storage_read(std::move(scanned)));
        KORVEL_TRY(check_row_cap(nodes_.size()));
        kept_.resize(nodes_.size());
        for (size_t i = 0; i < kept_.size(); ++i) kept_[i] = i;
        DeadlineTicker ticker(f_);
        // The innermost filter first, over every row, as the operators run.
        for (auto it = filters.rbegin(); it != filters.rend(); ++it) {
            KORVEL_TRY(check_deadline(f_));
            size_t out = 0;
            for (size_t i : kept_) {
                KORVEL_TRY(ticker.tick());
                const RuntimeValue v = KORVEL_TRY(expr::evaluate((*it)->predicate, row_of(i), f_.params));
                const bool* b = v.get_if<bool>();
                if (b && *b) kept_[out++] = i;
            }
            kept_.resize(out);
            KORVEL_TRY(check_row_cap(kept_.size()));
        }
        return {};
    }

    const std::vector<size_t>& kept() const { return kept_; }
    const NodeRecord& node(size_t i) const { return nodes_[i]; }

    // The general path's row for node i, as far as the statement reads it; valid until the next call.
    const Row& row_of(size_t i) {
        const NodeRecord& r = nodes_[i];
        row_.insert_or_assign(scan_.variable, RuntimeValue::from_node_record(r.id, r.labels, r.properties, true));
        return row_;
    }

    // `e` for node i: a plain property read straight from the record, anything else evaluated.
    expr::EvalResult<RuntimeValue> value(const cypher::Expr& e, size_t i) {
        if (const std::string* p = plain_property(e, scan_.variable)) {
            const PropertyMap& props = nodes_[i].properties;
            auto it = props.find(*p);
            return it == props.end() ? RuntimeValue::null() : RuntimeValue::from_value(it->second);
        }
        return expr::evaluate(e, row_of(i), f_.params);
    }

private:
    const plan::NodeScan& scan_;
    const Frame& f_;
    std::vector<NodeRecord> nodes_;
    std::vector<size_t> kept_;
    Row row_;
};

// One aggregate's running state, updated row by row as aggregate_statistics would over the
// group's rows in the same order.
struct Running {
    uint64_t count = 0;  // values seen (rows for count(*))
    int64_t whole = 0;
    double real = 0;
    bool floating = false;
    std::optional<RuntimeValue> best;
};

bool streamable(const plan::AggregateFunction& fn) {
    switch (fn.kind) {
        case AggKind::Count: return !fn.distinct;
        case AggKind::Sum:
        case AggKind::Avg: return !fn.distinct && fn.arg.has_value();
        case AggKind::Min:
        case AggKind::Max: return fn.arg.has_value();
        default: return false;
    }
}

// Folds one value in; false where the general path would fail (its message is its own to give).
bool fold(const plan::AggregateFunction& fn, Running& r, RuntimeValue v) {
    if (v.is_null()) return true;
    switch (fn.kind) {
        case AggKind::Count: ++r.count; return true;
        case AggKind::Sum:
        case AggKind::Avg:
            ++r.count;
            if (const int64_t* i = v.get_if<int64_t>()) {
                if (r.floating) {
                    r.real += static_cast<double>(*i);
                    return true;
                }
                return !__builtin_add_overflow(r.whole, *i, &r.whole);
            }
            if (const double* d = v.get_if<double>()) {
                if (!r.floating) {
                    r.floating = true;
                    r.real = static_cast<double>(r.whole);
                }
                r.real += *d;
                return true;
            }
            return false;
        case AggKind::Min:
        case AggKind::Max:
            // min keeps the earlier of equal values, max the later one.
            if (!r.best) {
                r.best = std::move(v);
            } else {
                const auto c = compare_values(*r.best, v);
                if (fn.kind == AggKind::Min ? c > 0 : c <= 0) r.best = std::move(v);
            }
            return true;
        default: return false;
    }
}

RuntimeValue result_of(const plan::AggregateFunction& fn, Running& r) {
    switch (fn.kind) {
        case AggKind::Count: return RuntimeValue::integer(static_cast<int64_t>(r.count));
        case AggKind::Sum: return r.floating ? RuntimeValue::float64(r.real) : RuntimeValue::integer(r.whole);
        case AggKind::Avg: {
            if (r.count == 0) return RuntimeValue::null();
            const double total = r.floating ? r.real : static_cast<double>(r.whole);
            return RuntimeValue::float64(total / static_cast<double>(r.count));
        }
        default: return r.best ? std::move(*r.best) : RuntimeValue::null();
    }
}

struct GroupState {
    std::vector<RuntimeValue> values;
    std::vector<Running> running;
};

}  // namespace

ExecResult<std::optional<Rows>> aggregate_over_scan(const plan::Aggregate& op, const Frame& f) {
    std::vector<const plan::Filter*> filters;
    const plan::NodeScan* scan = scan_below_filters(op.input.get(), filters);
    if (!scan) return Folded();
    std::vector<std::string> props;
    for (const plan::Filter* filter : filters)
        if (!add_property_reads(filter->predicate, scan->variable, props)) return Folded();
    for (const plan::GroupKey& g : op.group_keys)
        if (!add_property_reads(g.expr, scan->variable, props)) return Folded();
    // count(*) and count(v) count rows: a scanned node is never null.
    std::vector<bool> counts_rows;
    for (const plan::AggregateItem& a : op.aggregates) {
        if (!streamable(a.function)) return Folded();
        const cypher::Variable* whole = a.function.arg ? a.function.arg->get_if<cypher::Variable>() : nullptr;
        counts_rows.push_back(a.function.kind == AggKind::Count &&
                              (!a.function.arg || (whole && whole->name.name == scan->variable)));
        if (counts_rows.back()) continue;
        if (a.function.arg && !add_property_reads(*a.function.arg, scan->variable, props)) return Folded();
    }
    SlimScan nodes(*scan, f);
    KORVEL_TRY(nodes.run(within_projection(*scan, props), filters));

    std::unordered_map<std::string, GroupState> groups;
    std::string key;
    std::vector<RuntimeValue> values;
    values.reserve(op.group_keys.size());
    DeadlineTicker ticker(f);
    for (size_t i : nodes.kept()) {
        KORVEL_TRY(ticker.tick());
        key.clear();
        values.clear();
        for (const plan::GroupKey& g : op.group_keys) {
            auto v = nodes.value(g.expr, i);
            if (!v) return Folded();
            values.push_back(std::move(*v));
            RuntimeValue::canonical_key(key, values.back());
            key += '|';
        }
        auto [it, created] = groups.try_emplace(key);
        GroupState& g = it->second;
        if (created) {
            g.values = values;
            g.running.resize(op.aggregates.size());
        }
        for (size_t a = 0; a < op.aggregates.size(); ++a) {
            const plan::AggregateFunction& fn = op.aggregates[a].function;
            if (counts_rows[a]) {
                ++g.running[a].count;
                continue;
            }
            auto v = nodes.value(*fn.arg, i);
            if (!v || !fold(fn, g.running[a], std::move(*v))) return Folded();
        }
    }

    Rows out;
    if (op.group_keys.empty() && groups.empty()) {
        Row row;
        for (const plan::AggregateItem& a : op.aggregates)
            row.insert_or_assign(a.name, KORVEL_TRY(aggregate_statistics(a.function, {}, f.params)));
        out.push_back(std::move(row));
        return Folded(std::move(out));
    }
    // Groups in the byte order of their keys, as the general path lists them.
    std::vector<std::pair<const std::string*, GroupState*>> ordered;
    ordered.reserve(groups.size());
    for (auto& [k, g] : groups) ordered.emplace_back(&k, &g);
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    out.reserve(ordered.size());
    for (auto& [k, g] : ordered) {
        Row row;
        for (size_t i = 0; i < op.group_keys.size(); ++i)
            row.insert_or_assign(op.group_keys[i].name, std::move(g->values[i]));
        for (size_t a = 0; a < op.aggregates.size(); ++a)
            row.insert_or_assign(op.aggregates[a].name, result_of(op.aggregates[a].function, g->running[a]));
        out.push_back(std::move(row));
    }
    return Folded(std::move(out));
}

ExecResult<std::optional<Rows>> top_k_over_scan(const plan::LogicalPlan& input, const std::vector<plan::SortKey>& keys,
                                                uint64_t k, const Frame& f) {
    const plan::NodeScan* scan = input.get_if<plan::NodeScan>();
    if (!scan || !scan->label || keys.empty() || k == 0 || k > kMaxTopK) return Folded();
    std::vector<std::string> props;
    for (const plan::SortKey& key : keys)
        if (!add_property_reads(key.expr, scan->variable, props)) return Folded();

    SlimScan nodes(*scan, f);
    KORVEL_TRY(nodes.run(within_projection(*scan, props), {}));
    auto descending = std::make_shared<std::vector<bool>>();
    for (const plan::SortKey& key : keys) descending->push_back(key.descending);
    // The bounded sort's candidates and order; the payload stays empty, the arrival number
    // naming the node.
    auto less = [](const SortCandidate& x, const SortCandidate& y) { return order_by_compare(x, y) < 0; };
    std::vector<SortCandidate> heap;
    heap.reserve(static_cast<size_t>(std::min<uint64_t>(k, nodes.kept().size())));
    DeadlineTicker ticker(f);
    SortCandidate c;
    c.descending = descending;
    for (size_t i : nodes.kept()) {
        KORVEL_TRY(ticker.tick());
        c.keys.clear();
        for (const plan::SortKey& key : keys) {
            auto v = nodes.value(key.expr, i);
            if (!v) return Folded();
            c.keys.push_back(std::move(*v));
        }
        c.seq = i;
        if (heap.size() < k) {
            heap.push_back(c);
            std::push_heap(heap.begin(), heap.end(), less);
        } else if (less(c, heap.front())) {
            std::pop_heap(heap.begin(), heap.end(), less);
            std::swap(heap.back(), c);
            std::push_heap(heap.begin(), heap.end(), less);
        }
    }
    korvel::stable_sort(heap.begin(), heap.end(), less);

    // The winners as the scan would have given them: read back whole (or as projected) by id.
    std::vector<NodeId> ids;
    ids.reserve(heap.size());
    for (const SortCandidate& w : heap) ids.push_back(nodes.node(static_cast<size_t>(w.seq)).id);
    auto read = scan->projection ? f.snapshot.batch_lookup_nodes_projected(*scan->label, ids, *scan->projection)
                                 : f.snapshot.batch_lookup_nodes(*scan->label, ids);
    const auto found = KORVEL_TRY(storage_read(std::move(read)));
    if (found.size() != ids.size()) return Folded();
    Rows rows;
    rows.reserve(found.size());
    for (const std::optional<NodeRecord>& r : found) {
        if (!r) return Folded();
        Row row;
        row.emplace(scan->variable,
                    RuntimeValue::from_node_record(r->id, r->labels, r->properties, scan->projection.has_value()));
        rows.push_back(std::move(row));
    }
    return Folded(std::move(rows));
}

}  // namespace korvel::walker
