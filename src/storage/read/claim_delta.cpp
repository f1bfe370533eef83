/*
 * Derives how an overlay of node writes changes the holders of indexed property keys, and applies
 * that to a property map. The first step compares each overlay node's claims with those from the
 * memtable entry it replaces; the second replays the differences on a copy, leaving the current
 * map as it was. An absent delta means none could be derived, which differs from a delta without
 * changes.
 */
#include "storage/read/claim_delta.h"

#include <algorithm>

#include "core/paced_check.h"
#include "core/query_deadline.h"

#include "storage/unique_index/claimant.h"

namespace korvel {

namespace {

std::optional<std::string> key_of(const ClaimantRecord& view, const std::string& property) {
    auto it = view.keys.find(property);
    if (it == view.keys.end()) return std::nullopt;
    return it->second;
}

// An empty label places no label condition on the pair, so it applies to every node.
bool applies(const ClaimantRecord& view, const std::string& label) {
    return label.empty() || view.labels.count(label) != 0;
}

// Relies on the holder list being sorted by node. A node that is not listed changes nothing, and
// removing the last holder erases the key, so no empty list stays behind.
void remove_holder(EqualityKeyMap& keys, const std::string& key, const NodeId& node) {
    const OwnerIdList* set = keys.find(key);
    if (set == nullptr) return;
    auto pos = std::lower_bound(set->begin(), set->end(), node);
    if (pos == set->end() || *pos != node) return;
    if (set->size() == 1) {
        keys.erase(key);
        return;
    }
    // Readers may hold the old map: change a copy of the set.
    OwnerIdList smaller = *set;
    // The iterator belongs to the original list, so it is turned into an offset before being used
    // on the copy.
    smaller.erase(smaller.begin() + (pos - set->begin()));
    keys.insert(key, std::move(smaller));
}

// Inserting at the lower bound keeps the order that remove_holder searches by; a node already
// present is not added twice.
void add_holder(EqualityKeyMap& keys, const std::string& key, const NodeId& node) {
    const OwnerIdList* set = keys.find(key);
    OwnerIdList bigger = set != nullptr ? *set : OwnerIdList{};
    auto pos = std::lower_bound(bigger.begin(), bigger.end(), node);
    if (pos != bigger.end() && *pos == node) return;
    bigger.insert(pos, node);
    keys.insert(key, std::move(bigger));
}

}  // namespace

StorageResult<std::optional<ClaimDelta>> compute_claim_delta(
    const TransactionalPropertyMap& current, const Memtable& overlay, const Memtable& memtable,
    const std::vector<std::string>& label_names) {
    using Delta = std::optional<ClaimDelta>;
    if (current.empty()) return Delta();
    ClaimDelta delta;
    std::map<std::string, std::vector<std::string>> labels_by_property;
    std::set<std::string> properties;
    for (const auto& [pair, keys] : current) {
        // Every current pair is recorded, even one that ends up without changes, because
        // next_property_map drops the pairs missing here.
        delta.tracked.insert(pair);
        labels_by_property[pair.property].push_back(pair.label);
        properties.insert(pair.property);
    }
    PacedCheck pace;
    // The edges' start is a search of the map: found once, not per node.
    const auto nodes_end = overlay.first_edge();
    for (auto it = overlay.begin(); it != nodes_end; ++it) {
        KORVEL_TRY(pace.step());
        const NodeId& node = it->first.id;
        const MemEntry* previous = memtable.get(it->first);
        auto old_view = unique_index::claimant_delta(
            previous != nullptr ? previous->record.get() : nullptr, node, label_names, &properties);
        // A view that cannot be built yields an absent delta rather than an error, unlike a failed
        // pace step, which is returned to the caller.
        if (!old_view.ok()) return Delta();
        auto new_view =
            unique_index::claimant_delta(it->second.record.get(), node, label_names, &properties);
        if (!new_view.ok()) return Delta();
        for (const auto& [property, labels] : labels_by_property) {
            for (const auto& label : labels) {
                const bool old_applies = applies(*old_view, label);
                const bool new_applies = applies(*new_view, label);
                if (!old_applies && !new_applies) continue;
                auto old_key = old_applies ? key_of(*old_view, property) : std::nullopt;
                auto new_key = new_applies ? key_of(*new_view, property) : std::nullopt;
                // One change covers a move: key a to b is stored as old a, new b. Gaining the
                // label with key a has no old key, losing it has no new key, and equal sides are
                // skipped.
                if (old_key == new_key) continue;
                delta.changes[PropertyPair{label, property}].push_back(
                    ClaimChange{std::move(old_key), node, std::move(new_key)});
            }
        }
    }
    return Delta(std::move(delta));
}

StorageResult<TransactionalPropertyMap> next_property_map(const TransactionalPropertyMap& current,
                                                          const ClaimDelta& delta) {
    TransactionalPropertyMap next = current;
    // Iterates the original while erasing from the copy, so the loop is not disturbed. An
    // untracked pair had no changes computed, so keeping it could serve outdated holders.
    for (const auto& [pair, keys] : current) {
        if (delta.tracked.count(pair) == 0) next.erase(pair);
    }
    PacedCheck pace;
    for (const auto& [pair, changes] : delta.changes) {
        const EqualityKeyMap* found = next.find(pair);
        // A pair absent from the map is not created here, since the changes alone would give it
        // only part of its holders.
        if (found == nullptr) continue;
        EqualityKeyMap keys = *found;
        for (const auto& c : changes) {
            KORVEL_TRY(pace.step());
            // With a held by n1 and n2, moving n1 from a to b leaves a with n2 and gives b n1.
            if (c.old_key) remove_holder(keys, *c.old_key, c.node);
            if (c.new_key) add_holder(keys, *c.new_key, c.node);
        }
        next.insert(pair, std::move(keys));
    }
    return next;
}

}  // namespace korvel
