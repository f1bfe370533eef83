/*
 * Turns one staged write into WAL payload bytes and back: write and decode must handle key, value
 * and LSN in the same order, and encoded_size must add up the same three parts.
 */
#include "storage/memtable/wal_entry.h"

#include "core/utf8.h"
#include "storage/memtable/mem_key_codec.h"

namespace korvel {

size_t WalEntry::encoded_size(const MemKey& key, const std::string* record) {
    // The 8 is the u64 LSN that write appends last.
    return mem_key_codec::key_size(key) + mem_key_codec::value_size(record) + 8;
}

size_t WalEntry::encoded_size() const { return encoded_size(key, record.get()); }

StorageResult<void> WalEntry::check_encodable(const MemKey& key) {
    if (key.is_edge() && !utf8::is_valid(key.edge_type)) {
        // Recovery reads the type as text; a batch it cannot read would fail every open.
        return err(StorageError::invariant(
            "encoding the WalEntry failed: edge type is not valid UTF-8"));
    }
    return {};
}

void WalEntry::write(BinaryWriter& w, const MemKey& key, const std::string* record,
                     uint64_t lsn) {
    mem_key_codec::write_key(w, key);
    mem_key_codec::write_value(w, record);
    w.u64(lsn);
}

StorageResult<std::string> WalEntry::encode() const {
    // Checked before any byte is produced, because write itself returns no error.
    KORVEL_TRY(check_encodable(key));
    std::string out;
    out.reserve(encoded_size());
    BinaryWriter w(out);
    write(w, key, record.get(), lsn);
    return out;
}

CodecResult<WalEntry> WalEntry::decode(std::string_view payload) {
    BinaryReader r(payload);
    WalEntry e;
    e.key = KORVEL_TRY(mem_key_codec::read_key(r));
    auto value = KORVEL_TRY(mem_key_codec::read_value(r));
    // An absent value leaves record null, which marks a tombstone; a present but empty value still
    // gets a string, so the two stay distinct.
    if (value) e.record = std::make_shared<const std::string>(*value);
    e.lsn = KORVEL_TRY(r.u64());
    return e;
}

}  // namespace korvel
