// Rewriters of projection expressions: aggregate calls, alias references, SKIP and LIMIT.
#include <algorithm>
#include <cctype>
#include <type_traits>

#include "query/plan/expr_walk.h"
#include "query/plan/lower.h"

namespace korvel::lower {

namespace {

using namespace cypher;
using plan::AggregateFunction;
using plan::LowerErrorKind;

// Joins the parts of a qualified name with dots. `my.sum` therefore stays distinct from `sum` and
// is not taken for the aggregate.
std::string written_name(const FunctionCall& f) {
    std::string out;
    for (size_t i = 0; i < f.name.size(); ++i) {
        if (i) out += '.';
        out += f.name[i].name;
    }
    return out;
}

LowerError arity(std::string message, Span span) {
    return plan::lower_error(LowerErrorKind::InvalidPattern, std::move(message), span);
}

// Lists the aggregate under the next "__agg{}" name and gives the variable that reads it.
Expr add_aggregate(std::vector<plan::AggregateItem>& list, AggregateFunction f, Span span) {
    // The number is the list's size before the append, so names run on across all expressions that
    // share a list: with two entries present, the next is `__agg2`. Removing entries between calls
    // would make names repeat.
    std::string name = "__agg" + std::to_string(list.size());
    // The variable copies the name, so it must be built before the name moves into the list.
    Expr read(span, Variable{Identifier{name, span, false}});
    list.push_back(plan::AggregateItem{std::move(name), std::move(f)});
    return read;
}

// Recognises an aggregate call; from a mutable expression its arguments move instead of
// being copied. Every check runs before anything moves.
template <class E>
LowerResult<std::optional<AggregateFunction>> recognize_call(E& e) {
    auto* f = e.template get_if<FunctionCall>();
    if (!f) return std::optional<AggregateFunction>();
    auto take = [&](size_t i) -> Expr {
        if constexpr (std::is_const_v<E>) {
            return f->args[i];
        } else {
            return std::move(f->args[i]);
        }
    };
    // The spelling as written goes into the arity messages; the lower-case copy is used for
    // matching, so `SUM` and `sum` are the same aggregate.
    std::string name = written_name(*f);
    std::string lower = name;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    using K = AggregateFunction::Kind;
    AggregateFunction out;
    out.distinct = f->distinct;
    if (lower == "count") {
        if (f->args.size() > 1) return err(arity("count takes 0 or 1 argument", e.span));
        out.kind = K::Count;
        // `count()` and `count(*)` both leave `arg` empty; any other single argument is stored.
        if (f->args.size() == 1 && !f->args[0].template is<Star>()) out.arg = take(0);
        return std::optional<AggregateFunction>(std::move(out));
    }
    static const std::pair<const char*, K> kSingle[] = {
        {"sum", K::Sum}, {"avg", K::Avg}, {"collect", K::Collect}, {"stdev", K::StDev},
        {"stdevp", K::StDev}, {"min", K::Min}, {"max", K::Max}};
    for (const auto& [n, kind] : kSingle) {
        if (lower != n) continue;
        if (f->args.size() != 1) return err(arity(name + " takes exactly 1 argument", e.span));
        out.kind = kind;
        // `stdev` and `stdevp` share one kind, and this flag alone tells them apart.
        out.population = lower == "stdevp";
        // Duplicates cannot change a minimum or maximum, so DISTINCT is dropped for these two.
        if (kind == K::Min || kind == K::Max) out.distinct = false;
        out.arg = take(0);
        return std::optional<AggregateFunction>(std::move(out));
    }
    if (lower == "percentilecont" || lower == "percentiledisc") {
        if (f->args.size() != 2) return err(arity(name + " takes exactly 2 arguments", e.span));
        out.kind = K::Percentile;
        out.distinct = false;
        // Both percentile functions share one kind, told apart by this flag. The first argument is
        // the aggregated value, the second the percentile.
        out.continuous = lower == "percentilecont";
        out.arg = take(0);
        out.percentile = take(1);
        return std::optional<AggregateFunction>(std::move(out));
    }
    // An ordinary function is not an error: the empty result tells the caller to leave the call in
    // place.
    return std::optional<AggregateFunction>();
}

// Replaces aggregate calls inside a larger expression with variables and appends the calls to the
// shared list. `visit` answers with a replacement, with an empty optional to go on into the
// operands, or with the error of a malformed aggregate call.
class AggregateExtractor : public plan::ExprRewriter {
public:
    explicit AggregateExtractor(std::vector<plan::AggregateItem>& list) : list_(list) {}

    LowerResult<std::optional<Expr>> visit(const Expr& e) override {
        auto agg = recognize_aggregate(e);
        if (!agg) return err(std::move(agg).error());
        if (*agg) return std::optional<Expr>(add_aggregate(list_, std::move(**agg), e.span));
        // Only these kinds are entered. A FunctionCall that gets here is not an aggregate, so
        // `round(sum(n.x))` is entered and its `sum` lifted out. Other kinds, such as
        // ListComprehension or Reduce, come back as they are, with any call inside them.
        bool descend = e.is<PropertyAccess>() || e.is<Index>() || e.is<Slice>() ||
                       e.is<Unary>() || e.is<IsNull>() || e.is<BinaryOp>() || e.is<In>() ||
                       e.is<StringPredicate>() || e.is<FunctionCall>() || e.is<Case>() ||
                       e.is<ListLiteral>();
        if (descend) return std::optional<Expr>();
        return std::optional<Expr>(e);
    }

private:
    std::vector<plan::AggregateItem>& list_;
};

// Replaces variables with copies of the expressions their aliases stand for. It holds references
// to the map and the set, so both must outlive the rewrite.
class AliasSubstituter : public plan::ExprRewriter {
public:
    AliasSubstituter(const AliasMap& aliases, const NameSet& kept) : aliases_(aliases), kept_(kept) {}

    LowerResult<std::optional<Expr>> visit(const Expr& e) override {
        if (const auto* v = e.get_if<Variable>()) {
            const std::string& n = v->name.name;
            // A kept name wins over an alias of the same name and stays a variable.
            if (!kept_.count(n)) {
                if (auto it = aliases_.find(n); it != aliases_.end()) {
                    return std::optional<Expr>(*it->second);
                }
            }
            return std::optional<Expr>(e);
        }
        // These pattern forms are returned whole, so names inside them are not replaced.
        if (e.is<PatternPredicate>() || e.is<ExistsSubquery>() || e.is<PatternComprehension>()) {
            return std::optional<Expr>(e);
        }
        return std::optional<Expr>();
    }

    // Inside the body of a binder its own names refer to the elements, not to the aliases.
    LowerResult<Expr> child(const Expr& parent, const Expr& c) override {
        // The address of `c` shows which part of the binder it is, because only some parts see the
        // bound names. In `[x IN x | x + 1]` with an alias `x`, the list after IN is replaced
        // while the `x` in `x + 1` still means the element. Likewise the starting value and list
        // of a Reduce keep seeing the aliases.
        std::vector<const std::string*> hidden;
        if (const auto* lc = parent.get_if<ListComprehension>(); lc && &c != lc->list.get()) {
            hidden.push_back(&lc->variable.name);
        } else if (const auto* q = parent.get_if<Quantifier>(); q && &c == q->predicate.get()) {
            hidden.push_back(&q->variable.name);
        } else if (const auto* r = parent.get_if<Reduce>(); r && &c == r->body.get()) {
            hidden.push_back(&r->accumulator.name);
            hidden.push_back(&r->variable.name);
        }
        bool shadows = false;
        for (const auto* h : hidden) shadows = shadows || aliases_.count(*h);
        // The map is copied only if a bound name really hides an alias; otherwise this rewriter
        // carries on.
        if (!shadows) return plan::rewrite_expr(c, *this);
        AliasMap narrowed = aliases_;
        for (const auto* h : hidden) narrowed.erase(*h);
        // The inner rewriter works from the narrowed map, so names hidden by an outer binder stay
        // hidden in binders nested within it. The map is a local that lives until the rewrite
        // returns.
        AliasSubstituter inner(narrowed, kept_);
        return plan::rewrite_expr(c, inner);
    }

private:
    const AliasMap& aliases_;
    const NameSet& kept_;
};

}  // namespace

// Compares exactly, so the caller must pass the name in lower case. The list holds the same ten
// names that `recognize_call` matches; a change to one needs the same change in the other.
bool is_aggregate_name(std::string_view lower_name) {
    static constexpr std::string_view kNames[] = {"count", "sum",    "avg", "collect",        "stdev",
                                                  "stdevp", "min",   "max", "percentilecont", "percentiledisc"};
    return std::find(std::begin(kNames), std::end(kNames), lower_name) != std::end(kNames);
}

// The const expression selects the copying form of `recognize_call`, so `e` stays intact.
LowerResult<std::optional<AggregateFunction>> recognize_aggregate(const Expr& e) {
    return recognize_call(e);
}

// Returns the expression with its aggregates replaced by variables. With an empty list,
// `round(sum(n.x))` becomes `round(__agg0)` and the list gains the sum.
LowerResult<Expr> extract_aggregates(Expr e, std::vector<plan::AggregateItem>& list) {
    // Without a call there is nothing to recognise: the expression stays as it is.
    bool calls = !plan::walk_expr(e, plan::Reach::Operands,
                                  [](const Expr& n) { return !n.is<FunctionCall>(); });
    if (!calls) return e;
    // An item that is itself an aggregate call is the common case: its arguments move.
    if (e.is<FunctionCall>()) {
        // If this finds no aggregate, nothing has moved out of `e`, so the rewriter below still
        // gets it whole.
        auto agg = recognize_call(e);
        if (!agg) return err(std::move(agg).error());
        if (*agg) return add_aggregate(list, std::move(**agg), e.span);
    }
    AggregateExtractor rw(list);
    return plan::rewrite_expr(e, rw);
}

// Goes by the name prefix that `add_aggregate` gives, so it is meaningful only after extraction:
// `__agg0 + 1` gives true, `count(n) + 1` still false.
bool references_aggregate(const Expr& e) {
    return !plan::walk_expr(e, plan::Reach::Operands, [](const Expr& n) {
        const auto* v = n.get_if<Variable>();
        return !(v && v->name.name.size() >= 5 && v->name.name.compare(0, 5, "__agg") == 0);
    });
}

// The walk also enters the bodies of binders and stops at the first comprehension, whose span the
// error reports. `e` itself counts, so an item that is a comprehension on its own fails too.
LowerResult<void> reject_nested_pattern_comprehensions(const Expr& e) {
    std::optional<Span> found;
    plan::walk_expr(e, plan::Reach::BinderBodies, [&](const Expr& n) {
        if (n.is<PatternComprehension>()) {
            found = n.span;
            return false;
        }
        return true;
    });
    if (found) {
        return err(plan::lower_error(
            LowerErrorKind::UnsupportedFeature,
            "a pattern comprehension inside another expression is not supported: make it a RETURN or "
            "WITH item of its own",
            *found));
    }
    return {};
}

LowerResult<void> reject_pattern_predicates(const Expr& e) {
    // Points into `e` rather than copying the node, since both its kind and its span are needed
    // for the message.
    const Expr* found = nullptr;
    plan::walk_expr(e, plan::Reach::BinderBodies, [&](const Expr& n) {
        if (n.is<PatternPredicate>() || n.is<ExistsSubquery>()) {
            found = &n;
            return false;
        }
        return true;
    });
    if (found == nullptr) return {};
    const char* form = found->is<PatternPredicate>() ? "`exists(...)`" : "`EXISTS { ... }`";
    return err(plan::lower_error(LowerErrorKind::UnsupportedFeature,
                                 std::string(form) + " outside WHERE is not supported: filter with it in a WHERE clause",
                                 found->span));
}

// Works on the tree, so a replacement stays one operand: with `total` standing for `n.a + n.b`,
// `total * 2` doubles the whole sum.
Expr substitute_aliases(Expr e, const AliasMap& aliases, const NameSet& kept) {
    // Without a Variable the rewrite could replace, the expression stays as it is; binders only
    // hide names, so this reach finds every candidate.
    bool candidate = aliases.empty() ? false : !plan::walk_expr(e, plan::Reach::BinderBodies, [&](const Expr& n) {
        const auto* v = n.get_if<Variable>();
        return !(v && !kept.count(v->name.name) && aliases.count(v->name.name));
    });
    if (!candidate) return e;
    AliasSubstituter rw(aliases, kept);
    // This rewriter never fails.
    return std::move(plan::rewrite_expr(e, rw)).value();
}

// An absent clause gives an empty result. `LIMIT 0` is valid; `1.5` and `1 + 1` are refused
// because only a literal integer counts, with no folding. A parameter is passed on by name, its
// value unchecked here.
LowerResult<std::optional<plan::CountValue>> lower_skip_limit(const std::optional<Expr>& e) {
    if (!e) return std::optional<plan::CountValue>();
    if (const auto* l = e->get_if<Literal>()) {
        if (const auto* i = std::get_if<int64_t>(&l->value); i && *i >= 0) {
            return std::optional<plan::CountValue>(plan::CountValue::literal(static_cast<uint64_t>(*i)));
        }
    }
    if (const auto* p = e->get_if<Parameter>()) {
        return std::optional<plan::CountValue>(plan::CountValue::param(p->name));
    }
    return err(plan::lower_error(
        LowerErrorKind::InvalidPattern,
        "SKIP / LIMIT must be a non-negative integer literal or a $parameter", e->span));
}

}  // namespace korvel::lower
