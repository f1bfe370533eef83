#include "storage/recovery/open_and_recover.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "core/hash.h"
#include "core/query_deadline.h"
#include "core/saturating.h"
#include "core/stable_sort.h"
#include "core/runtime/fetch_pool.h"
#include "storage/memtable/wal_entry.h"
#include "storage/protocol/manifest_load.h"
#include "storage/protocol/writer_claim.h"
#include "storage/recovery/snapshot_setting.h"
#include "storage/wal/wal_segment.h"

namespace korvel::recovery {

namespace {

// Entries decoded or applied between two checks of the caller's limits (Ctrl-C of the open).
constexpr size_t kEntriesPerCheck = 4096;

// Runs a batch on the shared pool with the calling thread's limits installed on every thread of
// it: the pool's workers have none of their own, and a replay cut short is only thrown away.
void run_with_limits(size_t n, size_t width, const std::function<bool(size_t)>& body) {
    const query_deadline::Limits limits = query_deadline::installed();
    FetchPool::shared().run(n, width, [&](size_t i) {
        const query_deadline::Scope scope(limits);
        return body(i);
    });
}

uint64_t max_last_lsn(std::span<const WalSegmentDescriptor> segs) {
    uint64_t m = 0;
    for (const auto& d : segs) m = std::max(m, d.last_lsn);
    return m;
}

// The checks of snapshot_matches that do not look at the entries themselves: bound to a prefix
// of the list (the segments after it are replayed on top). The memtable always equals the
// replay of the list (a flush empties both), so the snapshot of a prefix equals the replay of
// that prefix.
bool binding_matches(const MemtableSnapshot& snap,
                     std::span<const WalSegmentDescriptor> wal_segments, bool has_entries) {
    if (!snap.binding || snap.binding->size() > wal_segments.size() ||
        !std::equal(snap.binding->begin(), snap.binding->end(), wal_segments.begin())) {
        return false;
    }
    if (snap.payload_version != memtable_snapshot_format::kPayloadVersion) return false;
    if (snap.covered_lsn != max_last_lsn(*snap.binding)) return false;
    return !(snap.binding->empty() && has_entries);
}

// The snapshot object is only an optimisation: any failure to get or decode it means "none".
// A usable one is applied to a memtable of its own right away, before it is known to match:
// the open does this while the manifest is loaded and claimed.
struct SnapshotCandidate {
    MemtableSnapshot snap;  // without its entries, which are in `memtable`
    Memtable memtable;
};

// Entries a task of the snapshot's decode takes, and the threads decoding them.
constexpr uint64_t kSnapshotRun = 1024;
constexpr size_t kSnapshotDecoders = 4;

// The memtable of entries in strictly increasing key order, its subtrees built on several
// threads; nothing when the order does not hold.
std::optional<Memtable> build_sorted(std::vector<std::pair<MemKey, MemEntry>>& entries) {
    auto spread = [](size_t n, const auto& build) {
        FetchPool::shared().run(n, kSnapshotDecoders, [&](size_t i) {
            build(i);
            return true;
        });
    };
    return Memtable::from_sorted(entries, kSnapshotDecoders, spread);
}

// Smallest encoded entry: a node key (28 bytes), its LSN and a tombstone's tag.
constexpr uint64_t kMinSnapshotEntry = 40;

// The snapshot, read in one pass of the pool: one task walks the body to check it, one computes
// its checksum, and decoders take each run of entries as soon as the walk has reached it. The
// decoded entries are used only once the whole check (checksum included) has passed.
std::optional<SnapshotCandidate> read_snapshot(const NamespaceStore& store) {
    auto got = store.store->get(store.paths.join({memtable_snapshot_format::kObjectName}));
    if (!got.ok()) return std::nullopt;
    const std::string_view body = got->bytes;

    std::mutex mu;
    std::condition_variable changed;
    std::vector<size_t> starts;  // of the runs the walk has reached
    uint64_t count = 0;
    bool walked = false;
    std::optional<uint64_t> checksum;
    std::vector<std::pair<MemKey, MemEntry>> entries;
    std::atomic<size_t> next_run{0};
    std::atomic<bool> usable{true};
    std::optional<Result<MemtableSnapshot::Checked, std::string>> checked;

    auto found = [&](size_t run, size_t offset, uint64_t declared) {
        std::lock_guard lock(mu);
        if (run == 0) {
            // The declared count sizes the slots: every entry takes at least its minimum.
            if (declared > body.size() / kMinSnapshotEntry) {
                usable.store(false);
            } else {
                entries.resize(static_cast<size_t>(declared));
                count = declared;
            }
        }
        starts.push_back(offset);
        changed.notify_all();
    };
    auto decode_runs = [&] {
        for (;;) {
            const size_t run = next_run.fetch_add(1);
            std::unique_lock lock(mu);
            changed.wait(lock, [&] { return starts.size() > run || walked; });
            if (run >= starts.size() || !usable.load()) return;
            const size_t offset = starts[run];
            lock.unlock();
            const uint64_t first = run * kSnapshotRun;
            if (first >= count) {
                usable.store(false);
                return;
            }
            auto* out = entries.data() + first;
            auto decoded = MemtableSnapshot::decode_entries(
                body, offset, std::min(kSnapshotRun, count - first),
                [&](MemKey key, uint64_t lsn, RecordBytes record) {
                    *out++ = {std::move(key), MemEntry{lsn, std::move(record)}};
                });
            if (!decoded.ok()) usable.store(false);
        }
    };
    FetchPool::shared().run(2 + kSnapshotDecoders, 2 + kSnapshotDecoders, [&](size_t i) {
        if (i == 0) {
            const uint64_t sum = body.size() < 8 ? 0 : xxh3_64(body.substr(0, body.size() - 8));
            std::lock_guard lock(mu);
            checksum = sum;
            changed.notify_all();
        } else if (i == 1) {
            // The checksum task started first, so waiting for it here cannot stall the pool.
            checked = MemtableSnapshot::check(body, kSnapshotRun, found, [&] {
                std::unique_lock lock(mu);
                changed.wait(lock, [&] { return checksum.has_value(); });
                return *checksum;
            });
            std::lock_guard lock(mu);
            walked = true;
            changed.notify_all();
        } else {
            decode_runs();
        }
        return true;
    });
    if (!checked->ok() || !usable.load() || checked->value().count != count) return std::nullopt;

    SnapshotCandidate c;
    c.snap.payload_version = checked->value().payload_version;
    c.snap.covered_lsn = checked->value().covered_lsn;
    c.snap.binding = std::move(checked->value().binding);
    // Entries beyond the covered LSN disqualify the snapshot.
    for (const auto& e : entries) {
        if (e.second.lsn > c.snap.covered_lsn) return std::nullopt;
    }
    // A snapshot is written in key order; any other order is applied entry by entry.
    if (auto built = build_sorted(entries)) {
        c.memtable = std::move(*built);
    } else {
        for (auto& [key, entry] : entries) c.memtable.insert(std::move(key), std::move(entry));
    }
    return c;
}

// Segments read at once while replaying, and the threads reading them.
constexpr size_t kReplayWindow = 64;
constexpr size_t kReplayReaders = 8;

// What the snapshot and the segments after it rebuild.
struct Rebuilt {
    Memtable memtable;
    uint64_t highest_lsn_seen = 0;
    uint64_t replayed_count = 0;
    bool snapshot_applied = false;
};

// One segment's entries past `covered`, decoded and checked against its descriptor; the
// first fault in record order is the one reported.
StorageResult<std::vector<WalEntry>> read_entries(const NamespaceStore& store,
                                                  const WalSegmentDescriptor& d,
                                                  uint64_t covered) {
    KORVEL_TRY(query_deadline::check());
    auto records = KORVEL_TRY(wal::read_segment(store, d.seq));
    uint64_t body_last = records.empty() ? 0 : records.back().lsn;
    if (body_last != d.last_lsn) {
        return err(StorageError::corrupted(
            d.path, "wal segment " + std::to_string(d.seq) + " declared last_lsn=" +
                         std::to_string(d.last_lsn) + " in manifest but body carries last_lsn=" +
                         std::to_string(body_last)));
    }
    std::vector<WalEntry> entries;
    entries.reserve(records.size());
    for (const auto& rec : records) {
        if (rec.lsn <= covered) continue;
        if ((entries.size() + 1) % kEntriesPerCheck == 0) KORVEL_TRY(query_deadline::check());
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
        entries.push_back(std::move(*entry));
    }
    return entries;
}

// Reads and decodes the segments of a window at once; reading stops at the first failure.
using ReadWindow = std::vector<std::optional<StorageResult<std::vector<WalEntry>>>>;
ReadWindow read_window(const NamespaceStore& store, std::span<const WalSegmentDescriptor> segs,
                       uint64_t covered) {
    ReadWindow read(segs.size());
    run_with_limits(segs.size(), kReplayReaders, [&](size_t i) {
        read[i] = read_entries(store, segs[i], covered);
        return read[i]->ok();
    });
    return read;
}

// Where replayed entries go: into the memtable one by one, or, when the replay starts from an
// empty memtable, collected as key-sorted runs (one per window) that are merged, reduced to the
// last write of each key and built into the memtable at once.
struct Replayed {
    bool collect = false;
    std::vector<std::pair<MemKey, MemEntry>> entries;
    std::vector<size_t> run_ends;
};

bool key_less(const std::pair<MemKey, MemEntry>& a, const std::pair<MemKey, MemEntry>& b) {
    return a.first < b.first;
}

// Applies a window's segments in order; the first failure (in seq order) is the one reported.
StorageResult<void> apply_window(ReadWindow& read, Rebuilt& st, Replayed& out) {
    const size_t run_start = out.entries.size();
    auto sort_run = [&] {
        if (!out.collect || out.entries.size() == run_start) return;
        korvel::stable_sort(out.entries.begin() + static_cast<ptrdiff_t>(run_start), out.entries.end(),
                            key_less);
        out.run_ends.push_back(out.entries.size());
    };
    for (auto& got : read) {
        if (!got) break;  // not read: an earlier one failed
        if (!got->ok()) {
            sort_run();
            return err(std::move(*got).error());
        }
        for (auto& e : got->value()) {
            st.highest_lsn_seen = std::max(st.highest_lsn_seen, e.lsn);
            if (out.collect) {
                out.entries.emplace_back(std::move(e.key), MemEntry{e.lsn, std::move(e.record)});
            } else {
                st.memtable.insert(std::move(e.key), MemEntry{e.lsn, std::move(e.record)});
            }
            if (++st.replayed_count % kEntriesPerCheck == 0) KORVEL_TRY(query_deadline::check());
        }
    }
    sort_run();
    return {};
}

// The collected runs as the memtable their entries inserted in order would make: merged
// stably (a later write of a key stays after an earlier one), the last write of each key kept.
StorageResult<Memtable> build_collected(Replayed& out) {
    auto& e = out.entries;
    std::vector<size_t> ends = out.run_ends;
    while (ends.size() > 1) {
        std::vector<size_t> merged;
        for (size_t i = 0; i < ends.size(); i += 2) {
            KORVEL_TRY(query_deadline::check());
            if (i + 1 == ends.size()) {
                merged.push_back(ends[i]);
                break;
            }
            const size_t begin = i == 0 ? 0 : ends[i - 1];
            korvel::inplace_merge(e.begin() + static_cast<ptrdiff_t>(begin),
                                  e.begin() + static_cast<ptrdiff_t>(ends[i]),
                                  e.begin() + static_cast<ptrdiff_t>(ends[i + 1]), key_less);
            merged.push_back(ends[i + 1]);
        }
        ends = std::move(merged);
    }
    size_t kept = 0;
    for (size_t i = 0; i < e.size(); ++i) {
        if (i % kEntriesPerCheck == 0) KORVEL_TRY(query_deadline::check());
        if (i + 1 < e.size() && !key_less(e[i], e[i + 1])) continue;  // written again later
        if (kept != i) e[kept] = std::move(e[i]);
        ++kept;
    }
    e.erase(e.begin() + static_cast<ptrdiff_t>(kept), e.end());
    KORVEL_TRY(query_deadline::check());
    if (auto built = build_sorted(e)) return std::move(*built);
    Memtable m;  // unreachable: the runs were merged into key order
    for (auto& [key, entry] : e) m.insert(std::move(key), std::move(entry));
    return m;
}

// The memtable of the listed segments: the candidate snapshot when it covers a prefix of them,
// then the segments after it, read in parallel and applied in seq order.
StorageResult<Rebuilt> rebuild(const NamespaceStore& store,
                               std::span<const WalSegmentDescriptor> segs,
                               std::optional<SnapshotCandidate> candidate) {
    Rebuilt st;
    uint64_t covered = 0;
    size_t first_unsnapshotted = 0;
    if (candidate && binding_matches(candidate->snap, segs, !candidate->memtable.empty())) {
        st.memtable = std::move(candidate->memtable);
        covered = candidate->snap.covered_lsn;
        st.highest_lsn_seen = covered;
        st.snapshot_applied = !candidate->snap.binding->empty();
        first_unsnapshotted = candidate->snap.binding->size();
    }
    candidate.reset();

    std::vector<WalSegmentDescriptor> ordered(segs.begin() + first_unsnapshotted, segs.end());
    korvel::stable_sort(ordered.begin(), ordered.end(),
                        [](const auto& a, const auto& b) { return a.seq < b.seq; });
    // Each window is applied while the next one is read.
    auto window_at = [&](size_t at) {
        return std::span<const WalSegmentDescriptor>(ordered).subspan(
            at, std::min(kReplayWindow, ordered.size() - at));
    };
    Replayed replayed;
    replayed.collect = st.memtable.empty();
    ReadWindow current = ordered.empty() ? ReadWindow() : read_window(store, window_at(0), covered);
    for (size_t at = 0; at < ordered.size(); at += kReplayWindow) {
        const size_t next_at = at + kReplayWindow;
        ReadWindow next;
        std::optional<StorageResult<void>> applied;
        KORVEL_TRY(query_deadline::check());
        run_with_limits(2, 2, [&](size_t i) {
            if (i == 0) {
                applied = apply_window(current, st, replayed);
            } else if (next_at < ordered.size() && current.back().has_value() &&
                       current.back()->ok()) {
                next = read_window(store, window_at(next_at), covered);
            }
            return true;
        });
        KORVEL_TRY(std::move(*applied));
        current = std::move(next);
    }
    if (replayed.collect && !replayed.entries.empty()) st.memtable = KORVEL_TRY(build_collected(replayed));
    return st;
}

// The rebuild the open starts before the claim, from the manifest just loaded. It is used only
// when the claim commits on top of that same segment list; otherwise (a rival commit moved the
// base, or the early rebuild failed) the open rebuilds again from what it claimed.
class EarlyRebuild {
public:
    // Hands over the loaded segment list (nothing when the load failed), once.
    void start(std::optional<WalSegmentList> segs) {
        {
            std::lock_guard lock(mu_);
            segs_ = std::move(segs);
            started_ = true;
        }
        ready_.notify_all();
    }
    // The worker's side: reads the snapshot at once, then rebuilds from the handed list.
    void run(const NamespaceStore& store) {
        auto candidate = read_snapshot(store);
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return started_; });
        if (!segs_) return;
        auto segs = *segs_;
        lock.unlock();
        auto rebuilt = rebuild(store, segs, std::move(candidate));
        if (rebuilt.ok()) result_ = std::move(rebuilt).value();
    }
    // The early result when it was built from exactly `segs`.
    std::optional<Rebuilt> take_if(const WalSegmentList& segs) {
        if (!result_ || !segs_ || *segs_ != segs) return std::nullopt;
        return std::move(result_);
    }

private:
    std::mutex mu_;
    std::condition_variable ready_;
    bool started_ = false;
    std::optional<WalSegmentList> segs_;
    std::optional<Rebuilt> result_;
};

}  // namespace

bool snapshot_matches(const MemtableSnapshot& snap,
                      std::span<const WalSegmentDescriptor> wal_segments) {
    for (const auto& e : snap.entries) {
        if (e.lsn > snap.covered_lsn) return false;
    }
    return binding_matches(snap, wal_segments, !snap.entries.empty());
}

StorageResult<RecoveredState> open_and_recover(const NamespaceStore& store) {
    RecoveredState st{store, {}, {}, {}, 0, 0, false, 1, 1, 0};

    // 1. Manifest: claim an existing namespace, bootstrap a new one. Meanwhile a worker reads
    // the snapshot and rebuilds the memtable from the manifest the load finds (steps 3 and 4
    // ahead of time): the claim's writes wait on the disk, the rebuild on the CPU. The WAL
    // listing (step 6) runs beside both: a segment an older writer still stores after it is
    // met by the committer's collision retry, as one stored after a listing that followed the
    // claim would be.
    EarlyRebuild early;
    std::optional<StorageError> failed;
    std::optional<StorageResult<std::vector<wal::ListedSegment>>> wal_listing;
    run_with_limits(3, 3, [&](size_t i) {
        if (i == 1) {
            early.run(store);
            return true;
        }
        if (i == 2) {
            wal_listing = wal::list_segments(store);
            return true;
        }
        auto loaded = manifest::load_for_open(store);
        early.start(loaded.ok() ? std::optional(loaded->manifest.wal_segments) : std::nullopt);
        if (loaded.ok()) {
            auto claimed = manifest::claim_writer(store, std::move(loaded).value());
            if (!claimed.ok()) {
                failed = std::move(claimed).error();
                return true;
            }
            st.manifest = std::move(claimed->first);
            st.identity = claimed->second;
        } else if (loaded.error().is_store(ObjectStoreError::Kind::NotFound)) {
            auto boot = manifest::bootstrap(store, uuid::new_v7());
            if (!boot.ok()) {
                failed = std::move(boot).error();
                return true;
            }
            st.manifest = std::move(boot).value();
            st.identity = WriterIdentity{uuid::new_v7(), st.manifest.manifest.epoch};
        } else {
            failed = std::move(loaded).error();
        }
        return true;
    });
    if (failed) return err(std::move(*failed));
    const auto& segs = st.manifest.manifest.wal_segments;

    // 3. and 4. The snapshot, when it was taken at a prefix of the manifest's segment list,
    // and the segments after it.
    std::optional<Rebuilt> rebuilt = early.take_if(segs);
    if (!rebuilt) rebuilt = KORVEL_TRY(rebuild(store, segs, read_snapshot(store)));
    st.memtable = std::move(rebuilt->memtable);
    st.highest_lsn_seen = rebuilt->highest_lsn_seen;
    st.replayed_count = rebuilt->replayed_count;
    st.snapshot_applied = rebuilt->snapshot_applied;

    // 5. Next LSN: past everything the memtable and the tables hold.
    uint64_t top = st.highest_lsn_seen;
    for (const auto& sst : st.manifest.manifest.ssts) top = std::max(top, sst.max_lsn);
    st.next_lsn = saturating_inc(top);

    // 6. Next WAL seq: past every segment object, listed or orphaned, and past every segment
    // the claimed manifest names (one it adopted may have been stored after the listing).
    auto listed = KORVEL_TRY(std::move(*wal_listing));
    uint64_t last_seq = listed.empty() ? 0 : listed.back().seq;
    for (const auto& d : segs) last_seq = std::max(last_seq, d.seq);
    st.next_wal_seq = saturating_inc(last_seq);

    // 7. Snapshot cadence.
    st.snapshot_every = snapshot_every_from_env();
    return st;
}

}  // namespace korvel::recovery
