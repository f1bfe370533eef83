#include "storage/protocol/segment_successor.h"

#include "core/hash.h"
#include "core/timestamp.h"

namespace korvel::manifest {

Manifest after_segment(const NamespacePaths& paths, const Manifest& current,
                       const uuid::Bytes& writer_id, const LabelDict& label_dict,
                       const std::vector<WalRecord>& records, uint64_t seq, uint64_t last_lsn) {
    // Encoding is deterministic, so the body write_segment stores hashes to the same value.
    return after_segment_digest(paths, current, writer_id, label_dict,
                                xxh3_64(*WalFrame::encode(records)), seq, last_lsn);
}

Manifest after_segment_digest(const NamespacePaths& paths, const Manifest& current,
                              const uuid::Bytes& writer_id, const LabelDict& label_dict,
                              uint64_t body_xxh3, uint64_t seq, uint64_t last_lsn) {
    // The segment list is shared with `current`'s, which the append leaves as it was.
    Manifest next{current.version + 1,
                  current.epoch,
                  writer_id,
                  Timestamp::now(),
                  current.schema,
                  current.ssts,
                  current.wal_segments,
                  label_dict,
                  current.vector_indexes,
                  current.text_indexes,
                  current.search_index_builds,
                  current.search_lsm};
    next.wal_segments.push_back(
        WalSegmentDescriptor{seq, paths.wal_segment_path(seq), last_lsn, body_xxh3});
    return next;
}

}  // namespace korvel::manifest
