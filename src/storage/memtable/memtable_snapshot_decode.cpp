#include "storage/memtable/memtable_snapshot.h"

#include <algorithm>

#include "core/hash.h"
#include "core/hex.h"
#include "storage/memtable/mem_key_codec.h"

namespace korvel {

namespace fmt = memtable_snapshot_format;

namespace {

struct PrefixHeader {
    uint32_t version = 0;
    uint64_t covered_lsn = 0;
    uint64_t count = 0;
};

CodecResult<PrefixHeader> read_header(BinaryReader& r) {
    PrefixHeader h;
    h.version = KORVEL_TRY(r.u32());
    h.covered_lsn = KORVEL_TRY(r.u64());
    h.count = KORVEL_TRY(r.u64());
    return h;
}

CodecResult<SnapshotEntry> read_entry(BinaryReader& r) {
    SnapshotEntry e;
    e.key = KORVEL_TRY(mem_key_codec::read_key(r));
    e.lsn = KORVEL_TRY(r.u64());
    auto record = KORVEL_TRY(mem_key_codec::read_value(r));
    if (record) e.record = std::make_shared<const std::string>(*record);
    return e;
}

// Walks the entries with bounds-checked reads only to find where the prefix ends; nothing of
// them is kept until the checksum has vouched for the bytes.
CodecResult<PrefixHeader> scan_prefix(BinaryReader& r) {
    PrefixHeader h = KORVEL_TRY(read_header(r));
    for (uint64_t i = 0; i < h.count; ++i) {
        KORVEL_TRY(mem_key_codec::read_key(r));
        KORVEL_TRY(r.u64());
        KORVEL_TRY(mem_key_codec::read_value(r));
    }
    return h;
}

std::string hex_text(uint64_t v) { return "0x" + hex::minimal(v); }

}  // namespace

CodecResult<SnapshotBinding> MemtableSnapshot::decode_binding(std::string_view bytes) {
    BinaryReader r(bytes);
    // Bytes past the binding inside its declared length mean the writer and this reader
    // disagree about the layout: refuse rather than ignore them.
    auto trailing = [&]() -> CodecResult<void> {
        if (r.remaining() == 0) return {};
        return err(CodecError{std::to_string(r.remaining()) + " trailing bytes after the binding"});
    };
    bool present = KORVEL_TRY(r.option_tag());
    if (!present) {
        KORVEL_TRY(trailing());
        return SnapshotBinding();
    }
    uint64_t count = KORVEL_TRY(r.u64());
    std::vector<WalSegmentDescriptor> list;
    list.reserve(static_cast<size_t>(std::min<uint64_t>(count, fmt::kMaxInitialDescriptors)));
    for (uint64_t i = 0; i < count; ++i) {
        WalSegmentDescriptor d;
        d.seq = KORVEL_TRY(r.u64());
        d.path = std::string(KORVEL_TRY(r.text()));
        d.last_lsn = KORVEL_TRY(r.u64());
        if (KORVEL_TRY(r.option_tag())) d.xxh3 = KORVEL_TRY(r.u64());
        list.push_back(std::move(d));
    }
    KORVEL_TRY(trailing());
    return SnapshotBinding(std::move(list));
}

Result<MemtableSnapshot, std::string> MemtableSnapshot::decode(std::string_view body) {
    BinaryReader r(body);
    auto prefix = scan_prefix(r);
    if (!prefix.ok()) {
        return err("decoding the snapshot prefix failed: " + prefix.error().message);
    }
    if (prefix->version != fmt::kPayloadVersion) {
        return err("snapshot payload version " + std::to_string(prefix->version) +
                   " is unsupported (expected " + std::to_string(fmt::kPayloadVersion) + ")");
    }
    const uint64_t prefix_len = r.position();
    if (body.size() - prefix_len < fmt::kAppendixFixedSize) {
        return err(std::string("body is too short for the v2 appendix"));
    }
    if (body.substr(prefix_len, 8) != fmt::kAppendixMagic) {
        return err(std::string("missing or unknown snapshot appendix magic"));
    }
    auto binding_len_field = BinaryReader(body.substr(prefix_len + 8, 8)).u64();
    if (!binding_len_field.ok()) return err(std::string("body is too short for the v2 appendix"));
    const uint64_t binding_len = *binding_len_field;
    uint64_t binding_end = 0;
    uint64_t wire_len = 0;
    if (__builtin_add_overflow(prefix_len + 16, binding_len, &binding_end)) {
        return err(std::string("snapshot binding end overflow"));
    }
    if (__builtin_add_overflow(binding_end, uint64_t{8}, &wire_len)) {
        return err(std::string("snapshot wire length overflow"));
    }
    if (wire_len != body.size()) {
        return err("snapshot wire length mismatch: declared " + std::to_string(wire_len) +
                   ", actual " + std::to_string(body.size()));
    }
    auto declared = BinaryReader(body.substr(binding_end, 8)).u64();
    if (!declared.ok()) return err(std::string("snapshot checksum is cut short"));
    const uint64_t actual = xxh3_64(body.substr(0, binding_end));
    if (*declared != actual) {
        return err("snapshot checksum mismatch: declared " + hex_text(*declared) + ", actual " +
                   hex_text(actual));
    }
    auto binding = decode_binding(body.substr(prefix_len + 16, binding_len));
    if (!binding.ok()) {
        return err("decoding the snapshot binding failed: " + binding.error().message);
    }

    // The bytes are vouched for: decode the entries.
    MemtableSnapshot snap;
    BinaryReader entries(body.substr(0, prefix_len));
    auto header = read_header(entries);
    snap.payload_version = header->version;
    snap.covered_lsn = header->covered_lsn;
    snap.binding = std::move(*binding);
    snap.entries.reserve(
        static_cast<size_t>(std::min<uint64_t>(header->count, fmt::kMaxInitialEntries)));
    for (uint64_t i = 0; i < header->count; ++i) {
        auto e = read_entry(entries);
        if (!e.ok()) return err("decoding the snapshot prefix failed: " + e.error().message);
        snap.entries.push_back(std::move(*e));
    }
    return snap;
}

}  // namespace korvel
