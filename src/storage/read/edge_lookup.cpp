// Edge lookups of one node: through the edge tables, through the process adjacency, and the
// sorted partner lists of joins. Memtable versions are offered first, so they win ties.
#include <algorithm>

#include "core/profile.h"
#include "storage/cache/cache_env.h"
#include "storage/cache/range_source.h"
#include "storage/read/edge_rows.h"
#include "storage/read/snapshot.h"
#include "storage/sst/bloom/bloom_filter.h"

namespace korvel {

namespace {

// Relationships of one node decoded between two looks at the read's limits: a node with millions
// of them takes seconds.
constexpr uint64_t kEdgesPerCheck = 4096;

SstKind edge_kind(bool incoming) { return incoming ? SstKind::EdgesInv : SstKind::EdgesFwd; }

// The key's other endpoint when the key is an edge of the type anchored at the node.
std::optional<NodeId> partner_of(const MemKey& key, const std::string& edge_type,
                                 const NodeId& node, bool incoming) {
    // For an edge from A to B, an outgoing lookup at A yields B and an incoming lookup at B yields
    // A. An incoming lookup at A yields nothing for that edge, unless A and B are the same node.
    if (!key.is_edge() || key.edge_type != edge_type) return std::nullopt;
    if ((incoming ? key.dst : key.src) != node) return std::nullopt;
    return incoming ? key.src : key.dst;
}

EdgeRecord make_record(const std::string& edge_type, const NodeId& node, const NodeId& partner,
                       bool incoming, PropertyMap properties, uint64_t lsn) {
    // Callers think in terms of node and partner; here the pair is put back into the edge's own
    // direction, so an incoming lookup has the partner as its source.
    auto [src, dst] = edges::endpoints(node, partner, incoming);
    return EdgeRecord{edge_type, src, dst, std::move(properties), lsn};
}

}  // namespace

// Names keep the order of the schema's property list. A type the manifest does not know gives an
// empty list, not an error.
std::vector<std::string> EdgeReads::declared_edge_properties(const std::string& edge_type) const {
    std::vector<std::string> names;
    const auto& types = self().manifest().schema.edge_types;
    if (auto it = types.find(edge_type); it != types.end()) {
        for (const auto& p : it->second.properties) names.push_back(p.name);
    }
    return names;
}

// Adds the memtable's versions of the node's edges to the merge, walking the committed map and
// then the overlay. One partner may be offered several times; the merge settles which version
// counts. A record that does not decode fails the whole lookup.
StorageResult<void> EdgeReads::offer_memtable_edges(const std::string& edge_type, const NodeId& node,
                                                   bool incoming,
                                                   edges::VersionMerge<NodeId>& merge) const {
    auto it = memtable_edges(edge_type, node, incoming);
    while (auto item = KORVEL_TRY(it.next_checked())) {
        auto partner = partner_of(*item->key, edge_type, node, incoming);
        if (!partner) continue;
        const MemEntry& e = *item->entry;
        if (e.is_tombstone()) {
            // A deletion is offered like any other version. If it were skipped, an older table
            // version of the same edge would come back as live.
            merge.offer(*partner, e.lsn, std::nullopt);
            continue;
        }
        auto props = KORVEL_TRY(edges::record_properties(e));
        merge.offer(*partner, e.lsn, make_record(edge_type, node, *partner, incoming, std::move(props), e.lsn));
    }
    return {};
}

StorageResult<std::vector<EdgeRecord>> EdgeReads::edge_lookup_via_sst(const std::string& edge_type,
                                                                     const NodeId& node,
                                                                     bool incoming) const {
    // Collects memtable versions and then each admitted table's rows in one merge, decoding
    // properties as it goes. The result can be taken only after the last table, because a later
    // table may hold a newer version or a deletion.
    ProfileGuard scope("Snapshot::edge_lookup_via_sst");
    edges::VersionMerge<NodeId> merge;
    KORVEL_TRY(offer_memtable_edges(edge_type, node, incoming, merge));
    const std::vector<std::string> declared = declared_edge_properties(edge_type);
    KORVEL_TRY(for_each_key_rows(edge_type, node, incoming, [&](const PagedEdgeReader& reader,
                                                                const KeyEdgeRows& rows) -> StorageResult<void> {
        // The node's edges occupy consecutive rows of the table. With first_edge 100 and three
        // partners, end is 103 and the columns cover rows 100 to 102, while j runs from 0 to 2
        // within them.
        const uint64_t count = rows.partners.size();
        uint64_t end = 0;
        // A wrapped sum would give an end below the start, so such a range is reported as a broken
        // invariant instead of being read.
        if (__builtin_add_overflow(rows.first_edge, count, &end)) {
            return err(StorageError::invariant("edge lookup row range overflows u64"));
        }
        // The property columns are read once for the whole run, not once per edge.
        const auto columns = KORVEL_TRY(edges::read_row_columns(reader, declared, rows.first_edge, end));
        for (uint64_t j = 0; j < count; ++j) {
            // The first check falls at j = 4095, the next at 8191. Shorter runs rely on the check
            // made before each table is opened.
            if (j % kEdgesPerCheck == kEdgesPerCheck - 1) KORVEL_TRY(self().read_context().check());
            const NodeId& partner = rows.partners[j];
            const uint64_t lsn = rows.lsns[j];
            if (rows.tombstones[j]) {
                merge.offer(partner, lsn, std::nullopt);
                continue;
            }
            auto props = KORVEL_TRY(edges::row_properties(columns, j));
            merge.offer(partner, lsn, make_record(edge_type, node, partner, incoming, std::move(props), lsn));
        }
        return {};
    }));
    // The merge map is keyed by partner, so its order is already the result order.
    return std::move(merge).live();
}

// The manifest version is part of the key, so an adjacency built from one set of tables is not
// found by a snapshot of another version. The store instance and prefix keep equal edge types of
// different databases apart in the process-wide cache.
AdjacencyKey EdgeReads::adjacency_key(const std::string& edge_type, bool incoming) const {
    return AdjacencyKey{edge_type, self().prefix_, self().manifest().version, static_cast<uint8_t>(incoming ? 1 : 0),
                        RangeCache::store_instance_id(self().store_.store)};
}

// Looks first in the snapshot's own memo and then in the shared cache, which builds on a miss. The
// raw pointer returned stays valid because the memo entry keeps ownership; dropping entries while
// a lookup runs would leave it dangling.
StorageResult<const Adjacency*> EdgeReads::adjacency_of(const std::string& edge_type, bool incoming) const {
    {
        // The lock covers the search alone and is released before the build, so a long build does
        // not hold up lookups of types already in the memo.
        std::lock_guard lock(self().memos_.adjacency->mu);
        for (const auto& [type, in, adjacency] : self().memos_.adjacency->entries) {
            if (in == incoming && type == edge_type) return adjacency.get();
        }
    }
    ProfileGuard scope("AdjacencyCache::get_or_build");
    // Whole objects come from and go to the client's cache set under the keys reads use.
    WholeObjectSource objects;
    // Without a client cache both callbacks stay empty. With one, the lambdas hold their own copy
    // of the cache handle.
    if (self().sst_cache_) {
        objects.lookup = [cache = self().sst_cache_](const std::string& key) { return cache->get_object_bytes(key); };
        objects.offer = [cache = self().sst_cache_](const std::string& key, const SharedBytes& bytes) {
            cache->insert_object_bytes(key, bytes);
        };
    }
    auto adjacency = KORVEL_TRY(self().adjacency_->get_or_build(adjacency_key(edge_type, incoming), [&] {
        // The manifest is copied inside the callback, so a lookup that needs no build does not pay
        // for it.
        const Manifest copy = self().manifest();
        return adjacency::build_adjacency(copy, self().store_.paths, self().store_.store, objects, edge_type, incoming ? 1 : 0);
    }));
    // Two threads that both missed may each append the same type and direction. That is harmless:
    // the search takes the first match, and both entries keep their adjacency alive.
    std::lock_guard lock(self().memos_.adjacency->mu);
    self().memos_.adjacency->entries.emplace_back(edge_type, incoming, adjacency);
    return adjacency.get();
}

// Merges the memtable's versions with a single run of the adjacency, in place of opening each
// candidate table.
StorageResult<std::vector<EdgeRecord>> EdgeReads::edge_lookup_via_csr(const std::string& edge_type,
                                                                     const NodeId& node,
                                                                     bool incoming) const {
    ProfileGuard scope("Snapshot::edge_lookup_via_csr");
    const Adjacency* adjacency = KORVEL_TRY(adjacency_of(edge_type, incoming));
    edges::VersionMerge<NodeId> merge;
    KORVEL_TRY(offer_memtable_edges(edge_type, node, incoming, merge));
    // No run means the adjacency has nothing for this node, and the memtable versions alone decide
    // the result. Deletions inside a run are offered with their LSN, as in the table path.
    if (auto run = adjacency->partners_of(node)) {
        for (size_t i = 0; i < run->size(); ++i) {
            if (i % kEdgesPerCheck == kEdgesPerCheck - 1) KORVEL_TRY(self().read_context().check());
            const NodeId& partner = run->partner(i);
            const uint64_t lsn = run->lsn(i);
            if (run->tombstone(i)) {
                merge.offer(partner, lsn, std::nullopt);
            } else {
                // The adjacency keeps no properties: a table version comes back without them.
                merge.offer(partner, lsn, make_record(edge_type, node, partner, incoming, {}, lsn));
            }
        }
    }
    return std::move(merge).live();
}

// Both are needed: the snapshot must have been given a cache, and the use of it must be switched
// on.
bool EdgeReads::adjacency_path() const { return self().adjacency_ && self().adjacency_on_; }

// The path affects more than speed. Through the adjacency, edges whose newest version lies in a
// table arrive with empty properties, while those from the memtable keep theirs.
StorageResult<std::vector<EdgeRecord>> EdgeReads::edge_lookup(const std::string& edge_type,
                                                             const NodeId& node, bool incoming) const {
    if (adjacency_path()) return edge_lookup_via_csr(edge_type, node, incoming);
    return edge_lookup_via_sst(edge_type, node, incoming);
}

StorageResult<std::vector<EdgeRecord>> EdgeReads::out_edges(const std::string& edge_type,
                                                           const NodeId& src) const {
    return edge_lookup(edge_type, src, false);
}

StorageResult<std::vector<EdgeRecord>> EdgeReads::in_edges(const std::string& edge_type,
                                                          const NodeId& dst) const {
    return edge_lookup(edge_type, dst, true);
}

// Needs just partners, LSNs and tombstone flags, so no property column is read. Deleted rows go in
// as not alive, so that they can override older versions.
StorageResult<void> EdgeReads::sst_partners(const std::string& edge_type, const NodeId& node,
                                           bool incoming, PartnerMap& partners) const {
    return for_each_key_rows(edge_type, node, incoming, [&](const PagedEdgeReader&, const KeyEdgeRows& rows) {
        for (size_t i = 0; i < rows.partners.size(); ++i) {
            offer_partner(partners, rows.partners[i], rows.lsns[i], rows.tombstones[i] == 0);
        }
        return StorageResult<void>();
    });
}

StorageResult<void> EdgeReads::for_each_key_rows(const std::string& edge_type, const NodeId& node, bool incoming,
                                                const KeyRowsFn& each) const {
    // Tables are read one at a time in candidate order; only those whose range and bloom
    // admit the node are opened. Every bloom places the node by one hash, and their blocks are
    // fetched together first: with many tables these tests are most of a warm lookup.
    const std::vector<size_t> positions = self().candidate_ssts(edge_kind(incoming), edge_type, node);
    // The hash is computed once and reused for each candidate's bloom, by the prefetch and by the
    // loop below.
    const uint64_t hash = BloomFilter::key_hash(node.as_bytes());
    self().prefetch_listed_blooms(positions, hash);
    for (size_t position : positions) {
        // The deadline guards reads of the store: a kept bloom's answer needs none.
        const TableMemo* memo = self().table_memo(position);
        // There are three outcomes: false skips the table, true opens it, and no value means that
        // no kept bloom could answer, so it has to be loaded.
        std::optional<bool> admitted = memo ? memo->bloom_admits(position, hash) : std::nullopt;
        if (admitted == false) continue;
        KORVEL_TRY(self().read_context().check());
        // Here !admitted means that there is no answer yet, not that the answer was false; false
        // has already been skipped above.
        if (!admitted && !KORVEL_TRY(self().load_bloom(self().manifest().ssts[position], node))) continue;
        auto reader = KORVEL_TRY(listed_edge_reader(position));
        auto rows = KORVEL_TRY(reader->read_edge_metadata(node));
        // A bloom can admit a node that the table does not hold. Then there are no rows and the
        // callback is not called. An error from the callback ends the walk.
        if (rows) KORVEL_TRY(each(*reader, *rows));
    }
    return {};
}

// Keeps the highest LSN per partner, and on a tie the version offered first. After (7, alive), an
// offer of (7, dead) changes nothing, while (9, dead) replaces it. This is why callers must offer
// the memtable before the tables.
void EdgeReads::offer_partner(PartnerMap& partners, const NodeId& partner, uint64_t lsn, bool alive) {
    auto [it, fresh] = partners.try_emplace(partner, lsn, alive);
    if (!fresh && it->second.first < lsn) it->second = {lsn, alive};
}

// Computes the live partners from keys, LSNs and tombstones, without building edge records.
// Setting skip_adjacency forces the table path even when the adjacency is on.
StorageResult<std::vector<NodeId>> EdgeReads::sorted_partners(const std::string& edge_type,
                                                             const NodeId& node, bool incoming,
                                                             bool skip_adjacency) const {
    ProfileGuard scope("Snapshot::sorted_partners");
    PartnerMap partners;
    // Liveness only: records are never decoded here, so a bad record still counts as live.
    auto it = memtable_edges(edge_type, node, incoming);
    // This walk uses the unchecked iterator, so it does not look at the deadline between entries.
    while (auto item = it.next()) {
        if (auto partner = partner_of(*item->key, edge_type, node, incoming)) {
            offer_partner(partners, *partner, item->entry->lsn, !item->entry->is_tombstone());
        }
    }
    if (!skip_adjacency && adjacency_path()) {
        const Adjacency* adjacency = KORVEL_TRY(adjacency_of(edge_type, incoming));
        auto run = adjacency->partners_of(node);
        // The shortcut needs an empty map, not just one without live partners: a deletion in the
        // memtable must still be merged against the run.
        if (run && partners.empty()) {
            // Nothing in the memtable: the run is the answer, already ascending and unique.
            std::vector<NodeId> out;
            out.reserve(run->size());
            for (size_t i = 0; i < run->size(); ++i) {
                if (!run->tombstone(i)) out.push_back(run->partner(i));
            }
            return out;
        }
        if (run) {
            // With memtable versions present, the run joins the map, and its LSNs decide partner
            // by partner.
            for (size_t i = 0; i < run->size(); ++i) {
                offer_partner(partners, run->partner(i), run->lsn(i), !run->tombstone(i));
            }
        }
    } else {
        KORVEL_TRY(sst_partners(edge_type, node, incoming, partners));
    }
    std::vector<NodeId> out;
    out.reserve(partners.size());
    for (const auto& [partner, version] : partners) {
        // Dead partners are dropped only at the end. Removing them earlier would let an older live
        // version be inserted again.
        if (version.second) out.push_back(partner);
    }
    return out;
}

// Returns one count per entry of nodes, in the same order. With the adjacency it counts in bulk
// and then corrects the nodes that the memtable touches; otherwise it builds each node's partner
// list and takes its size.
StorageResult<std::vector<uint64_t>> EdgeReads::partner_counts(const std::string& edge_type,
                                                              std::span<const NodeId> nodes, bool incoming,
                                                              bool skip_adjacency) const {
    ProfileGuard scope("Snapshot::partner_counts");
    std::vector<uint64_t> counts(nodes.size(), 0);
    if (skip_adjacency || !adjacency_path()) {
        for (size_t i = 0; i < nodes.size(); ++i) {
            counts[i] = KORVEL_TRY(sorted_partners(edge_type, nodes[i], incoming, true)).size();
        }
        return counts;
    }
    const Adjacency* adjacency = KORVEL_TRY(adjacency_of(edge_type, incoming));
    adjacency->live_counts(nodes, counts);
    // A memtable entry may add a partner, delete one or rewrite one already counted, so the bulk
    // count cannot be adjusted by arithmetic. If a run holds A, B and C and the memtable rewrites
    // B, the count stays 3; the touched node is therefore merged in full.
    const std::vector<bool> touched = memtable_touches(edge_type, nodes, incoming);
    for (size_t i = 0; i < nodes.size(); ++i) {
        // Passing false lets this call use the adjacency again, which adjacency_of now finds in
        // the snapshot's memo.
        if (touched[i]) counts[i] = KORVEL_TRY(sorted_partners(edge_type, nodes[i], incoming, false)).size();
    }
    return counts;
}

// Wraps the partner list in edge records, reading through the tables even when the adjacency is
// on. Properties are empty and the LSN is 0 in each record, so the results cannot be used to
// compare versions.
StorageResult<std::vector<EdgeRecord>> EdgeReads::expand_sorted_partners(const std::string& edge_type,
                                                                      const NodeId& node, bool incoming) const {
    auto partners = KORVEL_TRY(sorted_partners(edge_type, node, incoming, true));
    std::vector<EdgeRecord> out;
    out.reserve(partners.size());
    for (const NodeId& p : partners) out.push_back(make_record(edge_type, node, p, incoming, {}, 0));
    return out;
}

}  // namespace korvel
