// ORDER BY, SKIP and LIMIT over a factorised table.
#include <algorithm>

#include "core/stable_sort.h"
#include "query/exec/expr/evaluate.h"
#include "query/exec/factor/factor_operators.h"
#include "query/exec/walker/fast_paths.h"
#include "query/exec/walker/operators.h"
#include "query/exec/walker/sort.h"
#include "query/plan/analysis.h"

namespace korvel::walker {

namespace {

using factor::FactorizedTable;

struct LeafKeys {
    std::vector<RuntimeValue> keys;
    uint64_t seq = 0;  // arrival order: breaks every tie, so equal keys keep leaf order
    uint32_t leaf = 0;
};

// The sort keys of one leaf, evaluated over only the variables the sort reads.
ExecResult<std::vector<RuntimeValue>> leaf_sort_keys(const FactorizedTable& t, uint32_t leaf, const NameSet& names,
                                                     const std::vector<plan::SortKey>& items, const Params& params) {
    Row key_row;
    for (const std::string& name : names) {
        if (const RuntimeValue* v = FactorizedTable::lookup(t.entries, leaf, name)) key_row.emplace(name, *v);
    }
    std::vector<RuntimeValue> keys;
    keys.reserve(items.size());
    for (const plan::SortKey& item : items) keys.push_back(KORVEL_TRY(expr::evaluate(item.expr, key_row, params)));
    return keys;
}

FactorResult materialise(const FactorizedTable& t, const std::vector<uint32_t>& leaves) {
    Rows rows;
    rows.reserve(leaves.size());
    for (uint32_t leaf : leaves) rows.push_back(FactorizedTable::rows_from(t.entries, leaf));
    return FactorizedTable::from_rows(std::move(rows));
}

// Positions skip, skip + 1, ... of `ordered`, at most `limit` of them.
template <class T, class Leaf>
std::vector<uint32_t> window(const std::vector<T>& ordered, uint64_t skip, uint64_t limit, Leaf&& leaf_of) {
    std::vector<uint32_t> out;
    if (skip >= ordered.size()) return out;
    const uint64_t take = std::min<uint64_t>(limit, ordered.size() - skip);
    out.reserve(static_cast<size_t>(take));
    for (uint64_t i = 0; i < take; ++i) out.push_back(leaf_of(ordered[skip + i]));
    return out;
}

}  // namespace

FactorResult run_factor_top_n(const plan::TopN& op, const Frame& f) {
    const uint64_t skip = KORVEL_TRY(resolve_count_param(op.skip, f.params, "SKIP"));
    const uint64_t limit = KORVEL_TRY(resolve_count_param(op.limit, f.params, "LIMIT"));
    const bool limited = !(op.limit.kind == plan::CountValue::Kind::Literal && op.limit.value == plan::kNoLimit);
    uint64_t k = 0;
    if (__builtin_add_overflow(skip, limit, &k)) k = plan::kNoLimit;
    if (!op.input) return err(runtime_error("plan operator has no input"));
    // The ordered-scan shortcut and the row-limited input run only save work: as far as SKIP and
    // LIMIT keep them, their rows are the full input run's.
    std::optional<FactorizedTable> input;
    if (runs_only_factorised(*op.input)) {
        // Below a multi-way join only the full run serves.
    } else if (limited && !op.keys.empty()) {
        if (auto rows = KORVEL_TRY(ordered_scan_by_string_property(*op.input, op.keys, k, f)))
            input = KORVEL_TRY(FactorizedTable::from_rows(std::move(*rows)));
    } else if (limited) {
        input = KORVEL_TRY(FactorizedTable::from_rows(KORVEL_TRY(execute_limited(*op.input, f, k))));
    }
    if (!input) input = KORVEL_TRY(run_factor_input(op.input, f));
    const FactorizedTable& t = *input;
    const size_t n = t.leaves.size();
    if (op.keys.empty()) return materialise(t, window(t.leaves, skip, limit, [](uint32_t l) { return l; }));

    NameSet names;
    for (const plan::SortKey& item : op.keys) expr::collect_variables(item.expr, names);
    std::vector<bool> descending;
    for (const plan::SortKey& item : op.keys) descending.push_back(item.descending);
    auto less = [&](const LeafKeys& a, const LeafKeys& b) {
        const std::weak_ordering c = compare_sort_keys(a.keys, b.keys, descending);
        return c != 0 ? c < 0 : a.seq < b.seq;
    };
    DeadlineTicker ticker(f);
    std::vector<LeafKeys> kept;
    if (limited && k != 0 && k < n) {
        // Bounded: a max-heap of the best k leaves seen so far, the greatest on top.
        kept.reserve(static_cast<size_t>(std::min<uint64_t>({n, k, 64})));
        for (size_t i = 0; i < n; ++i) {
            KORVEL_TRY(ticker.tick());
            LeafKeys c{KORVEL_TRY(leaf_sort_keys(t, t.leaves[i], names, op.keys, f.params)), i, t.leaves[i]};
            if (kept.size() < k) {
                kept.push_back(std::move(c));
                std::push_heap(kept.begin(), kept.end(), less);
            } else if (less(c, kept.front())) {
                std::pop_heap(kept.begin(), kept.end(), less);
                kept.back() = std::move(c);
                std::push_heap(kept.begin(), kept.end(), less);
            }
        }
    } else {
        kept.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            KORVEL_TRY(ticker.tick());
            kept.push_back(LeafKeys{KORVEL_TRY(leaf_sort_keys(t, t.leaves[i], names, op.keys, f.params)), i, t.leaves[i]});
        }
    }
    // seq makes the order total, so this sort is the stable sort by keys alone.
    std::sort(kept.begin(), kept.end(), less);
    return materialise(t, window(kept, skip, limit, [](const LeafKeys& c) { return c.leaf; }));
}

}  // namespace korvel::walker
