// Unique-key reservation: may a node write take a key under a uniqueness constraint?
#include <algorithm>
#include <map>
#include <unordered_map>

#include "core/write_records.h"
#include "core/stable_sort.h"
#include "storage/ingest/constraint_checker.h"

namespace korvel {

ConstraintChecker::ConstraintChecker() : index_(std::make_shared<MemUniqueIndex>()) {}

// Asks the in-memory index first and runs pending_view, with the scan behind it, only when that
// probe is Undecided. The second probe then reads the map the scan filled, so later reservations
// under the same constraint can be answered from memory.
StorageResult<UniqueCheck> ConstraintChecker::reserve(
    const std::string& label, std::vector<std::pair<std::string, Value>> pairs,
    const std::optional<NodeId>& exclude, const std::function<Snapshot()>& pending_view,
    bool staged_node_writes) {
    // One canonical form per constraint, whatever order the caller used.
    korvel::stable_sort(pairs.begin(), pairs.end(),
                        [](const auto& a, const auto& b) { return a.first < b.first; });
    // Names and values are split in the same sorted order, so position i of the key belongs to
    // property i of the constraint. For example, pairs (b, 2), (a, 1) give properties [a, b] and
    // values [1, 2], the same as when the caller passes a first.
    UniqueConstraintKey constraint{label, {}};
    std::vector<Value> values;
    for (auto& [name, value] : pairs) {
        constraint.properties.push_back(name);
        values.push_back(std::move(value));
    }
    auto key = UniqueKey::from_values(values);
    // Values that form no key cannot collide, so this returns before any probe or scan.
    if (!key) return UniqueCheck{UniqueCheck::Kind::NoKey, {}};

    auto to_check = [](const UniqueProbe& p) {
        return p.kind == UniqueProbe::Kind::Taken ? UniqueCheck{UniqueCheck::Kind::Taken, p.holder}
                                                  : UniqueCheck{UniqueCheck::Kind::Free, {}};
    };
    UniqueProbe first = KORVEL_TRY(index_->probe(constraint, *key, exclude));
    if (first.kind != UniqueProbe::Kind::Undecided) return to_check(first);

    // The constraint's complete map, from the committed state plus the staged batch.
    KORVEL_TRY(pending_view().fill_unique_constraint(*index_, constraint, staged_node_writes));
    UniqueProbe second = KORVEL_TRY(index_->probe(constraint, *key, exclude));
    if (second.kind == UniqueProbe::Kind::Undecided) return UniqueCheck{UniqueCheck::Kind::NoKey, {}};
    return to_check(second);
}

// Resolves the values against the committed view, lays the staged node writes over that result,
// then seeds the index with the outcome. An error on the way returns before the seeding, so the
// index never learns a half-resolved batch.
StorageResult<std::vector<std::optional<ResolvedNode>>> ConstraintChecker::reserve_batch(
    const std::string& label, const std::string& property, const std::vector<std::string>& values,
    const Snapshot& committed_view, const Memtable& overlay, bool staged_node_writes,
    const LabelDict& label_dict) {
    using Resolutions = std::vector<std::optional<ResolvedNode>>;
    if (values.empty()) return Resolutions();
    Resolutions committed;
    {
        auto found_nodes =
            KORVEL_TRY(committed_view.batch_lookup_nodes_by_property(label, property, values));
        for (auto& found : found_nodes) {
            if (!found) {
                // A miss still takes a slot, because the loops below pair results with values by
                // position.
                committed.emplace_back();
                continue;
            }
            committed.push_back(ResolvedNode{found->id, {found->labels.begin(), found->labels.end()},
                                             std::move(found->properties), found->lsn});
        }
    }
    // Resolution per value text; nullopt inside means "resolved to none".
    std::map<std::string, std::optional<ResolvedNode>, std::less<>> by_value;
    for (size_t i = 0; i < committed.size() && i < values.size(); ++i) {
        // Repeated values share one entry here; the output loop spreads it back over their
        // positions.
        by_value.insert_or_assign(values[i], committed[i]);
    }

    if (staged_node_writes) {
        // Node id to the value it holds in the committed state, so that a staged write of that
        // node can find the entry it makes stale, even when the node has since moved to another
        // value.
        std::unordered_map<NodeId, std::string> committed_holder;
        for (const auto& [value, res] : by_value) {
            if (res) committed_holder.emplace(res->id, value);
        }
        const auto known = label.empty() ? std::nullopt : label_dict.id_of(label);
        const bool label_known = known.has_value();
        // The 0 is only a filler: label_id is read only after label_known has been tested.
        const uint32_t label_id = known.value_or(0);
        // Node entries come before the first edge in the overlay, so the loop stops there.
        for (auto it = overlay.begin(); it != overlay.first_edge(); ++it) {
            const NodeId& id = it->first.id;
            const MemEntry& entry = it->second;
            // The staged write supersedes the committed record, whatever it contains.
            if (auto h = committed_holder.find(id); h != committed_holder.end()) {
                auto& res = by_value[h->second];
                // The id test protects a staged holder. If committed node A held "x" and staged
                // node B, visited earlier, has already taken "x", then A's own staged write must
                // not clear B's entry.
                if (res && res->id == id) res.reset();
            }
            // Tested after the reset above, so deleting a node frees the value it held.
            if (entry.is_tombstone()) continue;
            auto rec = NodeWriteRecord::from_json(*entry.record);
            if (!rec.ok()) return err(StorageError(std::move(rec).error()));
            if (!label.empty()) {
                if (!label_known ||
                    !std::binary_search(rec->labels.begin(), rec->labels.end(), label_id)) {
                    continue;
                }
            }
            auto prop = rec->properties.find(property);
            if (prop == rec->properties.end()) continue;
            const auto* text = prop->second.get_if<std::string>();
            if (text == nullptr) continue;
            auto slot = by_value.find(*text);
            // Only values of this batch are resolved; a staged node with another value is ignored.
            if (slot == by_value.end()) continue;
            ResolvedNode staged{id, {}, rec->properties, entry.lsn};
            for (uint32_t l : rec->labels) {
                const std::string* name = label_dict.name_of(l);
                if (name == nullptr) {
                    return err(StorageError::invariant("staged node " + id.to_string() +
                                                       " references unknown label id " +
                                                       std::to_string(l)));
                }
                staged.labels.push_back(*name);
            }
            auto& res = slot->second;
            // The highest LSN wins, and on equal LSNs the smaller node id, so the result does not
            // depend on the visiting order. With "x" staged by A at LSN 7 and by B at LSN 9, B is
            // the holder.
            if (!res || res->lsn < entry.lsn || (res->lsn == entry.lsn && id < res->id)) {
                res = std::move(staged);
            }
        }
    }

    Resolutions out;
    out.reserve(committed.size());
    for (size_t i = 0; i < committed.size(); ++i) {
        // Copied, not moved, since a repeated value reads the same entry again: for x, y, x the
        // first and third results are equal.
        out.push_back(i < values.size() ? by_value[values[i]] : std::nullopt);
    }
    std::vector<std::pair<UniqueKey, std::optional<NodeId>>> seeds;
    for (size_t i = 0; i < out.size() && i < values.size(); ++i) {
        // Values without a holder are seeded too, as none, so the index also learns which keys
        // were found free.
        seeds.emplace_back(UniqueKey{{UniqueKeyPart::string(values[i])}},
                           out[i] ? std::optional<NodeId>(out[i]->id) : std::nullopt);
    }
    KORVEL_TRY(index_->seed_resolutions(UniqueConstraintKey{label, {property}}, seeds,
                                        staged_node_writes));
    return out;
}

}  // namespace korvel
