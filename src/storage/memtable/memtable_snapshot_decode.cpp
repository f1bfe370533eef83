/*
 * Turns a snapshot body back into entries in two passes. check walks the entries without keeping
 * them, to learn where the prefix ends and where runs start, then verifies the appendix: magic,
 * lengths, checksum, binding. decode_entries goes over the prefix again and hands owned keys and
 * records to a sink; decode joins both for a whole body. Both passes try node_entry first and fall
 * back to the field readers, so the two ways must agree on an entry's size.
 */
#include "storage/memtable/memtable_snapshot.h"

#include <algorithm>
#include <cstring>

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

// Folds from the highest byte down, so neither the host's byte order nor the alignment of `p`
// matters: bytes 01 02 00 00 give 0x0201 = 513. The caller makes sure N bytes are there.
template <size_t N>
uint64_t le_at(const char* p) {
    uint64_t v = 0;
    for (size_t i = N; i-- > 0;) v = (v << 8) | static_cast<uint8_t>(p[i]);
    return v;
}

// The common entry, a node key with its record or tombstone, read straight from `rest` (the
// bytes from the entry's start) with one bounds check per length. Nothing for any other entry
// or a malformed one: the field readers then take it, so their errors stay the ones reported.
struct NodeEntry {
    const char* id;  // 16 bytes
    uint64_t lsn;
    std::optional<std::string_view> record;
    size_t size;  // encoded bytes
};
std::optional<NodeEntry> node_entry(std::string_view rest) {
    // Key variant, id length, id, LSN, value variant.
    constexpr size_t kFixed = 4 + 8 + 16 + 8 + 4;
    if (rest.size() < kFixed) return std::nullopt;
    const char* p = rest.data();
    // The id starts at 12, the LSN at 28 and the value variant at 36, which makes 40 fixed bytes.
    // The id length must be 16 because the offsets after it assume so.
    if (le_at<4>(p) != 0 || le_at<8>(p + 4) != 16) return std::nullopt;
    NodeEntry e{p + 12, le_at<8>(p + 28), std::nullopt, kFixed};
    const uint64_t value = le_at<4>(p + 36);
    if (value == 1) return e;
    if (value != 0 || rest.size() - kFixed < 8) return std::nullopt;
    const uint64_t n = le_at<8>(p + kFixed);
    // Subtracting from the size instead of adding to `n` keeps a huge length from wrapping. With
    // 60 bytes in `rest`, a record may take up to 60 - 40 - 8 = 12.
    if (n > rest.size() - kFixed - 8) return std::nullopt;
    e.record = rest.substr(kFixed + 8, static_cast<size_t>(n));
    e.size = kFixed + 8 + static_cast<size_t>(n);
    return e;
}

// Walks the entries with bounds-checked reads only to find where the prefix ends, noting where
// every `stride`-th entry starts; nothing of them is kept until the checksum has vouched for
// the bytes.
CodecResult<PrefixHeader> scan_prefix(std::string_view body, BinaryReader& r, uint64_t stride,
                                      std::vector<size_t>& starts,
                                      const MemtableSnapshot::RunFound& found) {
    PrefixHeader h = KORVEL_TRY(read_header(r));
    for (uint64_t i = 0; i < h.count; ++i) {
        // With a stride of 100 and 250 entries, runs start at entries 0, 100 and 200.
        if (i % stride == 0) {
            starts.push_back(r.position());
            if (found) found(starts.size() - 1, r.position(), h.count);
        }
        if (auto e = node_entry(body.substr(r.position()))) {
            KORVEL_TRY(r.raw(e->size));
            continue;
        }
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
    // An absent binding comes back as nullopt, which differs from a present one with an empty
    // list.
    if (!present) {
        KORVEL_TRY(trailing());
        return SnapshotBinding();
    }
    uint64_t count = KORVEL_TRY(r.u64());
    std::vector<WalSegmentDescriptor> list;
    // A count of 1,000,000 reserves 18724 slots, so a wrong count ends in a failed read rather
    // than a huge allocation.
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

Result<MemtableSnapshot::Checked, std::string> MemtableSnapshot::check(std::string_view body,
                                                                      uint64_t stride) {
    return check(body, stride, {}, {});
}

Result<MemtableSnapshot::Checked, std::string> MemtableSnapshot::check(
    std::string_view body, uint64_t stride, const RunFound& found,
    const std::function<uint64_t()>& checksum) {
    BinaryReader r(body);
    Checked checked;
    // A zero stride would divide by zero in scan_prefix.
    checked.stride = std::max<uint64_t>(stride, 1);
    // `found` is called during this walk, before version, lengths and checksum are checked, so a
    // caller may have started on runs of a body that is then refused.
    auto prefix = scan_prefix(body, r, checked.stride, checked.starts, found);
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
    // For a prefix of 100 bytes and a binding of 9, the binding spans 116 to 125 and the wire
    // length is 133. Both sums are checked for overflow because the length comes from the body,
    // and a wrapped sum could match its size.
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
    // The wire length matched, so the checksummed bytes are all but the last eight.
    const uint64_t actual = checksum ? checksum() : xxh3_64(body.substr(0, binding_end));
    if (*declared != actual) {
        return err("snapshot checksum mismatch: declared " + hex_text(*declared) + ", actual " +
                   hex_text(actual));
    }
    auto binding = decode_binding(body.substr(prefix_len + 16, binding_len));
    if (!binding.ok()) {
        return err("decoding the snapshot binding failed: " + binding.error().message);
    }

    checked.payload_version = prefix->version;
    checked.covered_lsn = prefix->covered_lsn;
    checked.count = prefix->count;
    checked.binding = std::move(*binding);
    // `starts` counts from the body's first byte, where the prefix begins too, so its offsets fit
    // decode_entries unchanged. The body must outlive this view.
    checked.prefix = body.substr(0, prefix_len);
    return checked;
}

Result<void, std::string> MemtableSnapshot::decode_entries(std::string_view prefix, size_t offset,
                                                           uint64_t n, const EntrySink& sink) {
    auto fail = [](const CodecError& e) {
        return err("decoding the snapshot prefix failed: " + e.message);
    };
    // substr throws for an offset past the end; one equal to the size gives an empty view, on
    // which the first read fails if `n` is not zero.
    if (offset > prefix.size()) return fail(CodecError{"entry offset past the prefix"});
    const std::string_view entries = prefix.substr(offset);
    BinaryReader r(entries);
    for (uint64_t i = 0; i < n; ++i) {
        if (auto e = node_entry(entries.substr(r.position()))) {
            NodeId id;
            std::memcpy(id.bytes.data(), e->id, id.bytes.size());
            // The record is copied into its own string, so it outlives the body; an empty record
            // gets a non-null pointer and a tombstone a null one. Entries already handed over stay
            // with the sink if a later one fails.
            sink(MemKey::node(id), e->lsn,
                 e->record ? std::make_shared<const std::string>(*e->record) : RecordBytes());
            (void)r.raw(e->size);
            continue;
        }
        auto key = mem_key_codec::read_key(r);
        if (!key.ok()) return fail(key.error());
        auto lsn = r.u64();
        if (!lsn.ok()) return fail(lsn.error());
        auto record = mem_key_codec::read_value(r);
        if (!record.ok()) return fail(record.error());
        sink(std::move(*key), *lsn,
             *record ? std::make_shared<const std::string>(**record) : RecordBytes());
    }
    return {};
}

Result<MemtableSnapshot, std::string> MemtableSnapshot::decode(std::string_view body) {
    // One run of every entry.
    Checked checked = KORVEL_TRY(check(body, UINT64_MAX));
    MemtableSnapshot snap;
    snap.payload_version = checked.payload_version;
    snap.covered_lsn = checked.covered_lsn;
    snap.binding = std::move(checked.binding);
    // With no entries the walk recorded no start, and starts[0] below would read past an empty
    // vector.
    if (checked.count == 0) return snap;
    snap.entries.reserve(
        static_cast<size_t>(std::min<uint64_t>(checked.count, fmt::kMaxInitialEntries)));
    // The one run starts at 20, right after the 4 + 8 + 8 header bytes. An error here drops the
    // entries gathered so far.
    KORVEL_TRY(decode_entries(checked.prefix, checked.starts[0], checked.count,
                              [&](MemKey key, uint64_t lsn, RecordBytes record) {
                                  snap.entries.push_back(
                                      SnapshotEntry{std::move(key), lsn, std::move(record)});
                              }));
    return snap;
}

}  // namespace korvel
