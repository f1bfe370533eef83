// StatisticsView: the planner's per-query picture of the catalog, built from one snapshot's
// manifest records (flushed tables only; the memtable is not counted). The rewrite passes and
// the estimator read it; it owns copies of everything and is immutable once built.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/stat_scalar.h"
#include "storage/manifest/manifest.h"

namespace korvel::statistics {

struct PropertyStatistics {
    std::optional<uint64_t> distinct_count;  // from the merged sketches; none without a usable one
    std::optional<StatScalar> min, max;
    uint64_t null_count = 0;
    uint64_t non_null_count = 0;  // the label's node count minus null_count, at least 0
    bool unique = false;          // from the declaration; false for undeclared properties
    bool indexed = false;
};

struct LabelStatistics {
    std::string name;
    uint64_t node_count = 0;
    std::map<std::string, PropertyStatistics, std::less<>> properties;
};

struct EdgeTypeStatistics {
    std::string name;
    std::optional<std::string> source_label, destination_label;  // declared types only
    uint64_t edge_count = 0;
    double avg_out_degree = 0.0;
    uint64_t max_out_degree = 0;
    double avg_in_degree = 0.0;
    uint64_t max_in_degree = 0;
};

struct StatisticsView {
    std::vector<VectorIndexDescriptor> vector_indexes;  // manifest order
    std::map<std::string, LabelStatistics, std::less<>> label_stats;
    std::map<std::string, EdgeTypeStatistics, std::less<>> edge_type_stats;
    uint64_t total_nodes = 0;
    uint64_t total_edges = 0;
};

// Builds the view from the manifest's schema, table descriptors, label dictionary and vector
// index descriptors. Never fails: damaged or inconsistent statistics leave figures absent or 0.
StatisticsView build_view(const Manifest& manifest);

// The view of the last manifest asked for, kept until one of another version comes: the
// queries between two commits share one view instead of merging every table's sketches again.
// One cache serves one namespace, where a version names exactly one manifest. Thread-safe.
class ViewCache {
public:
    std::shared_ptr<const StatisticsView> view_for(const Manifest& manifest);

private:
    std::mutex mu_;
    uint64_t version_ = 0;
    std::shared_ptr<const StatisticsView> view_;
};

// Strictly smaller; false for values of different kinds (Int32 and Date32 differ, as do Int64
// and TimestampMicrosUtc) and for any comparison with NaN.
bool value_less(const StatScalar& a, const StatScalar& b);
// Either absent gives the other; otherwise `current` when it is smaller, else `incoming`.
std::optional<StatScalar> merge_min(std::optional<StatScalar> current,
                                    std::optional<StatScalar> incoming);
// Either absent gives the other; otherwise `incoming` when `current` is smaller, else `current`.
std::optional<StatScalar> merge_max(std::optional<StatScalar> current,
                                    std::optional<StatScalar> incoming);

}  // namespace korvel::statistics
