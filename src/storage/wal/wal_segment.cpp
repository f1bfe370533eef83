/*
 * Moves WAL batches between memory and the object store, one object per sequence number. Writing
 * runs in two steps, encoding a batch into a body and then creating the object from it; reading
 * fetches an object by seq and decodes it, while listing recovers the seqs from the key names.
 * Nothing is kept between calls, and failures come back as StorageResult errors.
 */
#include "storage/wal/wal_segment.h"

#include <algorithm>

#include "core/stable_sort.h"
#include "storage/paths.h"

namespace korvel {

namespace wal {

StorageResult<std::vector<ListedSegment>> list_segments(const NamespaceStore& store) {
    auto listed = store.store->list_keys(store.paths.wal_dir());
    if (!listed.ok()) return err(StorageError(std::move(listed).error()));
    std::vector<ListedSegment> out;
    for (auto& key : listed.value()) {
        std::string_view name = paths::last_segment(key);
        if (name.empty()) {
            return err(StorageError::invariant("WAL object has no filename: " + key));
        }
        // Other objects may share the prefix; only "*.wal" names are segments.
        if (!paths::is_wal_segment_name(name)) continue;
        // The suffix already matched, so a stem that gives no seq fails the whole listing;
        // skipping it could hide a segment from the caller.
        auto seq = paths::wal_segment_seq(name);
        if (!seq) {
            return err(StorageError::corrupted(
                key,
                "WAL filename '" + std::string(name) + "' is not a 16-hex-digit seq"));
        }
        // The key is moved only here because the error paths above still read it and `name` may
        // point into it.
        out.push_back(ListedSegment{std::move(key), *seq});
    }
    korvel::stable_sort(out.begin(), out.end(),
                        [](const ListedSegment& a, const ListedSegment& b) { return a.seq < b.seq; });
    return out;
}

StorageResult<std::vector<WalRecord>> read_segment(const NamespaceStore& store, uint64_t seq) {
    auto got = store.store->get(store.paths.wal_segment_path(seq));
    if (!got.ok()) return err(StorageError(std::move(got).error()));
    auto body = std::make_shared<const std::string>(std::move(got.value().bytes));
    return WalFrame::decode(seq, std::move(body));
}

StorageResult<SegmentBody> encode_segment(const WalSegment& segment) {
    // Must run before the record count is narrowed to 32 bits below, which would silently drop the
    // high bits of a larger count.
    KORVEL_TRY(WalFrame::check_limits(segment.seq, segment.records));
    const auto& records = segment.records;
    uint64_t payload_bytes = 0;
    for (const auto& r : records) payload_bytes += r.payload.size();
    // An empty batch has no front record, so its first LSN is passed as 0.
    auto frame = KORVEL_TRY(WalFrameBuilder::for_body(static_cast<uint32_t>(records.size()),
                                                      records.empty() ? 0 : records.front().lsn,
                                                      payload_bytes));
    for (const auto& r : records) {
        frame.add(r.lsn, r.payload.size(), [&](std::string& out) { out.append(r.payload); });
    }
    return std::move(frame).finish_body();
}

StorageResult<std::string> write_segment_body(const NamespaceStore& store, uint64_t seq,
                                              const SegmentBody& body) {
    std::string key = store.paths.wal_segment_path(seq);
    // Existence is decided by the create itself; a separate check beforehand would leave a gap in
    // which another writer could take the seq.
    auto put = body.put_create(*store.store, key);
    if (put.ok()) return key;
    if (put.error().kind == ObjectStoreError::Kind::AlreadyExists) {
        // The loser of a race for a seq must learn it and never overwrite the winner.
        return err(StorageError::precondition("WAL segment " + std::to_string(seq) +
                                              " already exists; another writer raced ahead"));
    }
    // Other store failures keep their own error, so a caller can tell them from a lost race.
    return err(StorageError(std::move(put).error()));
}

StorageResult<std::string> write_segment(const NamespaceStore& store, const WalSegment& segment) {
    auto body = KORVEL_TRY(encode_segment(segment));
    return write_segment_body(store, segment.seq, body);
}

}  // namespace wal
}  // namespace korvel
