// ClaimDelta: what a staged batch changes in the tracked pairs of the transactional property map.
// Computed before the commit writes anything (while the memtable is still the committed one) and
// applied once the commit is durable, so the map is carried forward instead of rebuilt.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "core/paced_check.h"
#include "storage/read/transactional_property_map.h"
#include "storage/memtable/memtable.h"

namespace korvel {

// One node's move within a pair: out of the old key's set, into the new key's set (none: not
// held under any key on that side).
struct ClaimChange {
    std::optional<std::string> old_key;
    NodeId node;
    std::optional<std::string> new_key;
    friend bool operator==(const ClaimChange&, const ClaimChange&) = default;
};

struct ClaimDelta {
    // The pairs of the map as read before the write; only these are carried.
    std::set<PropertyPair> tracked;
    // Per pair, the changes in node key order; pairs without changes are absent.
    std::map<PropertyPair, std::vector<ClaimChange>> changes;
};

// The claim delta of the pending overlay against the memtable (previous versions are read from
// the memtable only: the map indexes memtable nodes). Nullopt when `current` tracks no pair or
// when any record does not decode or names a label id beyond `label_names`; the caller then
// starts the next generation with an empty map. Cancelled or Timeout when the thread's
// installed limits stop the walk (checked as PacedCheck paces).
StorageResult<std::optional<ClaimDelta>> compute_claim_delta(
    const TransactionalPropertyMap& current, const Memtable& overlay, const Memtable& memtable,
    const std::vector<std::string>& label_names);

// The map after the commit: the pairs of `current` that `delta` tracked (a pair added since is
// dropped), each changed pair with its changes applied in order, the others shared unchanged.
// A key whose set becomes empty is removed. Reads only, so a commit makes it before its durable
// writes: Cancelled or Timeout when the thread's installed limits stop it (paced per change).
StorageResult<TransactionalPropertyMap> next_property_map(const TransactionalPropertyMap& current,
                                                          const ClaimDelta& delta);

}  // namespace korvel
