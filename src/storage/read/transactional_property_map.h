// TransactionalPropertyMap: for tracked (label, property) pairs, which memtable nodes hold each
// equality key. Property reads use it to find memtable candidates without decoding records.
// Persistent maps: the commit builds the next version from the previous one while readers keep
// the one they hold.
#pragma once

#include <compare>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "storage/memtable/persistent_map.h"

namespace korvel {

// A tracked pair; an empty label tracks the property across all labels. Ordered as byte strings.
struct PropertyPair {
    std::string label;
    std::string property;
    friend auto operator<=>(const PropertyPair&, const PropertyPair&) = default;
    friend bool operator==(const PropertyPair&, const PropertyPair&) = default;
};

// Ascending, without repeats.
using OwnerIdList = std::vector<NodeId>;
using EqualityKeyMap = PersistentMap<std::string, OwnerIdList>;
using TransactionalPropertyMap = PersistentMap<PropertyPair, EqualityKeyMap>;

}  // namespace korvel
