/*
 * Compares the committed graph with what the current vault produces and stages a tombstone for
 * each difference. Six scans first copy node ids and edge endpoints into plain lists. Each list is
 * then checked against its keep set, and an id or pair the set lacks is tombstoned, counted and
 * passed to the batching rule. Reading ends before the first tombstone, so an intermediate commit
 * halfway through cannot change which elements are candidates.
 */
#include "markdown/vault_prune.h"

#include <vector>

#include "storage/ingest/writer_session.h"

namespace korvel::markdown {
namespace {

// Only ids are kept, one list per keep set, so the tombstone loops need neither the records nor
// the snapshot they came from.
struct Scanned {
    std::vector<NodeId> notes;
    std::vector<IdPair> links;
    std::vector<IdPair> embeds;
    std::vector<NodeId> tags;
    std::vector<IdPair> tag_links;
    std::vector<IdPair> subtags;
};

// The pair is (src, dst), the order the keep sets use as well; a swapped pair could miss its entry
// there, and an edge the vault still has would be tombstoned.
Result<std::vector<IdPair>, std::string> scan_edges(const Snapshot& snap, const std::string& type) {
    auto edges = snap.scan_edges_with_properties_outer(type);
    if (!edges) return err("scan " + type + " edges: " + edges.error().message());
    std::vector<IdPair> out;
    out.reserve(edges->size());
    for (const EdgeRecord& e : *edges) out.emplace_back(e.src, e.dst);
    return out;
}

Result<std::vector<NodeId>, std::string> node_ids(StorageResult<std::vector<NodeRecord>> nodes,
                                                  const std::string& label) {
    if (!nodes) return err("scan " + label + " nodes: " + nodes.error().message());
    std::vector<NodeId> out;
    out.reserve(nodes->size());
    for (const NodeRecord& n : *nodes) out.push_back(n.id);
    return out;
}

// The six scans, in their order, on one snapshot of the committed state; the snapshot is
// released before anything is staged.
Result<Scanned, std::string> scan(const WriterSession& session, const VaultLoadOptions& options) {
    Snapshot snap = session.snapshot();
    Scanned s;
    auto notes = node_ids(snap.scan_label_with(std::vector<std::string>{"key"}, options.label, {}),
                          options.label);
    if (!notes) return err(std::move(notes.error()));
    s.notes = std::move(*notes);
    auto links = scan_edges(snap, options.edge_type);
    if (!links) return err(std::move(links.error()));
    s.links = std::move(*links);
    auto embeds = scan_edges(snap, kEmbedsType);
    if (!embeds) return err(std::move(embeds.error()));
    s.embeds = std::move(*embeds);
    auto tags = node_ids(snap.scan_label(kTagLabel), kTagLabel);
    if (!tags) return err(std::move(tags.error()));
    s.tags = std::move(*tags);
    auto tagged = scan_edges(snap, kTaggedType);
    if (!tagged) return err(std::move(tagged.error()));
    s.tag_links = std::move(*tagged);
    auto subtags = scan_edges(snap, kSubtagOfType);
    if (!subtags) return err(std::move(subtags.error()));
    s.subtags = std::move(*subtags);
    return s;
}

}  // namespace

// With committed notes 1, 2, 3 and keep.notes holding 1 and 3, only 2 is tombstoned. An empty keep
// set tombstones its whole list.
Result<void, std::string> prune_vault_graph(WriterSession& session, const VaultLoadOptions& options,
                                            const VaultKeepSets& keep, uint64_t& staged,
                                            VaultLoadReport& report) {
    auto scanned = scan(session, options);
    if (!scanned) return err(std::move(scanned.error()));
    const Scanned& s = *scanned;

    // The write is counted before the batching rule runs, because that rule expects it in
    // `staged`: at 999 with commit_every 1000 this write makes 1000, so the rule commits and
    // starts again from 0. A failed tombstone returns before either counter moves.
    auto counted = [&](const StorageResult<uint64_t>& r, uint64_t& counter) -> Result<void, std::string> {
        if (!r) return err(r.error().message());
        ++counter;
        ++staged;
        return maybe_commit_batch(session, options, staged, report);
    };
    // The session's node tombstone also releases the node's unique-constraint values.
    auto nodes = [&](const std::vector<NodeId>& ids, const IdSet& kept, uint64_t& counter)
        -> Result<void, std::string> {
        for (const NodeId& id : ids) {
            if (kept.contains(id)) continue;
            auto r = counted(session.tombstone_node(id), counter);
            if (!r) return r;
        }
        return {};
    };
    auto edges = [&](const std::string& type, const std::vector<IdPair>& pairs, const PairSet& kept,
                     uint64_t& counter) -> Result<void, std::string> {
        for (const IdPair& e : pairs) {
            if (kept.contains(e)) continue;
            auto r = counted(session.tombstone_edge(type, e.first, e.second), counter);
            if (!r) return r;
        }
        return {};
    };
    // An edge of a note tombstoned here is still in the lists taken earlier, so it gets its own
    // tombstone and count in its own step.
    if (auto r = nodes(s.notes, keep.notes, report.notes_pruned); !r) return r;
    if (auto r = edges(options.edge_type, s.links, keep.links, report.links_pruned); !r) return r;
    if (auto r = edges(kEmbedsType, s.embeds, keep.embeds, report.embeds_pruned); !r) return r;
    if (auto r = nodes(s.tags, keep.tags, report.tags_pruned); !r) return r;
    if (auto r = edges(kTaggedType, s.tag_links, keep.tag_links, report.tag_links_pruned); !r) return r;
    if (auto r = edges(kSubtagOfType, s.subtags, keep.subtags, report.subtag_edges_pruned); !r) return r;
    return {};
}

}  // namespace korvel::markdown
