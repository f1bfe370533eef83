// The ".nloc2" object of a Nodes SST: the node locator (NodeId -> row ordinal, inline) and the
// exact node records (NodeId -> ExactNodeRecord, external), two aligned spooled paged indexes
// back to back; the record index starts at the locator's value_region_offset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "storage/spool/spooled_object.h"
#include "storage/sst/paged_index/paged_builder.h"

namespace korvel {

// The value of a NodeRecord entry: codec u8 (0 tombstone, 1 raw, 2 zstd), LSN u64, raw length
// u32, then the payload (nothing, the raw bytes, or one zstd frame of raw length bytes).
struct ExactNodeRecord {
    static constexpr uint8_t kTombstone = 0;
    static constexpr uint8_t kRaw = 1;
    static constexpr uint8_t kZstd = 2;
    static constexpr size_t kHeadSize = 13;

    // A live node's record: zstd level 1 when the frame is strictly shorter, else raw.
    static StorageResult<std::string> encode_live(uint64_t lsn, std::string_view payload);
    // The 13-byte tombstone head.
    static std::string encode_tombstone(uint64_t lsn);
    // The same records written over `out`, whose capacity is kept, so that one buffer serves
    // record after record without allocating. `payload` must not point into `out`.
    static StorageResult<void> encode_live_into(uint64_t lsn, std::string_view payload, std::string& out);
    static void encode_tombstone_into(uint64_t lsn, std::string& out);
};

// The finished ".nloc2" object: both indexes in spool files, memory does not grow with rows.
struct NodeLocatorParts {
    PagedIndexParts locator;  // header and pages; no value bytes (the values are inline)
    PagedIndexParts records;  // header, pages and the record value region
    uint64_t total_len = 0;
    uint64_t entry_count = 0;

    SpooledObject into_object() &&;
    StorageResult<std::string> read_all();
};

// Builds both indexes of one Nodes SST side by side, one push per row in row order (ascending
// NodeId). One owner, one thread.
class NodeLocatorBuilder {
public:
    NodeLocatorBuilder();

    // Row `next ordinal` of the table is `id`, whose exact record is `record`.
    StorageResult<void> push_node(const NodeId& id, std::string_view record);
    // Both indexes must hold the same number of rows.
    StorageResult<NodeLocatorParts> finish_sidecars() &&;

private:
    PagedIndexBuilder locator_;
    PagedIndexBuilder records_;
    uint64_t next_ordinal_ = 0;
};

}  // namespace korvel
