// Lookups of nodes by a string property value: one node or every node of a label, batches for
// one label and over all labels. Each takes the first source that can answer (the writer's
// unique index, the generation's memo, the memtable plus side-cars), resolves the candidates
// and keeps the nodes that still hold the value; otherwise it scans and fills the memo.
#include <algorithm>
#include <memory_resource>

#include "core/profile.h"
#include "core/stable_sort.h"
#include "storage/read/snapshot.h"

namespace korvel {

namespace {

const std::string* string_property(const NodeRecord& n, std::string_view property) {
    auto p = n.properties.find(property);
    return p == n.properties.end() ? nullptr : p->second.get_if<std::string>();
}

bool holds(const NodeRecord& n, std::string_view property, std::string_view value) {
    const std::string* s = string_property(n, property);
    return s != nullptr && *s == value;
}

// The winning rule between two nodes holding one value: greatest LSN, then smallest id.
bool beats(const NodeRecord& a, const NodeRecord& b) {
    return a.lsn > b.lsn || (a.lsn == b.lsn && a.id < b.id);
}

using Candidates = std::map<std::string, std::set<NodeId>>;
// (value, id) pairs named by unique side-cars. Such a side-car keeps one node per value over
// every label, so an entry that does not resolve to a live node of the label holding the value
// may hide the node asked for: the read then answers from a scan.
using UniqueHits = std::vector<std::pair<std::string, NodeId>>;

// A flushed table holds every label, so its unique side-car keeps one node per value over all
// of them and the side-car choice never offers it. Where the label itself declares the property
// unique, at most one live node of the label holds a value, so that side-car still names it;
// its entries are unique hits, and one that does not confirm sends the read to the scan. Without
// this the first lookup after an open scans the whole label.
const UniquePropertyIndexDescriptor* declared_unique_sidecar(const Snapshot& snap, const SstDescriptor& table,
                                                             std::string_view label, std::string_view property) {
    if (!table.scope.empty()) return nullptr;
    const Schema& schema = snap.manifest().schema;
    auto def = schema.labels.find(label);
    if (def == schema.labels.end()) return nullptr;
    bool unique = false;
    for (const PropertyDef& p : def->second.properties) unique = unique || (p.name == property && p.unique);
    if (!unique) return nullptr;
    for (const auto& u : table.unique_property_indices) {
        if (u.property == property) return &u;
    }
    return nullptr;
}

Candidates empty_candidates(const std::vector<std::string>& values) {
    Candidates c;
    for (const auto& v : values) c.emplace(v, std::set<NodeId>());
    return c;
}

// Adds the candidates of `texts` (ascending, distinct) from the memtable and every covering
// table's side-car, each as add(position in texts, id). False when some table has no usable
// side-car or a probe failed in a tolerated way: the caller scans. `equality_only` takes only
// equality side-cars that index every value kind.
template <class Add>
StorageResult<bool> gather_sidecars(const Snapshot& snap, std::string_view label, std::string_view property,
                                    const std::vector<std::string>& texts, Add&& add, UniqueHits& unique_hits,
                                    bool equality_only) {
    // The choices live on the stack for the usual handful of tables.
    alignas(std::max_align_t) char scratch[16 * sizeof(std::pair<size_t, SidecarChoice>)];
    std::pmr::monotonic_buffer_resource arena(scratch, sizeof scratch);
    std::pmr::vector<std::pair<size_t, SidecarChoice>> kept(&arena);
    for (size_t pos : snap.node_sst_positions()) {
        if (!snap.sst_covers_label(pos, label)) continue;
        const SstDescriptor& d = snap.manifest().ssts[pos];
        SidecarChoice c;
        if (equality_only) {
            c.equality = complete_equality_sidecar(d, property);
        } else {
            c = indexed_property(d, label, property);
            if (!c.usable()) c.unique = declared_unique_sidecar(snap, d, label, property);
        }
        if (!c.usable()) return false;
        kept.emplace_back(pos, c);
    }
    auto mem = KORVEL_TRY(snap.memtable_property_candidates(label, property));
    // A string's equality key is the string itself, so the texts are the probes of every
    // source below.
    for (size_t i = 0; i < texts.size(); ++i) {
        if (const OwnerIdList* held = mem->find(texts[i]))
            for (const NodeId& id : *held) add(i, id);
    }
    auto position = [&](const std::string& text) {
        return static_cast<size_t>(std::lower_bound(texts.begin(), texts.end(), text) - texts.begin());
    };
    for (const auto& [pos, c] : kept) {
        KORVEL_TRY(snap.read_context().check());
        if (c.unique) {
            auto got = snap.unique_index_lookup(*c.unique, texts);
            if (!got) {
                if (property_sidecar::tolerated(got.error())) return false;
                return err(std::move(got).error());
            }
            for (const auto& [text, id] : *got) {
                const size_t i = position(text);
                if (i == texts.size() || texts[i] != text) continue;  // an answer to no probe
                add(i, id);
                unique_hits.emplace_back(text, id);
            }
            continue;
        }
        // A point probe's postings wait on the stack.
        using Hit = std::pair<size_t, NodeId>;
        alignas(Hit) char hit_scratch[4 * sizeof(Hit)];
        std::pmr::monotonic_buffer_resource hit_arena(hit_scratch, sizeof hit_scratch);
        std::pmr::vector<Hit> hits(&hit_arena);
        auto got = snap.equality_index_hits(*c.equality, texts, hits);
        if (!got) {
            if (property_sidecar::tolerated(got.error())) return false;
            return err(std::move(got).error());
        }
        for (const auto& [i, id] : hits) add(i, id);
    }
    return true;
}

// The same into the candidates of each text.
StorageResult<bool> gather_sidecars(const Snapshot& snap, std::string_view label, std::string_view property,
                                    Candidates& candidates, UniqueHits& unique_hits, bool equality_only) {
    std::vector<std::string> texts;
    std::vector<std::set<NodeId>*> slots;
    texts.reserve(candidates.size());
    slots.reserve(candidates.size());
    for (auto& [text, ids] : candidates) {
        texts.push_back(text);
        slots.push_back(&ids);
    }
    return gather_sidecars(
        snap, label, property, texts, [&](size_t i, const NodeId& id) { slots[i]->insert(id); }, unique_hits,
        equality_only);
}

// Per value the winner among its candidates, from one batched lookup; none when a unique
// side-car entry failed to confirm (the caller scans).
using Winners = std::map<std::string, NodeRecord, std::less<>>;
StorageResult<std::optional<Winners>> verify_batch(const Snapshot& snap, std::string_view label,
                                                   std::string_view property, const Candidates& candidates,
                                                   const UniqueHits& unique_hits) {
    std::set<NodeId> all;
    for (const auto& [text, ids] : candidates) all.insert(ids.begin(), ids.end());
    std::vector<NodeId> list(all.begin(), all.end());
    auto found = KORVEL_TRY(snap.batch_lookup_nodes(label, list));
    std::unordered_map<NodeId, const NodeRecord*> by_id;
    for (size_t i = 0; i < list.size() && i < found.size(); ++i) {
        if (found[i]) by_id.emplace(list[i], &*found[i]);
    }
    for (const auto& [text, id] : unique_hits) {
        auto it = by_id.find(id);
        if (it == by_id.end() || !holds(*it->second, property, text)) return std::optional<Winners>();
    }
    Winners out;
    for (const auto& [text, ids] : candidates) {
        const NodeRecord* best = nullptr;
        for (const NodeId& id : ids) {
            auto it = by_id.find(id);
            if (it == by_id.end() || !holds(*it->second, property, text)) continue;
            if (best == nullptr || beats(*it->second, *best)) best = it->second;
        }
        if (best != nullptr) out.emplace(text, *best);
    }
    return std::optional<Winners>(std::move(out));
}

std::vector<std::optional<NodeRecord>> aligned(const std::vector<std::string>& values, const Winners& winners) {
    std::vector<std::optional<NodeRecord>> out;
    out.reserve(values.size());
    for (const auto& v : values) {
        auto it = winners.find(v);
        out.push_back(it == winners.end() ? std::nullopt : std::optional<NodeRecord>(it->second));
    }
    return out;
}

// Groups scanned nodes by their string value with the winning rule; fills the memo.
Winners group_by_string_value(const Snapshot& snap, std::string_view label, std::string_view property,
                              std::vector<NodeRecord> scanned) {
    Winners winners;
    for (auto& n : scanned) {
        const std::string* s = string_property(n, property);
        if (s == nullptr) continue;
        auto it = winners.find(*s);
        if (it == winners.end()) {
            std::string key = *s;
            winners.emplace(std::move(key), std::move(n));
        } else if (beats(n, it->second)) {
            it->second = std::move(n);
        }
    }
    if (snap.generation_state()) {
        auto table = std::make_shared<PropertyValueTable>();
        table->reserve(winners.size());
        for (const auto& [text, node] : winners) table->emplace(text, node.id);
        snap.generation_state()->property_lookup_memo()->insert(label, property, std::move(table),
                                                                *snap.memo_generation());
    }
    return winners;
}

std::vector<std::string> distinct_values(const std::vector<std::string>& values) {
    std::vector<std::string> d(values.begin(), values.end());
    std::sort(d.begin(), d.end());
    d.erase(std::unique(d.begin(), d.end()), d.end());
    return d;
}

}  // namespace

// ---- One label, one value.

StorageResult<std::optional<NodeRecord>> PropertyReads::lookup_node_by_property(std::string_view label,
                                                                          std::string_view property,
                                                                          std::string_view value) const {
    ProfileGuard scope("Snapshot::lookup_node_by_property");
    using Out = std::optional<NodeRecord>;
    // The ids that resolved to a holder of the value, listed only when `confirm` asks.
    std::vector<NodeId> confirmed;
    // One batched read resolves every candidate: it goes through the node caches and reads a
    // flushed node from its exact record, without decoding table rows. The best holder wins.
    auto resolve = [&](const std::vector<NodeId>& ids, Out& best, bool confirm) -> StorageResult<void> {
        // The usual one candidate is answered into a slot on the stack.
        Out one;
        std::vector<Out> many(ids.size() == 1 ? 0 : ids.size());
        const std::span<Out> nodes = ids.size() == 1 ? std::span<Out>(&one, 1) : std::span<Out>(many);
        KORVEL_TRY(self().lookup_nodes_into(label, ids, nodes));
        for (auto& node : nodes) {
            if (!node || !holds(*node, property, value)) continue;
            if (confirm) confirmed.push_back(node->id);
            if (!best || beats(*node, *best)) best = std::move(node);
        }
        return {};
    };
    if (self().unique_) {
        auto owners = KORVEL_TRY(unique_owner_lookup(label, property, Value::str(std::string(value))));
        if (owners) {
            Out best;
            KORVEL_TRY(resolve(*owners, best, false));
            return best;
        }
    }
    std::shared_ptr<PropertyLookupMemo> memo;
    if (self().generation_state_) {
        memo = self().generation_state_->property_lookup_memo();
        if (auto table = memo->get(label, property, *self().memo_generation())) {
            auto it = table->find(std::string(value));
            if (it == table->end()) return Out();
            return self().lookup_node(label, it->second);
        }
    }
    if (!self().node_sst_positions().empty()) {
        ProfileGuard sidecar("Snapshot::lookup_node_by_property.sidecar");
        std::vector<std::string> texts;
        texts.emplace_back(value);
        std::vector<NodeId> ids;
        UniqueHits unique_hits;
        auto add = [&](size_t, const NodeId& id) { ids.push_back(id); };
        if (KORVEL_TRY(gather_sidecars(self(), label, property, texts, add, unique_hits, false))) {
            std::sort(ids.begin(), ids.end());
            ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
            Out best;
            KORVEL_TRY(resolve(ids, best, !unique_hits.empty()));
            bool all_confirmed = true;
            for (const auto& hit : unique_hits)
                all_confirmed = all_confirmed && std::find(confirmed.begin(), confirmed.end(), hit.second) != confirmed.end();
            if (all_confirmed) return best;
        }
    }
    auto winners = group_by_string_value(self(), label, property, KORVEL_TRY(self().scan_label(label)));
    auto it = winners.find(value);
    return it == winners.end() ? Out() : Out(std::move(it->second));
}

// ---- One label, every holder.

StorageResult<std::vector<NodeRecord>> PropertyReads::lookup_nodes_by_property(std::string_view label,
                                                                          std::string_view property,
                                                                          std::string_view value) const {
    ProfileGuard scope("Snapshot::lookup_nodes_by_property");
    std::vector<NodeRecord> out;
    auto resolve = [&](const std::vector<NodeId>& ids) -> StorageResult<void> {
        for (const NodeId& id : ids) {
            auto node = KORVEL_TRY(self().lookup_node(label, id));
            if (node && holds(*node, property, value)) out.push_back(std::move(*node));
        }
        return {};
    };
    auto owners = KORVEL_TRY(unique_owner_lookup(label, property, Value::str(std::string(value))));
    if (owners) {
        KORVEL_TRY(resolve(*owners));
        korvel::stable_sort(out.begin(), out.end(), [](const NodeRecord& a, const NodeRecord& b) { return a.id < b.id; });
        out.erase(std::unique(out.begin(), out.end(), [](const NodeRecord& a, const NodeRecord& b) { return a.id == b.id; }),
                  out.end());
        return out;
    }
    {
        ProfileGuard sidecar("Snapshot::lookup_nodes_by_property.sidecar");
        Candidates candidates = empty_candidates({std::string(value)});
        UniqueHits unused;
        if (KORVEL_TRY(gather_sidecars(self(), label, property, candidates, unused, true))) {
            const auto& ids = candidates.begin()->second;
            KORVEL_TRY(resolve({ids.begin(), ids.end()}));
            return out;
        }
    }
    for (auto& n : KORVEL_TRY(self().scan_label(label))) {
        if (holds(n, property, value)) out.push_back(std::move(n));
    }
    return out;
}

// ---- One label, many values.

StorageResult<std::vector<std::optional<NodeRecord>>> PropertyReads::verify_property_candidates(
    std::string_view label, std::string_view property, const std::vector<std::string>& values,
    const std::map<std::string, std::set<NodeId>>& candidates) const {
    auto winners = KORVEL_TRY(verify_batch(self(), label, property, candidates, {}));
    return aligned(values, *winners);
}

StorageResult<std::vector<std::optional<NodeRecord>>> PropertyReads::batch_lookup_nodes_by_property(
    std::string_view label, std::string_view property, const std::vector<std::string>& values) const {
    ProfileGuard scope("Snapshot::batch_lookup_nodes_by_property");
    if (values.empty()) return std::vector<std::optional<NodeRecord>>();
    std::shared_ptr<const PropertyValueTable> memo_hit;
    if (self().generation_state_) {
        memo_hit = self().generation_state_->property_lookup_memo()->get(label, property, *self().memo_generation());
    }
    if (label.empty() && !memo_hit) {
        return aligned(values, group_by_string_value(self(), label, property, KORVEL_TRY(self().scan_all_nodes())));
    }
    Candidates candidates = empty_candidates(values);
    UniqueHits unique_hits;
    if (self().unique_) {
        for (auto& [text, ids] : candidates) {
            auto owners = KORVEL_TRY(unique_owner_lookup(label, property, Value::str(text)));
            if (owners) ids.insert(owners->begin(), owners->end());
        }
    } else if (memo_hit) {
        for (auto& [text, ids] : candidates) {
            if (auto it = memo_hit->find(text); it != memo_hit->end()) ids.insert(it->second);
        }
    } else if (!KORVEL_TRY(gather_sidecars(self(), label, property, candidates, unique_hits, false))) {
        return aligned(values, group_by_string_value(self(), label, property, KORVEL_TRY(self().scan_label(label))));
    }
    auto winners = KORVEL_TRY(verify_batch(self(), label, property, candidates, unique_hits));
    if (!winners) {
        return aligned(values, group_by_string_value(self(), label, property, KORVEL_TRY(self().scan_label(label))));
    }
    return aligned(values, *winners);
}

// ---- Every label, many values.

StorageResult<std::vector<std::vector<NodeRecord>>> PropertyReads::verify_property_candidates_any_label(
    std::string_view property, const std::vector<std::string>& values,
    const std::map<std::string, std::set<NodeId>>& candidates) const {
    std::set<NodeId> all;
    for (const auto& [text, ids] : candidates) all.insert(ids.begin(), ids.end());
    std::vector<NodeId> list(all.begin(), all.end());
    auto found = KORVEL_TRY(self().batch_lookup_nodes("", list));
    std::unordered_map<NodeId, const NodeRecord*> by_id;
    for (size_t i = 0; i < list.size() && i < found.size(); ++i) {
        if (found[i]) by_id.emplace(list[i], &*found[i]);
    }
    std::map<std::string, std::vector<NodeRecord>, std::less<>> lists;
    for (const auto& [text, ids] : candidates) {
        auto& l = lists[text];
        for (const NodeId& id : ids) {
            auto it = by_id.find(id);
            if (it != by_id.end() && holds(*it->second, property, text)) l.push_back(*it->second);
        }
    }
    std::vector<std::vector<NodeRecord>> out;
    out.reserve(values.size());
    for (const auto& v : values) {
        auto it = lists.find(v);
        out.push_back(it == lists.end() ? std::vector<NodeRecord>() : it->second);
    }
    return out;
}

StorageResult<std::vector<std::vector<NodeRecord>>> PropertyReads::batch_lookup_nodes_by_property_any_label(
    std::string_view property, const std::vector<std::string>& values) const {
    ProfileGuard scope("Snapshot::batch_lookup_nodes_by_property_any_label");
    using Out = std::vector<std::vector<NodeRecord>>;
    if (values.empty()) return Out();
    const std::vector<std::string> distinct = distinct_values(values);
    Candidates candidates = empty_candidates(distinct);
    std::shared_ptr<DistinctValueMemo> memo;
    if (self().generation_state_) {
        memo = self().generation_state_->distinct_value_memo();
        if (auto table = memo->get("", property, *self().memo_generation())) {
            for (auto& [text, ids] : candidates) {
                if (auto it = table->find(text); it != table->end()) ids.insert(it->second.begin(), it->second.end());
            }
            return verify_property_candidates_any_label(property, values, candidates);
        }
    }
    if (self().unique_) {
        for (auto& [text, ids] : candidates) {
            auto owners = KORVEL_TRY(unique_owner_lookup("", property, Value::str(text)));
            if (owners) ids.insert(owners->begin(), owners->end());
        }
        return verify_property_candidates_any_label(property, values, candidates);
    }
    bool usable = true;
    for (size_t pos : self().node_sst_positions()) {
        usable = usable && complete_equality_sidecar(self().manifest().ssts[pos], property) != nullptr;
    }
    if (usable) {
        auto mem = KORVEL_TRY(memtable_property_candidates("", property));
        for (auto& [text, ids] : candidates) {
            if (const OwnerIdList* held = mem->find(text)) ids.insert(held->begin(), held->end());
        }
        for (size_t pos : self().node_sst_positions()) {
            KORVEL_TRY(self().read_context().check());
            const EqualityIndexDescriptor* e = complete_equality_sidecar(self().manifest().ssts[pos], property);
            if (e == nullptr) return err(StorageError::invariant("all_have_sidecar guard"));
            // A string's equality key is the string itself: the distinct texts are the probes.
            auto got = equality_index_lookup(*e, distinct);
            if (!got) {
                if (!property_sidecar::tolerated(got.error())) return err(std::move(got).error());
                usable = false;
                break;
            }
            for (auto& [text, ids] : candidates) {
                auto hit = got->find(text);
                if (hit != got->end()) ids.insert(hit->second.begin(), hit->second.end());
            }
        }
        if (usable) return verify_property_candidates_any_label(property, values, candidates);
    }
    // Every node, properties whole: the table is built for every value of the property.
    auto scanned = KORVEL_TRY(self().scan_all_nodes());
    auto table = std::make_shared<DistinctValueTable>();
    table->reserve(scanned.size());
    std::map<std::string, std::vector<NodeRecord>, std::less<>> lists;
    for (const auto& v : distinct) lists.emplace(v, std::vector<NodeRecord>());
    for (auto& n : scanned) {
        const std::string* s = string_property(n, property);
        if (s == nullptr) continue;
        (*table)[*s].push_back(n.id);
        if (auto it = lists.find(*s); it != lists.end()) it->second.push_back(std::move(n));
    }
    for (auto& [text, ids] : *table) {
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    }
    for (auto& [text, l] : lists) {
        std::sort(l.begin(), l.end(), [](const NodeRecord& a, const NodeRecord& b) { return a.id < b.id; });
    }
    if (memo) memo->insert("", property, std::move(table), *self().memo_generation());
    Out out;
    out.reserve(values.size());
    for (const auto& v : values) out.push_back(lists.find(v)->second);
    return out;
}

StorageResult<std::vector<NodeRecord>> PropertyReads::lookup_nodes_by_property_any_label(std::string_view property,
                                                                                    std::string_view value) const {
    ProfileGuard scope("Snapshot::lookup_nodes_by_property_any_label");
    auto lists = KORVEL_TRY(batch_lookup_nodes_by_property_any_label(property, {std::string(value)}));
    return lists.empty() ? std::vector<NodeRecord>() : std::move(lists.front());
}

}  // namespace korvel
