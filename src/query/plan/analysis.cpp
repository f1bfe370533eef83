/*
 * Gathers names from expressions and plans into sets, then answers planning questions by testing
 * membership in them. The expression collectors run on walk_expr and differ in reach: one takes in
 * patterns and the names that binders introduce, the other takes only variables that are read. The
 * plan functions dispatch on the operator type with std::visit and recurse into inputs, adding to
 * the caller's set without clearing it. The decisions about relationship reads, label checks and
 * node writes rest on those sets, so a name missed by a collector changes the answer there.
 */
#include "query/plan/analysis.h"

#include <algorithm>

#include "query/plan/expr_walk.h"
#include "query/plan/operator_exprs.h"

namespace korvel {

namespace {

using namespace cypher;

// Names in a chain are plain fields, not Variable nodes, so an expression walk alone would miss
// them. Anonymous nodes and relationships add nothing. Expressions in the chain's property maps
// are left to the walk of the caller.
void add_chain_variables(const PatternChain& c, NameSet& out) {
    if (c.start.variable) out.insert(c.start.variable->name);
    for (const auto& hop : c.hops) {
        if (hop.relationship.variable) out.insert(hop.relationship.variable->name);
        if (hop.node.variable) out.insert(hop.node.variable->name);
    }
}

}  // namespace

namespace expr {

// Each binder form needs its own branch because the name it introduces is a field, not a child
// expression. `[x IN xs WHERE x > y]` gives x, xs and y, and x is added even when the body never
// uses it.
void collect_referenced(const Expr& e, NameSet& out) {
    plan::walk_expr(e, plan::Reach::Patterns, [&](const Expr& n) {
        if (const auto* v = n.get_if<Variable>()) {
            out.insert(v->name.name);
        } else if (const auto* lc = n.get_if<ListComprehension>()) {
            out.insert(lc->variable.name);
        } else if (const auto* q = n.get_if<Quantifier>()) {
            out.insert(q->variable.name);
        } else if (const auto* r = n.get_if<Reduce>()) {
            out.insert(r->accumulator.name), out.insert(r->variable.name);
        } else if (const auto* pp = n.get_if<PatternPredicate>()) {
            add_chain_variables(*pp->pattern, out);
        } else if (const auto* ex = n.get_if<ExistsSubquery>()) {
            for (const auto& p : ex->body.patterns) add_chain_variables(p.chain, out);
        } else if (const auto* pc = n.get_if<PatternComprehension>()) {
            if (pc->path_variable) out.insert(pc->path_variable->name);
            add_chain_variables(*pc->pattern, out);
        }
        return true;
    });
}

// `a AND b AND c` parses as `(a AND b) AND c`: the loop stores c, then b, and stops at a. An
// expression that is not an AND is appended whole, so at least one entry is added.
void flatten_and(const Expr& e, std::vector<Expr>& out) {
    // A left-deep chain is walked down its left operands; right operands nest only as deep as
    // the grammar allows, so they are flattened by a recursive call.
    std::vector<const Expr*> rights;
    const Expr* cur = &e;
    while (true) {
        const auto* b = cur->get_if<BinaryOp>();
        if (!b || b->op != BinaryOperator::And) break;
        rights.push_back(b->right.get());
        cur = b->left.get();
    }
    out.push_back(*cur);
    // The right operands were stored from the top of the tree down, so they are read backwards to
    // give source order. Testing before the decrement keeps the unsigned index from wrapping when
    // the list is empty.
    for (size_t i = rights.size(); i-- > 0;) flatten_and(*rights[i], out);
}

// Only the conjuncts are moved out. The AND nodes stay inside `e` until the caller drops it, which
// keeps the pointers in `rights` valid while the loop below empties them one by one.
void take_conjuncts(Expr&& e, std::vector<Expr>& out) {
    // As flatten_and: down the left spine by a loop, right operands by a call.
    std::vector<Expr*> rights;
    Expr* cur = &e;
    while (true) {
        auto* b = cur->get_if<BinaryOp>();
        if (!b || b->op != BinaryOperator::And) break;
        rights.push_back(b->right.get());
        cur = b->left.get();
    }
    out.push_back(std::move(*cur));
    for (size_t i = rights.size(); i-- > 0;) take_conjuncts(std::move(*rights[i]), out);
}

std::pair<std::vector<Expr>, std::vector<Expr>> split_by_variables(std::vector<Expr> predicates,
                                                                   const NameSet& names) {
    std::pair<std::vector<Expr>, std::vector<Expr>> out;
    for (auto& p : predicates) {
        // Starts empty for each predicate; a shared set would let names of earlier predicates send
        // later ones to the second list.
        NameSet mentioned;
        collect_referenced(p, mentioned);
        bool hit = std::any_of(mentioned.begin(), mentioned.end(),
                               [&](const std::string& n) { return names.count(n) > 0; });
        (hit ? out.second : out.first).push_back(std::move(p));
    }
    return out;
}

// Unlike collect_referenced, this adds a binder's name only where the body reads it: `[x IN xs |
// 1]` gives just xs, while `[x IN xs | x]` gives both. Pattern forms are not entered.
void collect_variables(const Expr& e, NameSet& out) {
    plan::walk_expr(e, plan::Reach::BinderBodies, [&](const Expr& n) {
        if (const auto* v = n.get_if<Variable>()) out.insert(v->name.name);
        return true;
    });
}

}  // namespace expr

namespace plan {

namespace {

// Operators whose rows carry exactly the names of their input. A type listed here must have an
// `input` member, since output_bindings follows it.
template <class T>
constexpr bool kIsOneInput = std::is_same_v<T, Filter> || std::is_same_v<T, TopN> ||
                             std::is_same_v<T, Distinct> || std::is_same_v<T, Set> ||
                             std::is_same_v<T, Remove> || std::is_same_v<T, Delete>;

// A created node has a variable in every case, a relationship only when the query names it. The
// std::get relies on CreateItem having no third alternative.
void add_create_items(const std::vector<CreateItem>& items, NameSet& out) {
    for (const auto& item : items) {
        if (const auto* n = std::get_if<CreateNode>(&item)) {
            out.insert(n->variable);
        } else if (const auto& r = std::get<CreateRelationship>(item); r.variable) {
            out.insert(*r.variable);
        }
    }
}

// The spelled-out return type matters: without it the lambda would return a copy, and this
// function a reference to a dead temporary. The result points into `item` and lives as long as it
// does.
const std::string& set_item_target(const PlanSetItem& item) {
    return std::visit([](const auto& i) -> const std::string& { return i.variable; }, item);
}

}  // namespace

// A branch that recurses passes its input's names on; one that does not starts a new scope made of
// its own names. An operator type without a branch adds nothing and raises no compile error, so a
// new operator that yields rows needs one here.
void output_bindings(const LogicalPlan& p, NameSet& out) {
    std::visit(
        [&](const auto& n) {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, NodeScan>) {
                out.insert(n.variable);
            } else if constexpr (std::is_same_v<T, NodeById> ||
                                 std::is_same_v<T, NodeByPropertyValue>) {
                output_bindings(*n.input, out);
                out.insert(n.variable);
            } else if constexpr (std::is_same_v<T, Expand>) {
                output_bindings(*n.input, out);
                out.insert(n.target);
                if (n.rel_variable) out.insert(*n.rel_variable);
                if (n.path_variable) out.insert(*n.path_variable);
            } else if constexpr (kIsOneInput<T>) {
                output_bindings(*n.input, out);
            } else if constexpr (std::is_same_v<T, Project>) {
                // For an input carrying a and b and the item `a.x AS n`, the result is a, b and n,
                // or n alone when `replace` is set.
                if (!n.replace) output_bindings(*n.input, out);
                for (const auto& i : n.items) out.insert(i.name);
            } else if constexpr (std::is_same_v<T, Aggregate>) {
                // Grouping ends the input's scope: a name survives only as a group key or an
                // aggregate.
                for (const auto& k : n.group_keys) out.insert(k.name);
                for (const auto& a : n.aggregates) out.insert(a.name);
            } else if constexpr (std::is_same_v<T, Union>) {
                // Only names that both sides carry can be relied on in every row: {a, b} and {b,
                // c} give b. The two local sets are needed because `out` may already hold names
                // from elsewhere in the plan, which would distort the intersection.
                NameSet l, r;
                output_bindings(*n.left, l);
                output_bindings(*n.right, r);
                for (const auto& name : l) {
                    if (r.count(name)) out.insert(name);
                }
            } else if constexpr (std::is_same_v<T, Unwind>) {
                output_bindings(*n.input, out);
                out.insert(n.variable);
            } else if constexpr (std::is_same_v<T, PatternList>) {
                output_bindings(*n.input, out);
                out.insert(n.alias);
            } else if constexpr (std::is_same_v<T, CrossProduct> || std::is_same_v<T, HashJoin>) {
                output_bindings(*n.left, out);
                output_bindings(*n.right, out);
            } else if constexpr (std::is_same_v<T, Apply>) {
                output_bindings(*n.input, out);
                output_bindings(*n.subquery, out);
            } else if constexpr (std::is_same_v<T, HashSemiJoin>) {
                // A semi join returns rows of its left side only, so names bound on the right are
                // not visible above it.
                output_bindings(*n.left, out);
            } else if constexpr (std::is_same_v<T, SemiApply> || std::is_same_v<T, Foreach>) {
                // Names bound inside the operator's own inner plan stay there; only those of the
                // input pass upwards.
                output_bindings(*n.input, out);
            } else if constexpr (std::is_same_v<T, Argument>) {
                out.insert(n.variables.begin(), n.variables.end());
            } else if constexpr (std::is_same_v<T, Create>) {
                output_bindings(*n.input, out);
                add_create_items(n.items, out);
            } else if constexpr (std::is_same_v<T, Merge>) {
                output_bindings(*n.input, out);
                add_create_items(n.pattern, out);
            } else if constexpr (std::is_same_v<T, MultiwayJoin>) {
                for (const auto& v : n.vars) out.insert(v.variable);
            } else if constexpr (std::is_same_v<T, EdgeTypeCount>) {
                out.insert(n.alias);
            } else if constexpr (std::is_same_v<T, VectorSearch>) {
                out.insert(n.variable), out.insert(n.score_alias);
            } else if constexpr (std::is_same_v<T, CallProcedure>) {
                for (const auto& y : n.yields) out.insert(y.alias);
            }
            // DiscardResult, Empty: nothing.
        },
        p.node);
}

// Stops at the first listed operator found in the subtree. A type that is not listed counts as
// simple and leaves the answer to its children, so a new operator that must not count as simple
// has to be added to the list.
bool is_simple_pipeline(const LogicalPlan& p) {
    bool blocking = std::visit(
        [](const auto& n) {
            using T = std::decay_t<decltype(n)>;
            return std::is_same_v<T, Aggregate> || std::is_same_v<T, TopN> ||
                   std::is_same_v<T, Distinct> || std::is_same_v<T, Union> ||
                   std::is_same_v<T, Unwind> || std::is_same_v<T, CrossProduct> ||
                   std::is_same_v<T, HashJoin> || std::is_same_v<T, HashSemiJoin> ||
                   std::is_same_v<T, SemiApply> || std::is_same_v<T, PatternList> ||
                   std::is_same_v<T, Create> || std::is_same_v<T, Merge> ||
                   std::is_same_v<T, Set> || std::is_same_v<T, Remove> ||
                   std::is_same_v<T, Delete>;
        },
        p.node);
    if (blocking) return false;
    for (const LogicalPlan* c : p.children()) {
        if (!is_simple_pipeline(*c)) return false;
    }
    return true;
}

void collect_expression_variables(const LogicalPlan& p, NameSet& out,
                                  bool include_delete_targets) {
    for_each_expr(p, [&](const Expr& e, ExprSite site) {
        // With the flag cleared, `DELETE r` adds nothing, while `DELETE xs[0]` still adds xs
        // because evaluating it reads the variable. The difference between the two modes is what
        // lets relationship_need tell identity from full value.
        if (site == ExprSite::DeleteTarget && !include_delete_targets && e.template is<Variable>()) return;
        expr::collect_variables(e, out);
    });
    // The names SET and REMOVE write to are referenced though no expression reads them.
    auto set_targets = [&](const std::vector<PlanSetItem>& items) {
        for (const auto& i : items) out.insert(set_item_target(i));
    };
    // Which of the two branches runs depends on the match at execution, so the targets of both
    // count.
    if (const auto* m = p.get_if<Merge>()) {
        set_targets(m->on_create);
        set_targets(m->on_match);
    } else if (const auto* s = p.get_if<Set>()) {
        set_targets(s->items);
    } else if (const auto* r = p.get_if<Remove>()) {
        for (const auto& i : r->items) std::visit([&](const auto& item) { out.insert(item.variable); }, i);
    }
    for (const LogicalPlan* c : p.children()) {
        collect_expression_variables(*c, out, include_delete_targets);
    }
}

// The set covers the whole subtree without regard to scope. A name bound as a relationship in one
// place and as a node in another ends up in both collections, a case relationship_only settles in
// favour of the node.
void collect_relationship_variables(const LogicalPlan& p, NameSet& out) {
    auto items = [&](const std::vector<CreateItem>& list) {
        for (const auto& i : list) {
            if (const auto* r = std::get_if<CreateRelationship>(&i); r && r->variable) {
                out.insert(*r->variable);
            }
        }
    };
    if (const auto* e = p.get_if<Expand>(); e && e->rel_variable) out.insert(*e->rel_variable);
    if (const auto* c = p.get_if<Create>()) items(c->items);
    if (const auto* m = p.get_if<Merge>()) items(m->pattern);
    for (const LogicalPlan* c : p.children()) collect_relationship_variables(*c, out);
}

void collect_node_variables(const LogicalPlan& p, NameSet& out) {
    auto items = [&](const std::vector<CreateItem>& list) {
        for (const auto& i : list) {
            if (const auto* n = std::get_if<CreateNode>(&i)) {
                out.insert(n->variable);
            } else {
                // The endpoints of a created relationship are nodes even if the list does not
                // create them, so both names are added here.
                const auto& r = std::get<CreateRelationship>(i);
                out.insert(r.left), out.insert(r.right);
            }
        }
    };
    std::visit(
        [&](const auto& n) {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, NodeScan> || std::is_same_v<T, NodeById> ||
                          std::is_same_v<T, NodeByPropertyValue> ||
                          std::is_same_v<T, VectorSearch>) {
                out.insert(n.variable);
            } else if constexpr (std::is_same_v<T, Expand>) {
                out.insert(n.target);
            } else if constexpr (std::is_same_v<T, Create>) {
                items(n.items);
            } else if constexpr (std::is_same_v<T, Merge>) {
                items(n.pattern);
            } else if constexpr (std::is_same_v<T, MultiwayJoin>) {
                for (const auto& v : n.vars) out.insert(v.variable);
            }
        },
        p.node);
    for (const LogicalPlan* c : p.children()) collect_node_variables(*c, out);
}

// A name found in neither set, such as an alias from a projection, gives false. Callers then treat
// the write as touching a node, which is the cautious answer. The lookup by string_view needs the
// transparent comparator of NameSet.
bool relationship_only(std::string_view name, const NameSet& rels, const NameSet& nodes) {
    return rels.find(name) != rels.end() && nodes.find(name) == nodes.end();
}

// Tests this operator first, then its children, and stops at the first hit, so a write deep below
// a reading operator is still reported.
bool write_read_binding_overlap(const LogicalPlan& p) {
    auto input_sets = [](const LogicalPlan& input, NameSet& rels, NameSet& nodes) {
        collect_relationship_variables(input, rels);
        collect_node_variables(input, nodes);
    };
    auto has_node_item = [](const std::vector<CreateItem>& items) {
        return std::any_of(items.begin(), items.end(), [](const CreateItem& i) {
            return std::holds_alternative<CreateNode>(i);
        });
    };
    bool own = std::visit(
        [&](const auto& n) -> bool {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, Create>) {
                return has_node_item(n.items);
            } else if constexpr (std::is_same_v<T, Merge>) {
                // Past this check the pattern holds relationships only, which the std::get in the
                // loop below depends on.
                if (has_node_item(n.pattern)) return true;
                NameSet rels, nodes;
                input_sets(*n.input, rels, nodes);
                for (const auto& i : n.pattern) {
                    const auto& r = std::get<CreateRelationship>(i);
                    // The pattern's own names are not in the input's sets. Without this insert,
                    // `ON CREATE SET r.since = 1` would count as a node write.
                    if (r.variable) rels.insert(*r.variable);
                    nodes.insert(r.left), nodes.insert(r.right);
                }
                auto touches = [&](const PlanSetItem& i) {
                    // Only nodes have labels, so adding one counts without looking at the name.
                    return std::holds_alternative<AddLabels>(i) ||
                           !relationship_only(set_item_target(i), rels, nodes);
                };
                return std::any_of(n.on_create.begin(), n.on_create.end(), touches) ||
                       std::any_of(n.on_match.begin(), n.on_match.end(), touches);
            } else if constexpr (std::is_same_v<T, Set>) {
                NameSet rels, nodes;
                input_sets(*n.input, rels, nodes);
                return std::any_of(n.items.begin(), n.items.end(), [&](const PlanSetItem& i) {
                    return std::holds_alternative<AddLabels>(i) ||
                           !relationship_only(set_item_target(i), rels, nodes);
                });
            } else if constexpr (std::is_same_v<T, Remove>) {
                NameSet rels, nodes;
                input_sets(*n.input, rels, nodes);
                return std::any_of(n.items.begin(), n.items.end(), [&](const PlanRemoveItem& i) {
                    // Must come before the std::get below, which would throw on a label item.
                    if (std::holds_alternative<RemoveLabels>(i)) return true;
                    return !relationship_only(std::get<RemoveProperty>(i).variable, rels, nodes);
                });
            } else if constexpr (std::is_same_v<T, Delete>) {
                if (n.detach) return true;
                NameSet rels, nodes;
                input_sets(*n.input, rels, nodes);
                return std::any_of(n.exprs.begin(), n.exprs.end(), [&](const Expr& e) {
                    // A target such as `xs[0]` has no name to look up and might be a node, so it
                    // counts as one.
                    const auto* v = e.get_if<Variable>();
                    return !v || !relationship_only(v->name.name, rels, nodes);
                });
            } else {
                return false;
            }
        },
        p.node);
    if (own) return true;
    for (const LogicalPlan* c : p.children()) {
        if (write_read_binding_overlap(*c)) return true;
    }
    return false;
}

// `RETURN r.w` puts r in both sets and gives 1; `DELETE r` puts it only in `referenced` and gives
// 2; a name nobody uses gives 0. A requested path gives 1 even when the relationship is anonymous.
uint8_t relationship_need(const NameSet& referenced, const NameSet& values,
                          const std::optional<std::string>& rel_variable, bool path_requested) {
    if (path_requested) return 1;
    if (!rel_variable) return 0;
    // Has to be tested before `referenced`, which also holds the names in `values`; the other
    // order would return 2 for a relationship whose properties are read.
    if (values.count(*rel_variable)) return 1;
    if (referenced.count(*rel_variable)) return 2;
    return 0;
}

bool expand_label_check_only(const NameSet& referenced, std::string_view target,
                             size_t target_label_count, bool path_requested,
                             const std::optional<cypher::VariableLength>& length,
                             bool target_bound) {
    if (target_bound || path_requested || target_label_count == 0) return false;
    // Any mention of the target, a bare DELETE included, means the node itself is needed.
    if (referenced.find(target) != referenced.end()) return false;
    if (!length) return true;
    // Only a literal upper bound of 1 qualifies: `*1..1` passes, `*1..3` does not, and neither
    // does a bound of another kind, since its value is not known here.
    return length->max.kind == cypher::RangeBound::Kind::Literal && length->max.value == 1;
}

}  // namespace plan

}  // namespace korvel
