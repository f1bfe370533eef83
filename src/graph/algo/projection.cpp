/*
 * Turns one snapshot into the dense graph the algo procedures walk. The build first gathers nodes,
 * either by scanning the requested labels or by merging recorded node versions from the memtable,
 * overlay and node tables, and then scans edges type by type. Edges wait in a pending list as
 * pairs of positions until finish() lays them out as one run per source, so the adjacency is
 * readable only after that call. The deadline is checked between reads and inside the long loops,
 * and a failure ends the build with no projection returned.
 */
#include "graph/algo/projection.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/stable_sort.h"
#include "storage/read/node_table_access.h"
#include "storage/read/snapshot.h"
#include "storage/sst/nodes/node_sst_reader.h"

namespace korvel::algo {
namespace {

// A storage time-out becomes the executor's own time-out, so running out of time inside a read
// looks the same to the caller as a deadline check failing between reads. Other storage errors are
// wrapped unchanged.
ExecError read_failure(StorageError e) {
    if (e.is<storage_error::Timeout>()) return ExecError(exec_error::Timeout{});
    return ExecError(std::move(e));
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) {
        if (!out.empty()) out += ", ";
        out += n;
    }
    return out;
}

// One recorded version of a node for the all-nodes read; `order` is when it was recorded, so
// that between equal LSNs the first recorded (memtable before tables, earlier tables first) wins.
struct NodeState {
    NodeId id;
    uint64_t lsn;
    uint64_t order;
    // False for a tombstone. Deleted versions are recorded too, because a tombstone must be able
    // to beat an older live version of the same id.
    bool live;
};

void record_memtable(const MemtableView& view, std::vector<NodeState>& states) {
    if (!view) return;
    const Memtable& m = *view;
    // The walk stops at the first edge key, so edges held in the memtable are not visited.
    for (auto it = m.lower_bound(MemKey::node(NodeId{})), end = m.first_edge(); it != end; ++it) {
        if (!it->first.is_node()) continue;
        // The current size serves as the running `order`. It keeps counting across sources because
        // the memtable, the overlay and the tables all append to the same vector.
        states.push_back({it->first.id, it->second.lsn, states.size(), !it->second.is_tombstone()});
    }
}

// The three fixed columns of a node-table batch, each checked by name and type.
StorageResult<void> record_batch(const arrow::RecordBatch& batch, std::vector<NodeState>& states) {
    // The cast yields null both for a missing column and for one of another type, so the single
    // test below covers both cases.
    auto ids = std::dynamic_pointer_cast<arrow::FixedSizeBinaryArray>(batch.GetColumnByName("node_id"));
    if (!ids) return err(StorageError::invariant("node_id column missing"));
    auto tombstones = std::dynamic_pointer_cast<arrow::BooleanArray>(batch.GetColumnByName("tombstone"));
    if (!tombstones) return err(StorageError::invariant("tombstone column missing"));
    auto lsns = std::dynamic_pointer_cast<arrow::UInt64Array>(batch.GetColumnByName("lsn"));
    if (!lsns) return err(StorageError::invariant("lsn column missing"));
    // Must come before the loop, which copies 16 bytes out of each row whatever the column's real
    // width is.
    if (ids->byte_width() != 16) return err(StorageError::invariant("node_id row length != 16"));
    for (int64_t row = 0; row < batch.num_rows(); ++row) {
        NodeId id;
        std::memcpy(id.bytes.data(), ids->GetValue(row), 16);
        states.push_back({id, lsns->Value(row), states.size(), !tombstones->Value(row)});
    }
    return {};
}

// Every live node: the memtable and overlay, then each node table in manifest order, the
// greatest LSN winning and the first recorded winning ties; appended in ascending id order.
ExecResult<void> add_all_live_nodes(const Snapshot& snapshot, const Deadline& deadline, Projection& projection) {
    std::vector<NodeState> states;
    record_memtable(snapshot.memtable(), states);
    record_memtable(snapshot.overlay(), states);
    for (size_t position : snapshot.node_sst_positions()) {
        const SstDescriptor& d = snapshot.manifest().ssts[position];
        const LabelDef def = snapshot.declared_label_def(d.scope);
        if (deadline.passed()) return err(deadline.error());
        auto read = node_tables::read_table(snapshot.location_of(d.path), [&]() -> StorageResult<void> {
            const SharedBytes bytes = KORVEL_TRY(snapshot.read_object(d));
            const NodeSstReader reader = KORVEL_TRY(NodeSstReader::open_in_memory(def, bytes));
            const RecordBatches batches =
                KORVEL_TRY(nodes::read_projected_batches(reader, {}, std::vector<std::string>{}));
            for (const auto& batch : batches) {
                // Inside the callback the time-out has to travel as a storage error; read_failure
                // turns it back into the query time-out below.
                if (deadline.passed()) return err(deadline.reason());
                KORVEL_TRY(record_batch(*batch, states));
            }
            return {};
        });
        if (!read) return err(read_failure(std::move(read).error()));
    }
    // `order` is unique, so no two states compare equal and an unstable sort still gives one fixed
    // result. The winning version of each id comes first in its group.
    std::sort(states.begin(), states.end(), [](const NodeState& a, const NodeState& b) {
        if (a.id != b.id) return a.id < b.id;
        if (a.lsn != b.lsn) return a.lsn > b.lsn;
        return a.order < b.order;
    });
    DeadlineTicker ticker(deadline);
    for (size_t i = 0; i < states.size(); ++i) {
        // Stepped before the duplicate test, so long runs of superseded versions count towards the
        // deadline checks too.
        if (ticker.step()) return err(deadline.error());
        // Only the first state of an id decides. With a live version at LSN 7 and a tombstone at
        // LSN 9, the tombstone sorts first and adds nothing, and the version at 7 is skipped here,
        // so the node stays out.
        if (i > 0 && states[i].id == states[i - 1].id) continue;
        if (states[i].live) KORVEL_TRY(projection.add_node(states[i].id));
    }
    return {};
}

// The edge types the snapshot knows: stored ones and those the schema declares.
std::vector<std::string> known_edge_types(const Snapshot& snapshot) {
    std::vector<std::string> names = snapshot.relationship_types();
    for (const auto& [name, def] : snapshot.manifest().schema.edge_types) names.push_back(name);
    // The order matters beyond this function: unique() drops only adjacent duplicates,
    // build_projection searches the list with binary_search, and it is the scan order when the
    // call names no types.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// Integers are widened to double, so magnitudes above 2^53 may round. A missing weight or one of
// another type gives none, which add_edge then counts as 1.0.
std::optional<double> edge_weight(const PropertyMap& properties) {
    auto it = properties.find("weight");
    if (it == properties.end()) return std::nullopt;
    if (const double* f = it->second.get_if<double>()) return *f;
    if (const int64_t* i = it->second.get_if<int64_t>()) return static_cast<double>(*i);
    return std::nullopt;
}

}  // namespace

StorageResult<uint32_t> Projection::add_node(const NodeId& id) {
    // Looking the id up first makes repeated adds harmless: a node met under two labels, or as the
    // endpoint of many edges, keeps its first position.
    uint32_t p = index_.find(nodes_, id);
    if (p != NodeIndex::kNone) return p;
    // Refused before anything is appended, so a failed add leaves the projection as it was.
    if (nodes_.size() >= NodeIndex::kMaxNodes)
        return err(StorageError::invariant("algo projection holds more than " + std::to_string(NodeIndex::kMaxNodes) +
                                           " nodes"));
    p = static_cast<uint32_t>(nodes_.size());
    // The id must be in nodes_ before the insert, since the index is handed only the position and
    // finds the id through nodes_.
    nodes_.push_back(id);
    index_.insert(nodes_, p);
    return p;
}

StorageResult<void> Projection::add_edge(const NodeId& source, const NodeId& target, std::optional<double> weight) {
    const uint32_t s = KORVEL_TRY(add_node(source));
    const uint32_t t = KORVEL_TRY(add_node(target));
    pending_.push_back({s, t, weight.value_or(1.0)});
    return {};
}

// Call it once, after the last add_edge. It empties the pending list, so a second call would
// rebuild the adjacency from nothing.
void Projection::finish() {
    // A counting sort by source: stable, so each node's entries keep their order of addition.
    offsets_.assign(nodes_.size() + 1, 0);
    // Counts go one place to the right so that the running sum turns them into start offsets. With
    // three nodes and pending sources 0, 2, 0 the counts are 0, 2, 0, 1 and the offsets 0, 2, 2,
    // 3: node 0 owns slots 0 and 1, node 1 none, node 2 slot 2.
    for (const Pending& e : pending_) ++offsets_[e.source + 1];
    for (size_t i = 1; i < offsets_.size(); ++i) offsets_[i] += offsets_[i - 1];
    targets_.resize(pending_.size());
    weights_.resize(pending_.size());
    // A working copy of the starts, advanced as entries are placed; offsets_ itself must stay
    // intact for targets() and weights().
    std::vector<uint64_t> next(offsets_.begin(), offsets_.end() - 1);
    for (const Pending& e : pending_) {
        const uint64_t at = next[e.source]++;
        targets_[at] = e.target;
        weights_[at] = e.weight;
    }
    // Swapping with an empty vector gives the memory back, whereas clear() would keep the capacity
    // for as long as the projection lives.
    std::vector<Pending>().swap(pending_);
}

ExecResult<Projection> build_projection(const Snapshot& snapshot, const ProjectionOptions& options,
                                        const Deadline& deadline) {
    Projection projection;
    if (options.labels) {
        const std::vector<std::string> known = snapshot.known_label_names();
        // All labels are checked before the first scan, so an unknown one is refused without
        // reading any nodes. The binary search relies on the known names being in ascending order.
        for (const std::string& label : *options.labels) {
            if (!std::binary_search(known.begin(), known.end(), label))
                return err(plain_message("unknown label `" + label + "` in algo projection (known: " + joined(known) + ")"));
        }
        // Labels are scanned in the order given, which fixes the positions. If the first label
        // yields n1, n2 and the second n2, n3, the nodes end up at 0, 1 and 2.
        for (const std::string& label : *options.labels) {
            if (deadline.passed()) return err(deadline.error());
            auto scanned = snapshot.scan_label_with(std::vector<std::string>{}, label, {});
            if (!scanned) return err(read_failure(std::move(scanned).error()));
            DeadlineTicker ticker(deadline);
            for (NodeRecord& stored : *scanned) {
                if (ticker.step()) return err(deadline.error());
                // Each record is freed at the end of its step, between the checks, rather than
                // all at once when the scan's records go.
                const NodeRecord rec = std::move(stored);
                auto added = projection.add_node(rec.id);
                if (!added) return err(ExecError(std::move(added).error()));
            }
        }
    } else {
        KORVEL_TRY(add_all_live_nodes(snapshot, deadline, projection));
    }

    const std::vector<std::string> known_types = known_edge_types(snapshot);
    std::vector<std::string> types = known_types;
    if (options.edge_types) {
        for (const std::string& type : *options.edge_types) {
            if (!std::binary_search(known_types.begin(), known_types.end(), type))
                return err(plain_message("unknown edge type `" + type + "` in algo projection (known: " +
                                         joined(known_types) + ")"));
        }
        // The caller's order replaces the sorted one, and with it the order in which entries of
        // different types are added to a node.
        types = *options.edge_types;
    }

    // With labels the endpoint filter is exactly the nodes read so far: edges never add a node
    // then, so membership in the projection is the filter.
    const bool filtered = options.labels.has_value();
    for (const std::string& type : types) {
        if (deadline.passed()) return err(deadline.error());
        auto edges = snapshot.scan_edges_with_properties(type);
        if (!edges) return err(read_failure(std::move(edges).error()));
        DeadlineTicker ticker(deadline);
        for (EdgeRecord& stored : *edges) {
            if (ticker.step()) return err(deadline.error());
            const EdgeRecord e = std::move(stored);
            if (filtered && (!projection.contains(e.src) || !projection.contains(e.dst))) continue;
            // Read once per edge, so both entries of an undirected edge carry the same weight.
            const std::optional<double> weight = edge_weight(e.properties);
            StorageResult<void> added;
            switch (options.direction) {
                case ProjectionDirection::Natural: added = projection.add_edge(e.src, e.dst, weight); break;
                case ProjectionDirection::Reverse: added = projection.add_edge(e.dst, e.src, weight); break;
                case ProjectionDirection::Undirected:
                    added = projection.add_edge(e.src, e.dst, weight);
                    // A self-loop gives one entry, not two.
                    if (added && e.src != e.dst) added = projection.add_edge(e.dst, e.src, weight);
                    break;
            }
            if (!added) return err(ExecError(std::move(added).error()));
        }
    }
    // Has to follow the last edge: until it runs, the entries exist only in the pending list and
    // the offsets do not cover the nodes.
    projection.finish();
    return projection;
}

}  // namespace korvel::algo
