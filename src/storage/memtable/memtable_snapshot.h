// The memtable snapshot object "memtable_snapshot.bin": the whole memtable plus the WAL segment
// list it was built from, so an open can skip replaying those segments.
//
// Layout (little-endian): u32 payload version (2), u64 covered LSN, u64 entry count, entries
// (key, u64 lsn, value), then the appendix: "KORVMS02", u64 binding length B, B binding bytes
// (option tag, u64 count, descriptors), u64 XXH3-64 of every byte before it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/binary_codec.h"
#include "storage/manifest/wal_segment_descriptor.h"
#include "storage/memtable/memtable.h"

namespace korvel {

namespace memtable_snapshot_format {
inline constexpr uint32_t kPayloadVersion = 2;
inline constexpr std::string_view kAppendixMagic = "KORVMS02";
inline constexpr size_t kPrefixHeaderSize = 20;  // version, covered LSN, count
inline constexpr size_t kAppendixFixedSize = 24;  // magic, binding length, checksum
// Initial room for decoded lists (about 1 MiB each); they grow only as elements are read.
inline constexpr size_t kMaxInitialEntries = 11915;
inline constexpr size_t kMaxInitialDescriptors = 18724;
inline constexpr std::string_view kObjectName = "memtable_snapshot.bin";
}  // namespace memtable_snapshot_format

struct SnapshotEntry {
    MemKey key;
    uint64_t lsn = 0;
    RecordBytes record;  // null for a tombstone
};

using SnapshotBinding = std::optional<std::vector<WalSegmentDescriptor>>;

struct MemtableSnapshot {
    uint32_t payload_version = 0;
    uint64_t covered_lsn = 0;
    std::vector<SnapshotEntry> entries;  // body order
    SnapshotBinding binding;

    // Encodes the memtable in key order with the binding, each buffer sized exactly first.
    // Fails with a text naming the part (snapshot or binding) that could not be encoded.
    static Result<std::string, std::string> encode(const Memtable& memtable, uint64_t covered_lsn,
                                                   const std::vector<WalSegmentDescriptor>& binding);

    // Checks and decodes a body; a pure function of the bytes. The checksum is verified before
    // any record bytes are copied out or the binding is read, so a damaged body never yields
    // entries. Failures are plain texts (recovery drops them and replays the WAL).
    static Result<MemtableSnapshot, std::string> decode(std::string_view body);
    static CodecResult<SnapshotBinding> decode_binding(std::string_view bytes);

    // A body whose checksum and binding passed, its entries still encoded: runs of `stride`
    // entries start at the offsets in `starts` (run i at entry i * stride) and may be decoded
    // apart, on several threads, with decode_entries.
    struct Checked {
        uint32_t payload_version = 0;
        uint64_t covered_lsn = 0;
        uint64_t count = 0;  // entries, each of which was walked over
        SnapshotBinding binding;
        std::string_view prefix;  // the header and the entries; a view into the body
        uint64_t stride = 0;
        std::vector<size_t> starts;
    };
    static Result<Checked, std::string> check(std::string_view body, uint64_t stride);
    // The same check, telling `found(run, offset, count)` where each run starts as soon as the
    // walk reaches it (`count`: the entries the header declares), so that runs may be decoded
    // while the walk goes on; what they yield is usable only once the check has passed.
    // `checksum`, when given, answers the XXH3-64 of every byte before the body's last eight
    // (the caller computes it meanwhile); it is asked only once the walk and the lengths passed.
    using RunFound = std::function<void(size_t run, size_t offset, uint64_t count)>;
    static Result<Checked, std::string> check(std::string_view body, uint64_t stride,
                                              const RunFound& found,
                                              const std::function<uint64_t()>& checksum);
    // Hands `n` entries starting at `offset` of a checked prefix to `sink` in body order.
    using EntrySink = std::function<void(MemKey key, uint64_t lsn, RecordBytes record)>;
    static Result<void, std::string> decode_entries(std::string_view prefix, size_t offset,
                                                    uint64_t n, const EntrySink& sink);
};

}  // namespace korvel
