// Row estimates for plans from the statistics view alone: no storage, no cache; every call
// walks the subtree again. Missing statistics give fixed defaults; nothing fails.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "query/cost/statistics_view.h"
#include "query/plan/logical_plan.h"

namespace korvel::cardinality {

using statistics::LabelStatistics;
using statistics::PropertyStatistics;
using statistics::StatisticsView;

// What is known of one variable a node's rows carry.
struct VarBinding {
    std::optional<std::string> label;                    // node: the label describing it
    std::optional<std::vector<std::string>> edge_types;  // relationship: its types
};
using Bindings = std::map<std::string, VarBinding, std::less<>>;

struct PlanEstimate {
    double rows = 0;
    Bindings bindings;
};

struct SelectivityContext {
    std::map<std::string, const LabelStatistics*, std::less<>> label_of;
    const StatisticsView* view = nullptr;
};

// The estimate of `p`'s output: its inputs are estimated first.
PlanEstimate estimate(const plan::LogicalPlan& p, const StatisticsView& view);
// The fraction of rows `e` keeps; callers read NaN as 0.5 and clamp the rest to [0, 1]. Loops
// down And / Or / Xor / Not chains.
double predicate_selectivity(const cypher::Expr& e, const SelectivityContext& c);
SelectivityContext selectivity_context(const StatisticsView& view, const Bindings& bindings);
// The number of distinct values `e` takes, when the view tells.
std::optional<double> property_estimate(const cypher::Expr& e, const StatisticsView& view,
                                        const Bindings& bindings);
// `v.key` op literal for a scan term, the form the estimator rates.
cypher::Expr scan_property_expr(const std::string& variable, const PropertyPredicate& p);
cypher::Expr scalar_literal(const StatScalar& s);
// The items a list expression is taken to hold: a literal list's length, none for null, and a
// guess for anything known only when the query runs.
double list_items(const cypher::Expr& list);
// Rows a lookup of `property` in `label` (every label when empty) finds, at least 1.
double lookup_factor(const StatisticsView& view, const std::string& label, const std::string& property);

}  // namespace korvel::cardinality
