/*
 * Decodes a stored node record into the label names and property keys it claims, resolving label
 * ids through the caller's table.
 */
#include "storage/unique_index/claimant.h"

#include "core/write_records.h"

namespace korvel {

StorageResult<ClaimantRecord> unique_index::claimant_delta(
    const std::string* record, const NodeId& node, const std::vector<std::string>& label_names,
    const std::set<std::string>* tracked) {
    ClaimantRecord view;
    if (record == nullptr) return view;
    auto rec = NodeWriteRecord::from_json(*record);
    if (!rec.ok()) return err(StorageError(std::move(rec).error()));
    for (uint32_t id : rec->labels) {
        if (id >= label_names.size()) {
            return err(StorageError::invariant("memtable claimant delta for node " +
                                               node.to_string() + " references unknown label id " +
                                               std::to_string(id)));
        }
        view.labels.insert(label_names[id]);
    }
    for (const auto& [name, value] : rec->properties) {
        if (tracked != nullptr && tracked->count(name) == 0) continue;
        // A value for which equality_key returns none leaves no entry, so in the view such a
        // property looks the same as one the record does not have.
        if (auto key = equality_key(value)) view.keys.emplace(name, std::move(*key));
    }
    return view;
}

}  // namespace korvel
