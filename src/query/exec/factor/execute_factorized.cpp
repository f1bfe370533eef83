/*
 * Runs a read plan bottom-up, with each operator turning the tables of its inputs into one output
 * table. execute_factorized picks a stack and guards against failed allocations,
 * execute_factor_frame then settles deadline and memory for one operator, and dispatch_factor
 * selects its code. Operators reach their children through run_factor_input, which leads back to
 * execute_factor_frame. Lookups, expansions and filters work on the leaves of the table they
 * receive, while operators that need whole rows flatten it with input_rows and rebuild a table
 * from the result. Several operators first try a shortcut that avoids running their input, so the
 * order of attempts inside them matters.
 */
#include "query/exec/factor/execute_factorized.h"

#include <new>
#include <stdexcept>

#include "core/query_deadline.h"
#include "core/query_memory.h"
#include "query/exec/expr/evaluate.h"
#include "query/exec/factor/factor_operators.h"
#include "query/exec/factor/multiway_join.h"
#include "query/exec/walker/aggregate.h"
#include "query/exec/walker/deep_stack.h"
#include "query/exec/walker/dense_positions.h"
#include "query/exec/walker/expand_count.h"
#include "query/exec/walker/fast_paths.h"
#include "query/exec/walker/handoffs.h"
#include "query/exec/walker/node_lookup_batch.h"
#include "query/exec/walker/operators.h"
#include "query/exec/walker/path_count.h"
#include "query/exec/walker/row_sets.h"
#include "query/exec/walker/scan_filter.h"
#include "query/exec/walker/slot_binding.h"
#include "query/exec/walker/text_of.h"
#include "storage/read/snapshot.h"

namespace korvel::walker {

namespace {

using factor::FactorEntry;
using factor::FactorizedTable;

// Bridges the row-based operators to this executor: an error passes through unchanged, and rows
// become a fresh table that shares no prefixes with the input.
FactorResult flat(RowsResult rows) {
    if (!rows) return err(std::move(rows).error());
    return FactorizedTable::from_rows(std::move(rows).value());
}

// Flattening gives up the shared prefixes, so this is used just where an operator has to see
// complete rows.
ExecResult<Rows> input_rows(const plan::PlanBox& input, const Frame& f) {
    return FactorizedTable::to_rows(KORVEL_TRY(run_factor_input(input, f)));
}

// An entry under `parent` binding one variable.
FactorEntry one_binding(uint32_t parent, const factor::SharedName& name, RuntimeValue value) {
    FactorEntry e;
    e.parent = parent;
    e.bindings.push_back(factor::FactorBinding{std::move(value), name});
    return e;
}

RuntimeValue node_of(const NodeRecord& r) { return RuntimeValue::from_node_record(r.id, r.labels, r.properties); }

// The old leaves are moved out and become parents: each node found is appended as an entry under
// its leaf, and the new entry takes over as leaf. A leaf without a match gets no child, so its row
// disappears from the result while its entry stays in the table.
FactorResult run_node_by_id_factor(const plan::NodeById& op, const Frame& f) {
    FactorizedTable t = KORVEL_TRY(run_factor_input(op.input, f));
    const std::vector<uint32_t> leaves = std::move(t.leaves);
    t.leaves.clear();
    const OutputBinder slots(op.slots);
    const factor::SharedName name = factor::shared_name(op.variable, slots.table(), slots.slot(0));
    DeadlineTicker ticker(f);
    for (uint32_t leaf : leaves) {
        KORVEL_TRY(ticker.tick());
        const RuntimeValue v = KORVEL_TRY(expr::evaluate(op.id, FactorizedTable::rows_from(t.entries, leaf), f.params));
        const NodeId id = KORVEL_TRY(node_id_from_value(v, op.id.span));
        auto found = op.label ? f.snapshot.lookup_node(*op.label, id) : f.snapshot.lookup_node_by_id(id);
        if (!found) return err(from_storage(std::move(found).error()));
        // An id that matches no node, or none with the wanted label, is an empty match and not an
        // error.
        if (!*found) continue;
        t.leaves.push_back(KORVEL_TRY(t.append(one_binding(leaf, name, node_of(**found)))));
    }
    return t;
}

// Works in two passes: first the value is evaluated for every leaf, then nodes are attached.
// Having all the values up front is what allows a single storage call for many leaves. values[i]
// belongs to leaves[i] throughout, so both must keep the same order and length.
FactorResult run_node_by_property_value_factor(const plan::NodeByPropertyValue& op, const Frame& f) {
    FactorizedTable t = KORVEL_TRY(run_factor_input(op.input, f));
    const std::vector<uint32_t> leaves = std::move(t.leaves);
    t.leaves.clear();
    std::vector<RuntimeValue> values;
    values.reserve(leaves.size());
    for (uint32_t leaf : leaves)
        values.push_back(KORVEL_TRY(expr::evaluate(op.value, FactorizedTable::rows_from(t.entries, leaf), f.params)));
    const OutputBinder slots(op.slots);
    const factor::SharedName name = factor::shared_name(op.variable, slots.table(), slots.slot(0));
    // Adds one child entry per matching node, so a leaf with three matches yields three rows that
    // share its prefix. Parents are named by index, which stays valid while the table grows.
    auto attach = [&](uint32_t leaf, const NodeRecord& r) -> ExecResult<void> {
        t.leaves.push_back(KORVEL_TRY(t.append(one_binding(leaf, name, node_of(r)))));
        return {};
    };
    // Here the value is a list of candidates, so each leaf has its own lookup and the batch below
    // is not used.
    if (op.any_of_list) {
        for (size_t i = 0; i < leaves.size(); ++i) {
            for (const NodeRecord& r : KORVEL_TRY(nodes_with_property_in(op.label, op.property, values[i], f)))
                KORVEL_TRY(attach(leaves[i], r));
        }
        return t;
    }
    // All matches over every label: the String values go to storage in one batch.
    const bool batched = op.non_unique && op.label.empty();
    std::vector<std::vector<NodeRecord>> answers;
    if (batched) {
        std::vector<std::string> keys;
        // Keys are gathered in leaf order with duplicates kept, because the loop below hands out
        // answers by position. For the values "a", null, 7, "b" the keys are "a", "b": the first
        // leaf takes the first answer, the null leaf is skipped, 7 gets a lookup of its own, and
        // the last leaf takes the second answer.
        for (const RuntimeValue& v : values) {
            if (const std::string* s = v.get_if<std::string>()) keys.push_back(*s);
        }
        if (!keys.empty()) {
            answers = KORVEL_TRY(f.snapshot.batch_lookup_nodes_by_property_any_label(op.property, keys));
            KORVEL_TRY(check_batch_size(answers.size(), keys.size()));
        }
    }
    BatchCursor cursor(answers);
    size_t taken = 0;
    for (size_t i = 0; i < leaves.size(); ++i) {
        const RuntimeValue& v = values[i];
        // Null equals nothing, so the leaf drops out without a lookup and without advancing the
        // cursor.
        if (batched && v.is_null()) continue;
        if (batched && v.get_if<std::string>()) {
            // The test for a String must stay the same as the one that built the keys; otherwise
            // later leaves would receive the answers of others.
            ++taken;
            for (const NodeRecord& r : *KORVEL_TRY(cursor.next())) KORVEL_TRY(attach(leaves[i], r));
        } else {
            // Even a unique property holds 1 and 1.0 as two keys, which = equates: every match.
            for (const NodeRecord& r : KORVEL_TRY(f.snapshot.lookup_nodes_by_property(op.label, op.property, v)))
                KORVEL_TRY(attach(leaves[i], r));
        }
    }
    // Each String leaf must have used up exactly one answer. A leftover means answers and leaves
    // did not line up, so the query fails rather than return wrongly paired rows.
    if (taken != answers.size()) return err(runtime_error("batch property lookup returned extra results"));
    return t;
}

FactorResult run_expand_factor(const plan::Expand& op, const Frame& f) {
    FactorizedTable t = KORVEL_TRY(run_factor_input(op.input, f));
    // The bounds may depend on parameters, so they are resolved once here and shared by the
    // row-based and the factorised expansion.
    const auto range = KORVEL_TRY(resolve_var_length_range(op.length, f.params));
    const bool path = op.path_variable.has_value();
    const uint8_t need = plan::relationship_need(f.ctx.referenced, f.ctx.values, op.rel_variable, path);
    // When lazy, the factorised expansion tests just the labels of the far node and binds its id
    // with the target labels, without reading its properties.
    const bool lazy = plan::expand_label_check_only(f.ctx.referenced, op.target, op.target_labels.size(), path,
                                                    op.length, op.target_bound);
    // Paths, shortest paths and relationship lists of variable-length hops are built per row.
    if (path || op.shortest != plan::ShortestPathMode::Off || (op.length && op.rel_variable))
        return flat(execute_expand(FactorizedTable::to_rows(t), op, range, f, need, false, std::nullopt));
    // The table is moved in and extended in place: new entries hang below the present leaves, so
    // no prefix is copied.
    return execute_expand_factor(std::move(t), op, range, f, need, lazy);
}

// The two shortcuts come first because they stand in for running the input as well. An empty
// optional means the shortcut does not apply, and the input is then run and tested leaf by leaf.
FactorResult run_filter_factor(const plan::Filter& op, const Frame& f) {
    if (auto indexed = KORVEL_TRY(indexed_in_scan(op, f))) return FactorizedTable::from_rows(std::move(*indexed));
    if (auto survivors = KORVEL_TRY(filtered_scan_survivors(op, f, std::nullopt)))
        return FactorizedTable::from_rows(std::move(*survivors));
    FactorizedTable t = KORVEL_TRY(run_factor_input(op.input, f));
    DeadlineTicker ticker(f);
    // Survivors are packed to the front of the same vector. With leaves 4, 5, 6 where 4 fails, 5
    // goes to position 0 and 6 to position 1, and the resize leaves two. kept never passes i, so
    // no leaf is overwritten before it is tested. Entries of dropped leaves remain in the table.
    size_t kept = 0;
    for (size_t i = 0; i < t.leaves.size(); ++i) {
        KORVEL_TRY(ticker.tick());
        const RuntimeValue v = KORVEL_TRY(expr::evaluate(op.predicate, FactorizedTable::rows_from(t.entries, t.leaves[i]), f.params));
        const bool* b = v.get_if<bool>();
        // A predicate that yields null or a value that is not a boolean drops the row, just as
        // false does.
        if (b && *b) t.leaves[kept++] = t.leaves[i];
    }
    t.leaves.resize(kept);
    return t;
}

}  // namespace

// Searches the whole subtree for a MultiwayJoin. Callers use the answer to keep such a subtree
// away from the walker's shortcuts.
bool runs_only_factorised(const plan::LogicalPlan& p) {
    if (p.is<plan::MultiwayJoin>()) return true;
    for (const plan::LogicalPlan* c : p.children()) {
        if (runs_only_factorised(*c)) return true;
    }
    return false;
}

namespace {

FactorResult run_project_factor(const plan::Project& op, const Frame& f) {
    // Tried before the input runs, as the shortcut reads the input plan itself. It is offered for
    // DISTINCT alone, since its result has duplicates already removed.
    if (op.distinct && op.input && !runs_only_factorised(*op.input)) {
        auto shortcut = KORVEL_TRY(project_distinct_targets(*op.input, op.items, op.replace, std::nullopt, f));
        if (shortcut) return FactorizedTable::from_rows(std::move(*shortcut));
    }
    Rows rows = KORVEL_TRY(project_rows(KORVEL_TRY(input_rows(op.input, f)), op.items, op.replace, f.params, op.slots));
    // Duplicates are removed after projection, because rows that differ in their input may project
    // to equal values.
    if (op.distinct) rows = KORVEL_TRY(distinct_rows_checked(std::move(rows)));
    return FactorizedTable::from_rows(std::move(rows));
}

ExecResult<void> check_multiway_join(const plan::MultiwayJoin& op, const Frame& f) {
    if (!op.factorize_required) return err(runtime_error("MultiwayJoin v0 requires factorize_required=true"));
    // A set outer row means the join sits inside a correlated subquery.
    if (f.outer) {
        return err(runtime_error(
            "MultiwayJoin v0 cannot run under a correlated subplan; detection pass should skip subtrees referenced from Argument"));
    }
    return {};
}

FactorResult run_multiway_join_factor(const plan::MultiwayJoin& op, const Frame& f) {
    // The check precedes any reading. The join has no input table: it takes its matches straight
    // from the snapshot.
    KORVEL_TRY(check_multiway_join(op, f));
    return execute_multiway_join_factor(op.vars, op.ordering, op.edges, f.snapshot, op.slots);
}

// The sources of a counted chain of hops, as the factorised expansion reads them.
ExecResult<std::vector<NodeId>> counted_sources(const FactorizedTable& t, const std::string& name) {
    // One source is kept per leaf, duplicates included: two rows that start at the same node each
    // contribute their paths to the count. A null source is left out, as it has no paths and adds
    // zero.
    std::vector<NodeId> sources;
    sources.reserve(t.leaves.size());
    for (uint32_t leaf : t.leaves) {
        const RuntimeValue* source = FactorizedTable::lookup(t.entries, leaf, name);
        if (!source) return err(runtime_error(text_of("Expand source `", name, "` is not bound in the input row")));
        if (const NodeValue* node = source->get_if<NodeValue>()) {
            sources.push_back(node->id);
        } else if (!source->is_null()) {
            return err(runtime_error(text_of("Expand source `", name, "` is not a Node")));
        }
    }
    return sources;
}

// Tries the cheapest way to count first and falls through when it does not apply, ending with full
// rows and general aggregation. The attempts that need no input table have to precede those that
// build one, or their saving would be lost.
FactorResult run_aggregate_factor(const plan::Aggregate& op, const Frame& f) {
    if (count_fast_path(op)) return flat(run_aggregate(op, f));
    // A count(*)-only aggregate without grouping counts paths or leaves: flattening them first
    // would give the same number at the cost of every row.
    std::optional<CountedHops> chain = counted_hops(op, f.ctx);
    // Only the dense positions count a cycle: without them the table is built as usual.
    if (chain && chain->closes && !KORVEL_TRY(dense_graph_for(f))) chain.reset();
    if (chain) {
        // This attempt counts without running the chain's input; when it gives no number, the
        // input is run and its leaves supply the sources.
        if (const std::optional<uint64_t> n = KORVEL_TRY(count_scanned_hops(*chain, f)))
            return flat(counted_row(op, *n));
        const FactorizedTable t = KORVEL_TRY(run_factor_input(*chain->input, f));
        const std::vector<NodeId> sources = KORVEL_TRY(counted_sources(t, chain->hops.front()->source));
        // A cycle the dense positions cannot count falls to the flattened count below.
        if (const std::optional<uint64_t> count = KORVEL_TRY(count_hop_paths(*chain, sources, f)))
            return flat(counted_row(op, *count));
    }
    // One variable-length expansion is counted depth first, holding only the path in hand, as
    // the walker counts it: its table would hold every path.
    if (op.input && !runs_only_factorised(*op.input)) {
        if (auto counted = KORVEL_TRY(walker_counted_paths(op, f))) return flat(std::move(*counted));
    }
    if (counts_rows_only(op) && op.input && op.input->is<plan::MultiwayJoin>()) {
        const plan::MultiwayJoin& join = *op.input->get_if<plan::MultiwayJoin>();
        // The join is counted without passing through run_multiway_join_factor, so its
        // preconditions have to be checked here too.
        KORVEL_TRY(check_multiway_join(join, f));
        return flat(counted_row(op, KORVEL_TRY(count_multiway_join(join.vars, join.ordering, join.edges, f.snapshot))));
    }
    if (counts_rows_only(op)) {
        const FactorizedTable t = KORVEL_TRY(run_factor_input(op.input, f));
        // Every leaf stands for one row, so the number of leaves is the row count: one source
        // expanded to three targets has three leaves and counts as 3.
        return flat(counted_row(op, t.leaves.size()));
    }
    // Grouping and aggregates other than a plain row count need the values themselves, hence whole
    // rows.
    return flat(aggregate_rows(KORVEL_TRY(input_rows(op.input, f)), op.group_keys, op.aggregates, f.params, op.slots));
}

// Left rows come first, then right. Duplicates are removed after joining the two, so equal rows
// from opposite sides also merge: 1, 2 and 2, 3 give four rows for UNION ALL and three for UNION.
FactorResult run_union_factor(const plan::Union& op, const Frame& f) {
    Rows rows = KORVEL_TRY(input_rows(op.left, f));
    Rows right = KORVEL_TRY(input_rows(op.right, f));
    rows.insert(rows.end(), std::make_move_iterator(right.begin()), std::make_move_iterator(right.end()));
    if (!op.all) rows = KORVEL_TRY(distinct_rows_checked(std::move(rows)));
    return FactorizedTable::from_rows(std::move(rows));
}

FactorResult run_cross_product_factor(const plan::CrossProduct& op, const Frame& f) {
    // Both sides run in the same frame, so neither sees variables bound by the other.
    FactorizedTable left = KORVEL_TRY(run_factor_input(op.left, f));
    FactorizedTable right = KORVEL_TRY(run_factor_input(op.right, f));
    return FactorizedTable::cross_product(std::move(left), std::move(right));
}


// The operator's type selects its branch at compile time. The final else takes whatever type no
// earlier branch names and passes it to run_call_procedure, so a new plan node needs a branch of
// its own above it.
FactorResult dispatch_factor(const plan::LogicalPlan& plan, const Frame& f) {
    using namespace plan;
    return std::visit(
        [&](const auto& op) -> FactorResult {
            using T = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<T, NodeScan>) return flat(run_node_scan(op, f));
            else if constexpr (std::is_same_v<T, NodeById>) return run_node_by_id_factor(op, f);
            else if constexpr (std::is_same_v<T, NodeByPropertyValue>) return run_node_by_property_value_factor(op, f);
            else if constexpr (std::is_same_v<T, Expand>) return run_expand_factor(op, f);
            else if constexpr (std::is_same_v<T, Filter>) return run_filter_factor(op, f);
            else if constexpr (std::is_same_v<T, Project>) return run_project_factor(op, f);
            else if constexpr (std::is_same_v<T, DiscardResult>) {
                // The input still runs to its end, so its errors reach the caller; its table is
                // then dropped.
                KORVEL_TRY(run_factor_input(op.input, f));
                return FactorizedTable::from_rows({});
            } else if constexpr (std::is_same_v<T, Aggregate>) return run_aggregate_factor(op, f);
            else if constexpr (std::is_same_v<T, TopN>) return run_factor_top_n(op, f);
            else if constexpr (std::is_same_v<T, Distinct>) {
                return FactorizedTable::from_rows(KORVEL_TRY(distinct_rows_checked(KORVEL_TRY(input_rows(op.input, f)))));
            } else if constexpr (std::is_same_v<T, Union>) return run_union_factor(op, f);
            else if constexpr (std::is_same_v<T, Unwind>) return flat(unwind_rows(KORVEL_TRY(input_rows(op.input, f)), op, f));
            else if constexpr (std::is_same_v<T, Empty>) return FactorizedTable::unit();
            else if constexpr (std::is_same_v<T, CrossProduct>) return run_cross_product_factor(op, f);
            else if constexpr (std::is_same_v<T, HashJoin>) return run_factor_hash_join(op, f);
            else if constexpr (std::is_same_v<T, HashSemiJoin>) return run_factor_hash_semi_join(op, f);
            else if constexpr (std::is_same_v<T, Argument>) return flat(run_argument(op, f));
            else if constexpr (std::is_same_v<T, SemiApply>) return flat(semi_apply_rows(KORVEL_TRY(input_rows(op.input, f)), op, f));
            else if constexpr (std::is_same_v<T, Apply>) return flat(apply_rows(KORVEL_TRY(input_rows(op.input, f)), op, f));
            else if constexpr (std::is_same_v<T, PatternList>) return flat(pattern_list_rows(KORVEL_TRY(input_rows(op.input, f)), op, f));
            else if constexpr (std::is_same_v<T, Create> || std::is_same_v<T, Merge> || std::is_same_v<T, Set> ||
                               std::is_same_v<T, Remove> || std::is_same_v<T, Delete> ||
                               std::is_same_v<T, Foreach>) {
                // A frame carries a read snapshot and no writer, so a plan containing a write
                // operator ends with an error when that operator is reached.
                return err(runtime_error("write operators require execute_write(plan, &mut WriterSession, params)"));
            } else if constexpr (std::is_same_v<T, MultiwayJoin>) return run_multiway_join_factor(op, f);
            else if constexpr (std::is_same_v<T, EdgeTypeCount>) return flat(run_edge_type_count(op, f));
            else if constexpr (std::is_same_v<T, VectorSearch>) return flat(run_vector_search(op, f));
            else return flat(run_call_procedure(op, f));
        },
        plan.node);
}

FactorResult execute_factor_frame(const plan::LogicalPlan& plan, const Frame& f) {
    // Children come back through this function, so a deep plan is checked at every operator and
    // not just at its root.
    KORVEL_TRY(check_deadline(f));
    // As in the walker: once the operator returns, only its output stays held.
    const query_memory::Mark mark;
    // The mark has to be taken before the operator runs, so that it covers the inputs and
    // temporary storage used on the way.
    FactorizedTable t = KORVEL_TRY(dispatch_factor(plan, f));
    if (query_memory::current()) KORVEL_TRY(mark.reset_and_hold(plan.operator_name(), factor::held_table_bytes(t)));
    return t;
}

// Nothing may abort the host process: an allocation the query cannot make ends the query.
FactorResult execute_factor_guarded(const plan::LogicalPlan& plan, const Frame& f) {
    // Nested operators do not catch allocation failures; these unwind to this point. On a deep
    // stack the handler sits inside the callable, so these exceptions do not have to cross the
    // stack switch.
    try {
        const RowSlotsScope slots(f.ctx.slots);
        return execute_factor_frame(plan, f);
    } catch (const std::bad_alloc&) {
        return err(out_of_memory());
    } catch (const std::length_error&) {
        // A container asked to grow beyond its maximum size throws length_error, which is reported
        // in the same way as a failed allocation.
        return err(out_of_memory());
    }
}

}  // namespace

// A missing child becomes an error instead of a null dereference. The parent's outer row is handed
// down unchanged, so the whole subtree sees the same one.
FactorResult run_factor_input(const plan::PlanBox& input, const Frame& f) {
    if (!input) return err(runtime_error("plan operator has no input"));
    return execute_factorized_boxed(*input, f, f.outer);
}

FactorResult execute_factorized_boxed(const plan::LogicalPlan& plan, const Frame& frame, const Row* outer) {
    // Just the outer row can differ from the given frame. The row slots, the allocation guard and
    // the choice of stack are not set up again here: they come from the enclosing
    // execute_factorized.
    return execute_factor_frame(plan, Frame{frame.snapshot, frame.params, outer, frame.ctx});
}

FactorResult execute_factorized(const plan::LogicalPlan& plan, const Snapshot& snapshot, const Params& params,
                                const Row* outer, const ExecContext& ctx) {
    const Frame f{snapshot, params, outer, ctx};
    // As in the walker: code below the snapshot checks the limits installed on its thread.
    const query_deadline::Scope installed = snapshot.read_context().install();
    // Execution recurses once per plan level, so a plan deeper than kInlineDepth could exhaust the
    // caller's stack and is run on a larger one.
    if (!plan::depth_exceeds(plan, kInlineDepth)) return execute_factor_guarded(plan, f);
    // The callable returns nothing, so its result is placed here. It is read only after
    // run_on_deep_stack reports success; a failure to run is reported as running out of memory.
    std::optional<FactorResult> result;
    if (!run_on_deep_stack([&] { result.emplace(execute_factor_guarded(plan, f)); })) return err(out_of_memory());
    return std::move(*result);
}

}  // namespace korvel::walker
