#include "storage/recovery/open_and_recover.h"

#include <algorithm>

#include "core/saturating.h"
#include "core/stable_sort.h"
#include "storage/cache/fetch_pool.h"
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

// Segments read at once while replaying, and the threads reading them.
constexpr size_t kReplayWindow = 64;
constexpr size_t kReplayReaders = 8;

// Applies one segment's records past `covered` to the memtable.
StorageResult<void> replay_segment(const WalSegmentDescriptor& d,
                                   const std::vector<WalRecord>& records, uint64_t covered,
                                   RecoveredState& st) {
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
        st.memtable.insert(std::move(entry->key), MemEntry{entry->lsn, std::move(entry->record)});
        ++st.replayed_count;
    }
    return {};
}

}  // namespace

bool snapshot_matches(const MemtableSnapshot& snap,
                      const std::vector<WalSegmentDescriptor>& wal_segments) {
    // Bound to a prefix of the list: the segments after it are replayed on top. The memtable
    // always equals the replay of the list (a flush empties both), so the snapshot of a prefix
    // equals the replay of that prefix.
    if (!snap.binding || snap.binding->size() > wal_segments.size() ||
        !std::equal(snap.binding->begin(), snap.binding->end(), wal_segments.begin())) {
        return false;
    }
    if (snap.payload_version != memtable_snapshot_format::kPayloadVersion) return false;
    if (snap.covered_lsn != max_last_lsn(*snap.binding)) return false;
    for (const auto& e : snap.entries) {
        if (e.lsn > snap.covered_lsn) return false;
    }
    return !(snap.binding->empty() && !snap.entries.empty());
}

StorageResult<RecoveredState> open_and_recover(const NamespaceStore& store) {
    RecoveredState st{store, {}, {}, {}, 0, 0, false, 1, 1, 0};

    // 1. Manifest: claim an existing namespace, bootstrap a new one.
    auto loaded = manifest::load_current(store);
    if (loaded.ok()) {
        auto claimed = KORVEL_TRY(manifest::claim_writer(store, std::move(loaded).value()));
        st.manifest = std::move(claimed.first);
        st.identity = claimed.second;
    } else if (loaded.error().is_store(ObjectStoreError::Kind::NotFound)) {
        st.manifest = KORVEL_TRY(manifest::bootstrap(store, uuid::new_v7()));
        st.identity = WriterIdentity{uuid::new_v7(), st.manifest.manifest.epoch};
    } else {
        return err(std::move(loaded).error());
    }
    const auto& segs = st.manifest.manifest.wal_segments;

    // 3. Snapshot, when it was taken at a prefix of the manifest's segment list.
    uint64_t covered = 0;
    size_t first_unsnapshotted = 0;
    if (auto snap = read_snapshot(store); snap && snapshot_matches(*snap, segs)) {
        for (auto& e : snap->entries) {
            st.memtable.insert(std::move(e.key), MemEntry{e.lsn, std::move(e.record)});
        }
        covered = snap->covered_lsn;
        st.highest_lsn_seen = covered;
        st.snapshot_applied = !snap->binding->empty();
        first_unsnapshotted = snap->binding->size();
    }

    // 4. Replay the segments after the snapshot's, in seq order; they are read in parallel a
    // window at a time and applied in order.
    std::vector<WalSegmentDescriptor> ordered(segs.begin() + first_unsnapshotted, segs.end());
    korvel::stable_sort(ordered.begin(), ordered.end(),
                        [](const auto& a, const auto& b) { return a.seq < b.seq; });
    for (size_t window = 0; window < ordered.size(); window += kReplayWindow) {
        const size_t n = std::min(kReplayWindow, ordered.size() - window);
        std::vector<std::optional<StorageResult<std::vector<WalRecord>>>> read(n);
        FetchPool::shared().run(n, kReplayReaders, [&](size_t i) {
            read[i] = wal::read_segment(store, ordered[window + i].seq);
            return read[i]->ok();
        });
        for (size_t i = 0; i < n; ++i) {
            // Reading stops at the first failure: its error is the one reported.
            if (!read[i]) break;
            auto records = KORVEL_TRY(std::move(*read[i]));
            KORVEL_TRY(replay_segment(ordered[window + i], records, covered, st));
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
