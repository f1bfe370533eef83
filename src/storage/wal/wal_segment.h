// WAL segment objects: one immutable object per committed batch under the namespace's "wal"
// prefix, named by its sequence number and written create-only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/uuid.h"
#include "storage/namespace_store.h"
#include "storage/wal/wal_frame.h"

namespace korvel {

// A segment about to be written: its sequence number and its records in commit order.
struct WalSegment {
    uint64_t seq = 0;
    std::vector<WalRecord> records;
};

namespace wal {

// A segment object as listed: its key as the store reports it and the seq of its file name.
struct ListedSegment {
    std::string key;
    uint64_t seq = 0;
};

// Every segment object under the "wal" prefix, ascending by seq (stable for equal seqs).
// Objects not named "*.wal" are skipped; a ".wal" name whose stem is not a hexadecimal u64
// is Corrupted.
StorageResult<std::vector<ListedSegment>> list_segments(const NamespaceStore& store);

// The records of segment `seq`; payloads share the fetched body. A missing object is
// ObjectStore (not Corrupted); a damaged body is Corrupted "wal#{seq}".
StorageResult<std::vector<WalRecord>> read_segment(const NamespaceStore& store, uint64_t seq);

// The segment's body (spooled when large), or Invariant when the batch exceeds the frame's
// 32-bit fields. The body does not depend on the seq, so one encoding serves a commit and its
// collision retry.
StorageResult<SegmentBody> encode_segment(const WalSegment& segment);

// Creates segment `seq` from an encoded body, never replacing one. Returns the key written.
// A taken seq is Precondition "WAL segment {} already exists; another writer raced ahead".
StorageResult<std::string> write_segment_body(const NamespaceStore& store, uint64_t seq,
                                              const SegmentBody& body);

// encode_segment, then write_segment_body.
StorageResult<std::string> write_segment(const NamespaceStore& store, const WalSegment& segment);

}  // namespace wal
}  // namespace korvel
