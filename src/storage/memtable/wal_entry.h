// WalEntry: one staged write as stored in a WAL record payload: key, value, LSN (in that order).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/binary_codec.h"
#include "core/error.h"
#include "storage/memtable/memtable.h"

namespace korvel {

struct WalEntry {
    MemKey key;
    RecordBytes record;  // the write record JSON, or null for a tombstone
    uint64_t lsn = 0;

    // Exact encoded size: 48 + N for a node upsert, 40 for a node tombstone, 80 + L + N for an
    // edge upsert, 72 + L for an edge tombstone.
    size_t encoded_size() const;
    // Encodes into a buffer of exactly encoded_size() bytes. Fails (Invariant, "encoding the
    // WalEntry failed: ...") when the edge type is not UTF-8, which no reader could decode.
    StorageResult<std::string> encode() const;
    // Invariant ("encoding the WalEntry failed: ...") when no reader could decode the key: an
    // edge type that is not UTF-8. A key that passes encodes without failing.
    static StorageResult<void> check_encodable(const MemKey& key);
    // Appends the encoding of one write (checked with check_encodable) to `w`.
    static void write(BinaryWriter& w, const MemKey& key, const std::string* record, uint64_t lsn);
    static size_t encoded_size(const MemKey& key, const std::string* record);
    // Decodes a payload; bytes after the LSN are not read. Errors carry the serializer's text.
    static CodecResult<WalEntry> decode(std::string_view payload);
};

}  // namespace korvel
