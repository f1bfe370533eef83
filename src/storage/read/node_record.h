// NodeRecord: the one node value every node read returns, and NodeVersion, the newest version of
// one node gathered so far while reads reconcile the memtable, the staged batch and node tables.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "core/value.h"

namespace korvel {

struct NodeRecord {
    NodeId id;
    std::set<std::string> labels;  // ascending byte order; may be empty
    PropertyMap properties;
    uint64_t lsn = 0;  // LSN of the write that produced this version
    uint64_t schema_version = 0;

    friend bool operator==(const NodeRecord&, const NodeRecord&) = default;
};

// A live version carries its record; a tombstone carries only its LSN.
struct NodeVersion {
    uint64_t lsn = 0;
    std::optional<NodeRecord> record;
};

namespace nodes {

// The label names of `ids` under the dictionary (ids beyond it are ignored), sorted without
// repeats; the fallback label alone when none remains and the fallback is not empty.
std::set<std::string> labels_vec(const std::vector<uint32_t>& ids,
                                 const std::vector<std::string>& dictionary,
                                 std::string_view fallback);

// The node a stored write record describes. The JSON carries neither id nor LSN: both come from
// the caller.
StorageResult<NodeRecord> decode_write_record(const NodeId& id, uint64_t lsn,
                                              std::string_view bytes,
                                              const std::vector<std::string>& dictionary,
                                              std::string_view fallback);

}  // namespace nodes
}  // namespace korvel
