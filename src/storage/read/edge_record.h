// EdgeRecord: the one edge value every edge read returns (adjacency reads and edge-type scans).
#pragma once

#include <cstdint>
#include <string>

#include "core/node_id.h"
#include "core/value.h"

namespace korvel {

struct EdgeRecord {
    std::string edge_type;
    NodeId src;
    NodeId dst;
    PropertyMap properties;  // ascending byte order of the names
    uint64_t lsn = 0;        // LSN of the write that produced this version

    friend bool operator==(const EdgeRecord&, const EdgeRecord&) = default;
};

}  // namespace korvel
