/*
 * Keeps the two directions of the map in step: owners from key to holders, node_keys from node to
 * key. A key moves from a lone holder to a set when a second node claims it, and back when one
 * remains.
 */
#include "storage/unique_index/unique_key_map.h"

namespace korvel {

void UniqueKeyMap::insert_owner(const NodeId& node, const UniqueKey& key) {
    // A held key may not stay in released; the old key of a node is untouched here, so
    // release_node must run first when its key changes.
    released.erase(key);
    auto it = owners.find(key);
    if (it == owners.end()) {
        owners.emplace(key, node);
    } else if (auto* one = std::get_if<NodeId>(&it->second)) {
        if (*one != node) {
            std::set<NodeId> many{*one, node};
            it->second = std::move(many);
        }
    } else {
        std::get<std::set<NodeId>>(it->second).insert(node);
    }
    node_keys.insert_or_assign(node, key);
}

void UniqueKeyMap::release_node(const NodeId& node) {
    auto nk = node_keys.find(node);
    if (nk == node_keys.end()) return;
    UniqueKey key = std::move(nk->second);
    node_keys.erase(nk);
    auto it = owners.find(key);
    if (it == owners.end()) return;
    if (auto* many = std::get_if<std::set<NodeId>>(&it->second)) {
        many->erase(node);
        if (many->size() == 1) {
            NodeId last = *many->begin();
            it->second = last;
            return;
        }
        if (!many->empty()) return;
    } else if (std::get<NodeId>(it->second) != node) {
        return;
    }
    owners.erase(it);
    // In a complete map absence from owners already means free.
    if (!complete) released.insert(std::move(key));
}

std::vector<NodeId> UniqueKeyMap::holders(const UniqueKey& key) const {
    auto it = owners.find(key);
    if (it == owners.end()) return {};
    if (auto* one = std::get_if<NodeId>(&it->second)) return {*one};
    const auto& many = std::get<std::set<NodeId>>(it->second);
    return {many.begin(), many.end()};
}

}  // namespace korvel
