// SnapshotMemos: what the reads of one snapshot opened or computed (node answers, decoded row
// groups, opened readers, HEADed side objects, adjacencies, memtable candidates), kept so that
// the next read of the same view does not do it again. Copies of a snapshot share these memos:
// they read the same manifest version. A change of the view starts the affected memo afresh.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "storage/cache/node_cache.h"
#include "storage/cache/range_source.h"
#include "storage/cache/sst_cache.h"
#include "storage/read/edge_reader_cache.h"
#include "storage/read/paged_index_sources.h"
#include "storage/read/property_index.h"
#include "storage/read/snapshot_lru_cache.h"
#include "storage/read/table_memo.h"
#include "storage/sst/edges/adjacency.h"

namespace korvel {

struct RecordIndexOpen;

// The byte budgets of the per-snapshot caches.
struct SnapshotBudgets {
    uint64_t node_cache = 0;
    uint64_t row_group_cache = 0;
    uint64_t edge_reader_cache = 0;
    uint64_t node_property_reader_cache = 0;
    static SnapshotBudgets from_env();
};

// What snapshots take from the environment: read once by their owner (a client's session),
// since reading the environment races assignments to it made by other threads.
struct SnapshotSettings {
    SnapshotBudgets budgets;
    bool adjacency = false;  // KORVEL_ADJACENCY, for set_adjacency_cache
    static SnapshotSettings from_env();
};

// Decoded row groups of one table kept by a snapshot without a client cache, by (object path,
// row-group index).
using SnapshotRowGroupCache =
    SnapshotLruCache<SstCache::RowGroupKey, DecodedRowGroup, SstCache::RowGroupKeyHash>;
// Opened readers keyed by object path (edge tables, node property pages).
using SnapshotReaderCache = SnapshotLruCache<std::string, void>;

struct SnapshotMemos {
    // The adjacencies already taken from the process adjacency cache, by edge type and
    // direction, so that a lookup does not key the shared cache again.
    struct Adjacencies {
        std::mutex mu;
        std::vector<std::tuple<std::string, bool, std::shared_ptr<const Adjacency>>> entries;
    };
    // What was opened for an object, found by the relative path and size the manifest lists, so
    // that a read per lookup does not build the object's location; at most kMaxEntries.
    template <class T>
    struct ListedMemo {
        static constexpr size_t kMaxEntries = 32;
        std::vector<std::tuple<std::string, uint64_t, std::shared_ptr<const T>>> entries;
        std::shared_ptr<const T> find(std::string_view relative, uint64_t size) const {
            for (const auto& [path, bytes, value] : entries) {
                if (bytes == size && path == relative) return value;
            }
            return nullptr;
        }
        // Racing misses open an object twice; only the first is kept, so the slots go to
        // distinct objects.
        void put(std::string_view relative, uint64_t size, std::shared_ptr<const T> value) {
            if (entries.size() < kMaxEntries && !find(relative, size))
                entries.emplace_back(std::string(relative), size, std::move(value));
        }
    };
    // The paged indexes already HEADed, by location, manifest size and index base.
    struct SidecarSources {
        std::mutex mu;
        std::map<std::tuple<std::string, uint64_t, uint64_t>, std::shared_ptr<const PinnedObjectRangeSource>> entries;
        std::map<std::pair<std::string, uint64_t>, std::shared_ptr<const RecordIndexOpen>> record_indexes;
        ListedMemo<PinnedObjectRangeSource> listed;  // sources at base 0
        ListedMemo<RecordIndexOpen> listed_record_indexes;
    };
    // The memtable candidates of the (label, property) pairs already gathered, so that each
    // lookup does not gather them again; at most kMaxEntries pairs.
    struct CandidateMemo {
        static constexpr size_t kMaxEntries = 16;
        std::mutex mu;
        std::vector<std::tuple<std::string, std::string, std::shared_ptr<const PropertyCandidateMap>>> entries;
    };

    explicit SnapshotMemos(const SnapshotBudgets& budgets);

    SnapshotBudgets budgets;
    std::shared_ptr<NodeCache> node_cache;  // the first level of node lookups
    std::shared_ptr<SnapshotRowGroupCache> row_groups;
    std::shared_ptr<SnapshotReaderCache> node_property_readers;
    // Opened edge readers; may be handed to other snapshots (tables are immutable).
    std::shared_ptr<EdgeReaderCache> edge_readers;
    std::shared_ptr<Adjacencies> adjacency = std::make_shared<Adjacencies>();
    std::shared_ptr<SidecarSources> sidecars = std::make_shared<SidecarSources>();
    // Paged indexes opened by earlier snapshots, by generation; none: each snapshot opens them.
    std::shared_ptr<PagedIndexSources> opened_indexes;
    std::shared_ptr<CandidateMemo> candidates = std::make_shared<CandidateMemo>();
    // What reads learnt about the manifest's tables, shared by every snapshot of its version;
    // none: each read finds them again.
    std::shared_ptr<TableMemo> tables;
};

}  // namespace korvel
