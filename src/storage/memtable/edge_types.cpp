#include "storage/memtable/edge_types.h"

namespace korvel {

std::vector<std::string> memtable_edge_types(const Memtable& map) {
    std::vector<std::string> names;
    // The next type starts at the first key past every key of this one.
    for (auto it = map.first_edge(); it != map.end(); it = map.edges_from(names.back() + std::string(1, '\0'))) {
        names.push_back(it->first.edge_type);
    }
    return names;
}

}  // namespace korvel
