// The records a flush passes between its steps: the frozen memtable's entries, the objects to
// upload and the finished level-0 tables with their side objects.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/node_id.h"
#include "core/shared_bytes.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/memtable/memtable.h"
#include "storage/spool/spooled_object.h"

namespace korvel {

// One node entry of a frozen memtable; the record is shared with the memtable (none: tombstone).
struct FlushedNodeMutation {
    RecordBytes record;
    NodeId node_id;
    uint64_t lsn = 0;
};

// One edge entry of a frozen memtable.
struct FlushedEdgeMutation {
    RecordBytes record;
    NodeId src;
    NodeId dst;
    uint64_t lsn = 0;
};

// Edge entries by edge type name (bytewise order), each list in memtable key order.
using FlushedEdgeMap = std::map<std::string, std::vector<FlushedEdgeMutation>>;

// A body held in memory: the concatenation of the buffers is the object.
struct InMemoryBody {
    std::vector<SharedBytes> buffers;
};
// In memory, or spool files (paged indexes, the node locator and property pages are assembled
// into one spooled object as soon as their writer finishes).
using FlushUploadBody = std::variant<InMemoryBody, SpooledObject>;

struct FlushUpload {
    std::string location;  // full object path under the namespace
    FlushUploadBody body;
};

// A small object written whole (the bloom side-car of a table).
struct InlineObject {
    std::string location;
    SharedBytes bytes;
};

// One finished level-0 table with everything that belongs to it.
struct BuiltFlushObject {
    SstDescriptor descriptor;
    FlushUpload object;
    std::vector<FlushUpload> side_objects;  // in build order
    std::optional<InlineObject> inline_object;
};

}  // namespace korvel
