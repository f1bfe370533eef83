/*
 * Walks and names the operator tree. Each node holds a variant, so a walk visits it and finds the
 * child boxes by operator type or member name. children() hands out pointers into the tree, which
 * still owns them, and contains_write() searches down through those lists. depth_exceeds() finds
 * the children itself, so it builds no list per node. Both searches keep their pending nodes in a
 * vector instead of recursing, so a deep plan cannot exhaust the call stack.
 */
#include "query/plan/logical_plan.h"

#include <tuple>
#include <utility>

namespace korvel::plan {

namespace {

// One body serves both children() overloads: Self is the const or mutable variant, Out the
// matching pointer vector. Two-child operators are matched by type before the generic input test,
// because Foreach, for example, also has an input and would otherwise lose its body. A new
// two-child operator must be listed here and in for_each_child, in the same order. Leaves add
// nothing.
template <class Self, class Out>
void collect_children(Self& node, Out& out) {
    std::visit(
        [&](auto& n) {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, Union> || std::is_same_v<T, CrossProduct> ||
                          std::is_same_v<T, HashJoin> || std::is_same_v<T, HashSemiJoin>) {
                out.push_back(n.left.get()), out.push_back(n.right.get());
            } else if constexpr (std::is_same_v<T, SemiApply> || std::is_same_v<T, Apply> ||
                                 std::is_same_v<T, PatternList>) {
                out.push_back(n.input.get()), out.push_back(n.subquery.get());
            } else if constexpr (std::is_same_v<T, Foreach>) {
                out.push_back(n.input.get()), out.push_back(n.body.get());
            } else if constexpr (requires { n.input; }) {
                out.push_back(n.input.get());
            }
        },
        node);
}

}  // namespace

bool operator==(const JoinVar& a, const JoinVar& b) {
    return a.variable == b.variable && a.label == b.label &&
           a.predicates == b.predicates;
}

// Leaves slots out, which changes nothing, since two OutputSlots compare equal whatever they hold.
bool operator==(const NodeScan& a, const NodeScan& b) {
    return a.label == b.label && a.variable == b.variable && a.projection == b.projection &&
           a.predicates == b.predicates;
}

std::string_view LogicalPlan::operator_name() const {
    // Indexed by the variant's position, so the names must keep the order of PlanNode: Expand is
    // alternative 3 and finds the fourth name.
    static constexpr std::string_view kNames[] = {
        "NodeScan", "NodeById", "NodeByPropertyValue", "Expand", "Filter", "Project",
        "DiscardResult", "Aggregate", "TopN", "Distinct", "Union", "Unwind", "Empty",
        "CrossProduct", "HashJoin", "HashSemiJoin", "Argument", "SemiApply", "Apply",
        "PatternList", "Create", "Merge", "Set", "Remove", "Delete", "Foreach", "MultiwayJoin",
        "EdgeTypeCount", "VectorSearch", "CallProcedure"};
    // The flag tests come before the table lookup, which knows only the plain names.
    if (auto* e = get_if<Expand>(); e && e->optional) return "OptionalExpand";
    if (auto* p = get_if<Project>(); p && p->distinct) return "ProjectDistinct";
    if (auto* u = get_if<Union>(); u && u->all) return "UnionAll";
    if (auto* h = get_if<HashSemiJoin>(); h && h->anti) return "AntiHashSemiJoin";
    if (auto* s = get_if<SemiApply>(); s && s->anti) return "AntiSemiApply";
    if (auto* a = get_if<Apply>(); a && a->optional) return "OptionalApply";
    if (auto* d = get_if<Delete>(); d && d->detach) return "DetachDelete";
    return kNames[node.index()];
}

std::vector<const LogicalPlan*> LogicalPlan::children() const {
    std::vector<const LogicalPlan*> out;
    collect_children(node, out);
    return out;
}

std::vector<LogicalPlan*> LogicalPlan::children() {
    std::vector<LogicalPlan*> out;
    collect_children(node, out);
    return out;
}

bool LogicalPlan::contains_write() const {
    std::vector<const LogicalPlan*> stack{this};
    while (!stack.empty()) {
        const LogicalPlan* p = stack.back();
        stack.pop_back();
        // Foreach counts as a write by itself, so its body need not be searched first.
        if (p->is<Create>() || p->is<Merge>() || p->is<Set>() || p->is<Remove>() ||
            p->is<Delete>() || p->is<Foreach>()) {
            return true;
        }
        auto kids = p->children();
        // Reversed, so the first child is looked at first.
        for (size_t i = kids.size(); i-- > 0;) stack.push_back(kids[i]);
    }
    return false;
}

bool depth_exceeds(const LogicalPlan& p, size_t limit) {
    // Plans are mostly chains: follow the first child with a loop and keep only the other
    // children on the stack.
    std::vector<std::pair<const LogicalPlan*, size_t>> others;
    const LogicalPlan* cur = &p;
    size_t depth = 1;
    while (true) {
        // Tested on arrival, with the root as level 1: for limit 2, a Filter over a Filter over a
        // NodeScan reaches depth 3 and gives true. A limit of 0 is exceeded by a single leaf.
        if (depth > limit) return true;
        const LogicalPlan* first = nullptr;
        std::visit(
            [&](const auto& n) {
                using T = std::decay_t<decltype(n)>;
                if constexpr (requires { n.left; }) {
                    first = n.left.get();
                    others.emplace_back(n.right.get(), depth + 1);
                } else if constexpr (requires { n.subquery; }) {
                    first = n.input.get();
                    others.emplace_back(n.subquery.get(), depth + 1);
                } else if constexpr (std::is_same_v<T, Foreach>) {
                    first = n.input.get();
                    others.emplace_back(n.body.get(), depth + 1);
                } else if constexpr (requires { n.input; }) {
                    first = n.input.get();
                }
            },
            cur->node);
        if (first) {
            cur = first;
            ++depth;
        } else if (!others.empty()) {
            // The chain has ended, so resume at a saved sibling with the depth stored beside it.
            std::tie(cur, depth) = others.back();
            others.pop_back();
        } else {
            return false;
        }
    }
}

}  // namespace korvel::plan
