#include "query/exec/expr/evaluate.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "query/exec/expr/functions.h"
#include "query/exec/expr/operators.h"
#include "query/plan/expr_walk.h"

namespace korvel::expr {
namespace {

using namespace cypher;
using K = RuntimeValue::Kind;

// A value the evaluator borrows (from the row, the parameters, or inside a borrowed value) or
// owns. Borrowing keeps `n.name` from copying the node per row. A borrowed slot is valid while
// what it points into lives, so values computed in a scoped row are taken before it changes.
class Slot {
public:
    Slot() = default;
    static Slot borrow(const RuntimeValue& v) {
        Slot s;
        s.ref_ = &v;
        return s;
    }
    static Slot own(RuntimeValue v) {
        Slot s;
        s.own_ = std::move(v);
        return s;
    }
    const RuntimeValue& get() const { return ref_ ? *ref_ : own_; }
    RuntimeValue take() && { return ref_ ? *ref_ : std::move(own_); }
    bool borrowed() const { return ref_ != nullptr; }

    // A part of this value (found by `find` in it) as a slot: borrowed from a borrowed value,
    // moved out of an owned one.
    template <class Find>
    Slot part(Find&& find) && {
        const RuntimeValue& p = find(get());
        if (ref_ || &p == &null_value()) return borrow(p);
        return own(std::move(const_cast<RuntimeValue&>(p)));
    }

private:
    const RuntimeValue* ref_ = nullptr;
    RuntimeValue own_;
};

RuntimeValue literal_value(const LiteralValue& v) {
    switch (v.index()) {
        case 0: return RuntimeValue::integer(std::get<int64_t>(v));
        case 1: return RuntimeValue::float64(std::get<double>(v));
        case 2: return RuntimeValue::string(std::get<std::string>(v));
        case 3: return RuntimeValue::boolean(std::get<bool>(v));
        default: return RuntimeValue::null();
    }
}

// The call's name: parts joined by ".", ASCII letters lower-cased. Names written in lower case
// (the common case) are used in place.
std::string_view function_name(const FunctionCall& f, std::string& buf) {
    if (f.name.size() == 1) {
        const std::string& n = f.name[0].name;
        bool lower = true;
        for (char c : n) lower = lower && !(c >= 'A' && c <= 'Z');
        if (lower) return n;
    }
    for (size_t i = 0; i < f.name.size(); ++i) {
        if (i) buf += '.';
        buf += f.name[i].name;
    }
    for (char& c : buf) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return buf;
}

// The spine of a chain: a small inline buffer, on the heap only for long chains.
class Spine {
public:
    void push(const Expr* e) {
        if (n_ < inline_.size()) {
            inline_[n_++] = e;
            return;
        }
        if (heap_.empty()) heap_.assign(inline_.begin(), inline_.end());
        heap_.push_back(e);
        ++n_;
    }
    size_t size() const { return n_; }
    const Expr* operator[](size_t i) const { return heap_.empty() ? inline_[i] : heap_[i]; }

private:
    std::array<const Expr*, 8> inline_{};
    std::vector<const Expr*> heap_;
    size_t n_ = 0;
};

// The bindings of `row` that `bodies` read (null bodies read none), copied into a row of the
// same table: the scope of a comprehension, quantifier or reduce. Copying the whole row would
// copy every long list it holds, the one being walked included, before the first element.
Row body_scope(const Row& row, std::initializer_list<const Expr*> bodies) {
    std::vector<std::string_view> names;
    for (const Expr* body : bodies) {
        if (!body) continue;
        plan::walk_expr(*body, plan::Reach::BinderBodies, [&](const Expr& n) {
            if (const auto* v = n.get_if<Variable>()) names.push_back(v->name.name);
            return true;
        });
    }
    Row scope = row.empty_like(names.size() + 2);
    if (names.empty()) return scope;
    for (const auto& [name, value] : row) {
        if (std::find(names.begin(), names.end(), std::string_view(name)) != names.end())
            scope.insert_or_assign(name, value);
    }
    return scope;
}

class Evaluator {
public:
    explicit Evaluator(const Params& params) : params_(params) {}

    EvalResult<Slot> eval(const Expr& e, const Row& row) {
        // Walk down the left spine, then apply the frames bottom-up: no recursion per link.
        Spine frames;
        const Expr* bottom = &e;
        for (const Expr* c = e.spine_child(); c; c = c->spine_child()) {
            frames.push(bottom);
            bottom = c;
        }
        Slot cur = KORVEL_TRY(leaf(*bottom, row));
        for (size_t i = frames.size(); i-- > 0;) {
            cur = KORVEL_TRY(step(*frames[i], std::move(cur), row));
        }
        return cur;
    }

    EvalResult<RuntimeValue> value(const Expr& e, const Row& row) {
        return KORVEL_TRY(eval(e, row)).take();
    }

private:
    // One link of a chain: the node `e` applied to its already evaluated spine child.
    EvalResult<Slot> step(const Expr& e, Slot cur, const Row& row) {
        if (const auto* p = e.get_if<PropertyAccess>()) {
            if (p->key.name == "_id") return Slot::own(property_access(cur.get(), p->key.name));
            return std::move(cur).part(
                [&](const RuntimeValue& b) -> const RuntimeValue& { return property_ref(b, p->key.name); });
        }
        if (const auto* b = e.get_if<BinaryOp>()) {
            Slot right = KORVEL_TRY(eval(*b->right, row));
            return Slot::own(KORVEL_TRY(apply_binary_op(b->op, cur.get(), right.get(), e.span)));
        }
        if (const auto* x = e.get_if<Index>()) {
            Slot index = KORVEL_TRY(eval(*x->index, row));
            return std::move(cur).part(
                [&](const RuntimeValue& b) -> const RuntimeValue& { return index_ref(b, index.get()); });
        }
        if (const auto* s = e.get_if<Slice>()) {
            Slot from, to;
            if (s->from) from = KORVEL_TRY(eval(*s->from, row));
            if (s->to) to = KORVEL_TRY(eval(*s->to, row));
            return Slot::own(slice(cur.get(), s->from ? &from.get() : nullptr,
                                   s->to ? &to.get() : nullptr));
        }
        if (const auto* u = e.get_if<Unary>()) {
            if (u->op == UnaryOp::Not) return Slot::own(logical_not(cur.get()));
            return Slot::own(KORVEL_TRY(negate(cur.get(), e.span)));
        }
        if (const auto* n = e.get_if<IsNull>()) {
            return Slot::own(RuntimeValue::boolean(cur.get().is_null() != n->negated));
        }
        if (const auto* in = e.get_if<In>()) {
            Slot list = KORVEL_TRY(eval(*in->right, row));
            return Slot::own(in_list(cur.get(), list.get()));
        }
        if (const auto* sp = e.get_if<StringPredicate>()) {
            Slot right = KORVEL_TRY(eval(*sp->right, row));
            return Slot::own(string_predicate(sp->op, cur.get(), right.get()));
        }
        const auto& call = std::get<FunctionCall>(e.node);
        std::vector<RuntimeValue> args;
        args.reserve(call.args.size());
        args.push_back(std::move(cur).take());
        for (size_t i = 1; i < call.args.size(); ++i) {
            args.push_back(KORVEL_TRY(value(call.args[i], row)));
        }
        return call_named(call, args, e.span);
    }

    EvalResult<Slot> call_named(const FunctionCall& call, std::vector<RuntimeValue>& args,
                                Span span) {
        std::string buf;
        return Slot::own(KORVEL_TRY(call_function(function_name(call, buf), args, span)));
    }

    // Every node that is not a link of a chain (and a call without arguments).
    EvalResult<Slot> leaf(const Expr& e, const Row& row) {
        switch (e.node.index()) {
            case 0: return Slot::own(literal_value(std::get<Literal>(e.node).value));
            case 1: {
                const Variable& v = std::get<Variable>(e.node);
                // A variable resolved against the row's own table reads its slot; any other
                // row is searched by name.
                if (v.slot_table != 0 && v.slot_table == row.table_id()) {
                    if (const RuntimeValue* bound = row.find_slot(v.slot)) return Slot::borrow(*bound);
                } else if (auto it = row.find(v.name.name); it != row.end()) {
                    return Slot::borrow(it->second);
                }
                return eval_error("binding `" + v.name.name + "` not bound", e.span);
            }
            case 2: {
                const std::string& name = std::get<Parameter>(e.node).name;
                auto it = params_.find(name);
                if (it == params_.end()) {
                    return eval_error("parameter `$" + name + "` not provided", e.span);
                }
                return Slot::borrow(it->second);
            }
            default: break;
        }
        if (const auto* call = e.get_if<FunctionCall>()) {
            std::vector<RuntimeValue> args;
            return call_named(*call, args, e.span);
        }
        if (const auto* c = e.get_if<Case>()) return case_expr(*c, row);
        if (e.is<PatternPredicate>() || e.is<ExistsSubquery>()) {
            return eval_error(
                "`exists(...)` and `EXISTS { ... }` are not supported here: filter with them in a "
                "WHERE clause",
                e.span);
        }
        if (const auto* l = e.get_if<ListLiteral>()) {
            RuntimeList out;
            out.reserve(l->items.size());
            for (const Expr& item : l->items) out.push_back(KORVEL_TRY(value(item, row)));
            return Slot::own(RuntimeValue::list(std::move(out)));
        }
        if (const auto* m = e.get_if<MapLiteral>()) {
            RuntimeMap out;
            for (const MapEntry& entry : m->entries) {
                out.insert_or_assign(entry.key.name, KORVEL_TRY(value(*entry.value, row)));
            }
            return Slot::own(RuntimeValue::map(std::move(out)));
        }
        if (const auto* lc = e.get_if<ListComprehension>()) return comprehension(*lc, row);
        if (e.is<PatternComprehension>()) {
            return eval_error(
                "a pattern comprehension is not supported here: make it a RETURN or WITH item of "
                "its own",
                e.span);
        }
        if (const auto* q = e.get_if<Quantifier>()) return quantifier(*q, row);
        if (const auto* r = e.get_if<Reduce>()) return reduce(*r, row);
        return eval_error("`*` is only valid inside `count(*)`", e.span);
    }

    EvalResult<Slot> case_expr(const Case& c, const Row& row) {
        Slot subject;
        if (c.operand) subject = KORVEL_TRY(eval(*c.operand, row));
        for (const CaseBranch& b : c.branches) {
            Slot when = KORVEL_TRY(eval(*b.when, row));
            const bool hit = c.operand ? runtime_values_equal(subject.get(), when.get())
                                       : when.get().kind() == K::Bool && *when.get().get_if<bool>();
            if (hit) return eval(*b.then, row);
        }
        if (c.else_expr) return eval(*c.else_expr, row);
        return Slot();
    }

    // The list of a comprehension, quantifier or reduce: Null passes through (nullopt with an
    // owned Null), anything else but a list is the error `what` names.
    EvalResult<Slot> scoped_list(const Expr& list, const Row& row, const char* what) {
        Slot s = KORVEL_TRY(eval(list, row));
        const K k = s.get().kind();
        if (k != K::Null && k != K::List) {
            return eval_error(std::string(what) + ", got " + std::string(s.get().type_name()),
                              list.span);
        }
        return s;
    }

    // The elements are bound one at a time in a copy of what the body reads of the row. One copy
    // serves every element: rebinding the variable gives the same scope as a fresh copy, since
    // nothing else changes.
    EvalResult<Slot> comprehension(const ListComprehension& lc, const Row& row) {
        Slot list = KORVEL_TRY(scoped_list(*lc.list, row, "list comprehension requires a list"));
        if (list.get().is_null()) return Slot();
        const RuntimeList& items = *list.get().get_if<RuntimeList>();
        Row scope = body_scope(row, {lc.where.get(), lc.projection.get()});
        RuntimeValue& var = scope.insert_or_assign(lc.variable.name, RuntimeValue()).first->second;
        RuntimeList out;
        LimitTicker ticker;
        for (const RuntimeValue& item : items) {
            KORVEL_TRY(ticker.tick());
            var = item;
            if (lc.where) {
                Slot keep = KORVEL_TRY(eval(*lc.where, scope));
                if (!(keep.get().kind() == K::Bool && *keep.get().get_if<bool>())) continue;
            }
            out.push_back(lc.projection ? KORVEL_TRY(value(*lc.projection, scope)) : item);
        }
        return Slot::own(RuntimeValue::list(std::move(out)));
    }

    EvalResult<Slot> quantifier(const Quantifier& q, const Row& row) {
        Slot list = KORVEL_TRY(scoped_list(*q.list, row, "list quantifier requires a list"));
        if (list.get().is_null()) return Slot();
        const RuntimeList& items = *list.get().get_if<RuntimeList>();
        Row scope = body_scope(row, {q.predicate.get()});
        RuntimeValue& var = scope.insert_or_assign(q.variable.name, RuntimeValue()).first->second;
        size_t trues = 0;
        bool undecided = false;
        LimitTicker ticker;
        for (const RuntimeValue& item : items) {
            KORVEL_TRY(ticker.tick());
            var = item;
            Slot p = KORVEL_TRY(eval(*q.predicate, scope));
            const bool* b = p.get().get_if<bool>();
            if (!b) {
                undecided = true;
                continue;
            }
            if (*b) ++trues;
            switch (q.kind) {
                case QuantifierKind::All:
                    if (!*b) return Slot::own(RuntimeValue::boolean(false));
                    break;
                case QuantifierKind::Any:
                    if (*b) return Slot::own(RuntimeValue::boolean(true));
                    break;
                case QuantifierKind::None:
                    if (*b) return Slot::own(RuntimeValue::boolean(false));
                    break;
                case QuantifierKind::Single:
                    if (trues == 2) return Slot::own(RuntimeValue::boolean(false));
                    break;
            }
        }
        switch (q.kind) {
            case QuantifierKind::All:
            case QuantifierKind::None: return undecided ? Slot() : Slot::own(RuntimeValue::boolean(true));
            case QuantifierKind::Any: return undecided ? Slot() : Slot::own(RuntimeValue::boolean(false));
            case QuantifierKind::Single: return Slot::own(RuntimeValue::boolean(trues == 1));
        }
        return Slot();
    }

    EvalResult<Slot> reduce(const Reduce& r, const Row& row) {
        Slot list = KORVEL_TRY(scoped_list(*r.list, row, "reduce() requires a list"));
        if (list.get().is_null()) return Slot();
        RuntimeValue acc = KORVEL_TRY(value(*r.init, row));
        const RuntimeList& items = *list.get().get_if<RuntimeList>();
        if (items.empty()) return Slot::own(std::move(acc));
        Row scope = body_scope(row, {r.body.get()});
        LimitTicker ticker;
        for (const RuntimeValue& item : items) {
            KORVEL_TRY(ticker.tick());
            // The accumulator first, then the element, so the element wins a shared name.
            scope.insert_or_assign(r.accumulator.name, std::move(acc));
            scope.insert_or_assign(r.variable.name, item);
            acc = KORVEL_TRY(value(*r.body, scope));
        }
        return Slot::own(std::move(acc));
    }

    const Params& params_;
};

}  // namespace

EvalResult<RuntimeValue> evaluate(const Expr& e, const Row& row, const Params& params) {
    Evaluator ev(params);
    return ev.value(e, row);
}

}  // namespace korvel::expr
