// The optimizer's rewrite passes. Each rewrites a plan in place (`*_in_place`, as the pipeline
// runs them: a plan is never copied or rebuilt where nothing changes) or takes a plan by value
// and returns the rewritten one; none fails: a shape that does not qualify stays as it is. The
// pipeline (pipeline.h) runs them in a fixed order.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "query/cost/statistics_view.h"
#include "query/plan/analysis.h"
#include "query/plan/logical_plan.h"

namespace korvel {

using plan::LogicalPlan;
using statistics::StatisticsView;

namespace expr {
// The left-deep And chain ((t1 AND t2) AND t3) ...; each node spans from t1's start to the end
// of the term it adds. None for no terms; one term comes back unchanged. Builds by a loop.
std::optional<cypher::Expr> conjoin(std::vector<cypher::Expr> terms);
}  // namespace expr

namespace optimize {
// Applied once before the iterations: count(*) (or count(r)) over one typed hop from an
// unlabelled, unfiltered scan becomes an EdgeTypeCount.
LogicalPlan edge_type_count(LogicalPlan p);
// Carries Filters' conjuncts down as far as they may go; at a NodeScan, turns those it can into
// the scan's property terms.
LogicalPlan predicate_pushdown(LogicalPlan p, std::vector<cypher::Expr> pending);
void predicate_pushdown_in_place(LogicalPlan& p, std::vector<cypher::Expr> pending);

// Which properties the plan reads of each variable: Whole when used as a value.
struct PropertyUse {
    bool whole = false;
    std::set<std::string, std::less<>> properties;
};
using PropertyUses = std::map<std::string, PropertyUse, std::less<>>;
void collect_scan_property_uses(const LogicalPlan& p, PropertyUses& uses);
// Sets each NodeScan's projection from this iteration's uses: the properties read, in byte
// order; a Whole use clears it; a variable nobody reads keeps what it had.
LogicalPlan attach_scan_projections(LogicalPlan p, const PropertyUses& uses);
void attach_scan_projections_in_place(LogicalPlan& p, const PropertyUses& uses);
}  // namespace optimize

namespace normalize {
// Drops Filters that are literally true or that repeat a non-optional Expand's target label,
// and merges stacked Filters (inner terms first). Subplans are left alone.
LogicalPlan normalize_predicates(LogicalPlan p);
void normalize_predicates_in_place(LogicalPlan& p);
}  // namespace normalize

namespace decorrelation {
// A SemiApply importing one labelled node through a simple chain becomes a HashSemiJoin on
// the node's `_id` against a scan of the label.
LogicalPlan decorrelate(LogicalPlan p);
void decorrelate_in_place(LogicalPlan& p);
}  // namespace decorrelation

namespace unique_lookup {
// Filtered scans with an equality on a unique or indexed property become NodeByPropertyValue
// (also the correlated form under a CrossProduct); `id(n) = v` becomes NodeById.
LogicalPlan rewrite(LogicalPlan p, const StatisticsView& view);
void rewrite_in_place(LogicalPlan& p, const StatisticsView& view);
// A Filter over one hop whose target has such an equality becomes the lookup of the target
// and the hop walked backwards.
LogicalPlan rewrite_filters(LogicalPlan p, const StatisticsView& view);
void rewrite_filters_in_place(LogicalPlan& p, const StatisticsView& view);
}  // namespace unique_lookup

namespace vector_search {
// TopN over a label's nodes ordered by a vector distance becomes a VectorSearch when an index
// matches label, property and metric.
LogicalPlan rewrite(LogicalPlan p, const StatisticsView& view);
void rewrite_in_place(LogicalPlan& p, const StatisticsView& view);
LogicalPlan rewrite_candidate(LogicalPlan p, const std::vector<VectorIndexDescriptor>& indexes);
void rewrite_candidate_in_place(LogicalPlan& p, const std::vector<VectorIndexDescriptor>& indexes);
}  // namespace vector_search

namespace hash_join {
// A Filter over a CrossProduct with equalities across the two sides becomes a HashJoin with
// the smaller estimated side on the left.
LogicalPlan rewrite(LogicalPlan p, const StatisticsView& view);
void rewrite_in_place(LogicalPlan& p, const StatisticsView& view);
}  // namespace hash_join

namespace cost_rewrite {
// Puts the input with the strictly smaller estimate on the left of every HashJoin.
LogicalPlan rewrite(LogicalPlan p, const StatisticsView& view);
void rewrite_in_place(LogicalPlan& p, const StatisticsView& view);
}  // namespace cost_rewrite

namespace multiway_join {
// A cyclic chain of single typed hops over a labelled scan becomes a MultiwayJoin.
LogicalPlan rewrite(LogicalPlan p);
void rewrite_in_place(LogicalPlan& p);
// Head first, then repeatedly the variable of highest degree (ties by smaller name) among
// those with an edge to one already placed; unreachable ones last in the same order.
std::vector<size_t> variable_ordering(const std::vector<plan::JoinVar>& vars,
                                      const std::vector<plan::JoinEdge>& edges,
                                      const std::string& head);
}  // namespace multiway_join

}  // namespace korvel
