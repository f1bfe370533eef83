// Shortcuts over a node scan against the general path: the same plan with a pass-through
// projection above its scan (which no shortcut takes), and whether a shortcut answers a plan.
#pragma once

#include "query/exec/factor/factor_fixture.h"
#include "query/exec/walker/fast_paths.h"

namespace korvel::walker::testing {

class ScanShapeTest : public FactorTest {
protected:
    // The plan with a projection that passes every row through above its scan: the general path.
    static LogicalPlan general(LogicalPlan p) {
        LogicalPlan* at = &p;
        while (!at->get_if<plan::NodeScan>()) {
            plan::PlanBox* next = std::visit(
                [](auto& op) -> plan::PlanBox* {
                    if constexpr (requires { op.input; }) return &op.input;
                    return nullptr;
                },
                at->node);
            if (!next || !*next) return p;
            at = next->get();
        }
        LogicalPlan scanned = std::move(*at);
        *at = LogicalPlan{plan::Project{{}, plan::box(std::move(scanned)), false, false}};
        return p;
    }

    // The first operator of type T down the plan's inputs.
    template <class T>
    static const T* find(const LogicalPlan& p) {
        const LogicalPlan* at = &p;
        while (at) {
            if (const T* t = at->get_if<T>()) return t;
            at = std::visit(
                [](const auto& op) -> const LogicalPlan* {
                    if constexpr (requires { op.input; }) return op.input.get();
                    return nullptr;
                },
                at->node);
        }
        return nullptr;
    }

    // Whether the shortcut under the plan's Aggregate or TopN answers; fails the test on error.
    bool taken(const LogicalPlan& p, const Params& params) {
        const Snapshot snap = session->snapshot();
        const ExecContext ctx = ExecContext::for_plan(p);
        const Frame f{snap, params, nullptr, ctx};
        if (const plan::Aggregate* a = find<plan::Aggregate>(p)) {
            auto r = aggregate_over_scan(*a, f);
            return r.ok() && r->has_value();
        }
        const plan::TopN* t = find<plan::TopN>(p);
        if (!t || !t->input) return false;
        auto k = resolve_count_param(t->skip, params, "SKIP");
        auto l = resolve_count_param(t->limit, params, "LIMIT");
        if (!k.ok() || !l.ok()) return false;
        auto r = top_k_over_scan(*t->input, t->keys, *k + *l, f);
        return r.ok() && r->has_value();
    }
};

}  // namespace korvel::walker::testing
