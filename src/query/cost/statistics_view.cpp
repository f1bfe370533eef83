/*
 * Turns a manifest into the row, degree and value statistics that estimates read, using the table
 * descriptors alone. The schema seeds the entries, each table descriptor is then folded in, and
 * the derived figures (average degrees, non-null and distinct counts) come last because they need
 * the finished sums. Additions saturate and subtractions stop at zero, so odd counts cannot wrap
 * round. A cache keeps one finished view with its manifest version and shares it between queries.
 */
#include "query/cost/statistics_view.h"

#include <cmath>
#include <utility>

#include "core/saturating.h"
#include "storage/sst/hll/hll_sketch.h"

namespace korvel::statistics {

namespace {

using SK = StatScalar::Kind;

// Stops at zero, so 3 rows with 5 tombstones give 0 and not a huge wrapped number.
uint64_t sub_sat(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Per (label, property): the merged sketch, or none once any record had no usable sketch.
using SketchKey = std::pair<std::string, std::string>;
using Accumulator = std::map<SketchKey, std::optional<HllSketch>>;

// Degree sums and key counts of one direction of one edge type, summed over its tables.
struct DegreeTotals {
    uint64_t degree_sum = 0;
    uint64_t key_count = 0;
};

// Holds the view while it grows. Sketches and degree totals stay beside it because averages and
// distinct counts cannot be added up table by table; build_view works them out at the end.
struct Builder {
    StatisticsView view;
    Accumulator sketches;
    std::map<std::string, DegreeTotals, std::less<>> out_totals, in_totals;

    LabelStatistics& ensure_label(const std::string& name) {
        auto [it, inserted] = view.label_stats.try_emplace(name);
        if (inserted) it->second.name = name;
        return it->second;
    }
    PropertyStatistics& ensure_property(LabelStatistics& label, const std::string& name) {
        return label.properties.try_emplace(name).first->second;
    }
    EdgeTypeStatistics& ensure_edge_type(const std::string& name) {
        auto [it, inserted] = view.edge_type_stats.try_emplace(name);
        if (inserted) it->second.name = name;
        return it->second;
    }

    void fold_sketch(const std::string& label, const std::string& property,
                     const std::optional<std::string>& bytes) {
        std::optional<HllSketch> incoming;
        if (bytes) {
            auto decoded = HllSketch::decode(*bytes);
            if (decoded.ok()) incoming = std::move(*decoded);
        }
        // An unusable first sketch is stored as an empty entry too. A later good one then finds
        // the key taken and cannot present the count of some tables as the count of all.
        auto [it, inserted] = sketches.try_emplace(SketchKey{label, property});
        if (inserted) {
            it->second = std::move(incoming);
            return;
        }
        if (!it->second) return;  // once unusable, always unusable
        // A missing or damaged sketch, or one of another precision, leaves no estimate.
        if (!incoming || !it->second->merge(*incoming).ok()) it->second.reset();
    }

    // Null counts add up and the range widens to cover both sides; a record without a min or max
    // leaves that bound as it was.
    void merge_record(PropertyStatistics& p, uint64_t null_count, const std::optional<StatScalar>& min,
                      const std::optional<StatScalar>& max) {
        p.null_count = saturating_add(p.null_count, null_count);
        p.min = merge_min(std::move(p.min), min);
        p.max = merge_max(std::move(p.max), max);
    }

    // A node with several labels counts once in total_nodes but once under each of its labels, so
    // label counts may sum to more than the total. Without per-label counts, all live rows go to
    // the table's scope: 100 rows with 10 tombstones add 90.
    void add_nodes(const SstDescriptor& sst, const Manifest& m) {
        const auto* nodes = std::get_if<NodesStats>(&sst.kind_specific.value);
        uint64_t live = sub_sat(sst.row_count, nodes ? nodes->tombstone_count : 0);
        view.total_nodes = saturating_add(view.total_nodes, live);
        const auto& names = m.label_dict.names();
        if (sst.label_index && !sst.label_index->per_label_counts.empty()) {
            for (const auto& [id, count] : sst.label_index->per_label_counts) {
                // The id is an index into the dictionary's names, so one past the end is skipped
                // before it is used.
                if (id >= names.size()) continue;
                LabelStatistics& l = ensure_label(names[id]);
                l.node_count = saturating_add(l.node_count, count);
            }
        } else {
            LabelStatistics& l = ensure_label(sst.scope);
            l.node_count = saturating_add(l.node_count, live);
        }
        for (const PerLabelPropertyStat& rec : sst.per_label_property_stats) {
            if (rec.label_id >= names.size()) continue;
            const std::string& label = names[rec.label_id];
            merge_record(ensure_property(ensure_label(label), rec.property), rec.null_count, rec.min,
                         rec.max);
            fold_sketch(label, rec.property, rec.ndv_estimate);
        }
        // Returning here keeps a table that was counted by label from adding an entry for its
        // scope when it has no column records.
        if (sst.property_stats.empty()) return;
        ensure_label(sst.scope);
        for (const PropertyColumnStats& rec : sst.property_stats) {
            std::string property = rec.name;
            // "prop_age" is filed under "age"; a name without the prefix is kept as it is.
            if (property.size() > 4 && property.starts_with("prop_")) property.erase(0, 5);
            merge_record(ensure_property(ensure_label(sst.scope), property), rec.null_count, rec.min,
                         rec.max);
            fold_sketch(sst.scope, property, rec.ndv_estimate);
        }
    }

    // Edge counts and the edge total come from forward tables only, so an edge stored in both
    // directions counts once. An inverse table adds just its degree totals and the largest
    // in-degree.
    void add_edges(const SstDescriptor& sst, const Manifest& m, bool forward) {
        const auto* edges = std::get_if<EdgesStats>(&sst.kind_specific.value);
        // Stands in when the descriptor holds no edge statistics, so the code below needs no null
        // checks.
        EdgesStats none;
        const EdgesStats& s = edges ? *edges : none;
        EdgeTypeStatistics& t = ensure_edge_type(sst.scope);
        DegreeTotals& totals = (forward ? out_totals : in_totals)[sst.scope];
        totals.degree_sum = saturating_add(totals.degree_sum, s.degree_histogram.sum_degree);
        totals.key_count = saturating_add(totals.key_count, s.key_count);
        if (!forward) {
            t.max_in_degree = std::max(t.max_in_degree, s.degree_histogram.max_degree);
            return;
        }
        uint64_t live = sub_sat(sst.row_count, s.tombstone_count);
        t.edge_count = saturating_add(t.edge_count, live);
        if (auto it = m.schema.edge_types.find(sst.scope); it != m.schema.edge_types.end()) {
            t.source_label = it->second.src_label;
            t.destination_label = it->second.dst_label;
        }
        t.max_out_degree = std::max(t.max_out_degree, s.degree_histogram.max_degree);
        view.total_edges = saturating_add(view.total_edges, live);
    }
};

// Dividing the sums weights each table by its keys: degree sums 10 and 10 over 2 and 8 keys give
// 20 / 10 = 2, not the mean of 5 and 1.25. No keys gives 0 and avoids dividing by zero.
double average(const DegreeTotals& t) {
    return t.key_count == 0 ? 0.0 : static_cast<double>(t.degree_sum) / static_cast<double>(t.key_count);
}

}  // namespace

// False means "not less", which also covers pairs without an order: different kinds, vectors,
// Json, or a float that is NaN.
bool value_less(const StatScalar& a, const StatScalar& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case SK::Bool: return !a.b && b.b;
        case SK::Int32:
        case SK::Date32:
        case SK::Int64:
        case SK::TimestampMicrosUtc: return a.i < b.i;
        case SK::Float32: return a.f32() < b.f32();
        case SK::Float64: return a.f < b.f;
        case SK::Utf8:
        case SK::LargeUtf8:
        // string_view compares chars as unsigned bytes, so "Z" sorts before "a" and a prefix
        // before the longer string.
        case SK::Binary: return std::string_view(a.bytes) < std::string_view(b.bytes);
        case SK::FloatVector:
        case SK::Int8Vector:
        case SK::Json: break;
    }
    return false;
}

// A missing side counts as unknown, not as smallest: none and 7 give 7, 3 and 7 give 3.
std::optional<StatScalar> merge_min(std::optional<StatScalar> current, std::optional<StatScalar> incoming) {
    if (!current) return incoming;
    if (!incoming) return current;
    return value_less(*current, *incoming) ? std::move(current) : std::move(incoming);
}

std::optional<StatScalar> merge_max(std::optional<StatScalar> current, std::optional<StatScalar> incoming) {
    if (!current) return incoming;
    if (!incoming) return current;
    return value_less(*current, *incoming) ? std::move(incoming) : std::move(current);
}

StatisticsView build_view(const Manifest& m) {
    Builder b;
    b.view.vector_indexes = m.vector_indexes;
    // Seeding from the schema gives a label an entry even when no table mentions it. The table
    // passes reuse these entries, so the unique and indexed flags survive.
    for (const auto& [name, def] : m.schema.labels) {
        LabelStatistics& l = b.ensure_label(name);
        for (const PropertyDef& p : def.properties) {
            auto [it, inserted] = l.properties.try_emplace(p.name);
            // A property listed twice under a label keeps the flags of its first definition.
            if (!inserted) continue;
            it->second.unique = p.unique;
            it->second.indexed = p.indexed;
        }
    }
    for (const auto& [name, def] : m.schema.edge_types) {
        EdgeTypeStatistics& t = b.ensure_edge_type(name);
        t.source_label = def.src_label;
        t.destination_label = def.dst_label;
    }
    for (const SstDescriptor& sst : m.ssts) {
        switch (sst.kind) {
            case SstKind::Nodes: b.add_nodes(sst, m); break;
            case SstKind::EdgesFwd: b.add_edges(sst, m, true); break;
            case SstKind::EdgesInv: b.add_edges(sst, m, false); break;
            // These kinds add nothing to the statistics. Naming them instead of using a default
            // lets the compiler warn when a new kind is added.
            case SstKind::VectorGraph:
            case SstKind::TextIndex: break;
        }
    }
    // A type with tables in one direction only keeps its initial average for the other.
    for (auto& [name, t] : b.view.edge_type_stats) {
        if (auto it = b.out_totals.find(name); it != b.out_totals.end()) t.avg_out_degree = average(it->second);
        if (auto it = b.in_totals.find(name); it != b.in_totals.end()) t.avg_in_degree = average(it->second);
    }
    // Must follow the table loop, since both counts are still growing there: 100 nodes with 30
    // nulls leave 70.
    for (auto& [name, l] : b.view.label_stats) {
        for (auto& [prop, p] : l.properties) p.non_null_count = sub_sat(l.node_count, p.null_count);
    }
    // Estimating once from the merged sketch counts a value found in two tables once; adding
    // per-table estimates would count it twice. A property whose sketch was dropped keeps
    // distinct_count untouched.
    for (const auto& [key, sketch] : b.sketches) {
        if (!sketch) continue;
        auto l = b.view.label_stats.find(key.first);
        if (l == b.view.label_stats.end()) continue;
        auto p = l->second.properties.find(key.second);
        if (p == l->second.properties.end()) continue;
        p->second.distinct_count = sketch->estimate();
    }
    // The view is a member of a local, so without the move it would be copied.
    return std::move(b.view);
}

// Callers share ownership, so a query can go on using its view after the cache has moved to
// another. Two callers that miss together may both build.
std::shared_ptr<const StatisticsView> ViewCache::view_for(const Manifest& manifest) {
    {
        std::lock_guard lock(mu_);
        // The version and the view are read under one lock because they change together.
        if (view_ && version_ == manifest.version) return view_;
    }
    // Built outside the lock: a slow build never holds up a query of the cached version.
    auto view = std::make_shared<const StatisticsView>(build_view(manifest));
    std::lock_guard lock(mu_);
    // A slow build of an older manifest must not displace a newer view: if version 7 finishes
    // after 8 is cached, its caller still gets 7 but the cache keeps 8.
    if (!view_ || manifest.version >= version_) {
        version_ = manifest.version;
        view_ = view;
    }
    return view;
}

}  // namespace korvel::statistics
