/*
 * Turns filtered node scans into property or id lookups, rewriting the plan tree in place from the
 * root down. Two passes share one traversal: the first replaces a scan directly below a Filter, or
 * on the right of a cross product below it; the second turns a one-hop Expand round when the
 * filter pins its target node. Both use the same search for the best conjunct to seek by, and keep
 * the rest of the predicate as a Filter above. A handler that leaves its Filter alone must itself
 * continue into the input, because the traversal stops at a Filter.
 */
#include <algorithm>
#include <utility>

#include "query/cost/cardinality.h"
#include "query/cost/plan_exprs.h"
#include "query/optimize/passes.h"
#include "query/optimize/rewrite_util.h"

namespace korvel::unique_lookup {

namespace {

using namespace plan;
using cypher::BinaryOperator;
using cypher::Expr;

// One way to seek the scanned node. `residual` is filled only for the winning candidate and stays
// empty when the seek conjunct was the whole predicate.
struct LookupCandidate {
    std::string label;  // empty: every label
    std::string property;
    Expr value;
    std::optional<Expr> residual;
    bool non_unique = false;
    bool any_of_list = false;  // `property IN value`
};

// The lookup nodes built here receive neither scan predicates nor a projection, so a scan that
// carries either has to stay.
bool eligible_scan(const LogicalPlan& p) {
    const auto* s = p.get_if<NodeScan>();
    return s && s->predicates.empty() && !s->projection;
}

// The predicate without its `index`-th conjunct (counted as flatten_and lists them).
std::optional<Expr> remove_conjunct(const Expr& e, size_t index) {
    // Left-deep And chains are walked by a loop down the left spine.
    std::vector<const Expr*> spine;
    const Expr* cur = &e;
    while (const auto* b = cur->get_if<cypher::BinaryOp>()) {
        if (b->op != BinaryOperator::And) break;
        spine.push_back(cur);
        cur = b->left.get();
    }
    // Conjunct counts of each right operand decide which subtree holds the index.
    auto count = [](const Expr& x) {
        std::vector<Expr> terms;
        expr::flatten_and(x, terms);
        return terms.size();
    };
    // The innermost left operand is conjunct 0; each And adds its right operand's conjuncts.
    std::optional<Expr> built;
    // Removing index 1 from `a AND b AND c` starts with `a`, gets nothing back for `b`, so `built`
    // stays `a`, and then joins `c` to give `a AND c`.
    if (index != 0) built = *cur;
    size_t seen = 1;
    for (size_t i = spine.size(); i-- > 0;) {
        const auto& b = *spine[i]->get_if<cypher::BinaryOp>();
        size_t n = count(*b.right);
        std::optional<Expr> right;
        if (index >= seen && index < seen + n) {
            // The right operand may itself be an And, so the index is made relative to it; a
            // single conjunct gives nullopt.
            right = remove_conjunct(*b.right, index - seen);
        } else {
            right = *b.right;
        }
        seen += n;
        // When the right side vanished neither branch runs and `built` passes up unchanged. The
        // second branch is for a removed conjunct 0, when there is nothing on the left yet.
        if (built && right) {
            built = Expr(spine[i]->span, cypher::BinaryOp{BinaryOperator::And, cypher::box(std::move(*built)),
                                                          cypher::box(std::move(*right))});
        } else if (right) {
            built = std::move(right);
        }
    }
    return built;
}

bool is_id_call(const Expr& e, const std::string& v) {
    const auto* f = e.get_if<cypher::FunctionCall>();
    if (!f || f->args.size() != 1) return false;
    std::string name = cost::ascii_lower(cost::join_dotted_name(*f));
    if (name != "id" && name != "elementid") return false;
    const auto* var = f->args[0].get_if<cypher::Variable>();
    return var && var->name.name == v;
}

NameSet referenced(const Expr& e) {
    NameSet out;
    expr::collect_referenced(e, out);
    return out;
}

// The other operand of `id(v) = x`, when it reads no variable (it is evaluated before any node
// is found).
std::optional<Expr> match_id_equality(const Expr& p, const std::string& v) {
    const auto* b = p.get_if<cypher::BinaryOp>();
    if (!b || b->op != BinaryOperator::Equal) return std::nullopt;
    const Expr* other = nullptr;
    if (is_id_call(*b->left, v)) {
        other = b->right.get();
    } else if (is_id_call(*b->right, v)) {
        other = b->left.get();
    }
    // `id(v) = id(v)` is refused here too, since the other side reads `v`.
    if (!other || !referenced(*other).empty()) return std::nullopt;
    return *other;
}

const Expr* scanned_property(const Expr& e, const std::string& v, std::string& key) {
    const auto* pa = e.get_if<cypher::PropertyAccess>();
    if (!pa || !pa->target) return nullptr;
    const auto* var = pa->target->get_if<cypher::Variable>();
    if (!var || var->name.name != v) return nullptr;
    key = pa->key.name;
    return &e;
}

// A literal list some item of which is a literal other than a string or null: a lookup by such
// a value reads the whole label (only strings are indexed), so the seeks would cost more than
// the one scan they replace.
bool holds_unindexed_literal(const Expr& list) {
    const auto* l = list.get_if<cypher::ListLiteral>();
    if (!l) return false;
    // `['a', 1]` gives true, `['a', null]` and `['a', x]` give false: an item that is not a
    // literal has no value to judge yet.
    for (const Expr& item : l->items) {
        const auto* lit = item.get_if<cypher::Literal>();
        if (lit && !std::holds_alternative<std::string>(lit->value) &&
            !std::holds_alternative<std::monostate>(lit->value)) {
            return true;
        }
    }
    return false;
}

// `v.key = value` (either side) or `v.key IN value`: the value and whether it is a list.
const Expr* seek_value(const Expr& term, const std::string& v, std::string& key, bool& list) {
    if (const auto* in = term.get_if<cypher::In>()) {
        // Only the left side can be the sought property: in `x IN v.key` the property is the list
        // itself.
        if (!in->left || !in->right || !scanned_property(*in->left, v, key)) return nullptr;
        list = true;
        return in->right.get();
    }
    const auto* b = term.get_if<cypher::BinaryOp>();
    if (!b || b->op != BinaryOperator::Equal) return nullptr;
    list = false;
    // For `v.a = v.b` the left side is taken and the value reads `v`, which find_candidate refuses
    // when `v` is no outer name.
    if (scanned_property(*b->left, v, key)) return b->right.get();
    if (scanned_property(*b->right, v, key)) return b->left.get();
    return nullptr;
}

// The nodes a scan of every label reads: the view's total, or the labels' counts where those
// say more (a node with two labels counted twice).
double all_nodes(const StatisticsView& view) {
    double labelled = 0;
    for (const auto& [name, l] : view.label_stats) labelled += static_cast<double>(l.node_count);
    return std::max(static_cast<double>(view.total_nodes), labelled);
}

// Equality beats a list; a unique property beats an indexed one.
int candidate_rank(const LookupCandidate& c) { return (c.any_of_list ? 2 : 0) + (c.non_unique ? 1 : 0); }

// Tries each conjunct as a seek and returns the best one, or nullopt when none qualifies. `outer`
// names the variables already bound when the lookup runs; null means there are none, so the value
// may read no variable.
std::optional<LookupCandidate> find_candidate(const Expr& predicate, const std::string& v,
                                              const std::optional<std::string>& label,
                                              const StatisticsView& view, const NameSet* outer) {
    std::vector<Expr> terms;
    expr::flatten_and(predicate, terms);
    std::optional<LookupCandidate> best;
    size_t best_index = 0;
    // `i` must mean the same conjunct to remove_conjunct below, so both number them by
    // flatten_and.
    for (size_t i = 0; i < terms.size(); ++i) {
        std::string key;
        bool list = false;
        const Expr* value = seek_value(terms[i], v, key, list);
        if (!value) continue;
        if (list && holds_unindexed_literal(*value)) continue;
        NameSet refs = referenced(*value);
        bool value_ok = true;
        for (const auto& r : refs) {
            if (!outer || !outer->count(r)) value_ok = false;
        }
        if (!value_ok) continue;
        LookupCandidate c;
        c.property = key;
        c.any_of_list = list;
        if (label) {
            auto l = view.label_stats.find(*label);
            if (l == view.label_stats.end()) continue;
            auto p = l->second.properties.find(key);
            if (p == l->second.properties.end() || !(p->second.unique || p->second.indexed)) continue;
            c.label = *label;
            c.non_unique = !p->second.unique;
            // One seek per list item pays off while the items find fewer nodes than the scan reads.
            if (list && cardinality::list_items(*value) * cardinality::lookup_factor(view, c.label, key) >=
                            static_cast<double>(l->second.node_count)) {
                // With 20 items estimated at 5 nodes each, a label of 100 nodes keeps its scan and
                // one of 101 takes the seeks.
                continue;
            }
        } else {
            // Without a label, one label that indexes the property is enough. Uniqueness is
            // recorded per label, so several labels may hold the same value and the candidate
            // counts as non-unique.
            bool found = false;
            for (const auto& [name, l] : view.label_stats) {
                auto p = l.properties.find(key);
                if (p != l.properties.end() && (p->second.unique || p->second.indexed)) {
                    found = true;
                    break;
                }
            }
            if (!found) continue;
            c.non_unique = true;
            if (list && cardinality::list_items(*value) * cardinality::lookup_factor(view, "", key) >=
                            all_nodes(view)) {
                continue;
            }
        }
        // Ranks are 0 for a unique equality, 1 for an indexed one, 2 and 3 for the same with a
        // list. The strict comparison keeps the earlier conjunct on a tie.
        if (!best || candidate_rank(c) < candidate_rank(*best)) {
            c.value = *value;
            best = std::move(c);
            best_index = i;
        }
    }
    if (best) best->residual = remove_conjunct(predicate, best_index);
    return best;
}

LogicalPlan lookup(LookupCandidate c, std::string variable, LogicalPlan input) {
    LogicalPlan out{NodeByPropertyValue{box(std::move(input)), std::move(c.label), std::move(variable),
                                        std::move(c.property), std::move(c.value), c.non_unique,
                                        c.any_of_list}};
    if (!c.residual) return out;
    return LogicalPlan{Filter{std::move(*c.residual), box(std::move(out))}};
}

// What the Filter `f` (the node `p`) becomes; its input is rewritten where `f` stays.
void rewrite_filter(LogicalPlan& p, Filter& f, const StatisticsView& view) {
    if (eligible_scan(*f.input)) {
        const auto& s = *f.input->get_if<NodeScan>();
        if (auto c = find_candidate(f.predicate, s.variable, s.label, view, nullptr)) {
            // `s` lives inside `p`; its variable is copied into the argument before the assignment
            // destroys the old tree.
            p = lookup(std::move(*c), s.variable, LogicalPlan{Empty{}});
            return;
        }
    }
    // The product's left side becomes the input of the lookup, so the value may read what that
    // side binds, as in `b.key = a.key` with `a` on the left.
    if (auto* cp = f.input->get_if<CrossProduct>(); cp && eligible_scan(*cp->right)) {
        const auto& s = *cp->right->get_if<NodeScan>();
        NameSet outer;
        output_bindings(*cp->left, outer);
        if (auto c = find_candidate(f.predicate, s.variable, s.label, view, &outer)) {
            // `left` is moved out only once a candidate is found, since a product that stays needs
            // both sides. It is rewritten here because nothing descends into it afterwards.
            LogicalPlan left = std::move(*cp->left);
            rewrite_in_place(left, view);
            p = lookup(std::move(*c), s.variable, std::move(left));
            return;
        }
    }
    if (eligible_scan(*f.input)) {
        const auto& s = *f.input->get_if<NodeScan>();
        if (auto id = match_id_equality(f.predicate, s.variable)) {
            p = LogicalPlan{NodeById{box(LogicalPlan{Empty{}}), s.label, s.variable, std::move(*id)}};
            return;
        }
    }
    rewrite_in_place(*f.input, view);
}

// Only a plain single step with a free target is turned round. An optional hop must keep source
// rows without a match, and a path variable lists its nodes from the source. The one target label
// is the label to seek in.
bool reversible_hop(const Expand& e) {
    return !e.optional && !e.length && !e.path_variable && !e.target_bound &&
           e.shortest == ShortestPathMode::Off && e.target_labels.size() == 1 && eligible_scan(*e.input);
}

const statistics::LabelStatistics* stats_of(const StatisticsView& view, const std::string& label) {
    auto it = view.label_stats.find(label);
    return it == view.label_stats.end() ? nullptr : &it->second;
}

void rewrite_hop_filter(LogicalPlan& p, Filter& f, const StatisticsView& view) {
    const auto* e = f.input->get_if<Expand>();
    if (e && reversible_hop(*e)) {
        const auto& scan = *e->input->get_if<NodeScan>();
        auto c = find_candidate(f.predicate, e->target, e->target_labels.front(), view, nullptr);
        bool ok = c.has_value();
        if (ok && c->non_unique) {
            // An index lookup pays off only when the target side is the smaller one.
            const auto* src = scan.label ? stats_of(view, *scan.label) : nullptr;
            const auto* dst = stats_of(view, e->target_labels.front());
            // Without statistics for both labels, or without a label on the scan, a non-unique
            // lookup is refused; equal counts pass. A unique lookup skips this test.
            ok = src && dst && dst->node_count <= src->node_count;
        }
        if (ok) {
            Expand back;
            back.source = e->target;
            back.target = scan.variable;
            // The scan that checked this label is gone, so the far end of the reversed hop has to
            // check it.
            if (scan.label) back.target_labels.push_back(*scan.label);
            back.edge_types = e->edge_types;
            back.rel_variable = e->rel_variable;
            back.direction = e->direction == cypher::Direction::Right  ? cypher::Direction::Left
                             : e->direction == cypher::Direction::Left ? cypher::Direction::Right
                                                                       : cypher::Direction::Undirected;
            std::optional<Expr> residual = std::move(c->residual);
            // The residual may read the source or the relationship, which are bound only by the
            // Expand. Left in the candidate, it would become a Filter below the hop.
            c->residual.reset();
            back.input = box(lookup(std::move(*c), e->target, LogicalPlan{Empty{}}));
            LogicalPlan out{std::move(back)};
            if (residual) out = LogicalPlan{Filter{std::move(*residual), box(std::move(out))}};
            p = std::move(out);
            return;
        }
    }
    rewrite_filters_in_place(*f.input, view);
}

// Filters go to `on_filter`; any other node has its children rewritten.
template <class OnFilter>
void traverse(LogicalPlan& p, OnFilter on_filter, void (*self)(LogicalPlan&, const StatisticsView&),
              const StatisticsView& view) {
    // A Filter is handled before its children, because the patterns are matched from the Filter
    // downwards; `on_filter` then answers for the whole subtree.
    if (auto* f = p.get_if<Filter>()) {
        on_filter(p, *f, view);
        return;
    }
    optimize::rewrite_children_in_place(p, optimize::Descend::SkipBody,
                                        [&](LogicalPlan& c) { self(c, view); });
}

}  // namespace

void rewrite_in_place(LogicalPlan& p, const StatisticsView& view) {
    traverse(p, rewrite_filter, rewrite_in_place, view);
}

// Acts only on filters over a hop; a filter directly over a scan keeps its form in this pass.
void rewrite_filters_in_place(LogicalPlan& p, const StatisticsView& view) {
    traverse(p, rewrite_hop_filter, rewrite_filters_in_place, view);
}

LogicalPlan rewrite(LogicalPlan p, const StatisticsView& view) {
    rewrite_in_place(p, view);
    return p;
}

LogicalPlan rewrite_filters(LogicalPlan p, const StatisticsView& view) {
    rewrite_filters_in_place(p, view);
    return p;
}

}  // namespace korvel::unique_lookup
