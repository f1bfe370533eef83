#include "storage/recovery/open_and_recover.h"

#include <algorithm>

#include "core/saturating.h"
#include "core/stable_sort.h"
#include "storage/memtable/wal_entry.h"
#include "storage/protocol/manifest_load.h"
#include "storage/protocol/writer_claim.h"
#include "storage/recovery/snapshot_setting.h"
#include "storage/wal/wal_segment.h"

namespace korvel::recovery {

namespace {

uint64_t max_last_lsn(const std::vector<WalSegmentDescriptor>& segs) {
    uint64_t m = 0;
    for (const auto& d : segs) m = std::max(m, d.last_lsn);
    return m;
}

// The snapshot object is only an optimisation: any failure to get or decode it means "none".
std::optional<MemtableSnapshot> read_snapshot(const NamespaceStore& store) {
    auto got = store.store->get(store.paths.join({memtable_snapshot_format::kObjectName}));
    if (!got.ok()) return std::nullopt;
    auto snap = MemtableSnapshot::decode(got->bytes);
    if (!snap.ok()) return std::nullopt;
    return std::move(*snap);
}

}  // namespace

bool snapshot_matches(const MemtableSnapshot& snap,
                      const std::vector<WalSegmentDescriptor>& wal_segments) {
    if (!snap.binding || *snap.binding != wal_segments) return false;
    if (snap.payload_version != memtable_snapshot_format::kPayloadVersion) return false;
    if (snap.covered_lsn != max_last_lsn(wal_segments)) return false;
    for (const auto& e : snap.entries) {
        if (e.lsn > snap.covered_lsn) return false;
    }
    return !(wal_segments.empty() && !snap.entries.empty());
}

StorageResult<RecoveredState> open_and_recover(const NamespaceStore& store) {
    RecoveredState st{store, {}, {}, {}, 0, 0, false, 1, 1, 0};

    // 1. Manifest: claim an existing namespace, bootstrap a new one.
    auto loaded = manifest::load_current(store);
    if (loaded.ok()) {
        auto claimed = KORVEL_TRY(manifest::claim_writer(store));
        st.manifest = std::move(claimed.first);
        st.identity = claimed.second;
    } else if (loaded.error().is_store(ObjectStoreError::Kind::NotFound)) {
        st.manifest = KORVEL_TRY(manifest::bootstrap(store, uuid::new_v7()));
        st.identity = WriterIdentity{uuid::new_v7(), st.manifest.manifest.epoch};
    } else {
        return err(std::move(loaded).error());
    }
    const auto& segs = st.manifest.manifest.wal_segments;

    // 3. Snapshot, when it matches the manifest exactly.
    uint64_t covered = 0;
    if (auto snap = read_snapshot(store); snap && snapshot_matches(*snap, segs)) {
        for (auto& e : snap->entries) {
            st.memtable.insert(std::move(e.key), MemEntry{e.lsn, std::move(e.record)});
        }
        covered = snap->covered_lsn;
        st.highest_lsn_seen = covered;
        st.snapshot_applied = !segs.empty();
    }

    // 4. Replay what the snapshot does not cover, in seq order, reading by seq.
    std::vector<WalSegmentDescriptor> ordered = segs;
    korvel::stable_sort(ordered.begin(), ordered.end(),
                        [](const auto& a, const auto& b) { return a.seq < b.seq; });
    for (const auto& d : ordered) {
        if (d.last_lsn <= covered) continue;
        auto records = KORVEL_TRY(wal::read_segment(store, d.seq));
        uint64_t body_last = records.empty() ? 0 : records.back().lsn;
        if (body_last != d.last_lsn) {
            return err(StorageError::corrupted(
                d.path, "wal segment " + std::to_string(d.seq) + " declared last_lsn=" +
                             std::to_string(d.last_lsn) + " in manifest but body carries last_lsn=" +
                             std::to_string(body_last)));
        }
        for (const auto& rec : records) {
            if (rec.lsn <= covered) continue;
            auto entry = WalEntry::decode(rec.payload);
            if (!entry.ok()) {
                return err(StorageError::invariant("decoding the WalEntry failed: " +
                                                   entry.error().message));
            }
            if (entry->lsn != rec.lsn) {
                return err(StorageError::corrupted(
                    d.path, "wal segment " + std::to_string(d.seq) + ": WalEntry.lsn=" +
                                std::to_string(entry->lsn) + " differs from WalRecord.lsn=" +
                                std::to_string(rec.lsn)));
            }
            st.highest_lsn_seen = std::max(st.highest_lsn_seen, entry->lsn);
            st.memtable.insert(std::move(entry->key),
                               MemEntry{entry->lsn, std::move(entry->record)});
            ++st.replayed_count;
        }
    }

    // 5. Next LSN: past everything the memtable and the tables hold.
    uint64_t top = st.highest_lsn_seen;
    for (const auto& sst : st.manifest.manifest.ssts) top = std::max(top, sst.max_lsn);
    st.next_lsn = saturating_inc(top);

    // 6. Next WAL seq: past every segment object, listed or orphaned.
    auto listed = KORVEL_TRY(wal::list_segments(store));
    st.next_wal_seq = listed.empty() ? 1 : saturating_inc(listed.back().seq);

    // 7. Snapshot cadence.
    st.snapshot_every = snapshot_every_from_env();
    return st;
}

}  // namespace korvel::recovery
