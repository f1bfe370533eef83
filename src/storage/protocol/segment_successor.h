// The manifest that publishes one committed WAL segment.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/uuid.h"
#include "storage/manifest/manifest.h"
#include "storage/paths.h"
#include "storage/wal/wal_frame.h"

namespace korvel::manifest {

// The successor of `current` that records segment `seq`: version + 1, same epoch, `writer_id`,
// the current UTC time, `label_dict` replaced, and a descriptor with the path, `last_lsn` and
// the XXH3-64 of the body that wal::write_segment stores for `records`.
Manifest after_segment(const NamespacePaths& paths, const Manifest& current,
                       const uuid::Bytes& writer_id, const LabelDict& label_dict,
                       const std::vector<WalRecord>& records, uint64_t seq, uint64_t last_lsn);
// The same, from the XXH3-64 of the body already encoded for the records.
Manifest after_segment_digest(const NamespacePaths& paths, const Manifest& current,
                              const uuid::Bytes& writer_id, const LabelDict& label_dict,
                              uint64_t body_xxh3, uint64_t seq, uint64_t last_lsn);

}  // namespace korvel::manifest
