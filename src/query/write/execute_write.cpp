// The walk of a write plan: every operator first runs its input through this walk (so the writes
// below are staged first), then handles the rows. Subtrees without writes go whole to the read
// executor over a view that sees the open batch. `collect_rows` false means the caller drops the
// rows: operators still write everything and report every error, and SET and MERGE may take their
// correlated bulk paths.
#include "query/write/execute_write.h"

#include <algorithm>
#include <functional>
#include <new>
#include <optional>
#include <set>

#include "core/query_row_cap.h"
#include "query/exec/expr/evaluate.h"
#include "query/exec/walker/aggregate.h"
#include "query/exec/walker/deep_stack.h"
#include "query/exec/walker/execute.h"
#include "query/exec/walker/row_sets.h"
#include "query/exec/walker/sort.h"
#include "query/exec/walker/handoffs.h"
#include "query/exec/walker/operators.h"
#include "query/plan/operator_exprs.h"
#include "query/write/write_ops.h"

namespace korvel::writer {

namespace {

// Bundles what every step of the recursion needs. It holds references and one raw pointer, so a
// copy is cheap but must not outlive the arguments of execute_write or, inside a CALL body, the
// row that `outer` points at.
struct Walk {
    WriterSession& session;
    const Params& params;
    const walker::ExecContext& ctx;
    // The row a CALL body runs for (its Argument leaf reads it); null outside a body.
    const Row* outer = nullptr;
};

// Declared ahead because the operator functions below call back into walk through walk_input, one
// plan level down.
RowsResult walk(const plan::LogicalPlan& p, const Walk& w, bool collect_rows);

// Rows are collected by default because most operators need their input rows to do their own work
// even when their output is dropped. DiscardResult passes false, and Distinct, Union and
// CrossProduct hand on the flag they were given.
RowsResult walk_input(const plan::PlanBox& input, const Walk& w, bool collect_rows = true) {
    if (!input) return err(runtime("plan operator has no input"));
    return walk(*input, w, collect_rows);
}

// Elements of a leading UNWIND whose rows the read above it finds in one run.
constexpr size_t kUnwoundPerRun = 2048;

// Whether `e` reads the parameter `name` anywhere.
bool reads_parameter(const cypher::Expr& e, const std::string& name) {
    // An explicit stack keeps a deeply nested expression from using up the call stack.
    std::vector<const cypher::Expr*> stack{&e};
    while (!stack.empty()) {
        const cypher::Expr* next = stack.back();
        stack.pop_back();
        if (const auto* p = next->get_if<cypher::Parameter>(); p != nullptr && p->name == name) return true;
        cypher::for_each_child(*next, [&](const cypher::Expr& child) { stack.push_back(&child); });
    }
    return false;
}

// The parameter of the leading UNWIND at the bottom of `p` when every operator above it makes
// each input row's output rows from that row alone, in row order, and reads the parameter
// nowhere else: the read's rows over the whole list are then its rows over consecutive slices
// of it, one after the other. Null for any other read.
const cypher::Parameter* sliceable_unwind(const plan::LogicalPlan& p) {
    using namespace plan;
    // Collects the operators passed on the way down, so that their expressions can be checked once
    // the UNWIND is found.
    std::vector<const LogicalPlan*> above;
    const LogicalPlan* at = &p;
    // Steps down only through operators that treat each row on its own. A DISTINCT projection
    // stops the descent, since duplicates in two different slices would both survive; sorts,
    // limits and aggregates stop it for the same kind of reason.
    for (;;) {
        const PlanBox* input = nullptr;
        if (const auto* n = at->get_if<NodeByPropertyValue>()) input = &n->input;
        else if (const auto* n = at->get_if<NodeById>()) input = &n->input;
        else if (const auto* f = at->get_if<Filter>()) input = &f->input;
        else if (const auto* pr = at->get_if<Project>(); pr != nullptr && !pr->distinct) input = &pr->input;
        else break;
        if (!*input) return nullptr;
        above.push_back(at);
        at = input->get();
    }
    // A bare UNWIND gains nothing from slicing, and one with a real input would repeat the list
    // for each input row, so slices would come out in a different row order.
    const auto* u = at->get_if<Unwind>();
    if (above.empty() || u == nullptr || !u->input || !u->input->is<Empty>()) return nullptr;
    // Only a parameter can be sliced, because delegate swaps the slice in under the parameter's
    // name; a literal list is part of the plan itself.
    const auto* param = u->list.get_if<cypher::Parameter>();
    if (param == nullptr) return nullptr;
    // A second reader of the parameter would see the slice instead of the list: with 5000
    // elements, a filter on size($ids) would compare against 2048 in the first run.
    bool elsewhere = false;
    for (const LogicalPlan* op : above) {
        for_each_expr(*op, [&](const cypher::Expr& e, ExprSite) { elsewhere = elsewhere || reads_parameter(e, param->name); });
    }
    return elsewhere ? nullptr : param;
}

// Hands a whole subtree to the read executor, either in one call or, for a long sliceable list, in
// several calls whose rows are joined in list order.
RowsResult delegate(const plan::LogicalPlan& p, const Walk& w) {
    const Snapshot view = read_view(w.session, w.ctx.write_read_overlap);
    // A long list is read a slice at a time over the one view, with a check between slices: the
    // read's batch steps (key lookups over every row) would otherwise run the whole list between
    // two checks.
    const cypher::Parameter* param = query_row_cap::current() ? nullptr : sliceable_unwind(p);
    // A parameter that was not supplied or is not a list leaves `list` null and takes the single
    // call below, so the executor deals with it as with any other read.
    auto whole = param ? w.params.find(param->name) : w.params.end();
    const RuntimeList* list = whole != w.params.end() ? whole->second.get_if<RuntimeList>() : nullptr;
    if (list == nullptr || list->size() <= kUnwoundPerRun) return walker::execute(p, view, w.params, w.outer, w.ctx);
    // Copies every parameter except the long list, which would otherwise be held a second time in
    // full.
    Params sliced;
    for (const auto& [name, value] : w.params) {
        if (name != param->name) sliced.emplace(name, value);
    }
    // This reference stays valid through the loop because nothing is inserted into `sliced` after
    // it; each round just overwrites the value.
    RuntimeValue& slice = sliced[param->name];
    Rows out;
    // With 5000 elements the slices are [0, 2048), [2048, 4096) and [4096, 5000).
    for (size_t begin = 0; begin < list->size(); begin += kUnwoundPerRun) {
        KORVEL_TRY(check_deadline());
        const size_t end = std::min(list->size(), begin + kUnwoundPerRun);
        slice = RuntimeValue::list(RuntimeList(list->begin() + begin, list->begin() + end));
        Rows rows = KORVEL_TRY(walker::execute(p, view, sliced, w.outer, w.ctx));
        // The first slice that yields rows gives up its whole vector; later ones are appended,
        // which keeps the rows in list order.
        if (out.empty()) {
            out = std::move(rows);
        } else {
            out.insert(out.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
        }
    }
    return out;
}

// The per-row loop of the write operators: `each` returns the rows one input row gives.
template <class Each>
RowsResult row_loop(Rows input, bool collect_rows, Each&& each) {
    // Calls `each` exactly once per row, in input order. The hint counters in run_merge depend on
    // that, so rows must not be skipped or reordered here.
    Rows out;
    if (collect_rows) out.reserve(input.size());
    for (Row& row : input) {
        KORVEL_TRY(check_deadline());
        Rows produced = KORVEL_TRY(each(row));
        // The row's writes have already been staged by `each`; only its output is dropped.
        if (!collect_rows) continue;
        for (Row& r : produced) out.push_back(std::move(r));
    }
    return out;
}

// The list of an UNWIND that opens the statement (its input is Empty), or nothing for any other
// input. A parameter list is borrowed; any other expression is evaluated into `held`.
ExecResult<std::optional<const RuntimeList*>> leading_unwind_list(const plan::PlanBox& input,
                                                                 const Walk& w,
                                                                 RuntimeValue& held) {
    using None = std::optional<const RuntimeList*>;
    const auto* u = input ? input->get_if<plan::Unwind>() : nullptr;
    if (u == nullptr || !u->input || !u->input->is<plan::Empty>()) return None();
    const RuntimeValue* list = nullptr;
    // A parameter missing from the map leaves `list` null and goes to the evaluator below like any
    // other expression.
    if (const auto* p = u->list.get_if<cypher::Parameter>()) {
        if (auto it = w.params.find(p->name); it != w.params.end()) list = &it->second;
    }
    if (list == nullptr) {
        // The value is stored in the caller's variable because the returned pointer refers into it
        // and must stay valid after this function returns.
        held = KORVEL_TRY(expr::evaluate(u->list, Row(), w.params));
        list = &held;
    }
    // UNWIND of null yields no rows. A shared empty list expresses that, and keeps it apart from
    // an empty optional, which means the input is not a leading UNWIND.
    static const RuntimeList kNoRows;
    if (list->is_null()) return None(&kNoRows);
    const auto* items = list->get_if<RuntimeList>();
    if (items == nullptr) {
        return err(runtime("UNWIND requires a list; got " + std::string(list->type_name())));
    }
    return None(items);
}

// CREATE's row loop. Over a leading UNWIND each row is made as the loop takes it, so a bulk
// CREATE never holds a copy of every element at once.
RowsResult run_create(const plan::Create& c, const Walk& w, bool collect_rows) {
    // Built once for the statement and reused for every row.
    const PatternVars vars = pattern_vars(c.items);
    auto each = [&](Row& row) -> RowsResult {
        return one_row(KORVEL_TRY(create(c.items, vars, std::move(row), w.session, w.params)));
    };
    // Must outlive `list`, which may point into it.
    RuntimeValue held;
    // Tests the optional, not the list: an empty or null list still enters this branch and creates
    // nothing.
    if (auto list = KORVEL_TRY(leading_unwind_list(c.input, w, held))) {
        // The dereference holds because leading_unwind_list returns a list only when the input is
        // an Unwind.
        const Var element_var(c.input->get_if<plan::Unwind>()->variable);
        // The bulk path returns no rows, so it is tried only when the caller drops them. If it
        // declines, the loop below creates the nodes one element at a time.
        if (!collect_rows &&
            KORVEL_TRY(create_unwound_nodes(c.items, vars, element_var, **list, w.session, w.params))) {
            return Rows();
        }
        Rows out;
        if (collect_rows) out.reserve((*list)->size());
        for (const RuntimeValue& element : **list) {
            KORVEL_TRY(check_deadline());
            // An Empty input stands for one row without bindings, so the element is the row's only
            // binding.
            Row row = element_var.only(element);
            Rows produced = KORVEL_TRY(each(row));
            // `each` goes through one_row, so there is exactly one row to take.
            if (collect_rows) out.push_back(std::move(produced.front()));
        }
        return out;
    }
    return row_loop(KORVEL_TRY(walk_input(c.input, w)), collect_rows, each);
}

// Tries the cheapest way first: the correlated bulk merge, then a batch for a single-node pattern,
// then one for a relationship between bound nodes, and last a plain merge per row.
RowsResult run_merge(const plan::Merge& m, const Walk& w, bool collect_rows) {
    if (!collect_rows) {
        // Checked here because the bulk attempt dereferences the input before walk_input could
        // report that it is missing.
        if (!m.input) return err(runtime("plan operator has no input"));
        // Gets the input's plan, not its rows, so it has to come before walk_input. When it
        // returns true the statement is done, and walking the input as well would run it a second
        // time. The empty braces mean that no SET follows the merge.
        if (KORVEL_TRY(merge_batch_correlated(m.pattern, m.on_match, m.on_create, {}, *m.input,
                                              w.session, w.params))) {
            return Rows();
        }
    }
    // The whole input is walked before either batch is prepared, because each preparation looks at
    // all the rows together.
    Rows input = KORVEL_TRY(walk_input(m.input, w));
    const MergeVars vars = merge_vars(m);
    if (auto batch = KORVEL_TRY(prepare_single_node_merge_batch(m.pattern, input, w.session, w.params))) {
        // Counts in step with row_loop, so the n-th row gets the n-th entry of `row_props`. The
        // hint points into `batch`, which lives until the loop has returned.
        size_t i = 0;
        return row_loop(std::move(input), collect_rows, [&](Row& row) {
            const SingleNodeHint hint{&batch->row_props[i++], &batch->nodes};
            return merge_with_actions(m.pattern, m.on_match, m.on_create, vars, std::move(row), hint,
                                      std::nullopt, w.session, w.params);
        });
    }
    // Works like the node batch, with one key per input row, but the hint goes into the
    // relationship argument and the node hint stays empty.
    if (auto batch = KORVEL_TRY(prepare_bound_relationship_merge_batch(m.pattern, vars.pattern, input, w.session))) {
        size_t i = 0;
        return row_loop(std::move(input), collect_rows, [&](Row& row) {
            const RelationshipHint hint{&batch->row_keys[i++], &batch->rels};
            return merge_with_actions(m.pattern, m.on_match, m.on_create, vars, std::move(row),
                                      std::nullopt, hint, w.session, w.params);
        });
    }
    // No batch fits the pattern or the rows, so each row is merged without a hint.
    return row_loop(std::move(input), collect_rows, [&](Row& row) {
        return merge_with_actions(m.pattern, m.on_match, m.on_create, vars, std::move(row), std::nullopt,
                                  std::nullopt, w.session, w.params);
    });
}

// With dropped rows, SET first tries to run together with its input in bulk; otherwise it collects
// the input and sets row by row.
RowsResult run_set(const plan::Set& s, const Walk& w, bool collect_rows) {
    if (!collect_rows && s.input) {
        if (KORVEL_TRY(set_correlated(s.items, *s.input, w.session, w.params))) return Rows();
        // A SET directly above a MERGE can join the bulk merge: its items are passed along and the
        // MERGE's own input becomes the source. Returning true therefore covers both operators.
        if (const auto* m = s.input->get_if<plan::Merge>(); m != nullptr && m->input) {
            if (KORVEL_TRY(merge_batch_correlated(m->pattern, m->on_match, m->on_create, s.items,
                                                  *m->input, w.session, w.params))) {
                return Rows();
            }
        }
    }
    Rows input = KORVEL_TRY(walk_input(s.input, w));
    const ItemVars vars = set_vars(s.items);
    return row_loop(std::move(input), collect_rows, [&](Row& row) -> RowsResult {
        return one_row(KORVEL_TRY(set(s.items, vars, w.session, w.params, std::move(row))));
    });
}

// A body that writes runs once per input row through this same walk, reads included: each run's
// reads see what the earlier rows' runs staged, as a later clause would.
RowsResult run_apply(const plan::Apply& a, const Walk& w, bool collect_rows) {
    // All input rows are collected before the first body runs, so nothing a body writes can change
    // which rows the input yields.
    Rows input = KORVEL_TRY(walk_input(a.input, w));
    if (!a.subquery) return err(runtime("plan operator has no input"));
    std::vector<Var> introduced;
    if (a.optional) {
        introduced.reserve(a.introduced.size());
        for (const auto& name : a.introduced) introduced.emplace_back(name);
    }
    return row_loop(std::move(input), collect_rows, [&](Row& row) -> RowsResult {
        // The body shares the session, so its writes land in the same batch. `outer` points at the
        // loop's current row, which stays alive and unmoved until the body's walk returns.
        const Walk body{w.session, w.params, w.ctx, &row};
        // Passing the flag on lets the body's own SET and MERGE use their bulk paths when the rows
        // are dropped.
        Rows sub = KORVEL_TRY(walk(*a.subquery, body, collect_rows));
        Rows out;
        if (!collect_rows) return out;
        // An optional apply (a subquery without RETURN) passes its row on once, whatever it yields.
        if (sub.empty() && a.optional) {
            // The names the body would have bound are set to null so that later operators find
            // them: with `n` introduced, a row {a: 1} becomes {a: 1, n: null}.
            Row kept = row.copy_with_room(introduced.size());
            for (const Var& name : introduced) name.bind(kept, RuntimeValue::null());
            out.push_back(std::move(kept));
            return out;
        }
        // Each body row is merged into its own copy of the input row, so a body that yields three
        // rows turns one input row into three, and one that yields none drops it.
        for (const Row& s : sub) {
            Row merged = row;
            walker::merge_row(merged, s);
            out.push_back(std::move(merged));
        }
        return out;
    });
}

// Collects its input even when the output is dropped, because the list expression still has to be
// evaluated for each row to report its errors.
RowsResult run_unwind(const plan::Unwind& u, const Walk& w, bool collect_rows) {
    Rows input = KORVEL_TRY(walk_input(u.input, w));
    const Var variable(u.variable);
    Rows out;
    for (const Row& row : input) {
        RuntimeValue list = KORVEL_TRY(expr::evaluate(u.list, row, w.params));
        // Null counts as an empty list, so the row yields nothing.
        if (list.is_null()) continue;
        const auto* items = list.get_if<RuntimeList>();
        if (items == nullptr) {
            return err(runtime("UNWIND requires a list; got " + std::string(list.type_name())));
        }
        // Placed after the type check so that a value that is not a list fails the statement
        // whether or not rows are wanted.
        if (!collect_rows) continue;
        for (const auto& item : *items) {
            // Every element gets its own copy of the row, with room for the one new binding.
            Row r = row.copy_with_room(1);
            variable.bind(r, item);
            out.push_back(std::move(r));
        }
    }
    return out;
}

// Sorts all the rows and then cuts out the requested window. LIMIT does not hold back the writes
// below it, since the input is walked in full.
RowsResult run_top_n(const plan::TopN& t, const Walk& w, bool collect_rows) {
    // Counts resolve before the input's writes are staged.
    const uint64_t skip = KORVEL_TRY(walker::resolve_count_param(t.skip, w.params, "SKIP"));
    const uint64_t limit = KORVEL_TRY(walker::resolve_count_param(t.limit, w.params, "LIMIT"));
    Rows rows = KORVEL_TRY(walk_input(t.input, w));
    // Without keys the input order stands, as for a plain SKIP and LIMIT. Sorting also happens
    // when the rows are dropped, so that an error in a sort key is still reported.
    if (!t.keys.empty()) rows = KORVEL_TRY(walker::sort_rows(std::move(rows), t.keys, w.params));
    // Leaving early when `skip` reaches the row count also keeps the subtraction below from
    // wrapping around.
    if (!collect_rows || skip >= rows.size()) return Rows();
    // With 10 rows, skip 7 and limit 5 this is min(5, 3) = 3, which takes rows 7 to 9.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(limit, rows.size() - skip));
    Rows out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.push_back(std::move(rows[skip + i]));
    return out;
}

// Each input row yields at most one row, since an id names one node; the node is therefore bound
// into the row itself without a copy.
RowsResult run_node_by_id(const plan::NodeById& op, const Walk& w) {
    Rows input = KORVEL_TRY(walk_input(op.input, w));
    // Taken after the input has been walked, so the writes staged below are already in the batch
    // that the view reads.
    const Snapshot view = read_view(w.session, w.ctx.write_read_overlap);
    const Var variable(op.variable);
    Rows out;
    out.reserve(input.size());
    for (Row& row : input) {
        RuntimeValue v = KORVEL_TRY(expr::evaluate(op.id, row, w.params));
        const NodeId id = KORVEL_TRY(walker::node_id_from_value(v, op.id.span));
        auto found = op.label ? view.lookup_node(*op.label, id) : view.lookup_node_by_id(id);
        if (!found) return err(storage(std::move(found).error()));
        // An id that finds no node drops the row and is not an error.
        if (!*found) continue;
        const NodeRecord& r = **found;
        variable.bind(row, RuntimeValue::from_node_record(r.id, r.labels, r.properties));
        out.push_back(std::move(row));
    }
    return out;
}

// The nodes each lookup value finds, handed to `found_at` with the value's index.
ExecResult<void> lookup_by_values(const plan::NodeByPropertyValue& op, const std::vector<RuntimeValue>& values,
                                  const Walk& w, const std::function<void(size_t, const NodeRecord&)>& found_at) {
    // Three routes follow: a non-unique property with a label is looked up value by value, one
    // without a label batches its strings, and a unique property batches its strings through the
    // view or the session. Each route calls `found_at` with ascending indexes.
    const Snapshot view = read_view(w.session, w.ctx.write_read_overlap);
    // When true, unique string keys are looked up through the writer session, which reserves them,
    // and not through the view.
    const bool transactional = w.ctx.write_read_overlap || w.session.staged_tombstone();
    if (op.non_unique && !op.label.empty()) {
        for (size_t i = 0; i < values.size(); ++i) {
            auto found = view.lookup_nodes_by_property(op.label, op.property, values[i]);
            if (!found) return err(storage(std::move(found).error()));
            for (const auto& r : *found) found_at(i, r);
        }
        return {};
    }
    // Only strings go into the batch, in the order of `values`, so results can be matched back by
    // position.
    std::vector<std::string> strings;
    for (const RuntimeValue& v : values) {
        if (const auto* s = v.get_if<std::string>()) strings.push_back(*s);
    }
    // Results carry no key of their own here, so a different count would pair nodes with the wrong
    // values; the statement fails instead.
    auto count_check = [&](size_t results) -> ExecResult<void> {
        if (results != strings.size()) {
            return err(runtime("batch property lookup returned " + std::to_string(results) +
                               " results for " + std::to_string(strings.size()) + " values"));
        }
        return {};
    };
    const auto lost = [] { return runtime("batch property lookup result alignment was lost"); };
    // Position in the batch result, moved on only at string values: for ["a", 1, "b"] the batch is
    // ["a", "b"], and index 2 reads result 1.
    size_t next = 0;
    if (op.non_unique) {
        std::vector<std::vector<NodeRecord>> found;
        if (!strings.empty()) {
            auto r = view.batch_lookup_nodes_by_property_any_label(op.property, strings);
            if (!r) return err(storage(std::move(r).error()));
            found = std::move(r).value();
            KORVEL_TRY(count_check(found.size()));
        }
        for (size_t i = 0; i < values.size(); ++i) {
            const RuntimeValue& v = values[i];
            // Null equals nothing, so it finds no node. It was not put into the batch either, so
            // `next` stays where it is.
            if (v.is_null()) continue;
            if (v.get_if<std::string>()) {
                if (next >= found.size()) return err(lost());
                for (const auto& r : found[next++]) found_at(i, r);
                continue;
            }
            // Values of other types are not in the string batch and are looked up one at a time.
            auto r = view.lookup_nodes_by_property("", op.property, v);
            if (!r) return err(storage(std::move(r).error()));
            for (const auto& n : *r) found_at(i, n);
        }
        return {};
    }
    std::vector<std::optional<NodeRecord>> found;
    if (!strings.empty()) {
        if (transactional) {
            auto r = w.session.reserve_unique_keys_batch(op.label, op.property, strings);
            if (!r) return err(storage(std::move(r).error()));
            for (auto& n : *r) {
                // A key without a node still takes up an entry, or every later result would move
                // to the wrong value.
                if (!n) {
                    found.emplace_back();
                    continue;
                }
                // Rebuilt as a NodeRecord so that both branches fill `found` the same way and the
                // loop below need not know which one ran.
                found.push_back(NodeRecord{n->id, {n->labels.begin(), n->labels.end()},
                                           std::move(n->properties), n->lsn, 1});
            }
        } else {
            auto r = view.batch_lookup_nodes_by_property(op.label, op.property, strings);
            if (!r) return err(storage(std::move(r).error()));
            found = std::move(r).value();
        }
        KORVEL_TRY(count_check(found.size()));
    }
    for (size_t i = 0; i < values.size(); ++i) {
        const RuntimeValue& v = values[i];
        if (v.get_if<std::string>()) {
            if (next >= found.size()) return err(lost());
            // A unique key has at most one node; an empty entry means there is none and reports
            // nothing.
            if (const auto& r = found[next++]) found_at(i, *r);
            continue;
        }
        // Takes every value that is not a string, null included, and is told whether the read is
        // transactional so that it matches the batch above.
        for (const NodeRecord& r : KORVEL_TRY(lookup_by_unique_property(op.label, op.property, w.session, view,
                                                                        v, op.value, transactional))) {
            found_at(i, r);
        }
    }
    return {};
}

// Works on a copy because one input row may match several nodes and must stay intact for the next
// one.
void bind_found(const Var& variable, const Row& row, const NodeRecord& r, Rows& out) {
    Row next = row.copy_with_room(1);
    variable.bind(next, RuntimeValue::from_node_record(r.id, r.labels, r.properties));
    out.push_back(std::move(next));
}

// `property IN list`: every distinct element of a row's list is looked up as an equality lookup
// would look it up (a transactional read so sees the batch's own writes the same way); a node two
// elements find (1 and 1.0) is bound once, and a row's nodes come ascending by id, as from the
// scan the lookup replaces. A null or non-list value finds nothing.
RowsResult run_list_lookup(const plan::NodeByPropertyValue& op, const Rows& input,
                           const std::vector<RuntimeValue>& lists, const Walk& w) {
    // Flattens all the lists into one lookup, with `origin` holding each element's row: ["a", "a",
    // 1], null and ["b"] give elements "a", 1, "b" and origins 0, 0, 2.
    std::vector<RuntimeValue> elements;
    std::vector<size_t> origin;
    for (size_t i = 0; i < lists.size(); ++i) {
        const RuntimeList* items = lists[i].get_if<RuntimeList>();
        if (!items) continue;
        // Started anew for each row, so a string that occurs in two rows' lists is looked up for
        // both.
        std::set<std::string> strings;
        for (const RuntimeValue& e : *items) {
            if (e.is_null()) continue;
            // Only repeated strings are removed here. Other repeats, such as 1 and 1.0, are caught
            // below by the id of the node they find.
            if (const auto* s = e.get_if<std::string>(); s && !strings.insert(*s).second) continue;
            elements.push_back(e);
            origin.push_back(i);
        }
    }
    std::vector<std::pair<size_t, NodeRecord>> found;
    KORVEL_TRY(lookup_by_values(op, elements, w,
                                [&](size_t at, const NodeRecord& r) { found.emplace_back(origin[at], r); }));
    // Sorting by row and then id gives the output order and also puts repeats of a node side by
    // side, which the duplicate check below needs.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second.id < b.second.id;
    });
    const Var variable(op.variable);
    Rows out;
    for (size_t i = 0; i < found.size(); ++i) {
        // The row index is compared too: matches (0, n5), (0, n5), (1, n5) give two rows, one for
        // each input row.
        if (i > 0 && found[i].first == found[i - 1].first && found[i].second.id == found[i - 1].second.id) continue;
        bind_found(variable, input[found[i].first], found[i].second, out);
    }
    return out;
}

// Evaluates the value for all rows before any lookup, so that the strings can go out as one batch.
// Entry i of `values` belongs to input row i, which is how a match finds its row again.
RowsResult run_node_by_property_value(const plan::NodeByPropertyValue& op, const Walk& w) {
    Rows input = KORVEL_TRY(walk_input(op.input, w));
    std::vector<RuntimeValue> values;
    values.reserve(input.size());
    for (const Row& row : input) values.push_back(KORVEL_TRY(expr::evaluate(op.value, row, w.params)));
    // In this mode each value is a list whose elements are looked up, not a value to compare as a
    // whole.
    if (op.any_of_list) return run_list_lookup(op, input, values, w);
    const Var variable(op.variable);
    Rows out;
    KORVEL_TRY(lookup_by_values(op, values, w,
                                [&](size_t at, const NodeRecord& r) { bind_found(variable, input[at], r, out); }));
    return out;
}

// Used when the writes lie below the expand: they are staged first, and the read executor's own
// expansion then runs on the collected rows.
RowsResult run_expand(const plan::Expand& op, const Walk& w) {
    Rows input = KORVEL_TRY(walk_input(op.input, w));
    const Snapshot view = read_view(w.session, w.ctx.write_read_overlap);
    auto range = KORVEL_TRY(walker::resolve_var_length_range(op.length, w.params));
    // Carries `outer` along, so an expand inside a CALL body still reaches the row the body runs
    // for.
    const walker::Frame f{view, w.params, w.outer, w.ctx};
    const bool path = op.path_variable.has_value();
    const uint8_t need = plan::relationship_need(w.ctx.referenced, w.ctx.values, op.rel_variable, path);
    const bool lazy = plan::expand_label_check_only(w.ctx.referenced, op.target, op.target_labels.size(),
                                                    path, op.length, op.target_bound);
    return walker::execute_expand(std::move(input), op, range, f, need, lazy, std::nullopt);
}

// Picks the handler for one operator. False for `collect_rows` permits dropping rows but does not
// promise it: delegate, the node lookups and run_expand return theirs anyway, so a caller that
// passes false must ignore the result.
RowsResult walk(const plan::LogicalPlan& p, const Walk& w, bool collect_rows) {
    using namespace plan;
    if (const auto* c = p.get_if<Create>()) return run_create(*c, w, collect_rows);
    if (const auto* s = p.get_if<Set>()) return run_set(*s, w, collect_rows);
    if (const auto* r = p.get_if<Remove>()) {
        Rows input = KORVEL_TRY(walk_input(r->input, w));
        const ItemVars vars = remove_vars(r->items);
        return row_loop(std::move(input), collect_rows, [&](Row& row) -> RowsResult {
            return one_row(KORVEL_TRY(remove(r->items, vars, std::move(row), w.session)));
        });
    }
    if (const auto* d = p.get_if<Delete>()) {
        Rows input = KORVEL_TRY(walk_input(d->input, w));
        return row_loop(std::move(input), collect_rows, [&](Row& row) -> RowsResult {
            // The row goes on with its bindings unchanged, including those of what was just
            // deleted.
            KORVEL_TRY(delete_row(d->exprs, row, w.session, w.params, d->detach));
            return one_row(std::move(row));
        });
    }
    if (const auto* m = p.get_if<Merge>()) return run_merge(*m, w, collect_rows);
    if (const auto* f = p.get_if<Foreach>()) {
        Rows input = KORVEL_TRY(walk_input(f->input, w));
        if (!f->body) return err(runtime("plan operator has no input"));
        const Var variable(f->variable);
        // Keeps the resolved variables of each body operator, so they are worked out on the first
        // use and shared by all rows and iterations.
        BodyVars body;
        for (const Row& row : input) KORVEL_TRY(foreach(*f, variable, row, w.session, w.params, body));
        // The input rows pass through as they came; names bound inside the body do not reach them.
        return collect_rows ? std::move(input) : Rows();
    }
    if (const auto* a = p.get_if<Apply>()) {
        if (a->subquery && a->subquery->contains_write()) return run_apply(*a, w, collect_rows);
        return delegate(p, w);
    }
    if (const auto* e = p.get_if<Expand>()) {
        if (e->input && e->input->contains_write()) return run_expand(*e, w);
        return delegate(p, w);
    }
    if (const auto* d = p.get_if<DiscardResult>()) {
        // Turns row collection off for everything below, which is what opens the bulk paths of
        // CREATE, SET and MERGE.
        KORVEL_TRY(walk_input(d->input, w, false));
        return Rows();
    }
    // From here on the operator is known to have a write somewhere below it, so the cases that
    // follow are reads applied to rows collected in memory.
    if (!p.contains_write()) return delegate(p, w);
    if (const auto* pr = p.get_if<Project>()) {
        Rows input = KORVEL_TRY(walk_input(pr->input, w));
        // Runs even when the rows are dropped, so that an error in a projected expression still
        // fails the statement.
        Rows rows = KORVEL_TRY(walker::project_rows(std::move(input), pr->items, pr->replace, w.params));
        if (pr->distinct) rows = walker::distinct_rows(std::move(rows));
        return collect_rows ? std::move(rows) : Rows();
    }
    if (const auto* fl = p.get_if<Filter>()) {
        Rows input = KORVEL_TRY(walk_input(fl->input, w));
        Rows out;
        for (Row& row : input) {
            RuntimeValue v = KORVEL_TRY(expr::evaluate(fl->predicate, row, w.params));
            // A row is kept only for a true boolean; null or a value of another type drops it
            // without an error.
            const bool* keep = v.get_if<bool>();
            if (collect_rows && keep != nullptr && *keep) out.push_back(std::move(row));
        }
        return out;
    }
    if (const auto* t = p.get_if<TopN>()) return run_top_n(*t, w, collect_rows);
    if (const auto* d = p.get_if<Distinct>()) {
        // Distinct evaluates no expressions, so it has no errors to report and can let its input
        // drop the rows as well.
        Rows input = KORVEL_TRY(walk_input(d->input, w, collect_rows));
        return collect_rows ? walker::distinct_rows(std::move(input)) : Rows();
    }
    if (const auto* ag = p.get_if<Aggregate>()) {
        Rows input = KORVEL_TRY(walk_input(ag->input, w));
        Rows rows = KORVEL_TRY(walker::aggregate_rows(std::move(input), ag->group_keys, ag->aggregates, w.params));
        return collect_rows ? std::move(rows) : Rows();
    }
    if (const auto* u = p.get_if<Unwind>()) return run_unwind(*u, w, collect_rows);
    if (const auto* un = p.get_if<Union>()) {
        // The left side is walked to its end before the right one starts, so reads on the right
        // come after the writes on the left.
        Rows left = KORVEL_TRY(walk_input(un->left, w, collect_rows));
        Rows right = KORVEL_TRY(walk_input(un->right, w, collect_rows));
        if (!collect_rows) return Rows();
        for (Row& r : right) left.push_back(std::move(r));
        return un->all ? std::move(left) : walker::distinct_rows(std::move(left));
    }
    if (const auto* cp = p.get_if<CrossProduct>()) {
        Rows left = KORVEL_TRY(walk_input(cp->left, w, collect_rows));
        // Walked even when the left side gave no rows, because either side may contain writes that
        // have to happen.
        Rows right = KORVEL_TRY(walk_input(cp->right, w, collect_rows));
        if (!collect_rows) return Rows();
        return walker::cross_product_rows(std::move(left), std::move(right));
    }
    if (const auto* nb = p.get_if<NodeById>()) return run_node_by_id(*nb, w);
    if (const auto* np = p.get_if<NodeByPropertyValue>()) return run_node_by_property_value(*np, w);
    // Any other operator with a write below it: the read executor refuses the write.
    return delegate(p, w);
}

// Nothing may abort the host process: an allocation the statement cannot make ends it.
RowsResult walk_guarded(const plan::LogicalPlan& p, const Walk& w) {
    // Both exceptions become ordinary errors here, so the caller sees a failed statement and can
    // discard the batch.
    try {
        const RowSlotsScope slots(w.ctx.slots);
        // The root's rows are the statement's result, so they are collected; only operators
        // further down may turn that off.
        return walk(p, w, true);
    } catch (const std::bad_alloc&) {
        return err(walker::out_of_memory());
    } catch (const std::length_error&) {
        // A container asked to grow beyond its maximum size throws length_error instead of
        // bad_alloc; for the statement it means the same.
        return err(walker::out_of_memory());
    }
}

}  // namespace

walker::RowsResult execute_write(const plan::LogicalPlan& plan, WriterSession& session,
                                 const Params& params, const walker::ExecContext& ctx) {
    const Walk w{session, params, ctx};
    // Shallow plans run on the current stack and skip the cost of the switch.
    if (!plan::depth_exceeds(plan, walker::kInlineDepth)) return walk_guarded(plan, w);
    // The walk recurses per plan level and per nested FOREACH body.
    std::optional<walker::RowsResult> result;
    // The result is passed out through the optional because the callback returns nothing. The
    // guard runs inside the callback, so allocation failures are caught on the deep stack itself;
    // a false return means the walk could not be run there.
    if (!walker::run_on_deep_stack([&] { result.emplace(walk_guarded(plan, w)); })) return err(walker::out_of_memory());
    return std::move(*result);
}

}  // namespace korvel::writer
