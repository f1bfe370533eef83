// Statistics of a sorted table: per-property column statistics, per-label statistics of
// multi-label node tables, and the statistics of the table's kind (with the degree histogram
// of edge tables).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.h"
#include "storage/manifest/manifest_json.h"
#include "storage/manifest/stat_scalar.h"

namespace korvel {

struct PropertyColumnStats {
    std::string name;
    uint64_t null_count = 0;
    std::optional<StatScalar> min;
    std::optional<StatScalar> max;
    std::optional<std::string> ndv_estimate;  // encoded HyperLogLog sketch

    void serialize(json::Writer& w) const;
    static json::JsonResult<PropertyColumnStats> deserialize(json::Reader& r);
    friend bool operator==(const PropertyColumnStats&, const PropertyColumnStats&) = default;
};

struct PerLabelPropertyStat {
    uint32_t label_id = 0;  // id in the manifest's label dictionary
    std::string property;
    uint64_t null_count = 0;
    std::optional<StatScalar> min;
    std::optional<StatScalar> max;
    std::optional<std::string> ndv_estimate;

    void serialize(json::Writer& w) const;
    static json::JsonResult<PerLabelPropertyStat> deserialize(json::Reader& r);
    friend bool operator==(const PerLabelPropertyStat&, const PerLabelPropertyStat&) = default;
};

// Degree distribution of an edge table: bucket b counts the keys whose degree lies in
// [2^b, 2^(b+1)).
struct DegreeHistogram {
    std::array<uint32_t, 64> counts{};
    uint64_t max_degree = 0;
    uint64_t sum_degree = 0;

    void serialize(json::Writer& w) const;
    // "counts" must hold exactly 64 u32 elements, else "DegreeHistogram counts must have 64
    // entries, got {n}".
    static json::JsonResult<DegreeHistogram> deserialize(json::Reader& r);
    friend bool operator==(const DegreeHistogram&, const DegreeHistogram&) = default;
};

// The variants of KindSpecificStats (declared outside it so their member defaults are usable
// in its own default).
struct NodesStats {
    uint64_t tombstone_count = 0;
    friend bool operator==(const NodesStats&, const NodesStats&) = default;
};
struct EdgesStats {
    uint64_t key_count = 0;
    uint64_t tombstone_count = 0;
    DegreeHistogram degree_histogram;
    friend bool operator==(const EdgesStats&, const EdgesStats&) = default;
};
struct VectorGraphStats {
    uint32_t dim = 0;
    std::string metric;  // the metric's name as the builder wrote it
    uint64_t point_count = 0;
    uint64_t r = 0;
    uint64_t l_build = 0;
    float alpha = 1.0f;  // finite when built through KindSpecificStats::vector_graph()
    uint32_t entry_medoid = 0;
    friend bool operator==(const VectorGraphStats&, const VectorGraphStats&) = default;
};
struct TextIndexStats {
    uint64_t doc_count = 0;
    uint64_t term_count = 0;
    uint64_t total_len = 0;
    friend bool operator==(const TextIndexStats&, const TextIndexStats&) = default;
};

// Statistics of the table's kind, tagged by "kind": "Nodes", "Edges" (both edge-table kinds),
// "VectorGraph" or "TextIndex".
struct KindSpecificStats {
    using Nodes = NodesStats;
    using Edges = EdgesStats;
    using VectorGraph = VectorGraphStats;
    using TextIndex = TextIndexStats;

    std::variant<Nodes, Edges, VectorGraph, TextIndex> value;

    // Refuses a non-finite alpha, which could not be read back from a written manifest.
    static CoreResult<KindSpecificStats> vector_graph(VectorGraph stats);

    void serialize(json::Writer& w) const;
    // The tag may stand anywhere in the object; [tag, fields...] is accepted too.
    static json::JsonResult<KindSpecificStats> deserialize(json::Reader& r);
    friend bool operator==(const KindSpecificStats&, const KindSpecificStats&) = default;
};

inline constexpr std::string_view kKindSpecificStatsNames[] = {"Nodes", "Edges", "VectorGraph",
                                                               "TextIndex"};

}  // namespace korvel
