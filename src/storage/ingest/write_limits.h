// The limits the table writers enforce on one node's or edge's properties, checked when the write is
// staged: a write the flush could never put in a table is refused at the write, with the
// writer's own text, instead of being committed and stopping every flush after it.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "core/error.h"
#include "core/node_id.h"
#include "core/value.h"
#include "storage/manifest/schema.h"
#include "storage/sst/edges/edge_row_limits.h"
#include "storage/sst/node_props/limits.h"

namespace korvel {

class WriteLimits {
public:
    // Precondition naming the node, the property and the limit when `props` breaks one, the keys
    // of the properties `schema` indexes (on any label, as the flush indexes them) included.
    StorageResult<void> check_node(const NodeId& id, const PropertyMap& props, const Schema& schema);
    // The same for an edge whose stored record is `record_bytes` long (its properties' JSON is
    // part of it, so short records need no more work).
    StorageResult<void> check_edge(const std::string& edge_type, const NodeId& src, const NodeId& dst,
                                   const PropertyMap& props, uint64_t record_bytes);
    // The limits are read from the environment once per batch, when its first write is
    // checked; the next batch reads them again.
    void end_batch() {
        node_limits_.reset();
        edge_limits_.reset();
        indexed_.reset();
    }

private:
    std::optional<NodePropertyLimits> node_limits_;
    std::optional<edges::EdgePointLimits> edge_limits_;
    // The names the flush builds unique or equality side-cars for, at the schema version read.
    struct Indexed {
        uint64_t schema_version = 0;
        std::set<std::string, std::less<>> names;
    };
    std::optional<Indexed> indexed_;
};

}  // namespace korvel
