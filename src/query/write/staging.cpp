// What every write operator shares: staging complete writes, the statement's read view, the
// refresh of row bindings from the open batch, and the conversions of property maps.
#include <algorithm>

#include "core/query_deadline.h"
#include "query/exec/writer/storable.h"
#include "query/write/write_ops.h"

namespace korvel::writer {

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
    if ((write_read_overlap || session.staged_tombstone()) && !view.unique_index_attached()) {
        view.attach_unique_index(session.constraints().index());
    }
    return view;
}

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
    if (writes.empty()) return {};
    auto staged = session.upsert_nodes(labels, std::move(writes), uint64_t{1});
    if (!staged) return err(storage(std::move(staged).error()));
    return {};
}

ExecResult<uint64_t> stage_edge_write(WriterSession& session, const std::string& edge_type,
                                      const NodeId& src, const NodeId& dst, PropertyMap stored) {
    KORVEL_TRY(check_record_map(stored));
    auto lsn = session.upsert_edge(edge_type, src, dst, std::move(stored), uint64_t{1});
    if (!lsn) return err(storage(std::move(lsn).error()));
    return *lsn;
}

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

ExecResult<PropertyMap> check_round_trip(const RuntimeMap& properties) {
    PropertyMap out;
    for (const auto& [key, v] : properties) {
        auto stored = value_to_storable(v);
        if (!stored) {
            return err(runtime("property `" + key + "` cannot round-trip: " + stored.error()));
        }
        out.emplace_hint(out.end(), key, std::move(stored).value());
    }
    return out;
}

RuntimeMap runtime_properties(const PropertyMap& stored) {
    RuntimeMap out;
    for (const auto& [key, v] : stored) out.emplace_hint(out.end(), key, RuntimeValue::from_value(v));
    return out;
}

void refresh_node(Row& row, const NodeValue& node) {
    for (auto&& [name, v] : row) {
        auto* held = std::get_if<NodeValue>(&v.variant());
        if (held != nullptr && held->id == node.id) *held = node;
    }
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

ExecResult<void> check_not_deleted(Row& row, const std::string& variable,
                                   const WriterSession& session) {
    auto it = row.find(variable);
    if (it == row.end()) return {};
    auto deleted = [&] {
        return runtime("SET target `" + variable + "` was deleted earlier in this transaction");
    };
    if (const auto* node = it->second.get_if<NodeValue>()) {
        auto staged = session.staged_node(node->id);
        if (!staged) return err(ExecError(std::move(staged).error()));
        using K = StagedState<NodeRecord>::Kind;
        if (staged->kind == K::Tombstone) return err(deleted());
        if (staged->kind == K::Staged) {
            const NodeRecord& r = staged->record;
            RuntimeValue fresh = RuntimeValue::from_node_record(r.id, r.labels, r.properties);
            refresh_node(row, *fresh.get_if<NodeValue>());
        } else if (node->projected) {
            // The binding holds only what the reads needed; a write built from it would drop the
            // rest of the node, so it starts from the stored record.
            const Snapshot committed = session.snapshot();
            const std::optional<NodeValue> whole = KORVEL_TRY(walker::whole_node(*node, committed));
            // A node no read can find (a procedure may name an edge's missing endpoint): writing
            // it would make up a node, so the statement fails instead.
            if (!whole) {
                return err(runtime("write target `" + variable + "` is node " + node->id.to_string() +
                                   ", which does not exist"));
            }
            refresh_node(row, *whole);
        }
        return {};
    }
    if (const auto* rel = it->second.get_if<RelValue>()) {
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

std::string binding_debug(const Row& row, const std::string& variable) {
    auto it = row.find(variable);
    return debug_optional(it == row.end() ? std::nullopt : std::optional<RuntimeValue>(it->second));
}

Labels label_set(const Labels& labels) {
    Labels out = labels;
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

UniqueOwnerFn unique_owners(WriterSession& session) {
    return [&session](const std::string& label, const KeyPairs& pairs) -> StorageResult<UniqueProbe> {
        UniqueCheck c = KORVEL_TRY(session.reserve_unique_keys(label, pairs, std::nullopt));
        switch (c.kind) {
            case UniqueCheck::Kind::Taken: return UniqueProbe{UniqueProbe::Kind::Taken, c.holder};
            case UniqueCheck::Kind::Free: return UniqueProbe{UniqueProbe::Kind::Free, {}};
            case UniqueCheck::Kind::NoKey: break;
        }
        return UniqueProbe{UniqueProbe::Kind::Undecided, {}};
    };
}

ExecResult<std::vector<RuntimeValue>> match_nodes(const Labels& labels,
                                                  const walker::PatternProperties& props,
                                                  const KnownNodes* known, WriterSession& session) {
    const Snapshot view = session.snapshot_with_pending();
    return walker::find_matching_nodes(labels, props, known,
                                       session.manifest_state().manifest.schema,
                                       unique_owners(session), view);
}

}  // namespace korvel::writer
