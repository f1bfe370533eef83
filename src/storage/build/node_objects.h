// The smaller objects beside a flushed Nodes SST: the exact node record of a row, the names of
// the node locator and property pages objects, the bloom side-car and the per-label property
// statistics.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/uuid.h"
#include "core/write_records.h"
#include "storage/build/flush_records.h"
#include "storage/manifest/schema.h"
#include "storage/manifest/side_objects.h"
#include "storage/manifest/table_stats.h"
#include "storage/paths.h"
#include "storage/sst/bloom/bloom_filter.h"
#include "storage/sst/hll/hll_sketch.h"
#include "storage/sst/node_props/writer.h"
#include "storage/sst/paged_index/node_locator.h"

namespace korvel::flush {

// The encoded exact record of one memtable node row (13 bytes for a tombstone).
StorageResult<std::string> exact_node_record(const FlushedNodeMutation& row);
// The same record written over `out`, keeping its capacity for the next row.
StorageResult<void> exact_node_record_into(const FlushedNodeMutation& row, std::string& out);

// The ".nloc2" object of the table and its descriptor (without property pages).
struct NamedNodeLocator {
    NodeLocatorDescriptor descriptor;
    FlushUpload object;
};
NamedNodeLocator node_locator_key(const NamespacePaths& paths, uint32_t level, const uuid::Bytes& sst_uuid,
                                  NodeLocatorParts parts);

// The bloom side-car at level 0: none without a filter.
struct BloomSidecar {
    BloomDescriptor descriptor;
    InlineObject object;
};
StorageResult<std::optional<BloomSidecar>> write_bloom_sidecar(const NamespacePaths& paths, const uuid::Bytes& sst_uuid,
                                                               std::string_view kind, std::string_view scope,
                                                               const std::optional<BloomFilter>& filter);

// The ".npp" object, which must belong to `bound_to`.
struct NamedPropertyPages {
    NodePropertyPagesDescriptor descriptor;
    FlushUpload object;
};
StorageResult<NamedPropertyPages> property_pages_key(const NamespacePaths& paths, uint32_t level,
                                                     const uuid::Bytes& bound_to, const uuid::Bytes& name_uuid,
                                                     NodePropertyPagesBuilt pages);

// Per (label id, property) statistics of node records, fed one live record at a time; the
// result is ascending, and declared properties of a label seen in the rows get an entry even
// when no row sets them.
class PropertyStatsCollector {
public:
    void add(const NodeWriteRecord& record);
    std::vector<PerLabelPropertyStat> finish(const std::vector<std::string>& label_dictionary,
                                             const Schema& schema) &&;

private:
    struct Accumulator {
        uint64_t non_null = 0;
        HllSketch sketch{10};
        std::optional<StatScalar> min;
        std::optional<StatScalar> max;
    };
    // Looked up by (label, name view), so a row's names are not copied to find their entry.
    struct KeyLess {
        using is_transparent = void;
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            if (a.first != b.first) return a.first < b.first;
            return std::string_view(a.second) < std::string_view(b.second);
        }
    };
    std::map<std::pair<uint32_t, std::string>, Accumulator, KeyLess> acc_;
    std::map<uint32_t, uint64_t> row_counts_;
};

// The statistics of the live rows among `rows`.
StorageResult<std::vector<PerLabelPropertyStat>> property_stats(const std::vector<FlushedNodeMutation>& rows,
                                                                const std::vector<std::string>& label_dictionary,
                                                                const Schema& schema);

}  // namespace korvel::flush
