// The pieces every edge read shares: the merge of versions by LSN, the decoding of memtable
// edge records, and the property map of one edge-table row from its property streams.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "core/value.h"
#include "storage/memtable/memtable.h"
#include "storage/read/edge_record.h"
#include "storage/sst/edges/edge_reader.h"
#include "storage/sst/edges/paged_reader.h"

namespace korvel {

class Snapshot;

namespace edges {

inline constexpr std::string_view kOverflowStream = "__overflow_json";

// Declared property columns of one row range: (name, one cell per row) for each declared
// property the table has a stream for, in declaration order, plus the overflow column.
struct RowColumns {
    std::optional<PropertyRows> overflow;
    std::vector<std::pair<std::string, PropertyRows>> declared;
};

// The row's properties: its overflow JSON object, then each declared cell on top of it.
// `index` addresses the cell in the columns (it is also the position named in errors).
StorageResult<PropertyMap> row_properties(const RowColumns& columns, uint64_t index);

// The properties of a memtable edge record.
StorageResult<PropertyMap> record_properties(const MemEntry& entry);

// Rows [start, end) of the overflow and declared streams through a paged reader.
StorageResult<RowColumns> read_row_columns(const PagedEdgeReader& reader,
                                           const std::vector<std::string>& declared,
                                           uint64_t start, uint64_t end);
// Every row of the overflow and declared streams of a whole table.
StorageResult<RowColumns> decode_row_columns(const EdgeSstReader& reader,
                                             const std::vector<std::string>& declared);

// Versions of edges keyed by K: the greatest LSN wins, the version offered first on ties.
// An absent record is a deletion.
template <class K>
class VersionMerge {
public:
    void offer(const K& key, uint64_t lsn, std::optional<EdgeRecord> record) {
        auto [it, fresh] = versions_.try_emplace(key, lsn, std::nullopt);
        if (fresh || it->second.first < lsn) it->second = {lsn, std::move(record)};
    }
    // Every version (deletions too), in key order.
    std::map<K, std::pair<uint64_t, std::optional<EdgeRecord>>> versions() && { return std::move(versions_); }
    // The live records in key order.
    std::vector<EdgeRecord> live() && {
        std::vector<EdgeRecord> out;
        out.reserve(versions_.size());
        for (auto& [key, v] : versions_) {
            if (v.second) out.push_back(std::move(*v.second));
        }
        return out;
    }

private:
    std::map<K, std::pair<uint64_t, std::optional<EdgeRecord>>> versions_;
};

// (src, dst) of an edge anchored at `node` with `partner` in a direction (true: incoming).
inline std::pair<NodeId, NodeId> endpoints(const NodeId& node, const NodeId& partner, bool incoming) {
    return incoming ? std::pair{partner, node} : std::pair{node, partner};
}

}  // namespace edges
}  // namespace korvel
