// The edge types a memtable holds keys of.
#pragma once

#include <string>
#include <vector>

#include "storage/memtable/memtable.h"

namespace korvel {

// Every edge type `map` holds a key of, ascending: one probe per type rather than one step per
// edge, so a memtable of millions of edges answers about as fast as an empty one.
std::vector<std::string> memtable_edge_types(const Memtable& map);

}  // namespace korvel
