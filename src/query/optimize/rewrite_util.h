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

// Calls `f(child)` on each entered child, which it may change in place.
template <class F>
void rewrite_children_in_place(plan::LogicalPlan& p, Descend d, F&& f) {
    bool skip_second = has_subplan(p) && (d == Descend::SkipSubplans || (d == Descend::SkipBody && p.is<plan::Foreach>()));
    size_t i = 0;
    plan::for_each_child(p, [&](plan::LogicalPlan& c) {
        if (!(i++ == 1 && skip_second)) f(c);
    });
}

}  // namespace korvel::optimize
