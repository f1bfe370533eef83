#include "query/plan/plan_test_util.h"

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

std::string count(const CountValue& c) {
    if (c.kind == CountValue::Kind::Parameter) return "$" + c.parameter;
    return c.value == kNoLimit ? "max" : std::to_string(c.value);
}

std::string length(const VariableLength& l) {
    auto bound = [](const RangeBound& b) {
        if (b.kind == RangeBound::Kind::Parameter) return "$" + b.parameter;
        return b.value == kUnboundedLength ? std::string() : std::to_string(b.value);
    };
    return "*" + bound(l.min) + ".." + bound(l.max);
}

std::string entries(const PropertyEntries& props, const std::optional<Expr>& param) {
    if (param) return " " + to_string(*param);
    if (props.empty()) return "";
    std::string out = " {";
    for (size_t i = 0; i < props.size(); ++i) {
        out += (i ? ", " : "") + props[i].first + ": " + to_string(props[i].second);
    }
    return out + "}";
}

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
                    out += s.variable;
                    for (const auto& l : s.labels) out += ":" + l;
                }
            },
            items[i]);
    }
    return out;
}

std::string aggregate(const AggregateFunction& f) {
    static const char* const kNames[] = {"count", "sum", "avg", "min", "max", "collect", "stdev",
                                         "percentile"};
    std::string out = kNames[static_cast<int>(f.kind)];
    if (f.kind == AggregateFunction::Kind::StDev && f.population) out += "p";
    if (f.kind == AggregateFunction::Kind::Percentile) out += f.continuous ? "Cont" : "Disc";
    out += "(";
    if (f.distinct) out += "DISTINCT ";
    out += f.arg ? to_string(*f.arg) : "*";
    if (f.percentile) out += ", " + to_string(*f.percentile);
    return out + ")";
}

std::string describe(const LogicalPlan& p) {
    std::string out(p.operator_name());
    std::visit(
        [&](const auto& n) {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, NodeScan>) {
                out += " " + n.variable + (n.label ? ":" + *n.label : "");
            } else if constexpr (std::is_same_v<T, NodeById>) {
                out += " " + n.variable + (n.label ? ":" + *n.label : "") + " id=" + to_string(n.id);
            } else if constexpr (std::is_same_v<T, Expand>) {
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
                    if (n.yields[i].alias != n.yields[i].name) out += " AS " + n.yields[i].alias;
                }
            }
        },
        p.node);
    return out;
}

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

void need_expr(const Expr& e, const NameSet& available, const LogicalPlan& at,
               std::vector<std::string>& problems) {
    NameSet free;
    free_variables(e, free);
    need(free, available, at, problems);
}

void check(const LogicalPlan& p, const NameSet& outer, std::vector<std::string>& problems) {
    auto bindings = [](const LogicalPlan& c) {
        NameSet s;
        output_bindings(c, s);
        return s;
    };
    NameSet in;
    auto kids = p.children();
    if (!kids.empty()) in = bindings(*kids[0]);
    auto ex = [&](const Expr& e) { need_expr(e, in, p, problems); };
    auto set_item = [&](const PlanSetItem& i) {
        std::visit(
            [&](const auto& s) {
                need({s.variable}, in, p, problems);
                if constexpr (!std::is_same_v<std::decay_t<decltype(s)>, plan::AddLabels>) ex(s.value);
            },
            i);
    };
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
            } else if constexpr (std::is_same_v<T, Expand>) {
                need({n.source}, in, p, problems);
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
                need(NameSet(n.variables.begin(), n.variables.end()), outer, p, problems);
            } else if constexpr (std::is_same_v<T, PatternList>) {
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

void free_variables(const Expr& e, NameSet& out) {
    auto without = [&](const Box<Expr>& b, std::initializer_list<const std::string*> bound) {
        if (!b) return;
        NameSet inner;
        free_variables(*b, inner);
        for (const auto* n : bound) inner.erase(*n);
        out.insert(inner.begin(), inner.end());
    };
    if (const auto* v = e.get_if<Variable>()) {
        out.insert(v->name.name);
    } else if (const auto* lc = e.get_if<ListComprehension>()) {
        free_variables(*lc->list, out);
        without(lc->where, {&lc->variable.name});
        without(lc->projection, {&lc->variable.name});
    } else if (const auto* q = e.get_if<Quantifier>()) {
        free_variables(*q->list, out);
        without(q->predicate, {&q->variable.name});
    } else if (const auto* r = e.get_if<Reduce>()) {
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

std::vector<std::string> check_plan(const LogicalPlan& p) {
    std::vector<std::string> problems;
    check(p, {}, problems);
    return problems;
}

std::vector<std::string> check_columns(const LogicalPlan& p, const Query& q) {
    std::vector<std::string> problems;
    if (!q.unions.empty() || q.first.clauses.empty()) return problems;
    const auto* ret = q.first.clauses.back().get_if<ReturnClause>();
    if (!ret) return problems;
    NameSet bound;
    output_bindings(p, bound);
    for (const auto& item : ret->items) {
        // `*` and unnamed comprehensions get their names during lowering.
        if (!item.alias && (item.expr.is<Star>() || item.expr.is<PatternComprehension>())) continue;
        std::string c = item.alias ? item.alias->name : to_string(item.expr);
        if (!bound.count(c)) problems.push_back("root does not bind column `" + c + "`");
    }
    return problems;
}

std::string Lowered::text() const {
    if (!parsed) return "parse error: " + parse_error;
    if (error) return "error: " + error->to_string();
    return print_plan(*plan);
}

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
