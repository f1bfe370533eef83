/*
 * Builds statistics by hand and takes statement text to a plan, lowered or optimized and printed.
 * The ViewBuilder methods fill one shared view and return the builder, so calls chain; optimized
 * then feeds the result of lowered and such a view to the pipeline.
 */
#include "query/optimize/optimize_test_util.h"

#include <gtest/gtest.h>

#include "query/plan/plan_test_util.h"

namespace korvel::optimize::testing {

ViewBuilder& ViewBuilder::label(const std::string& name, uint64_t nodes) {
    auto& l = v_.label_stats[name];
    l.name = name;
    l.node_count = nodes;
    return *this;
}

ViewBuilder& ViewBuilder::prop(const std::string& label, const std::string& name, PropSpec spec) {
    auto& l = v_.label_stats[label];
    l.name = label;
    auto& p = l.properties[name];
    p.unique = spec.unique;
    p.indexed = spec.indexed;
    p.distinct_count = spec.distinct;
    p.min = spec.min;
    p.max = spec.max;
    p.null_count = spec.nulls;
    // With 100 nodes and 30 nulls this gives 70. Nulls at or above the node count give 0, where
    // the unsigned subtraction could wrap. A later label call does not recompute it.
    p.non_null_count = l.node_count > spec.nulls ? l.node_count - spec.nulls : 0;
    return *this;
}

ViewBuilder& ViewBuilder::edge(const std::string& type, uint64_t edges, double out, double in) {
    auto& t = v_.edge_type_stats[type];
    t.name = type;
    t.edge_count = edges;
    t.avg_out_degree = out;
    t.avg_in_degree = in;
    return *this;
}

ViewBuilder& ViewBuilder::total(uint64_t nodes) {
    // Stands apart from the label counts: label adds nothing to it.
    v_.total_nodes = nodes;
    return *this;
}

ViewBuilder& ViewBuilder::vector_index(const std::string& label, const std::string& property, Metric metric) {
    VectorIndexDescriptor d;
    d.name = label + "_" + property;
    d.label = label;
    d.property = property;
    d.metric = metric;
    v_.vector_indexes.push_back(d);
    return *this;
}

plan::LogicalPlan lowered(const std::string& statement) {
    auto l = plan::testing::lower_text(statement);
    EXPECT_TRUE(l.plan.has_value()) << statement << ": " << l.text();
    // EXPECT_TRUE records the failure but does not return, so an empty plan stands in and the
    // missing one is never dereferenced.
    if (!l.plan) return plan::LogicalPlan{plan::Empty{}};
    return std::move(*l.plan);
}

std::string optimized(const std::string& statement, const statistics::StatisticsView& view,
                      const env::Lookup* switches, size_t* iterations) {
    // Static because the options keep only a pointer to it.
    static const env::Lookup kOff = [](const char*) -> env::Value { return std::nullopt; };
    OptimizeOptions options;
    options.env = switches ? switches : &kOff;
    OptimizeReport report;
    plan::LogicalPlan p = optimize_plan(lowered(statement), view, options, &report);
    if (iterations) *iterations = report.iterations;
    return plan::testing::print_plan(p);
}

env::Lookup table_env(std::map<std::string, std::string> values) {
    // The closure owns the table, so the lookup outlives the caller's map.
    return [values = std::move(values)](const char* name) -> env::Value {
        auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

}  // namespace korvel::optimize::testing
