// The claim view of a node record: its label names and the equality-key text of each (tracked)
// property, as the equality and unique indexes of stored tables spell them.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "core/value.h"
#include "storage/unique_index/equality_key.h"

namespace korvel {

struct ClaimantRecord {
    std::set<std::string> labels;
    std::map<std::string, std::string> keys;  // property -> equality key
    friend bool operator==(const ClaimantRecord&, const ClaimantRecord&) = default;
};

namespace unique_index {

// The claim view of a node record (null: absent or tombstone, giving an empty view). Without a
// set of tracked properties every property with an equality key is taken. Fails on a record
// that does not decode, and with Invariant "memtable claimant delta for node {} references
// unknown label id {}" on a label id beyond `label_names`.
StorageResult<ClaimantRecord> claimant_delta(const std::string* record, const NodeId& node,
                                             const std::vector<std::string>& label_names,
                                             const std::set<std::string>* tracked);

}  // namespace unique_index
}  // namespace korvel
