// Binary form of MemKey and of a write's value (record bytes or tombstone), shared by the WAL
// entry and the memtable snapshot: u32 variant, NodeIds as u64 16 + 16 bytes, texts and
// records as u64 length + bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/binary_codec.h"
#include "storage/memtable/mem_key.h"

namespace korvel::mem_key_codec {

// Encoded size of the key: 28 for a node, 76 + type length for an edge.
size_t key_size(const MemKey& key);
void write_key(BinaryWriter& w, const MemKey& key);
CodecResult<MemKey> read_key(BinaryReader& r);

// Encoded size of the value: 4 for a tombstone, 12 + record length otherwise.
inline size_t value_size(const std::string* record) {
    return record == nullptr ? 4 : 12 + record->size();
}
void write_value(BinaryWriter& w, const std::string* record);
// The record bytes (a view into the input) or nullopt for a tombstone.
CodecResult<std::optional<std::string_view>> read_value(BinaryReader& r);

}  // namespace korvel::mem_key_codec
