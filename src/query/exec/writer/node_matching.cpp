/*
 * Finds matching nodes by trying access paths from narrowest to widest: the given id, a covered
 * unique key, an indexed string property, then a scan. The first path that applies decides the
 * result and the later ones are not tried. A path only proposes candidates; node_matches still
 * tests each one against all labels, the id and the properties before it is returned. Storage
 * failures are converted and end the call without a partial result.
 */
#include "query/exec/writer/node_matching.h"

#include <algorithm>

#include "query/exec/walker/frame.h"
#include "storage/read/node_reads.h"
#include "storage/read/property_reads.h"

namespace korvel::walker {

namespace {

// Whether the node passes the pattern: every label, the given id, the properties.
bool node_matches(const NodeValue& node, const std::vector<std::string>& labels,
                  const PatternProperties& props) {
    for (const auto& l : labels) {
        // The binary search relies on the node's labels being sorted ascending; in an unsorted
        // list a label that is present could be missed. The pattern's own labels may come in any
        // order.
        if (!std::binary_search(node.labels.begin(), node.labels.end(), l)) return false;
    }
    if (props.id && node.id != *props.id) return false;
    return properties_match(props.runtime, node.properties);
}

// Keeps the records that pass, converted to node values.
void keep_matching(std::vector<NodeRecord> records, const std::vector<std::string>& labels,
                   const PatternProperties& props, std::vector<RuntimeValue>& out) {
    for (auto& r : records) {
        RuntimeValue v = RuntimeValue::from_node_record(r.id, r.labels, r.properties);
        if (node_matches(*v.get_if<NodeValue>(), labels, props)) out.push_back(std::move(v));
    }
}

}  // namespace

ExecResult<std::vector<RuntimeValue>> find_matching_nodes(const std::vector<std::string>& labels,
                                                          const PatternProperties& props,
                                                          const KnownNodes* known,
                                                          const Schema& schema,
                                                          const writer::UniqueOwnerFn& owner,
                                                          const Snapshot& view) {
    std::vector<RuntimeValue> out;
    auto from_known = [&](const NodeId& id) -> const RuntimeValue* {
        if (known == nullptr) return nullptr;
        auto it = known->find(id);
        return it == known->end() ? nullptr : &it->second;
    };
    // An id names at most one node, so this branch always returns. A held node that fails the
    // labels or properties gives an empty result, with no second attempt in storage.
    if (props.id) {
        if (const RuntimeValue* k = from_known(*props.id)) {
            if (node_matches(*k->get_if<NodeValue>(), labels, props)) out.push_back(*k);
            return out;
        }
        auto found = view.lookup_node_by_id(*props.id);
        if (!found) return err(from_storage(std::move(found).error()));
        // An id without a node is an empty result, not an error.
        if (*found) {
            std::vector<NodeRecord> one;
            one.push_back(std::move(**found));
            keep_matching(std::move(one), labels, props, out);
        }
        return out;
    }
    auto candidates = KORVEL_TRY(writer::prepare_merge_candidates(schema, owner, labels, props));
    // An engaged but empty candidate set still enters this branch and returns no nodes; only a
    // missing set falls through to the wider paths.
    if (candidates) {
        std::vector<NodeId> to_read;
        for (const NodeId& id : candidates->ids) {
            if (const RuntimeValue* k = from_known(id)) {
                if (node_matches(*k->get_if<NodeValue>(), labels, props)) out.push_back(*k);
            } else {
                to_read.push_back(id);
            }
        }
        // Held candidates are already in the result, so output is not in id order: with candidates
        // 3, 5 and 8 and only 5 held, 5 comes before anything read for 3 and 8.
        if (to_read.empty()) return out;
        auto read = view.batch_lookup_nodes(candidates->label, to_read);
        if (!read) return err(from_storage(std::move(read).error()));
        std::vector<NodeRecord> records;
        for (auto& r : *read) {
            // An entry without a record adds no candidate.
            if (r) records.push_back(std::move(*r));
        }
        keep_matching(std::move(records), labels, props, out);
        return out;
    }
    if (auto key = indexed_lookup_keys(schema.labels, labels, props.runtime)) {
        auto read = view.lookup_nodes_by_property(key->label, key->property, key->value);
        if (!read) return err(from_storage(std::move(read).error()));
        keep_matching(std::move(read).value(), labels, props, out);
        return out;
    }
    // Only the first label narrows the scan; node_matches checks the remaining ones.
    auto read = labels.empty() ? view.scan_all_nodes() : view.scan_label(labels.front());
    if (!read) return err(from_storage(std::move(read).error()));
    for (auto& r : *read) {
        // A node the caller already holds is taken in its held form (it may be newer).
        if (const RuntimeValue* k = from_known(r.id)) {
            if (node_matches(*k->get_if<NodeValue>(), labels, props)) out.push_back(*k);
            // The held form alone decides: if it fails, the scanned record must not be tested as
            // well, or a node could match through the form it was meant to replace.
            continue;
        }
        std::vector<NodeRecord> one;
        one.push_back(std::move(r));
        keep_matching(std::move(one), labels, props, out);
    }
    return out;
}

}  // namespace korvel::walker
