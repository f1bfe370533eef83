// Shortcuts over a node scan against the general path: the same plan with a pass-through
// projection above its scan (which no shortcut takes), and whether a shortcut answers a plan.
// Rows are compared in full (`whole`): a node with its id, labels, properties and projection.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "query/exec/factor/factor_fixture.h"
#include "query/exec/walker/fast_paths.h"
#include "query/exec/walker/scan_filter.h"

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

    // The statement's plan as lowered, and as optimized over the current snapshot.
    std::vector<LogicalPlan> plans_of(const std::string& text) {
        auto lowered = plan::testing::lower_text(text);
        EXPECT_TRUE(lowered.plan) << lowered.text();
        if (!lowered.plan) return {};
        std::vector<LogicalPlan> out;
        out.push_back(std::move(*lowered.plan));
        out.push_back(planned(text));
        return out;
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

    // Whether the filtered-scan shortcut answers the plan's first Filter; fails the test on error.
    bool survivors_taken(const LogicalPlan& p, const Params& params = {},
                         std::optional<uint64_t> limit = std::nullopt) {
        const plan::Filter* filter = find<plan::Filter>(p);
        if (!filter) return false;
        const Snapshot snap = session->snapshot();
        const ExecContext ctx = ExecContext::for_plan(p);
        auto r = filtered_scan_survivors(*filter, Frame{snap, params, nullptr, ctx}, limit);
        EXPECT_TRUE(r.ok()) << r.error().message();
        return r.ok() && r->has_value();
    }

    // Every value in full, a line per row; a projected node says so.
    static std::string whole(const RowsResult& r) {
        if (!r) return "error: " + r.error().message();
        std::string out;
        for (const Row& row : *r) {
            for (const auto& [name, v] : row) {
                const NodeValue* node = v.get_if<NodeValue>();
                out += name + ": " + v.debug() + (node && node->projected ? " (projected)" : "") + ", ";
            }
            out += "\n";
        }
        return out;
    }
};

}  // namespace korvel::walker::testing
