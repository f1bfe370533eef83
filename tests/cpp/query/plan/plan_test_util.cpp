/*
 * Renders logical plans as text, checks that operators read only names bound where they stand, and
 * generates random statements to feed the lowering. Printing and checking both recurse over a
 * plan's children: the printer writes one indented line per operator, while the checker carries
 * the names of the outer row down the tree and collects problems as strings instead of stopping at
 * the first. The generator keeps the names noted so far in the current statement, so later clauses
 * can refer back to earlier ones. The lowering helper runs the parser and then the lowering, and
 * stores the outcome of whichever stage was reached last.
 */
#include "query/plan/plan_test_util.h"

#include <random>

#include "query/parser/grammar.h"
#include "query/parser/printer.h"

namespace korvel::plan::testing {

namespace {

using namespace cypher;

std::string names(const std::vector<std::string>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i];
    return out + "]";
}

// A count is either a parameter, printed as `$name`, or a number. The kNoLimit sentinel prints as
// `max`, so a plan without a limit does not show a huge integer.
std::string count(const CountValue& c) {
    if (c.kind == CountValue::Kind::Parameter) return "$" + c.parameter;
    return c.value == kNoLimit ? "max" : std::to_string(c.value);
}

// An unbounded end prints as nothing, so a minimum of 1 with no maximum gives `*1..`, and 1 to 2
// gives `*1..2`.
std::string length(const VariableLength& l) {
    auto bound = [](const RangeBound& b) {
        if (b.kind == RangeBound::Kind::Parameter) return "$" + b.parameter;
        return b.value == kUnboundedLength ? std::string() : std::to_string(b.value);
    };
    return "*" + bound(l.min) + ".." + bound(l.max);
}

// The leading space belongs to the result, so callers append it straight after the labels and an
// element without properties gets no stray blank. When a parameter supplies the whole map, it is
// printed and the individual entries are ignored.
std::string entries(const PropertyEntries& props, const std::optional<Expr>& param) {
    if (param) return " " + to_string(*param);
    if (props.empty()) return "";
    std::string out = " {";
    for (size_t i = 0; i < props.size(); ++i) {
        out += (i ? ", " : "") + props[i].first + ": " + to_string(props[i].second);
    }
    return out + "}";
}

// Both integer widths print alike, and so do both float widths. The `f` suffix keeps floats apart
// from integers: 1.5 becomes `1.500000f`, since std::to_string writes six decimals. Kinds without
// their own case print their kind name and the integer field.
std::string scalar(const StatScalar& v) {
    switch (v.kind) {
        case StatScalar::Kind::Bool: return v.b ? "true" : "false";
        case StatScalar::Kind::Int32:
        case StatScalar::Kind::Int64: return std::to_string(v.i);
        case StatScalar::Kind::Float32:
        case StatScalar::Kind::Float64: {
            std::string t = std::to_string(v.f);
            return t + "f";
        }
        case StatScalar::Kind::Utf8:
        case StatScalar::Kind::LargeUtf8: return "'" + v.bytes + "'";
        default: return std::string(v.kind_name()) + ":" + std::to_string(v.i);
    }
}

std::string scan_terms(const std::vector<PropertyPredicate>& preds) {
    // Indexed by the numeric value of the predicate's operator, so the order of these strings must
    // follow the enum's declaration. A new operator needs an entry at the matching position.
    static const char* const kOps[] = {"=", "<", "<=", ">", ">=", "IS NULL", "IS NOT NULL", "IN"};
    std::string out = "[";
    for (size_t i = 0; i < preds.size(); ++i) {
        const auto& p = preds[i];
        out += (i ? ", " : "") + p.property + " " + kOps[static_cast<int>(p.op)];
        if (p.operand) out += " " + scalar(*p.operand);
        // The list form has its own brackets inside the outer ones, so one IN term over 1 and 2
        // prints as `[x IN [1, 2]]`.
        if (p.op == PropertyPredicate::Op::In) {
            out += " [";
            for (size_t j = 0; j < p.list.size(); ++j) out += (j ? ", " : "") + scalar(p.list[j]);
            out += "]";
        }
    }
    return out + "]";
}

// Relationship ends are printed by variable name only, because labels and properties appear on the
// node items. The left name stays on the left and only the arrow flips: `(a)<-[r:T]-(b)` for Left,
// and `(a)-[r:T]->(b)` for any other direction.
std::string create_items(const std::vector<CreateItem>& items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        if (const auto* n = std::get_if<CreateNode>(&items[i])) {
            out += "(" + n->variable;
            for (const auto& l : n->labels) out += ":" + l;
            out += entries(n->properties, n->properties_param) + ")";
        } else {
            const auto& r = std::get<CreateRelationship>(items[i]);
            out += "(" + r.left + ")" + (r.direction == Direction::Left ? "<-[" : "-[") +
                   r.variable.value_or("") + ":" + r.rel_type +
                   entries(r.properties, r.properties_param) +
                   (r.direction == Direction::Left ? "]-(" : "]->(") + r.right + ")";
        }
    }
    return out;
}

std::string set_items(const std::vector<PlanSetItem>& items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        std::visit(
            [&](const auto& s) {
                using T = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<T, plan::SetProperty>) {
                    out += s.variable + "." + s.key + " = " + to_string(s.value);
                } else if constexpr (std::is_same_v<T, plan::ReplaceProperties>) {
                    out += s.variable + " = " + to_string(s.value);
                } else if constexpr (std::is_same_v<T, plan::MergeProperties>) {
                    out += s.variable + " += " + to_string(s.value);
                } else {
                    // The remaining case is taken to be label addition. A new kind of set item
                    // lacking a `labels` member would fail to compile here, which shows that it
                    // needs its own branch.
                    out += s.variable;
                    for (const auto& l : s.labels) out += ":" + l;
                }
            },
            items[i]);
    }
    return out;
}

std::string aggregate(const AggregateFunction& f) {
    // Indexed by the numeric value of the aggregate kind, so the order must match the enum.
    // Variants are added as suffixes below: a population deviation gives `stdevp`, and a
    // percentile gives `percentileCont` or `percentileDisc`.
    static const char* const kNames[] = {"count", "sum", "avg", "min", "max", "collect", "stdev",
                                         "percentile"};
    std::string out = kNames[static_cast<int>(f.kind)];
    if (f.kind == AggregateFunction::Kind::StDev && f.population) out += "p";
    if (f.kind == AggregateFunction::Kind::Percentile) out += f.continuous ? "Cont" : "Disc";
    out += "(";
    if (f.distinct) out += "DISTINCT ";
    // An aggregate with no argument prints `*`, which is how `count(*)` comes out.
    out += f.arg ? to_string(*f.arg) : "*";
    if (f.percentile) out += ", " + to_string(*f.percentile);
    return out + ")";
}

// Builds the text of a single operator, without its children or a newline. The type chain has no
// final else, so an operator without a branch still compiles and prints its bare name; add a
// branch when a new operator has fields that tests should see.
std::string describe(const LogicalPlan& p) {
    std::string out(p.operator_name());
    std::visit(
        [&](const auto& n) {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, NodeScan>) {
                out += " " + n.variable + (n.label ? ":" + *n.label : "");
                if (!n.predicates.empty()) out += " where " + scan_terms(n.predicates);
                if (n.projection) out += " reads " + names(*n.projection);
            } else if constexpr (std::is_same_v<T, NodeByPropertyValue>) {
                // The suffix tells which kind of lookup was planned. Label L, property k and value
                // 1 give `a:L k=1 (unique)`, and the same lookup with non_unique set ends in
                // `(index)`.
                out += " " + n.variable + (n.label.empty() ? "" : ":" + n.label) + " " + n.property +
                       (n.any_of_list ? " IN " : "=") + to_string(n.value) + (n.non_unique ? " (index)" : " (unique)");
            } else if constexpr (std::is_same_v<T, HashJoin> || std::is_same_v<T, HashSemiJoin>) {
                out += " on ";
                for (size_t i = 0; i < n.keys.size(); ++i) {
                    out += (i ? ", " : "") + to_string(n.keys[i].first) + " = " + to_string(n.keys[i].second);
                }
                if (n.residual) out += " residual " + to_string(*n.residual);
            } else if constexpr (std::is_same_v<T, MultiwayJoin>) {
                // Edges and the ordering refer to variables by their position in `vars`, and are
                // printed as those raw indices. An edge from variable 0 to variable 1 with types T
                // and U prints as `0->1:T|U`, or with `<-` when its direction is Left.
                out += " vars=[";
                for (size_t i = 0; i < n.vars.size(); ++i) {
                    out += (i ? ", " : "") + n.vars[i].variable + (n.vars[i].label ? ":" + *n.vars[i].label : "");
                    if (!n.vars[i].predicates.empty()) out += " where " + scan_terms(n.vars[i].predicates);
                }
                out += "] edges=[";
                for (size_t i = 0; i < n.edges.size(); ++i) {
                    const auto& e = n.edges[i];
                    out += (i ? ", " : "") + std::to_string(e.from_idx) +
                           (e.direction == Direction::Left ? "<-" : "->") + std::to_string(e.to_idx);
                    for (size_t t = 0; t < e.edge_types.size(); ++t) out += (t ? "|" : ":") + e.edge_types[t];
                }
                out += "] order=[";
                for (size_t i = 0; i < n.ordering.size(); ++i) out += (i ? ", " : "") + std::to_string(n.ordering[i]);
                out += "]";
                if (n.factorize_required) out += " factorize";
            } else if constexpr (std::is_same_v<T, EdgeTypeCount>) {
                out += " " + n.alias + "=" + names(n.edge_types);
            } else if constexpr (std::is_same_v<T, VectorSearch>) {
                // Indexed by the numeric value of the metric, so it must keep the enum's order.
                static const char* const kMetrics[] = {"cosine", "dot", "euclidean"};
                out += " " + n.variable + (n.label ? ":" + *n.label : "") + "." + n.property + " " +
                       kMetrics[static_cast<int>(n.metric)] + " k=" + count(n.k) + " query=" + to_string(n.query) +
                       " score=" + n.score_alias;
                if (n.filter) out += " filter " + to_string(*n.filter);
            } else if constexpr (std::is_same_v<T, NodeById>) {
                out += " " + n.variable + (n.label ? ":" + *n.label : "") + " id=" + to_string(n.id);
            } else if constexpr (std::is_same_v<T, Expand>) {
                // The two arrowheads are chosen separately: Left draws only the opening one, Right
                // only the closing one, and any other direction draws neither. This keeps
                // undirected expansions distinct, for example `(a)-[r:T|U*1..2]-(b:L)`.
                out += " (" + n.source + ")" + (n.direction == Direction::Left ? "<-[" : "-[");
                out += n.rel_variable.value_or("");
                if (n.edge_types) {
                    for (size_t i = 0; i < n.edge_types->size(); ++i) {
                        out += (i ? "|" : ":") + (*n.edge_types)[i];
                    }
                }
                if (n.length) out += length(*n.length);
                out += n.direction == Direction::Right ? "]->(" : "]-(";
                out += n.target;
                for (const auto& l : n.target_labels) out += ":" + l;
                out += ")";
                if (n.target_bound) out += " bound";
                if (n.path_variable) out += " path=" + *n.path_variable;
                if (n.shortest != ShortestPathMode::Off) {
                    out += n.shortest == ShortestPathMode::Shortest ? " shortest" : " all-shortest";
                }
            } else if constexpr (std::is_same_v<T, Filter>) {
                out += " " + to_string(n.predicate);
            } else if constexpr (std::is_same_v<T, Project>) {
                for (size_t i = 0; i < n.items.size(); ++i) {
                    out += (i ? ", " : " ") + n.items[i].name + "=" + to_string(n.items[i].expr);
                }
                // Marks a projection that adds its items to the incoming row instead of replacing
                // the row.
                if (!n.replace) out += " (keeps input)";
            } else if constexpr (std::is_same_v<T, Aggregate>) {
                out += " keys=[";
                for (size_t i = 0; i < n.group_keys.size(); ++i) {
                    out += (i ? ", " : "") + n.group_keys[i].name + "=" +
                           to_string(n.group_keys[i].expr);
                }
                out += "] aggs=[";
                for (size_t i = 0; i < n.aggregates.size(); ++i) {
                    out += (i ? ", " : "") + n.aggregates[i].name + "=" +
                           aggregate(n.aggregates[i].function);
                }
                out += "]";
            } else if constexpr (std::is_same_v<T, TopN>) {
                out += " keys=[";
                for (size_t i = 0; i < n.keys.size(); ++i) {
                    out += (i ? ", " : "") + to_string(n.keys[i].expr) +
                           (n.keys[i].descending ? " DESC" : "");
                }
                out += "] skip=" + count(n.skip) + " limit=" + count(n.limit);
            } else if constexpr (std::is_same_v<T, Unwind>) {
                out += " " + n.variable + "=" + to_string(n.list);
            } else if constexpr (std::is_same_v<T, Argument>) {
                out += " " + names(n.variables);
            } else if constexpr (std::is_same_v<T, Apply>) {
                // The introduced names are shown only for an optional Apply; otherwise the
                // operator prints as its name alone.
                if (n.optional) out += " introduces " + names(n.introduced);
            } else if constexpr (std::is_same_v<T, PatternList>) {
                out += " " + n.alias + "=" + to_string(n.projection);
            } else if constexpr (std::is_same_v<T, Create>) {
                out += " " + create_items(n.items);
            } else if constexpr (std::is_same_v<T, Merge>) {
                out += " " + create_items(n.pattern);
                if (!n.on_match.empty()) out += " on_match=[" + set_items(n.on_match) + "]";
                if (!n.on_create.empty()) out += " on_create=[" + set_items(n.on_create) + "]";
            } else if constexpr (std::is_same_v<T, plan::Set>) {
                out += " " + set_items(n.items);
            } else if constexpr (std::is_same_v<T, Remove>) {
                for (size_t i = 0; i < n.items.size(); ++i) {
                    out += i ? ", " : " ";
                    if (const auto* rp = std::get_if<plan::RemoveProperty>(&n.items[i])) {
                        out += rp->variable + "." + rp->key;
                    } else {
                        const auto& rl = std::get<plan::RemoveLabels>(n.items[i]);
                        out += rl.variable;
                        for (const auto& l : rl.labels) out += ":" + l;
                    }
                }
            } else if constexpr (std::is_same_v<T, Delete>) {
                out += " ";
                format_expr_list(out, n.exprs);
            } else if constexpr (std::is_same_v<T, Foreach>) {
                out += " " + n.variable + " IN " + to_string(n.list);
            } else if constexpr (std::is_same_v<T, CallProcedure>) {
                out += " " + (n.namespace_ ? *n.namespace_ + "." : "") + n.name + "(";
                format_expr_list(out, n.args);
                out += ")";
                for (size_t i = 0; i < n.yields.size(); ++i) {
                    out += (i ? ", " : " yields ") + n.yields[i].name;
                    // The alias is left out when it equals the yielded name, so the output reads
                    // `yields a, b AS c`.
                    if (n.yields[i].alias != n.yields[i].name) out += " AS " + n.yields[i].alias;
                }
            }
        },
        p.node);
    return out;
}

// Writes the parent before its children, two spaces deeper per level, in the order children()
// returns them. It uses one stack frame per plan level, so it relies on the plan's depth being
// bounded.
void print(const LogicalPlan& p, int indent, std::string& out) {
    out += std::string(indent * 2, ' ') + describe(p) + "\n";
    for (const LogicalPlan* c : p.children()) print(*c, indent + 1, out);
}

// Problems with `names` read where only `available` is bound.
void need(const NameSet& names, const NameSet& available, const LogicalPlan& at,
          std::vector<std::string>& problems) {
    for (const auto& n : names) {
        if (!available.count(n)) {
            problems.push_back(std::string(at.operator_name()) + " reads unbound `" + n + "`");
        }
    }
}

// Only free variables are demanded, so a name that a comprehension or reduce binds for itself is
// not reported as missing.
void need_expr(const Expr& e, const NameSet& available, const LogicalPlan& at,
               std::vector<std::string>& problems) {
    NameSet free;
    free_variables(e, free);
    need(free, available, at, problems);
}

// `outer` holds the names of the row handed in from an enclosing operator. Only Argument is tested
// against it; other operators must find their names in the bindings of their own children, plus
// names they bind themselves. An expression that names an outer variable directly, without it
// coming up through a child, is therefore reported.
void check(const LogicalPlan& p, const NameSet& outer, std::vector<std::string>& problems) {
    auto bindings = [](const LogicalPlan& c) {
        NameSet s;
        output_bindings(c, s);
        return s;
    };
    NameSet in;
    auto kids = p.children();
    // The first child is treated as the operator's input. A leaf has none, so `in` stays empty and
    // any variable read by a leaf's expression counts as unbound.
    if (!kids.empty()) in = bindings(*kids[0]);
    // Captures `in` by reference. Merge depends on this: it reassigns `in` after checking its
    // pattern, and the set items checked afterwards see the wider set.
    auto ex = [&](const Expr& e) { need_expr(e, in, p, problems); };
    auto set_item = [&](const PlanSetItem& i) {
        std::visit(
            [&](const auto& s) {
                need({s.variable}, in, p, problems);
                // Adding labels carries no value expression, so only its target variable is
                // checked.
                if constexpr (!std::is_same_v<std::decay_t<decltype(s)>, plan::AddLabels>) ex(s.value);
            },
            i);
    };
    // Runs in two passes so that a relationship may name a node listed after it. Node variables
    // are gathered into `avail` first, then both ends of each relationship are looked up there.
    // Property values are checked against the input row alone, so `{k: b.k}` is reported when b is
    // created by the same item list.
    auto creates = [&](const std::vector<CreateItem>& items) {
        NameSet avail = in;
        for (const auto& i : items) {
            if (const auto* n = std::get_if<CreateNode>(&i)) {
                for (const auto& [k, v] : n->properties) ex(v);
                avail.insert(n->variable);
            }
        }
        for (const auto& i : items) {
            if (const auto* r = std::get_if<CreateRelationship>(&i)) {
                for (const auto& [k, v] : r->properties) ex(v);
                need({r->left, r->right}, avail, p, problems);
            }
        }
    };
    std::visit(
        [&](const auto& n) {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, NodeById>) {
                ex(n.id);
            } else if constexpr (std::is_same_v<T, NodeByPropertyValue>) {
                ex(n.value);
            } else if constexpr (std::is_same_v<T, HashJoin> || std::is_same_v<T, HashSemiJoin>) {
                // Each side of a key pair may read only its own input: for `a.x = b.y`, a must
                // come from the left child and b from the right. The residual is evaluated on a
                // matched pair, so it may use names from both.
                NameSet right = bindings(*n.right);
                for (const auto& [l, r] : n.keys) {
                    need_expr(l, in, p, problems);
                    need_expr(r, right, p, problems);
                }
                NameSet both = in;
                both.insert(right.begin(), right.end());
                if (n.residual) need_expr(*n.residual, both, p, problems);
            } else if constexpr (std::is_same_v<T, Expand>) {
                need({n.source}, in, p, problems);
                // A bound target is compared with a value already in the row, so the input must
                // supply it. An unbound target is introduced by the expansion and needs no check.
                if (n.target_bound) need({n.target}, in, p, problems);
            } else if constexpr (std::is_same_v<T, Filter>) {
                ex(n.predicate);
            } else if constexpr (std::is_same_v<T, Project>) {
                for (const auto& i : n.items) ex(i.expr);
            } else if constexpr (std::is_same_v<T, Aggregate>) {
                for (const auto& k : n.group_keys) ex(k.expr);
                for (const auto& a : n.aggregates) {
                    if (a.function.arg) ex(*a.function.arg);
                    if (a.function.percentile) ex(*a.function.percentile);
                }
            } else if constexpr (std::is_same_v<T, TopN>) {
                for (const auto& k : n.keys) ex(k.expr);
            } else if constexpr (std::is_same_v<T, Unwind> || std::is_same_v<T, Foreach>) {
                ex(n.list);
            } else if constexpr (std::is_same_v<T, Argument>) {
                // This is where correlation is verified: each variable an Argument brings into a
                // subplan must exist in the row that the enclosing operator passes down.
                need(NameSet(n.variables.begin(), n.variables.end()), outer, p, problems);
            } else if constexpr (std::is_same_v<T, PatternList>) {
                // The projection runs on the rows of the subquery, so it is checked against the
                // subquery's bindings and not the input's.
                need_expr(n.projection, bindings(*n.subquery), p, problems);
            } else if constexpr (std::is_same_v<T, Create>) {
                creates(n.items);
            } else if constexpr (std::is_same_v<T, Merge>) {
                creates(n.pattern);
                // ON MATCH / ON CREATE see the merged pattern's names too.
                in = bindings(p);
                for (const auto& i : n.on_match) set_item(i);
                for (const auto& i : n.on_create) set_item(i);
            } else if constexpr (std::is_same_v<T, plan::Set>) {
                for (const auto& i : n.items) set_item(i);
            } else if constexpr (std::is_same_v<T, Remove>) {
                for (const auto& i : n.items) {
                    std::visit([&](const auto& r) { need({r.variable}, in, p, problems); }, i);
                }
            } else if constexpr (std::is_same_v<T, Delete>) {
                for (const auto& e : n.exprs) ex(e);
            } else if constexpr (std::is_same_v<T, CallProcedure>) {
                for (const auto& a : n.args) ex(a);
            }
        },
        p.node);
    // Subplans see the outer row their operator hands in; other children see the same outer
    // row as their parent.
    bool correlated = p.is<SemiApply>() || p.is<Apply>() || p.is<PatternList>() || p.is<Foreach>();
    // For the correlated operators only child 1 receives the current row. With an Apply whose
    // input binds a, child 0 keeps the parent's outer names while child 1 gets {a}. The inner set
    // replaces `outer` instead of extending it, so a name from further out must pass through the
    // input to be visible deeper down.
    for (size_t i = 0; i < kids.size(); ++i) {
        if (correlated && i == 1) {
            NameSet inner = in;
            if (const auto* f = p.get_if<Foreach>()) inner.insert(f->variable);
            check(*kids[i], inner, problems);
        } else {
            check(*kids[i], outer, problems);
        }
    }
}

}  // namespace

// A small random statement generator: patterns with bound and fresh names, OPTIONAL MATCH,
// pattern predicates, EXISTS, comprehensions, aggregates and CALL subqueries.
class RandomStatementsImpl {
public:
    // The same seed replays the same statements on one build. Other standard libraries or
    // compilers may give different ones, because the distribution's algorithm and the order in
    // which operands are evaluated are not fixed by the language.
    explicit RandomStatementsImpl(uint32_t seed) : rng_(seed) {}

    // Joins one to three clauses and a final RETURN. The bound names are cleared per statement,
    // but the counter is not, so numbered names differ between statements as well as within one.
    std::string statement() {
        bound_.clear();
        std::string out;
        size_t clauses = 1 + pick(3);
        for (size_t i = 0; i < clauses; ++i) out += clause() + " ";
        return out + projection("RETURN");
    }

private:
    // Uniform over 0 to n - 1. n must be at least 1, because n - 1 wraps around for zero; callers
    // picking from the bound names test for an empty list first.
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
    bool coin() { return pick(2) == 0; }

    std::string name() {
        // The pool is small on purpose of the draw: with six names, repeats are frequent, so
        // patterns often share variables. The bound passed to pick must equal the array's length.
        static const char* const kNames[] = {"a", "b", "c", "d", "r", "s"};
        return kNames[pick(6)];
    }
    // Falls back to the literal `1`, which is valid wherever an expression is expected. A caller
    // that needs a real variable, such as the CALL clause, must check for an empty list itself.
    std::string some_bound() { return bound_.empty() ? "1" : bound_[pick(bound_.size())]; }
    std::string value() {
        switch (pick(4)) {
            case 0: return "1";
            case 1: return "$p";
            case 2: return bound_.empty() ? "'x'" : some_bound() + ".k";
            default: return "'v'";
        }
    }
    std::string node(bool fresh_names) {
        std::string out = "(";
        if (coin()) {
            // The whole `||` chain is the condition of the `?:`. With fresh_names set, or nothing
            // bound, the name comes from the pool; otherwise a coin decides between the pool and a
            // bound name. Either way it is noted, even inside a predicate, so later text can refer
            // to a name that no clause introduced.
            std::string n = fresh_names || bound_.empty() || coin() ? name() : some_bound();
            out += n;
            note(n);
        }
        // One node in three gets a label, and a quarter of those get the two-label form: 1/12
        // carry `:L|M` and 1/4 carry `:L`.
        if (pick(3) == 0) out += pick(4) == 0 ? ":L|M" : ":L";
        if (pick(4) == 0) out += " {k: " + value() + "}";
        return out + ")";
    }
    // Produces zero to two hops, so a chain can be a single node. Relationship variables take a
    // number from the counter and are not noted, so nothing later refers to them.
    std::string chain(bool fresh_names) {
        std::string out = node(fresh_names);
        size_t hops = pick(3);
        for (size_t i = 0; i < hops; ++i) {
            bool left = coin();
            out += left ? "<-[" : "-[";
            if (pick(3) == 0) out += "e" + std::to_string(counter_++);
            if (coin()) out += ":T";
            if (pick(4) == 0) out += "*1..2";
            if (pick(5) == 0) out += " {w: " + value() + "}";
            out += "]-";
            // The closing arrowhead is considered only when there is no opening one, so a
            // relationship never points both ways. Half point left, a quarter point right and a
            // quarter are undirected.
            out += !left && coin() ? ">" : "";
            out += node(fresh_names);
        }
        return out;
    }
    std::string predicate() {
        switch (pick(5)) {
            case 0: return chain(false);
            case 1: return "NOT " + chain(false);
            case 2: return "EXISTS { MATCH " + chain(false) + " }";
            case 3: return some_bound() + " IS NOT NULL";
            default: return value() + " = " + value();
        }
    }
    std::string clause() {
        // Cases 0 and 1 share a body, which makes half of the clauses MATCH or OPTIONAL MATCH.
        switch (pick(4)) {
            case 0:
            case 1: {
                std::string out = coin() ? "MATCH " : "OPTIONAL MATCH ";
                if (pick(4) == 0) out += "p" + std::to_string(counter_++) + " = ";
                out += chain(true);
                if (coin()) out += ", " + chain(true);
                if (coin()) out += " WHERE " + predicate() + (coin() ? " AND " + predicate() : "");
                return out;
            }
            case 2: {
                // With nothing bound there is no variable to import into a subquery, so an UNWIND
                // stands in. Its `u` is not noted, and the bound list stays empty.
                if (bound_.empty()) return "UNWIND [1, 2] AS u";
                std::string v = some_bound();
                // The counter must stay unchanged until the note call, because the pattern, the
                // RETURN and the noted name share one number. With the counter at 7 and a bound,
                // this gives `CALL { WITH a MATCH (a)-->(z7) RETURN z7 }`, and the counter then
                // moves to 8. The name is noted even when the RETURN is left out.
                std::string out = "CALL { WITH " + v + " MATCH (" + v + ")-->(z" +
                                  std::to_string(counter_) + ")";
                out += coin() ? " RETURN z" + std::to_string(counter_) + " }" : " }";
                note("z" + std::to_string(counter_++));
                return out;
            }
            default: {
                // The bound names are not narrowed to the projected ones, so a later clause may
                // use a variable that this WITH dropped. The generator thus also yields statements
                // that the lowering can reject.
                std::string out = projection("WITH");
                return out;
            }
        }
    }
    std::string projection(const char* keyword) {
        std::string out = keyword;
        std::vector<std::string> items;
        if (bound_.empty() || pick(5) == 0) {
            items.push_back("1 AS one");
        } else {
            items.push_back(some_bound());
            if (coin()) items.push_back("count(*) AS n" + std::to_string(counter_++));
            if (coin()) items.push_back("[" + chain(false) + " | 1] AS l" + std::to_string(counter_++));
            // The star goes to the front because Cypher accepts `*` only as the first projection
            // item.
            if (pick(3) == 0) items.insert(items.begin(), "*");
        }
        for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : " ") + items[i];
        if (pick(3) == 0) out += " ORDER BY " + some_bound();
        if (pick(3) == 0) out += " LIMIT 3";
        return out;
    }
    // Skips names already present, so that a variable used many times is not drawn more often than
    // the others.
    void note(const std::string& n) {
        if (std::find(bound_.begin(), bound_.end(), n) == bound_.end()) bound_.push_back(n);
    }

    std::mt19937 rng_;
    std::vector<std::string> bound_;
    // Shared by all the numbered names, whatever their prefix, which keeps them unique.
    size_t counter_ = 0;
};

RandomStatements::RandomStatements(uint32_t seed) : impl_(std::make_unique<RandomStatementsImpl>(seed)) {}
// Defaulted here, after the implementation class is defined, because deleting through the
// unique_ptr needs the complete type.
RandomStatements::~RandomStatements() = default;
std::string RandomStatements::statement() { return impl_->statement(); }

// Adds to `out` without clearing it, so calls accumulate. For `[x IN xs WHERE x > y | x]` it adds
// xs and y, but not x.
void free_variables(const Expr& e, NameSet& out) {
    auto without = [&](const Box<Expr>& b, std::initializer_list<const std::string*> bound) {
        if (!b) return;
        // The names are collected in a separate set before the bound ones are erased. Erasing from
        // `out` directly would also drop a same-named variable that is free elsewhere in the
        // expression.
        NameSet inner;
        free_variables(*b, inner);
        for (const auto* n : bound) inner.erase(*n);
        out.insert(inner.begin(), inner.end());
    };
    if (const auto* v = e.get_if<Variable>()) {
        out.insert(v->name.name);
    } else if (const auto* lc = e.get_if<ListComprehension>()) {
        // The list is evaluated outside the comprehension's scope, so in `[x IN x | x]` the second
        // x is free.
        free_variables(*lc->list, out);
        without(lc->where, {&lc->variable.name});
        without(lc->projection, {&lc->variable.name});
    } else if (const auto* q = e.get_if<Quantifier>()) {
        free_variables(*q->list, out);
        without(q->predicate, {&q->variable.name});
    } else if (const auto* r = e.get_if<Reduce>()) {
        // The initial value and the list cannot see the accumulator or the loop variable; only the
        // body can. `reduce(s = 0, x IN xs | s + x + k)` therefore gives xs and k.
        free_variables(*r->init, out);
        free_variables(*r->list, out);
        without(r->body, {&r->accumulator.name, &r->variable.name});
    } else if (e.is<PatternPredicate>() || e.is<ExistsSubquery>() || e.is<PatternComprehension>()) {
        // Lowered into operators where they are conjuncts or projection items.
    } else {
        for_each_child(e, [&](const Expr& c) { free_variables(c, out); });
    }
}

std::string print_plan(const LogicalPlan& p) {
    std::string out;
    print(p, 0, out);
    return out;
}

// The root starts with no outer row, so an Argument that lists variables outside a correlated
// subplan is reported. An empty result means no problem was found.
std::vector<std::string> check_plan(const LogicalPlan& p) {
    std::vector<std::string> problems;
    check(p, {}, problems);
    return problems;
}

std::vector<std::string> check_columns(const LogicalPlan& p, const Query& q) {
    std::vector<std::string> problems;
    // Columns are compared only for a single query that ends in RETURN. Unions, empty queries and
    // other endings give an empty list, which here means unchecked.
    if (!q.unions.empty() || q.first.clauses.empty()) return problems;
    const auto* ret = q.first.clauses.back().get_if<ReturnClause>();
    if (!ret) return problems;
    NameSet bound;
    output_bindings(p, bound);
    for (const auto& item : ret->items) {
        // `*` and unnamed comprehensions get their names during lowering.
        if (!item.alias && (item.expr.is<Star>() || item.expr.is<PatternComprehension>())) continue;
        // An item without an alias is expected under its printed expression text, so the printer
        // and the lowering must agree on that spelling.
        std::string c = item.alias ? item.alias->name : to_string(item.expr);
        if (!bound.count(c)) problems.push_back("root does not bind column `" + c + "`");
    }
    return problems;
}

// The order of the tests matters: the plan is dereferenced only after a parse failure and a
// lowering error have been ruled out, which relies on lower_text filling in one of the three
// outcomes.
std::string Lowered::text() const {
    if (!parsed) return "parse error: " + parse_error;
    if (error) return "error: " + error->to_string();
    return print_plan(*plan);
}

// Leaves exactly one outcome behind: the rendered parse error, the lowering error or the plan.
// `parsed` is set only once parsing has succeeded, so tests can tell a rejected text from a
// rejected plan.
Lowered lower_text(const std::string& statement) {
    Lowered out;
    auto q = parse(statement);
    if (!q.ok()) {
        out.parse_error = q.error().render();
        return out;
    }
    out.parsed = true;
    auto r = lower::lower_query(*q);
    if (r.ok()) {
        out.plan = std::move(r).value();
    } else {
        out.error = std::move(r).error();
    }
    return out;
}

}  // namespace korvel::plan::testing
