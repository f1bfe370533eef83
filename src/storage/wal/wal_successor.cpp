/*
 * Derives the manifest that follows `current` once a WAL batch is added, as a full copy with a few
 * fields replaced and one segment descriptor appended.
 */
#include "core/hash.h"
#include "core/timestamp.h"
#include "storage/manifest/manifest.h"
#include "storage/wal/wal_segment.h"

namespace korvel {

Manifest WalSegment::build(const NamespacePaths& paths, const Manifest& current,
                           const uuid::Bytes& writer_id, const LabelDict& label_dict,
                           const std::vector<WalRecord>& records, uint64_t seq,
                           uint64_t last_lsn) {
    // Working on a copy leaves `current` untouched, and whatever is not reassigned below carries
    // over, including the earlier WAL segments.
    Manifest next = current;
    next.version = current.version + 1;
    next.writer_id = writer_id;
    next.created_at = Timestamp::now();
    next.label_dict = label_dict;
    // Encoding is deterministic, so the body write_segment stores hashes to the same value.
    uint64_t digest = xxh3_64(*WalFrame::encode(records));
    next.wal_segments.push_back(
        WalSegmentDescriptor{seq, paths.wal_segment_path(seq), last_lsn, digest});
    return next;
}

}  // namespace korvel
