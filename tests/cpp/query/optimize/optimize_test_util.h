// Test support for the optimizer: statistics views built by hand and statement text run
// through parse, lowering and the pipeline.
#pragma once

#include <optional>
#include <string>

#include "core/env.h"
#include "query/cost/statistics_view.h"
#include "query/optimize/pipeline.h"
#include "query/plan/logical_plan.h"

namespace korvel::optimize::testing {

struct PropSpec {
    static PropSpec flags(bool unique, bool indexed, std::optional<uint64_t> distinct = std::nullopt) {
        PropSpec p;
        p.unique = unique, p.indexed = indexed, p.distinct = distinct;
        return p;
    }
    static PropSpec ndv(uint64_t distinct) { return flags(false, false, distinct); }
    static PropSpec range(StatScalar min, StatScalar max, std::optional<uint64_t> distinct = std::nullopt) {
        PropSpec p = flags(false, false, distinct);
        p.min = std::move(min), p.max = std::move(max);
        return p;
    }
    static PropSpec null_count(uint64_t nulls) {
        PropSpec p;
        p.nulls = nulls;
        return p;
    }

    bool unique = false;
    bool indexed = false;
    std::optional<uint64_t> distinct;
    std::optional<StatScalar> min, max;
    uint64_t nulls = 0;
};

class ViewBuilder {
public:
    ViewBuilder& label(const std::string& name, uint64_t nodes);
    // Non-null count follows from the label's node count (set the label first).
    ViewBuilder& prop(const std::string& label, const std::string& name, PropSpec spec);
    ViewBuilder& edge(const std::string& type, uint64_t edges, double out, double in);
    ViewBuilder& total(uint64_t nodes);
    ViewBuilder& vector_index(const std::string& label, const std::string& property, Metric metric);
    const statistics::StatisticsView& view() const { return v_; }

private:
    statistics::StatisticsView v_;
};

// The lowered plan of `statement` (which must lower).
plan::LogicalPlan lowered(const std::string& statement);
// The printed plan after the pipeline, with the given switches (none: both off).
std::string optimized(const std::string& statement, const statistics::StatisticsView& view,
                      const env::Lookup* switches = nullptr, size_t* iterations = nullptr);
// A lookup that answers from a fixed table.
env::Lookup table_env(std::map<std::string, std::string> values);

}  // namespace korvel::optimize::testing
