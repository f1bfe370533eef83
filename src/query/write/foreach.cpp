// FOREACH bodies: a small tree of write operators run relative to one current row, whose leaf
// (Empty or Argument) stands for that row. Reads have no place in a body.
#include "query/exec/expr/evaluate.h"
#include "query/write/write_ops.h"

namespace korvel::writer {

namespace {

// Runs `input` for the row, then `each` on every row it yields; with `pass_input` the input rows
// themselves are the output (DELETE, FOREACH), else every row `each` returns.
template <class Each>
RowsResult per_input_row(const plan::PlanBox& input, const Row& row, WriterSession& session,
                         const Params& params, bool collect_rows, bool pass_input, BodyVars& vars,
                         Each&& each) {
    if (!input) return err(runtime("plan operator has no input"));
    Rows in = KORVEL_TRY(execute_operator(*input, row, session, params, true, vars));
    Rows out;
    for (Row& r : in) {
        Rows produced = KORVEL_TRY(each(r));
        if (collect_rows && !pass_input) {
            for (Row& p : produced) out.push_back(std::move(p));
        }
    }
    if (collect_rows && pass_input) return in;
    return out;
}

}  // namespace

const OperatorVars& BodyVars::of(const plan::LogicalPlan& op) {
    auto [at, added] = vars_.try_emplace(&op);
    if (!added) return at->second;
    OperatorVars& v = at->second;
    if (const auto* c = op.get_if<plan::Create>()) {
        v.merge.pattern = pattern_vars(c->items);
    } else if (const auto* m = op.get_if<plan::Merge>()) {
        v.merge = merge_vars(*m);
    } else if (const auto* s = op.get_if<plan::Set>()) {
        v.items = set_vars(s->items);
    } else if (const auto* r = op.get_if<plan::Remove>()) {
        v.items = remove_vars(r->items);
    } else if (const auto* f = op.get_if<plan::Foreach>()) {
        v.variable = Var(f->variable);
    }
    return v;
}

RowsResult execute_operator(const plan::LogicalPlan& op, const Row& row, WriterSession& session,
                            const Params& params, bool collect_rows, BodyVars& vars) {
    if (op.is<plan::Empty>() || op.is<plan::Argument>()) {
        return collect_rows ? one_row(row) : Rows();
    }
    const OperatorVars& own = vars.of(op);
    if (const auto* c = op.get_if<plan::Create>()) {
        return per_input_row(c->input, row, session, params, collect_rows, false, vars, [&](const Row& r) -> RowsResult {
            KORVEL_TRY(check_deadline());
            return one_row(KORVEL_TRY(create(c->items, own.merge.pattern, r, session, params)));
        });
    }
    if (const auto* m = op.get_if<plan::Merge>()) {
        return per_input_row(m->input, row, session, params, collect_rows, false, vars, [&](const Row& r) {
            return merge_with_actions(m->pattern, m->on_match, m->on_create, own.merge, r, std::nullopt,
                                      std::nullopt, session, params);
        });
    }
    if (const auto* s = op.get_if<plan::Set>()) {
        return per_input_row(s->input, row, session, params, collect_rows, false, vars, [&](const Row& r) -> RowsResult {
            return one_row(KORVEL_TRY(set(s->items, own.items, session, params, r)));
        });
    }
    if (const auto* rm = op.get_if<plan::Remove>()) {
        return per_input_row(rm->input, row, session, params, collect_rows, false, vars, [&](const Row& r) -> RowsResult {
            return one_row(KORVEL_TRY(remove(rm->items, own.items, r, session)));
        });
    }
    if (const auto* d = op.get_if<plan::Delete>()) {
        return per_input_row(d->input, row, session, params, collect_rows, true, vars, [&](const Row& r) -> RowsResult {
            KORVEL_TRY(delete_row(d->exprs, r, session, params, d->detach));
            return Rows();
        });
    }
    if (const auto* f = op.get_if<plan::Foreach>()) {
        return per_input_row(f->input, row, session, params, collect_rows, true, vars, [&](const Row& r) -> RowsResult {
            if (!f->body) return err(runtime("plan operator has no input"));
            KORVEL_TRY(foreach(*f, own.variable, r, session, params, vars));
            return Rows();
        });
    }
    return err(runtime("operator `" + std::string(op.operator_name()) +
                       "` is not allowed in a FOREACH body"));
}

RowsResult execute_operator(const plan::LogicalPlan& op, const Row& row, WriterSession& session,
                            const Params& params, bool collect_rows) {
    BodyVars vars;
    return execute_operator(op, row, session, params, collect_rows, vars);
}

ExecResult<void> foreach(const plan::Foreach& op, const Var& variable, const Row& row,
                         WriterSession& session, const Params& params, BodyVars& vars) {
    KORVEL_TRY(check_deadline());
    RuntimeValue value = KORVEL_TRY(expr::evaluate(op.list, row, params));
    if (value.is_null()) return {};
    const auto* items = value.get_if<RuntimeList>();
    if (items == nullptr) {
        return err(runtime("FOREACH requires a list; got " + std::string(value.type_name())));
    }
    // Each iteration starts from the outer bindings as the previous body left them; names bound
    // only inside the body, the loop variable among them, are not carried over.
    Row base = row;
    // The outer names with their slots in the row's table (which holds the names while the row
    // lives): a body row of the same table is read by slot.
    std::vector<Var> outer;
    outer.reserve(row.size());
    for (const auto& entry : row) {
        if (entry.first != variable.name()) outer.emplace_back(row.shared_table(), entry.first);
    }
    for (const auto& element : *items) {
        KORVEL_TRY(check_deadline());
        Row iteration = base.copy_with_room(1);
        variable.bind(iteration, element);
        Rows produced = KORVEL_TRY(execute_operator(*op.body, iteration, session, params, true, vars));
        if (produced.empty()) continue;
        const Row& last = produced.back();
        for (const Var& name : outer) {
            if (const RuntimeValue* v = name.find(last)) name.bind(base, *v);
        }
    }
    return {};
}

}  // namespace korvel::writer
