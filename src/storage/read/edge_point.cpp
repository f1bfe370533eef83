// Edge-point lookups: the memtable, then the forward tables newest first, each probed once for
// all its pending keys through its edge-point index or, when that cannot be used, its table.
#include "storage/read/edge_point.h"

#include <algorithm>

#include "core/profile.h"
#include "storage/paths.h"
#include "storage/read/pinned_paged_source.h"
#include "storage/read/snapshot.h"
#include "storage/sst/edges/edge_format.h"
#include "storage/sst/edges/edge_point_record.h"
#include "storage/sst/paged_index/edge_point_json.h"
#include "storage/sst/paged_index/paged_lookup.h"
#include "storage/sst/paged_index/paged_source.h"

namespace korvel {

namespace {

// An indexed table and its index share a path up to these suffixes, so the index path comes from
// swapping one for the other: t.ep.csr gives t.epidx.
constexpr std::string_view kIndexedSuffix = ".ep.csr";
constexpr std::string_view kIndexSuffix = ".epidx";

// Where the client's cache set keeps the edge-point probe statistics: the probe count, then the
// running totals of pages read, leaf entries decoded and bytes read.
constexpr size_t kProbeCounters[4] = {37, 38, 39, 40};

// Failures that only make an accelerator unusable: the question goes to the table instead.
bool tolerated(const StorageError& e) {
    // Any other failure, such as a store error of a different kind, goes back to the caller and
    // ends the lookup.
    return e.is<storage_error::Corrupted>() || e.is<storage_error::Invariant>() ||
           e.is_store(ObjectStoreError::Kind::NotFound) || e.is_store(ObjectStoreError::Kind::Precondition);
}

StorageError invalid(std::string text) { return StorageError::invariant(text); }

}  // namespace

// The 16 bytes of src come before those of dst, so byte order equals the order of the key's
// comparison and an ascending list of keys stays ascending once encoded.
std::string EdgePointKey::bytes() const {
    std::string out;
    out.reserve(32);
    out.append(src.as_bytes());
    out.append(dst.as_bytes());
    return out;
}

namespace edge_point {

// The fields sit at fixed offsets: magic at 0, LSN at 4, flags at 12, payload length at 13 and
// checksum at 17, with the payload after the header. The size test comes first because the later
// reads index into the header without checking again.
StorageResult<EdgePointValue> decode_value(std::string_view b, bool with_properties) {
    if (b.size() < kRecordHeaderLen || b.substr(0, 4) != kRecordMagic) {
        return err(invalid("invalid edge-point value header"));
    }
    EdgePointValue v;
    v.lsn = le::load_n(b.data() + 4, 8);
    const auto flags = static_cast<uint8_t>(b[12]);
    if (flags > 1) {
        static constexpr char kHex[] = "0123456789abcdef";
        // The flag byte is printed as two lowercase digits, high half first: 31 reads as 0x1f.
        return err(invalid(std::string("edge-point value has unknown flags 0x") + kHex[flags >> 4] +
                           kHex[flags & 0xF]));
    }
    const uint64_t length = le::load_n(b.data() + 13, 4);
    // The size test above keeps this subtraction from wrapping. The match must be exact, so
    // trailing bytes are refused as well as a short payload.
    if (b.size() - kRecordHeaderLen != length) return err(invalid("edge-point property payload length mismatch"));
    const std::string_view payload = b.substr(kRecordHeaderLen);
    // The 13 bytes from offset 4 are the LSN, flags and length, so the sum covers those and the
    // payload but not the magic. It is verified even when the caller wants no properties.
    if (record_checksum(b.substr(4, 13), payload) != le::load_n(b.data() + 17, 4)) {
        return err(invalid("edge-point value checksum mismatch"));
    }
    v.tombstone = flags == 1;
    if (v.tombstone) {
        if (length != 0) return err(invalid("edge-point tombstone carries a property payload"));
        return v;
    }
    if (with_properties) {
        auto map = decode_properties_json(payload);
        if (!map) return err(decode_error(map.error()));
        v.properties = std::move(*map);
    }
    return v;
}

}  // namespace edge_point

// An empty optional sends the caller to the table. An engaged but empty list is a real answer: the
// index was usable and holds none of the pending keys.
StorageResult<std::optional<EdgePointVersions>> EdgeReads::probe_edge_point_index(
    const SstDescriptor& d, const std::vector<EdgePointKey>& pending, bool with_properties) const {
    using Out = std::optional<EdgePointVersions>;
    // Needs a path that ends in the indexed suffix, which probe_edge_point_sst tests before
    // calling; on a shorter path the length subtraction would wrap.
    const std::string relative =
        d.path.substr(0, d.path.size() - kIndexedSuffix.size()) + std::string(kIndexSuffix);
    auto source = self().head_sidecar(self().location_of(relative), std::nullopt);
    if (!source) {
        if (tolerated(source.error())) return Out();
        return err(std::move(source).error());
    }
    std::vector<std::string> keys;
    keys.reserve(pending.size());
    for (const auto& k : pending) keys.push_back(k.bytes());
    auto found = paged_index::lookup(std::nullopt, PinnedPagedRangeSource(std::move(*source)), keys, 0,
                                     PagedIndexKind::EdgePoint);
    if (!found) {
        if (tolerated(found.error())) return Out();
        return err(std::move(found).error());
    }
    // An index that does not describe exactly this table's rows is not trusted.
    if (found->report.entry_count != d.row_count) return Out();
    // Counted only once the entry count has matched, so a probe given up earlier adds nothing,
    // while one discarded below for a bad value has already been counted.
    if (self().sst_cache_) {
        auto& c = self().sst_cache_->counters().values;
        c[kProbeCounters[0]].fetch_add(1, std::memory_order_relaxed);
        c[kProbeCounters[1]].fetch_add(found->report.pages_read, std::memory_order_relaxed);
        c[kProbeCounters[2]].fetch_add(found->report.leaf_entries, std::memory_order_relaxed);
        c[kProbeCounters[3]].fetch_add(found->report.bytes_read, std::memory_order_relaxed);
    }
    EdgePointVersions versions;
    versions.reserve(found->values.size());
    for (const auto& [key, value] : found->values) {
        auto src = NodeId::from_bytes(std::string_view(key).substr(0, 16));
        // Taking the part from byte 16 throws on a key shorter than that, so the length is tested
        // first; any length but 32 leaves dst empty and gives up the index.
        auto dst = key.size() == 32 ? NodeId::from_bytes(std::string_view(key).substr(16)) : std::nullopt;
        if (!src || !dst) return Out();  // "edge-point paged-index key is not 32 bytes"
        // One bad value discards the whole index of this table, good values included.
        auto v = edge_point::decode_value(value, with_properties);
        if (!v) return Out();
        EdgePointLookupResult r{v->lsn, EdgePointLookupResult::Tombstone{}};
        if (!v->tombstone) r.payload = EdgePointLookupResult::Properties{std::move(v->properties)};
        versions.emplace_back(EdgePointKey{*src, *dst}, std::move(r));
    }
    return Out(std::move(versions));
}

StorageResult<EdgePointVersions> EdgeReads::probe_edge_table(const SstDescriptor& d,
                                                            const std::vector<EdgePointKey>& pending) const {
    // The bloom is asked once per distinct src; pending keys are ascending, so srcs are grouped.
    std::vector<NodeId> admitted;
    for (const auto& k : pending) {
        if (!admitted.empty() && admitted.back() == k.src) continue;
        if (KORVEL_TRY(self().load_bloom(d, k.src))) admitted.push_back(k.src);
    }
    EdgePointVersions versions;
    // When the bloom filter rules out every src, the table is never opened.
    if (admitted.empty()) return versions;
    const std::string location = self().location_of(d.path);
    auto reader = KORVEL_TRY(fetch_paged_edge_reader(location));
    for (const auto& k : pending) {
        // The srcs were admitted from ascending keys, so the list is sorted, as the binary search
        // requires.
        if (!std::binary_search(admitted.begin(), admitted.end(), k.src)) continue;
        auto row = KORVEL_TRY(reader->point_lookup(k.src, k.dst));
        if (!row) continue;
        EdgePointLookupResult r{row->lsn, EdgePointLookupResult::Tombstone{}};
        // A live row is recorded only as its table and position. The properties are read at the
        // end of the batch, and only if no newer version replaces the row.
        if (!row->tombstone) r.payload = EdgePointLookupResult::EdgeTableRow{location, row->edge_position};
        versions.emplace_back(k, std::move(r));
    }
    return versions;
}

StorageResult<EdgePointVersions> EdgeReads::probe_edge_point_sst(const SstDescriptor& d,
                                                                const std::vector<EdgePointKey>& pending,
                                                                bool with_properties) const {
    const bool indexed = d.kind == SstKind::EdgesFwd && d.path.size() >= kIndexedSuffix.size() &&
                         d.path.ends_with(kIndexedSuffix);
    if (indexed) {
        // An engaged result is final even when empty; the table is read only when the index could
        // not be used.
        auto versions = KORVEL_TRY(probe_edge_point_index(d, pending, with_properties));
        if (versions) return std::move(*versions);
    }
    return probe_edge_table(d, pending);
}

StorageResult<std::vector<std::optional<EdgeRecord>>> EdgeReads::batch_edge_point_lookup_via_sst(
    const std::string& edge_type, const std::vector<EdgePointKey>& keys, bool with_properties) const {
    ProfileGuard scope("Snapshot::batch_edge_point_lookup_via_sst");
    std::vector<std::optional<EdgeRecord>> out;
    if (keys.empty()) return out;
    // The work runs on sorted distinct keys, while the request keeps its order and repeats until
    // the answers are copied out at the end.
    std::vector<EdgePointKey> distinct = keys;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());

    std::map<EdgePointKey, std::optional<EdgePointLookupResult>> results;
    // The comparison is strict, so on equal LSNs the version offered first stays. The memtable is
    // offered before any table and so wins ties: a held LSN 9 survives a table's 9 but yields to
    // its 12.
    auto offer = [&](const EdgePointKey& k, EdgePointLookupResult v) {
        auto& slot = results[k];
        if (!slot || slot->lsn < v.lsn) slot = std::move(v);
    };
    for (const auto& k : distinct) {
        // Each distinct key gets a slot even when nothing is found, so the answer loop below also
        // covers missing edges.
        results.emplace(k, std::nullopt);
        const MemKey key = MemKey::edge(edge_type, k.src, k.dst);
        const MemEntry* committed = self().memtable_->get(key);
        const MemEntry* staged = self().overlay_ ? self().overlay_->get(key) : nullptr;
        // The staged entry wins a tie with the committed one; the result is null when neither map
        // holds the edge.
        const MemEntry* e = staged && (!committed || staged->lsn >= committed->lsn) ? staged : committed;
        if (e == nullptr) continue;
        EdgePointLookupResult v{e->lsn, EdgePointLookupResult::Tombstone{}};
        if (!e->is_tombstone()) {
            PropertyMap props;
            if (with_properties) props = KORVEL_TRY(edges::record_properties(*e));
            v.payload = EdgePointLookupResult::Properties{std::move(props)};
        }
        offer(k, std::move(v));
    }

    std::map<size_t, std::vector<EdgePointKey>> work;
    // Keys are visited in ascending order, so the list of each table is ascending too, which
    // probe_edge_table relies on.
    for (const auto& k : distinct) {
        for (size_t p : self().candidate_ssts(SstKind::EdgesFwd, edge_type, k.src)) work[p].push_back(k);
    }
    const auto& ssts = self().manifest().ssts;
    std::vector<size_t> order;
    for (const auto& [p, ks] : work) order.push_back(p);
    // Newest tables first, so a key settled there never reaches an older table.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (ssts[a].max_lsn != ssts[b].max_lsn) return ssts[a].max_lsn > ssts[b].max_lsn;
        // Among tables with the same greatest LSN the later position in the manifest goes first,
        // so the order is fixed.
        return a > b;
    });
    for (size_t p : order) {
        const SstDescriptor& d = ssts[p];
        std::vector<EdgePointKey> pending;
        for (const auto& k : work[p]) {
            const auto& v = results[k];
            // A table is asked only if it could hold something newer. With a version at LSN 50 in
            // hand, tables whose greatest LSN is 40 or 50 are skipped and one at 60 is probed. A
            // tombstone settles a key just as a live version does.
            if (!v || v->lsn < d.max_lsn) pending.push_back(k);
        }
        if (pending.empty()) continue;
        // The read's limits are checked before each table that is probed; tables with nothing
        // pending cost no check.
        KORVEL_TRY(self().read_context().check());
        for (auto& [k, v] : KORVEL_TRY(probe_edge_point_sst(d, pending, with_properties))) {
            offer(k, std::move(v));
        }
    }

    const std::vector<std::string> declared = with_properties ? declared_edge_properties(edge_type)
                                                              : std::vector<std::string>{};
    std::map<EdgePointKey, std::optional<EdgeRecord>> answers;
    for (auto& [k, v] : results) {
        std::optional<EdgeRecord>& answer = answers[k];
        // A deleted edge and one never found both leave the answer empty.
        if (!v || std::holds_alternative<EdgePointLookupResult::Tombstone>(v->payload)) continue;
        EdgeRecord rec{edge_type, k.src, k.dst, {}, v->lsn};
        if (auto* props = std::get_if<EdgePointLookupResult::Properties>(&v->payload)) {
            rec.properties = std::move(props->map);
        } else if (with_properties) {
            const auto& row = std::get<EdgePointLookupResult::EdgeTableRow>(v->payload);
            // The probe opened this reader through the same cache, so it is opened again only if
            // it has been dropped since.
            auto reader = KORVEL_TRY(fetch_paged_edge_reader(row.location));
            if (row.ordinal == UINT64_MAX) return err(StorageError::invariant("edge point row range overflows u64"));
            // The range holds one row, so its properties are at index 0 of the columns: ordinal 7
            // reads 7 up to 8. The guard above keeps the end from wrapping to 0.
            auto columns = KORVEL_TRY(edges::read_row_columns(*reader, declared, row.ordinal, row.ordinal + 1));
            rec.properties = KORVEL_TRY(edges::row_properties(columns, 0));
        }
        answer = std::move(rec);
    }
    out.reserve(keys.size());
    // Answers are copied, not moved, because a key repeated in the request must get the same edge
    // each time.
    for (const auto& k : keys) out.push_back(answers[k]);
    return out;
}

StorageResult<bool> EdgeReads::edge_exists(const std::string& edge_type, const NodeId& src,
                                          const NodeId& dst) const {
    // One key yields one answer, so at(0) exists even for a missing edge, and no properties are
    // decoded.
    auto answers = KORVEL_TRY(batch_edge_point_lookup_via_sst(edge_type, {EdgePointKey{src, dst}}, false));
    return answers.at(0).has_value();
}

StorageResult<std::optional<EdgeRecord>> EdgeReads::lookup_edge_inner(const std::string& edge_type,
                                                                     const NodeId& src,
                                                                     const NodeId& dst) const {
    auto answers = KORVEL_TRY(batch_edge_point_lookup_via_sst(edge_type, {EdgePointKey{src, dst}}, true));
    return std::move(answers.at(0));
}

StorageResult<std::optional<EdgeRecord>> EdgeReads::lookup_edge(const std::string& edge_type,
                                                               const NodeId& src, const NodeId& dst) const {
    return lookup_edge_inner(edge_type, src, dst);
}

}  // namespace korvel
