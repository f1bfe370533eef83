/*
 * Replaces a SemiApply whose subquery depends on one labelled node variable with a HashSemiJoin on
 * that node's `_id`. The subquery's Argument becomes a label scan, so the right side no longer
 * needs a value from the current left row. The import and label checks come first, then the
 * subquery is rebuilt, and only then is the input taken from the SemiApply. Any failed check
 * leaves the plan as it was.
 */
#include <map>
#include <utility>

#include "query/cost/plan_exprs.h"
#include "query/optimize/passes.h"
#include "query/optimize/rewrite_util.h"

namespace korvel::decorrelation {

namespace {

using namespace plan;
using Labels = std::map<std::string, std::optional<std::string>, std::less<>>;

// Keeps one list per Argument rather than a merged set, so the caller can check both how many
// Arguments there are and how many variables each imports.
void collect_argument_imports(const LogicalPlan& p, std::vector<std::vector<std::string>>& out) {
    if (const auto* a = p.get_if<Argument>()) out.push_back(a->variables);
    for (const LogicalPlan* c : p.children()) collect_argument_imports(*c, out);
}

// Maps variables to one label, or to none when unlabelled. Inputs are visited before the
// operator's own binding, so the later binding wins. For an Apply only the input is followed, and
// names bound in its other branch are not collected.
void collect_binding_labels(const LogicalPlan* p, Labels& out) {
    while (const auto* a = p->get_if<Apply>()) p = a->input.get();
    if (const auto* s = p->get_if<NodeScan>()) {
        out[s->variable] = s->label;
    } else if (const auto* b = p->get_if<NodeById>()) {
        collect_binding_labels(b->input.get(), out);
        out[b->variable] = b->label;
    } else if (const auto* v = p->get_if<NodeByPropertyValue>()) {
        collect_binding_labels(v->input.get(), out);
        out[v->variable] = v->label.empty() ? std::nullopt : std::optional<std::string>(v->label);
    } else if (const auto* e = p->get_if<Expand>()) {
        collect_binding_labels(e->input.get(), out);
        // A hop to m with labels B and C over a scan of n:A gives n = A and m = B. One label is
        // enough: the scan may return extra nodes, but the join compares ids.
        out[e->target] = e->target_labels.empty() ? std::nullopt
                                                  : std::optional<std::string>(e->target_labels.front());
    } else {
        for (const LogicalPlan* c : p->children()) collect_binding_labels(c, out);
    }
}

// The subquery with its Argument replaced by a scan of `label`, when the chain down to it holds
// only lookups, hops, Filters and Projects.
std::optional<LogicalPlan> replace_argument(LogicalPlan q, const std::string& v, const std::string& label) {
    auto scan = [&] { return LogicalPlan{NodeScan{label, v, {}, std::nullopt}}; };
    if (const auto* a = q.get_if<Argument>()) {
        for (const auto& name : a->variables) {
            if (name == v) return scan();
        }
        return std::nullopt;
    }
    // Other operators may depend on running once per outer row; a row limit, for instance, would
    // then count across all scanned nodes together.
    if (!(q.is<NodeById>() || q.is<NodeByPropertyValue>() || q.is<Expand>() || q.is<Filter>() || q.is<Project>())) {
        return std::nullopt;
    }
    LogicalPlan* input = q.children().front();
    auto replaced = replace_argument(std::move(*input), v, label);
    if (!replaced) return std::nullopt;
    *input = std::move(*replaced);
    return q;
}

// The HashSemiJoin that replaces `s`, taking its input; none (and `s` untouched) when the
// subquery does not qualify.
std::optional<LogicalPlan> semi_join_of(SemiApply& s) {
    std::vector<std::vector<std::string>> imports;
    collect_argument_imports(*s.subquery, imports);
    // One Argument importing {n} passes; {n, m}, or two Arguments importing n, do not.
    if (imports.size() != 1 || imports[0].size() != 1) return std::nullopt;
    const std::string v = imports[0][0];
    Labels labels;
    collect_binding_labels(s.input.get(), labels);
    auto it = labels.find(v);
    if (it == labels.end() || !it->second) return std::nullopt;
    const std::string label = *it->second;
    if (!is_simple_pipeline(*s.subquery)) return std::nullopt;
    // The walk consumes a copy so that an abandoned rewrite leaves the SemiApply whole.
    auto right = replace_argument(*s.subquery, v, label);
    if (!right) return std::nullopt;
    HashSemiJoin j;
    // Both keys read the same name because the new scan binds `v` on the right just as the input
    // does on the left.
    j.keys.emplace_back(cost::make_property(v, "_id"), cost::make_property(v, "_id"));
    // Nothing may be moved out of `s` before this point, since every earlier return promises it
    // intact.
    j.left = std::move(s.input);
    j.right = box(std::move(*right));
    j.anti = s.anti;
    return LogicalPlan{std::move(j)};
}

}  // namespace

void decorrelate_in_place(LogicalPlan& p) {
    // Children go first, so a nested SemiApply is already settled when the outer one is examined.
    optimize::rewrite_children_in_place(p, optimize::Descend::SkipBody, decorrelate_in_place);
    if (auto* s = p.get_if<SemiApply>()) {
        if (auto j = semi_join_of(*s)) p = std::move(*j);
    }
}

LogicalPlan decorrelate(LogicalPlan p) {
    decorrelate_in_place(p);
    return p;
}

}  // namespace korvel::decorrelation
