// Helpers the passes share for rebuilding a node around rewritten children.
#pragma once

#include <utility>

#include "query/plan/logical_plan.h"

namespace korvel::optimize {

// Which children a pass enters.
enum class Descend : uint8_t {
    All,           // every child
    SkipBody,      // all but the body of Foreach
    SkipSubplans,  // not the subquery of SemiApply, Apply, PatternList nor the body of Foreach
};

inline bool has_subplan(const plan::LogicalPlan& p) {
    return p.is<plan::SemiApply>() || p.is<plan::Apply>() || p.is<plan::PatternList>() ||
           p.is<plan::Foreach>();
}

// `p` with each entered child replaced by `f(child)`; the others stay as they are.
template <class F>
plan::LogicalPlan rewrite_children(plan::LogicalPlan p, Descend d, F&& f) {
    bool sub = has_subplan(p);
    bool foreach_ = p.is<plan::Foreach>();
    auto kids = p.children();
    for (size_t i = 0; i < kids.size(); ++i) {
        if (i == 1 && sub && (d == Descend::SkipSubplans || (d == Descend::SkipBody && foreach_))) continue;
        *kids[i] = f(std::move(*kids[i]));
    }
    return p;
}

}  // namespace korvel::optimize
