/*
 * Encodes a memtable in two walks: the first refuses edge types that are not valid UTF-8 and sums
 * the exact size, the second writes into a buffer reserved once. Both must count the same bytes
 * per field.
 */
#include "storage/memtable/memtable_snapshot.h"

#include "core/hash.h"
#include "core/utf8.h"
#include "storage/memtable/mem_key_codec.h"

namespace korvel {

namespace fmt = memtable_snapshot_format;

Result<std::string, std::string> MemtableSnapshot::encode(
    const Memtable& memtable, uint64_t covered_lsn,
    const std::vector<WalSegmentDescriptor>& binding) {
    size_t body_size = fmt::kPrefixHeaderSize;
    for (const auto& [key, entry] : memtable) {
        if (key.is_edge() && !utf8::is_valid(key.edge_type)) {
            return err(std::string("encoding the snapshot failed: edge type is not valid UTF-8"));
        }
        body_size += mem_key_codec::key_size(key) + 8 + mem_key_codec::value_size(entry.record.get());
    }
    // One option tag byte and the u64 count. Each descriptor adds 25 = 8 + 8 + 8 + 1 and more: a
    // 10-byte path with a hash makes 25 + 10 + 8 = 43.
    size_t binding_size = 9;
    for (const auto& d : binding) {
        if (!utf8::is_valid(d.path)) {
            return err(std::string("encoding the snapshot binding failed: path is not valid UTF-8"));
        }
        binding_size += 25 + d.path.size() + (d.xxh3 ? 8 : 0);
    }

    std::string out;
    out.reserve(body_size + fmt::kAppendixFixedSize + binding_size);
    BinaryWriter w(out);
    w.u32(fmt::kPayloadVersion);
    w.u64(covered_lsn);
    w.u64(memtable.size());
    for (const auto& [key, entry] : memtable) {
        mem_key_codec::write_key(w, key);
        w.u64(entry.lsn);
        mem_key_codec::write_value(w, entry.record.get());
    }
    w.raw(fmt::kAppendixMagic);
    // The length goes out before the binding itself, so a wrong sum would make check refuse the
    // body.
    w.u64(binding_size);
    w.option_tag(true);
    w.u64(binding.size());
    for (const auto& d : binding) {
        w.u64(d.seq);
        w.bytes(d.path);
        w.u64(d.last_lsn);
        w.option_tag(d.xxh3.has_value());
        if (d.xxh3) w.u64(*d.xxh3);
    }
    // Hashed before the checksum is appended, so it covers every earlier byte.
    w.u64(xxh3_64(out));
    return out;
}

}  // namespace korvel
