// MemKey: the key of every staged and committed write, and its order.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "core/node_id.h"

namespace korvel {

// A node key or an edge key. Node keys sort before edge keys; nodes by id bytes; edges by
// edge type bytes (a proper prefix first), then source, then target.
struct MemKey {
    enum class Kind : uint8_t { Node = 0, Edge = 1 };

    Kind kind = Kind::Node;
    NodeId id;              // Node only
    std::string edge_type;  // Edge only
    NodeId src;             // Edge only
    NodeId dst;             // Edge only

    static MemKey node(NodeId id) { return MemKey{Kind::Node, id, {}, {}, {}}; }
    static MemKey edge(std::string edge_type, NodeId src, NodeId dst) {
        return MemKey{Kind::Edge, {}, std::move(edge_type), src, dst};
    }
    bool is_node() const { return kind == Kind::Node; }
    bool is_edge() const { return kind == Kind::Edge; }

    friend bool operator==(const MemKey& a, const MemKey& b) {
        if (a.kind != b.kind) return false;
        if (a.is_node()) return a.id == b.id;
        return a.edge_type == b.edge_type && a.src == b.src && a.dst == b.dst;
    }
    friend std::strong_ordering operator<=>(const MemKey& a, const MemKey& b) {
        if (a.kind != b.kind) return a.kind < b.kind ? std::strong_ordering::less
                                                     : std::strong_ordering::greater;
        if (a.is_node()) return a.id <=> b.id;
        // std::string compares as unsigned bytes.
        int c = a.edge_type.compare(b.edge_type);
        if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
        if (auto s = a.src <=> b.src; s != 0) return s;
        return a.dst <=> b.dst;
    }
};

}  // namespace korvel
