// UniqueKeyMap: for one uniqueness constraint, which in-memory nodes hold which key.
#pragma once

#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/node_id.h"
#include "storage/unique_index/unique_key.h"

namespace korvel {

// One holder, or a set of two or more (data that broke the constraint before the map was
// built, or loader writes that skip the check). Sets iterate in NodeId order.
using UniqueOwners = std::variant<NodeId, std::set<NodeId>>;

struct UniqueKeyMap {
    std::unordered_map<UniqueKey, UniqueOwners, UniqueKeyHash> owners;
    // The key each tracked node holds now; a node is among owners[K] exactly when it maps to K.
    std::unordered_map<NodeId, UniqueKey> node_keys;
    // Keys known to have no holder while the map is partial. Never also in owners.
    std::unordered_set<UniqueKey, UniqueKeyHash> released;
    // Built from a scan of every live node of the label: a key missing from owners is free.
    bool complete = false;

    // Makes the node a holder of the key (replacing its node_keys entry).
    void insert_owner(const NodeId& node, const UniqueKey& key);
    // Withdraws the node from the key it holds, if any.
    void release_node(const NodeId& node);
    // The holders of a key in set order (empty when none).
    std::vector<NodeId> holders(const UniqueKey& key) const;
    bool knows(const UniqueKey& key) const {
        return owners.count(key) != 0 || released.count(key) != 0;
    }
};

}  // namespace korvel
