// What every write operator shares: staging complete writes, the statement's read view, the
// refresh of row bindings from the open batch, and the conversions of property maps.
#include <algorithm>

#include "core/query_deadline.h"
#include "query/exec/writer/storable.h"
#include "query/write/write_ops.h"

namespace korvel::writer {

// An expired deadline goes through storage() like any other storage failure, so a caller can pass
// it on with KORVEL_TRY and needs no separate case for time running out.
ExecResult<void> check_deadline() {
    auto checked = query_deadline::check();
    if (!checked) return err(storage(std::move(checked).error()));
    return {};
}

Rows one_row(Row row) {
    Rows rows;
    rows.push_back(std::move(row));
    return rows;
}

ExecError runtime(std::string message) { return exec_error::Runtime{std::move(message)}; }
ExecError constraint(std::string message) {
    return exec_error::ConstraintViolation{std::move(message)};
}
ExecError storage(StorageError e) { return walker::from_storage(std::move(e)); }

Snapshot read_view(const WriterSession& session, bool write_read_overlap) {
    Snapshot view = session.snapshot_with_pending();
    // The index is attached only when the snapshot does not already carry one. Without an overlap
    // or a staged tombstone the view is returned as the session made it.
    if ((write_read_overlap || session.staged_tombstone()) && !view.unique_index_attached()) {
        view.attach_unique_index(session.constraints().index());
    }
    return view;
}

// Only tests the map and leaves it unchanged. The encoder's refusal is rewrapped as a Runtime
// error, so it reads as a fault of the statement and not of storage.
ExecResult<void> check_record_map(const PropertyMap& stored) {
    auto ok = check_storable(stored);
    if (!ok) return err(runtime(ok.error().message()));
    return {};
}

ExecResult<uint64_t> stage_node_write(WriterSession& session, const Labels& labels,
                                      const NodeId& id, PropertyMap stored) {
    KORVEL_TRY(check_record_map(stored));
    auto lsn = session.upsert_node(id, labels, std::move(stored), uint64_t{1});
    if (!lsn) return err(storage(std::move(lsn).error()));
    return *lsn;
}

ExecResult<void> stage_node_writes(WriterSession& session, const Labels& labels,
                                   std::vector<WriterSession::NodeUpsert> writes) {
    // An empty list succeeds without reaching the session, so callers need not test for it.
    if (writes.empty()) return {};
    auto staged = session.upsert_nodes(labels, std::move(writes), uint64_t{1});
    if (!staged) return err(storage(std::move(staged).error()));
    return {};
}

// An edge has no id of its own here: its type, source and destination together name it, so
// swapping the endpoints names another edge.
ExecResult<uint64_t> stage_edge_write(WriterSession& session, const std::string& edge_type,
                                      const NodeId& src, const NodeId& dst, PropertyMap stored) {
    KORVEL_TRY(check_record_map(stored));
    auto lsn = session.upsert_edge(edge_type, src, dst, std::move(stored), uint64_t{1});
    if (!lsn) return err(storage(std::move(lsn).error()));
    return *lsn;
}

// The LSN of the tombstone is dropped; callers learn only whether staging succeeded.
ExecResult<void> stage_node_tombstone(WriterSession& session, const NodeId& id) {
    auto lsn = session.tombstone_node(id);
    if (!lsn) return err(storage(std::move(lsn).error()));
    return {};
}

ExecResult<void> stage_edge_tombstone(WriterSession& session, const std::string& edge_type,
                                      const NodeId& src, const NodeId& dst) {
    auto lsn = session.tombstone_edge(edge_type, src, dst);
    if (!lsn) return err(storage(std::move(lsn).error()));
    return {};
}

// Stops at the first property that has no stored form and names it in the error; the partly filled
// map is then discarded.
ExecResult<PropertyMap> check_round_trip(const RuntimeMap& properties) {
    PropertyMap out;
    for (const auto& [key, v] : properties) {
        auto stored = value_to_storable(v);
        if (!stored) {
            return err(runtime("property `" + key + "` cannot round-trip: " + stored.error()));
        }
        // The hint fits because the source map is walked in key order, so each new key belongs at
        // the end.
        out.emplace_hint(out.end(), key, std::move(stored).value());
    }
    return out;
}

// The way back from check_round_trip. It has no failure path, since each stored value is converted
// directly.
RuntimeMap runtime_properties(const PropertyMap& stored) {
    RuntimeMap out;
    for (const auto& [key, v] : stored) out.emplace_hint(out.end(), key, RuntimeValue::from_value(v));
    return out;
}

// Matches by id and not by name, so a node bound twice is updated in both places: with a and b
// holding node 1 and c holding node 2, refreshing node 1 rewrites a and b. Only a binding that is
// itself a node is touched, not a node inside a list.
void refresh_node(Row& row, const NodeValue& node) {
    for (auto&& [name, v] : row) {
        auto* held = std::get_if<NodeValue>(&v.variant());
        if (held != nullptr && held->id == node.id) *held = node;
    }
}

Var::Var(const std::string& name) : Var(RowSlotsScope::current(), name) {}

Var::Var(std::shared_ptr<SlotTable> table, const std::string& name) : table_(std::move(table)), name_(&name) {
    // A name that already has a slot keeps it; interning happens only for a new one.
    slot_ = table_->find(name);
    if (slot_ == SlotTable::kNone) slot_ = table_->intern(name);
}

// The result has one entry per element, in pattern order. The table is fetched once, so all these
// Vars share it and their slots are valid for the same rows.
PatternVars pattern_vars(const std::vector<plan::CreateItem>& elements) {
    const std::shared_ptr<SlotTable> table = RowSlotsScope::current();
    PatternVars out;
    out.reserve(elements.size());
    for (const auto& el : elements) {
        if (const auto* n = std::get_if<plan::CreateNode>(&el)) {
            out.push_back(ElementVars{Var(table, n->variable), Var(), Var()});
            continue;
        }
        const auto& r = std::get<plan::CreateRelationship>(el);
        // An anonymous relationship gets a default Var, whose name() would dereference null, so
        // named() must be tested first. The endpoints are looked up in either case.
        out.push_back(ElementVars{r.variable ? Var(table, *r.variable) : Var(), Var(table, r.left), Var(table, r.right)});
    }
    return out;
}

namespace {

template <class Items>
ItemVars item_vars(const Items& items) {
    const std::shared_ptr<SlotTable> table = RowSlotsScope::current();
    ItemVars out;
    out.reserve(items.size());
    // The lambda's explicit reference return matters: Var keeps the address of the name, and a
    // returned copy would be destroyed at the end of this statement. The items must outlive the
    // Vars for the same reason.
    for (const auto& item : items)
        out.emplace_back(table, std::visit([](const auto& i) -> const std::string& { return i.variable; }, item));
    return out;
}

}  // namespace

ItemVars set_vars(const std::vector<plan::PlanSetItem>& items) { return item_vars(items); }

ItemVars remove_vars(const std::vector<plan::PlanRemoveItem>& items) { return item_vars(items); }

// The three lists are looked up in the same current table, so a variable used in the pattern and
// again in an action gets the same slot.
MergeVars merge_vars(const plan::Merge& merge) {
    return MergeVars{pattern_vars(merge.pattern), set_vars(merge.on_match), set_vars(merge.on_create)};
}

void refresh_relationship(Row& row, const RelValue& rel) {
    for (auto&& [name, v] : row) {
        auto* held = std::get_if<RelValue>(&v.variant());
        if (held != nullptr && held->edge_type == rel.edge_type && held->src == rel.src &&
            held->dst == rel.dst) {
            *held = rel;
        }
    }
}

// The open batch is asked first, as a staged state overrides what the row holds. An unbound name,
// or a value that is neither node nor relationship, passes as success, so callers must handle
// those themselves.
ExecResult<void> check_not_deleted(Row& row, const Var& variable, const WriterSession& session) {
    const RuntimeValue* bound = variable.find(row);
    if (bound == nullptr) return {};
    auto deleted = [&] {
        return runtime("SET target `" + variable.name() + "` was deleted earlier in this transaction");
    };
    if (const auto* node = bound->get_if<NodeValue>()) {
        auto staged = session.staged_node(node->id);
        if (!staged) return err(ExecError(std::move(staged).error()));
        using K = StagedState<NodeRecord>::Kind;
        if (staged->kind == K::Tombstone) return err(deleted());
        // A staged record replaces the binding whether or not it was projected. With nothing
        // staged, a whole node stays as it is.
        if (staged->kind == K::Staged) {
            const NodeRecord& r = staged->record;
            RuntimeValue fresh = RuntimeValue::from_node_record(r.id, r.labels, r.properties);
            refresh_node(row, *fresh.get_if<NodeValue>());
        } else if (node->projected) {
            // The binding holds only what the reads needed; a write built from it would drop the
            // rest of the node, so it starts from the stored record.
            const Snapshot committed = session.snapshot();
            // Nothing is staged for the node on this branch, so the committed snapshot alone is
            // enough to complete it.
            const std::optional<NodeValue> whole = KORVEL_TRY(walker::whole_node(*node, committed));
            // A node no read can find (a procedure may name an edge's missing endpoint): writing
            // it would make up a node, so the statement fails instead.
            if (!whole) {
                return err(runtime("write target `" + variable.name() + "` is node " + node->id.to_string() +
                                   ", which does not exist"));
            }
            refresh_node(row, *whole);
        }
        return {};
    }
    // Relationships have no projected case: with nothing staged, the binding is kept unchanged.
    if (const auto* rel = bound->get_if<RelValue>()) {
        auto staged = session.staged_edge(rel->edge_type, rel->src, rel->dst);
        if (!staged) return err(ExecError(std::move(staged).error()));
        using K = StagedState<EdgeRecord>::Kind;
        if (staged->kind == K::Tombstone) return err(deleted());
        if (staged->kind == K::Staged) {
            const EdgeRecord& r = staged->record;
            RuntimeValue fresh = RuntimeValue::from_rel_record(r.edge_type, r.src, r.dst, r.properties);
            refresh_relationship(row, *fresh.get_if<RelValue>());
        }
    }
    return {};
}

// Only an absent name gives "None"; a name bound to a null value still counts as bound.
std::string binding_debug(const Row& row, const Var& variable) {
    const RuntimeValue* bound = variable.find(row);
    return debug_optional(bound == nullptr ? std::nullopt : std::optional<RuntimeValue>(*bound));
}

Labels label_set(const Labels& labels) {
    Labels out = labels;
    std::sort(out.begin(), out.end());
    // std::unique drops only adjacent repeats, hence the sort before it: [B, A, B] becomes [A, B,
    // B], then [A, B].
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// The returned function holds the session by reference and must not outlive it.
UniqueOwnerFn unique_owners(WriterSession& session) {
    return [&session](const std::string& label, const KeyPairs& pairs) -> StorageResult<UniqueProbe> {
        UniqueCheck c = KORVEL_TRY(session.reserve_unique_keys(label, pairs, std::nullopt));
        switch (c.kind) {
            case UniqueCheck::Kind::Taken: return UniqueProbe{UniqueProbe::Kind::Taken, c.holder};
            case UniqueCheck::Kind::Free: return UniqueProbe{UniqueProbe::Kind::Free, {}};
            // A lookup that yields no key leaves the switch and is reported as Undecided, never as
            // Free: the index gave no answer.
            case UniqueCheck::Kind::NoKey: break;
        }
        return UniqueProbe{UniqueProbe::Kind::Undecided, {}};
    };
}

ExecResult<std::vector<RuntimeValue>> match_nodes(const Labels& labels,
                                                  const walker::PatternProperties& props,
                                                  const KnownNodes* known, WriterSession& session) {
    // The view includes the open batch, so nodes staged earlier can match. Unlike read_view, no
    // index is attached here; ownership questions go through unique_owners.
    const Snapshot view = session.snapshot_with_pending();
    return walker::find_matching_nodes(labels, props, known,
                                       session.manifest_state().manifest.schema,
                                       unique_owners(session), view);
}

}  // namespace korvel::writer
