/*
 * Gives the walker's operators what they need to run: slots for the names rows hold, counts and
 * hop bounds read from parameters, and checks of the deadline and row cap. Two routes gather names
 * from a plan and number them through table_of. for_plan only reads the plan and fills a new
 * context, while resolve_slots also writes each slot and the table's id back into the plan's
 * variables and operator outputs. Errors are returned as ExecError values, and storage errors pass
 * through from_storage on the way.
 */
#include "query/exec/walker/frame.h"

#include "query/exec/walker/text_of.h"
#include <limits>

#include <memory>
#include <vector>

#include "core/query_deadline.h"
#include "core/query_row_cap.h"
#include "core/uuid.h"
#include "query/plan/operator_exprs.h"

namespace korvel::walker {

namespace {

// A table holding `names`, given slots in name order (the order of a row's entries).
std::shared_ptr<SlotTable> table_of(const NameSet& names) {
    auto table = std::make_shared<SlotTable>();
    // Slots depend on the set of names alone, not on where in the plan a name occurs.
    for (const std::string& name : names) table->intern(name);
    return table;
}

// Calls f(Variable&) for every variable in the expressions of `p` and its subplans, inside
// comprehensions and patterns too. Plans recurse per level (their depth is bounded); expressions
// are walked with a stack.
template <class F>
void each_variable(plan::LogicalPlan& p, F& f) {
    plan::for_each_expr_mut(p, [&](cypher::Expr& root, plan::ExprSite) {
        std::vector<const cypher::Expr*> stack{&root};
        while (!stack.empty()) {
            const cypher::Expr* e = stack.back();
            stack.pop_back();
            // The walk reaches children through const references; every node belongs to `p`,
            // which the caller holds open to change.
            if (const auto* v = e->get_if<cypher::Variable>()) f(const_cast<cypher::Variable&>(*v));
            // The children are read after f has run on e, so f may set fields of the variable but
            // must not replace or free the node.
            cypher::for_each_child(*e, [&](const cypher::Expr& child) { stack.push_back(&child); });
        }
    });
    for (plan::LogicalPlan* child : p.children()) each_variable(*child, f);
}

// The names write operators bind anywhere in `p`, FOREACH bodies included (the plan's output
// bindings stop at a body): a loop variable and what a body's CREATE or MERGE binds.
void add_write_bindings(const plan::LogicalPlan& p, NameSet& out) {
    auto add_items = [&](const std::vector<plan::CreateItem>& items) {
        for (const auto& item : items) {
            if (const auto* n = std::get_if<plan::CreateNode>(&item)) {
                out.insert(n->variable);
            } else if (const auto& r = std::get<plan::CreateRelationship>(item); r.variable) {
                // A relationship without a variable binds nothing, so it adds no name.
                out.insert(*r.variable);
            }
        }
    };
    if (const auto* f = p.get_if<plan::Foreach>()) out.insert(f->variable);
    if (const auto* c = p.get_if<plan::Create>()) add_items(c->items);
    if (const auto* m = p.get_if<plan::Merge>()) add_items(m->pattern);
    for (const plan::LogicalPlan* child : p.children())
        if (child != nullptr) add_write_bindings(*child, out);
}

// Calls f(names, slots) for every operator of `p` and its subplans that binds names, with the
// names in the order its `slots` document (null where an optional name is absent).
template <class F>
void each_output(plan::LogicalPlan& p, F& f) {
    std::visit(
        [&](auto& n) {
            using T = std::decay_t<decltype(n)>;
            // These pointers lead into the operator's own strings, so they hold only while the
            // plan keeps its shape.
            std::vector<const std::string*> names;
            if constexpr (std::is_same_v<T, plan::NodeScan> || std::is_same_v<T, plan::NodeById> ||
                          std::is_same_v<T, plan::NodeByPropertyValue> || std::is_same_v<T, plan::Unwind>) {
                names = {&n.variable};
            } else if constexpr (std::is_same_v<T, plan::Expand>) {
                auto name = [](const std::optional<std::string>& o) { return o ? &*o : nullptr; };
                // Position carries the meaning here, so an absent name stays as null instead of
                // being dropped. Without a relationship variable, resolve_slots stores kNone at
                // index 1 and the source keeps index 3.
                names = {&n.target, name(n.rel_variable), name(n.path_variable), &n.source};
            } else if constexpr (std::is_same_v<T, plan::Project>) {
                for (const plan::ProjectItem& item : n.items) names.push_back(&item.name);
            } else if constexpr (std::is_same_v<T, plan::Aggregate>) {
                for (const plan::GroupKey& key : n.group_keys) names.push_back(&key.name);
                for (const plan::AggregateItem& a : n.aggregates) names.push_back(&a.name);
            } else if constexpr (std::is_same_v<T, plan::Apply>) {
                for (const std::string& v : n.introduced) names.push_back(&v);
            } else if constexpr (std::is_same_v<T, plan::PatternList> || std::is_same_v<T, plan::EdgeTypeCount>) {
                names = {&n.alias};
            } else if constexpr (std::is_same_v<T, plan::MultiwayJoin>) {
                for (const plan::JoinVar& v : n.vars) names.push_back(&v.variable);
            } else if constexpr (std::is_same_v<T, plan::CallProcedure>) {
                for (const plan::YieldColumn& y : n.yields) names.push_back(&y.alias);
            }
            // Operator types without a `slots` member are passed over at compile time.
            if constexpr (requires { n.slots; }) f(names, n.slots);
        },
        p.node);
    for (plan::LogicalPlan* child : p.children()) each_output(*child, f);
}

}  // namespace

ExecContext ExecContext::for_plan(const plan::LogicalPlan& plan) {
    ExecContext ctx;
    plan::collect_expression_variables(plan, ctx.referenced, true);
    plan::collect_expression_variables(plan, ctx.values, false);
    ctx.write_read_overlap = plan::write_read_binding_overlap(plan);
    // A copy, so that adding the names operators bind leaves ctx.referenced with only what
    // collect_expression_variables put there.
    NameSet names = ctx.referenced;
    plan::output_bindings(plan, names);
    add_write_bindings(plan, names);
    ctx.slots = table_of(names);
    return ctx;
}

// Works in two phases: gather every name, then number them and write the slots back. Numbering
// cannot start earlier, because slots follow name order: with a and c already placed, a later b
// would belong between them.
std::shared_ptr<SlotTable> resolve_slots(plan::LogicalPlan& plan) {
    NameSet names;
    plan::collect_expression_variables(plan, names, true);
    plan::output_bindings(plan, names);
    add_write_bindings(plan, names);
    // Holds addresses inside the plan until the slots are written below, so nothing in between may
    // add, move or remove expressions.
    std::vector<cypher::Variable*> variables;
    auto collect = [&](cypher::Variable& v) {
        names.insert(v.name.name);
        variables.push_back(&v);
    };
    each_variable(plan, collect);
    // The names operators bind, subqueries' included, take their slots in the same table.
    std::vector<std::pair<std::vector<const std::string*>, plan::OutputSlots*>> outputs;
    // A name bound by several operators enters the set once, so they all share one slot.
    auto bound = [&](const std::vector<const std::string*>& bound_names, plan::OutputSlots& slots) {
        for (const std::string* name : bound_names)
            if (name) names.insert(*name);
        outputs.emplace_back(bound_names, &slots);
    };
    each_output(plan, bound);
    std::shared_ptr<SlotTable> table = table_of(names);
    for (cypher::Variable* v : variables) {
        // Every collected name went into the set before the table was built, so this lookup finds
        // it. The table's id is stored beside the slot because a slot number means something only
        // within its own table.
        v->slot = table->find(v->name.name);
        v->slot_table = table->id();
    }
    for (auto& [bound_names, slots] : outputs) {
        slots->table = table->id();
        // Clearing first lets a plan be resolved again: the new slots replace the old ones instead
        // of following them.
        slots->at.clear();
        for (const std::string* name : bound_names) slots->at.push_back(name ? table->find(*name) : SlotTable::kNone);
    }
    return table;
}

ExecResult<uint64_t> resolve_count_param(const plan::CountValue& spec, const Params& params,
                                         std::string_view what) {
    if (spec.kind == plan::CountValue::Kind::Literal) return spec.value;
    auto it = params.find(spec.parameter);
    if (it == params.end())
        return err(runtime_error(text_of(what, " parameter `$", spec.parameter, "` not provided")));
    // No conversion is tried, so a Float 5.0 or a String holding 5 is refused with its type name
    // in the message.
    const int64_t* n = it->second.get_if<int64_t>();
    if (!n) {
        return err(runtime_error(text_of(what, " parameter `$", spec.parameter, "` must be an integer, got ", it->second.type_name())));
    }
    if (*n < 0)
        return err(runtime_error(text_of(what, " parameter `$", spec.parameter, "` must be non-negative")));
    // The sign check must come first: -1 cast to unsigned would be 18446744073709551615, in effect
    // no limit at all.
    return static_cast<uint64_t>(*n);
}

ExecResult<uint32_t> resolve_var_length_bound(std::string_view name, const Params& params) {
    auto it = params.find(name);
    if (it == params.end())
        return err(runtime_error(text_of("variable-length bound parameter `$", name, "` not provided")));
    const int64_t* n = it->second.get_if<int64_t>();
    if (!n) {
        return err(runtime_error(text_of("variable-length bound `$", name, "` must be an integer, got ", it->second.type_name())));
    }
    if (*n < 0) return err(runtime_error(text_of("variable-length bound `$", name, "` must be non-negative")));
    // Keeping the low 32 bits would silently run a different range.
    if (*n > int64_t{std::numeric_limits<uint32_t>::max()})
        return err(runtime_error(text_of("variable-length bound `$", name, "` must be at most 4294967295")));
    // Only 0 to 4294967295 reaches this cast, so it is exact; 4294967297 would otherwise have
    // become a bound of 1.
    return static_cast<uint32_t>(*n);
}

ExecResult<std::optional<cypher::VariableLength>> resolve_var_length_range(
    const std::optional<cypher::VariableLength>& range, const Params& params) {
    // An absent range is a success holding an empty optional, which callers must tell apart from
    // an error.
    if (!range) return std::optional<cypher::VariableLength>();
    auto resolve = [&](const cypher::RangeBound& b) -> ExecResult<uint32_t> {
        if (b.kind == cypher::RangeBound::Kind::Literal) return b.value;
        return resolve_var_length_bound(b.parameter, params);
    };
    // The lower bound is resolved first, so its error wins when both fail. Parameters 2 and 5 give
    // the literals 2 and 5, equal bounds pass, and 3 with 2 is refused as *3..2.
    const uint32_t min = KORVEL_TRY(resolve(range->min));
    const uint32_t max = KORVEL_TRY(resolve(range->max));
    if (max < min)
        return err(runtime_error(text_of("variable-length range resolves to *", min, "..", max, " (max < min)")));
    return std::optional<cypher::VariableLength>(
        cypher::VariableLength{cypher::RangeBound::literal(min), cypher::RangeBound::literal(max)});
}

// Neither accepted form is looked up in storage, so the returned identifier may name a node that
// does not exist.
ExecResult<NodeId> node_id_from_value(const RuntimeValue& value, cypher::Span span) {
    auto fail = [&](std::string message) {
        return err(ExecError(EvalError{std::move(message), span.start, span.end, 0}));
    };
    if (const NodeValue* node = value.get_if<NodeValue>()) return node->id;
    if (const std::string* text = value.get_if<std::string>()) {
        auto parsed = uuid::parse(*text);
        if (!parsed) return fail(text_of("invalid NodeId `", *text, "`: ", parsed.error()));
        return NodeId{*parsed};
    }
    return fail(text_of("NodeId must be a UUID string or Node, got ", value.type_name()));
}

ExecError from_storage(StorageError e) {
    // Timeout gets the query's own error kind; any other storage error is carried inside ExecError
    // as it is.
    if (e.is<storage_error::Timeout>()) return exec_error::Timeout{};
    return ExecError(std::move(e));
}

ExecResult<void> check_installed() {
    auto checked = query_deadline::check();
    if (!checked) return err(from_storage(std::move(checked).error()));
    return {};
}

ExecResult<void> release_rows(std::vector<Row>& rows) {
    // A row holding nodes is many blocks to free, and freeing can take far longer than making:
    // a check every 256 rows.
    for (size_t freed = 1; !rows.empty(); ++freed) {
        // Counting from 1 puts the first check after 255 freed rows, so 1000 rows are checked
        // three times and a list shorter than 256 never is. A failed check returns at once and
        // leaves the remaining rows in the vector.
        if (freed % 256 == 0) KORVEL_TRY(check_installed());
        rows.pop_back();
    }
    // pop_back destroys rows but keeps the vector's capacity; swapping with an empty vector
    // releases that block too.
    std::vector<Row>().swap(rows);
    return {};
}

ExecResult<void> check_row_cap(uint64_t rows) {
    const std::optional<uint64_t> cap = query_row_cap::current();
    // The cap itself is allowed: with a cap of 100, 100 rows pass and 101 are refused.
    if (cap && rows > *cap) return err(ExecError(exec_error::RowCapExceeded{*cap}));
    return {};
}

ExecError runtime_error(std::string message) { return exec_error::Runtime{std::move(message)}; }

// Has the same Runtime kind as a bad parameter, so only the text tells the two apart.
ExecError out_of_memory() { return runtime_error("query ran out of memory"); }

}  // namespace korvel::walker
