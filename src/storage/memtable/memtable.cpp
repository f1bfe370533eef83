/*
 * Finds where edge scans start, using predicates that must hold for exactly a prefix of MemKey's
 * order: nodes first, then edges by type and source.
 */
#include "storage/memtable/memtable.h"

namespace korvel {

Memtable::const_iterator Memtable::edges_from(const std::string& edge_type) const {
    return map_.partition_point([&](const MemKey& k) {
        return k.is_node() || k.edge_type.compare(edge_type) < 0;
    });
}

Memtable::const_iterator Memtable::edges_from(const std::string& edge_type,
                                              const NodeId& src) const {
    return map_.partition_point([&](const MemKey& k) {
        if (k.is_node()) return true;
        int c = k.edge_type.compare(edge_type);
        // Sources count only within the same type; comparing them across types would break the
        // prefix.
        return c < 0 || (c == 0 && k.src < src);
    });
}

Memtable::const_iterator Memtable::first_edge() const {
    return map_.partition_point([](const MemKey& k) { return k.is_node(); });
}

}  // namespace korvel
