// The partner shapes joins read: a seekable cursor over one node's run, the runs of a batch of
// nodes in one dense array, and the relationship types a snapshot can see.
#include <algorithm>

#include "core/profile.h"
#include "storage/memtable/edge_types.h"
#include "storage/read/snapshot.h"

namespace korvel {

std::vector<bool> EdgeReads::memtable_touches(const std::string& edge_type, std::span<const NodeId> nodes,
                                             bool incoming) const {
    std::vector<bool> touched(nodes.size(), false);
    auto walk = memtable_edge_walk(edge_type);
    if (!walk.next()) return touched;  // no memtable or overlay edge of the type
    if (!incoming) {
        // Outgoing, a node's entries are one range of the map: one probe each.
        for (size_t i = 0; i < nodes.size(); ++i)
            touched[i] = memtable_edges(edge_type, nodes[i], false).next().has_value();
        return touched;
    }
    // Incoming, they are spread over the whole type, so the anchors are gathered in one walk.
    std::vector<NodeId> anchors;
    auto all = memtable_edge_walk(edge_type);
    while (auto item = all.next()) {
        if (item->key->is_edge() && item->key->edge_type == edge_type) anchors.push_back(item->key->dst);
    }
    std::sort(anchors.begin(), anchors.end());
    for (size_t i = 0; i < nodes.size(); ++i)
        touched[i] = std::binary_search(anchors.begin(), anchors.end(), nodes[i]);
    return touched;
}

StorageResult<PartnerCursor> EdgeReads::partner_cursor(const std::string& edge_type, const NodeId& node,
                                                      bool incoming, bool skip_adjacency) const {
    KORVEL_TRY(self().read_context().check());
    if (!skip_adjacency && adjacency_path() &&
        !memtable_touches(edge_type, std::span<const NodeId>(&node, 1), incoming)[0]) {
        const Adjacency* adjacency = KORVEL_TRY(adjacency_of(edge_type, incoming));
        if (auto run = adjacency->partners_of(node)) return PartnerCursor::over_run(*run);
        return PartnerCursor();
    }
    return PartnerCursor::over(KORVEL_TRY(sorted_partners(edge_type, node, incoming, skip_adjacency)));
}

StorageResult<PartnerLists> EdgeReads::batch_sorted_partners(const std::string& edge_type,
                                                            std::span<const NodeId> nodes, bool incoming,
                                                            bool skip_adjacency) const {
    ProfileGuard scope("Snapshot::batch_sorted_partners");
    PartnerLists out;
    out.offsets.reserve(nodes.size() + 1);
    const Adjacency* adjacency = nullptr;
    std::vector<bool> touched;
    if (!skip_adjacency && adjacency_path()) {
        adjacency = KORVEL_TRY(adjacency_of(edge_type, incoming));
        touched = memtable_touches(edge_type, nodes, incoming);
    }
    for (size_t i = 0; i < nodes.size(); ++i) {
        KORVEL_TRY(self().read_context().check());
        if (adjacency && !touched[i]) {
            // Untouched by the memtable: the run is the answer, already ascending and unique.
            if (auto run = adjacency->partners_of(nodes[i])) {
                for (size_t k = 0; k < run->size(); ++k)
                    if (!run->tombstone(k)) out.partners.push_back(run->partner(k));
            }
        } else {
            const std::vector<NodeId> one = KORVEL_TRY(sorted_partners(edge_type, nodes[i], incoming, skip_adjacency));
            out.partners.insert(out.partners.end(), one.begin(), one.end());
        }
        out.offsets.push_back(out.partners.size());
    }
    return out;
}

std::vector<std::string> EdgeReads::relationship_types() const {
    std::vector<std::string> names;
    for (const MemtableView* view : {&self().memtable_, &self().overlay_}) {
        if (!*view) continue;
        for (std::string& name : memtable_edge_types(**view)) names.push_back(std::move(name));
    }
    for (const SstDescriptor& d : self().manifest().ssts) {
        if (d.kind == SstKind::EdgesFwd || d.kind == SstKind::EdgesInv) names.push_back(d.scope);
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

}  // namespace korvel
