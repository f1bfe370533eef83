// EdgeSstWriter: turns edges pushed in (key, partner) order into one edge table, streaming
// every section through spool files, plus the key bloom filter and, for a forward table, the
// records of its edge-point index. It names and uploads nothing: finish() returns the object's
// parts in byte order for the caller. One owner; after a failed push the writer is abandoned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "storage/spool/spooled_object.h"
#include "storage/sst/bloom/bloom_filter.h"
#include "storage/sst/edges/edge_format.h"
#include "storage/sst/edges/edge_spool.h"
#include "storage/sst/edges/property_pages.h"
#include "storage/sst/paged_index/paged_builder.h"

namespace korvel {

struct EdgeSstWriterConfig {
    std::optional<uint64_t> split_max_degree;  // none: 1,024
    std::string edge_type;
    std::string src_label = "_";
    std::string dst_label = "_";
    std::vector<std::string> property_names;
    uint64_t schema_version = 0;
    uint64_t fence_min_keys = 65536;
    uint64_t expected_keys = 0;
    uint32_t fence_stride = 256;  // 0 counts as 1
    bool inverse = false;
    bool compress_properties = true;
    uint8_t bloom_bits_per_key = 10;  // 0 counts as 1
};

struct EdgeWriteRow {
    NodeId key;
    NodeId partner;
    uint64_t lsn = 0;
    bool tombstone = false;
    std::vector<std::optional<std::string>> values;  // tagged JSON per declared property
    std::optional<std::string> overflow;             // JSON object of undeclared properties
};

struct EdgeSstStatistics {
    uint64_t key_count = 0;
    uint64_t edge_count = 0;
    uint64_t tombstone_count = 0;
    edges::Key16 min_key{};
    edges::Key16 max_key{};
    uint64_t min_lsn = 0;
    uint64_t max_lsn = 0;
    uint64_t schema_version_min = 0;
    uint64_t schema_version_max = 0;
    bool inverse = false;
    uint32_t degree_histogram[64] = {};  // counter b: keys with floor(log2 degree) = b
    uint64_t max_degree = 0;
    uint64_t total_degree = 0;
};

struct EdgeSstOutput {
    edges::Key16 object_uuid{};
    std::string header;     // the 64 header bytes
    spool::SpoolFile body;  // every byte of the object (header included), at its start
    uint64_t size_bytes = 0;
    EdgeSstStatistics statistics;
    std::optional<BloomFilter> bloom;            // only for objects of at least 256 KiB
    std::optional<PagedIndexParts> edge_point;   // forward tables: (source ‖ target) -> record

    // The object as an upload source; consumes the parts.
    SpooledObject into_object() &&;
    // Every byte of the object in memory (tests and small tables); consumes the parts.
    StorageResult<std::string> read_all() &&;
};

class EdgeSstWriter {
public:
    explicit EdgeSstWriter(EdgeSstWriterConfig config);

    StorageResult<void> push_key(EdgeWriteRow row);
    StorageResult<EdgeSstOutput> finish() &&;

    const edges::Key16& object_uuid() const { return uuid_; }

private:
    StorageResult<void> push_edge_point(const EdgeWriteRow& row);
    StorageResult<void> close_key();

    EdgeSstWriterConfig cfg_;
    uint64_t split_max_degree_ = 1024;
    uint64_t max_entry_bytes_ = 0;
    uint64_t max_sidecar_bytes_ = 0;
    edges::Key16 uuid_{};

    EdgeSpool key_ids_, raw_offsets_, partners_, lsns_, tombstones_, fence_, ordinals_, bucket_;

    bool has_current_ = false;
    NodeId current_;
    uint64_t degree_ = 0;
    NodeId prev_partner_;
    uint64_t split_cost_ = 0;
    uint64_t prev_top_ = 0;

    uint64_t key_ordinal_ = 0;
    uint64_t edge_count_ = 0;
    uint64_t tombstone_count_ = 0;
    uint8_t pending_tomb_ = 0;
    unsigned pending_bits_ = 0;
    uint64_t min_lsn_ = UINT64_MAX;
    uint64_t max_lsn_ = 0;
    uint32_t fence_count_ = 0;
    edges::Key16 min_key_{};
    edges::Key16 max_key_{};
    bool high_degree_ = false;
    EdgeSstStatistics stats_;

    std::vector<EdgePropertyColumnWriter> columns_;  // "__overflow_json" first, then declared
    BloomFilter bloom_;
    std::optional<PagedIndexBuilder> sidecar_;  // forward tables only
    uint64_t sidecar_estimate_ = 0;
};

namespace edges {
inline constexpr uint64_t kBloomMinObjectBytes = 262144;
// KORVEL_EDGE_POINT_MAX_ENTRY_BYTES / KORVEL_EDGE_POINT_MAX_SST_BYTES: an unsigned decimal with
// an optional "+"; unset, malformed or 0 all mean no limit (0).
uint64_t edge_point_limit(const char* var);
}  // namespace edges

}  // namespace korvel
