#include "storage/sst/paged_index/node_locator.h"

#include "core/compress.h"
#include "core/little_endian.h"

namespace korvel {

using namespace paged_index;

namespace {
void write_head(std::string& out, uint8_t codec, uint64_t lsn, uint32_t raw_len) {
    out.clear();
    out.push_back(static_cast<char>(codec));
    le::append_u64(out, lsn);
    le::append_u32(out, raw_len);
}
}  // namespace

StorageResult<std::string> ExactNodeRecord::encode_live(uint64_t lsn, std::string_view payload) {
    std::string out;
    KORVEL_TRY(encode_live_into(lsn, payload, out));
    return out;
}

std::string ExactNodeRecord::encode_tombstone(uint64_t lsn) {
    std::string out;
    encode_tombstone_into(lsn, out);
    return out;
}

StorageResult<void> ExactNodeRecord::encode_live_into(uint64_t lsn, std::string_view payload, std::string& out) {
    if (payload.size() > 0xFFFFFFFFull) return err(fail("exact node record exceeds 4 GiB"));
    // The frame is made in a buffer of the thread's, which keeps the room zstd asks for; `out`
    // then grows only to the records it holds (a flush keeps tens of thousands of them).
    thread_local std::string frame;
    frame.clear();
    auto z = compress::zstd_compress_append(payload, 1, frame);
    if (!z) return err(fail("exact node record zstd encode: " + z.error().message));
    const bool packed = *z < payload.size();
    write_head(out, packed ? kZstd : kRaw, lsn, static_cast<uint32_t>(payload.size()));
    out.append(packed ? std::string_view(frame) : payload);
    return {};
}

void ExactNodeRecord::encode_tombstone_into(uint64_t lsn, std::string& out) { write_head(out, kTombstone, lsn, 0); }

NodeLocatorBuilder::NodeLocatorBuilder()
    : locator_(PagedIndexBuilder::spooled(PagedIndexKind::NodeLocator)),
      records_(PagedIndexBuilder::spooled(PagedIndexKind::NodeRecord)) {
    // The record values follow both page regions in the object.
    records_.set_value_lead(2 * kHeaderSize);
}

StorageResult<void> NodeLocatorBuilder::push_node(const NodeId& id, std::string_view record) {
    // 16-byte keys always fit a page, so neither push can come back unstored.
    KORVEL_TRY(records_.push_external(id.as_bytes(), record));
    std::string ordinal;
    le::append_u64(ordinal, next_ordinal_);
    KORVEL_TRY(locator_.push_inline(id.as_bytes(), ordinal));
    if (next_ordinal_ == UINT64_MAX) return err(fail("node locator exceeds u64 row ordinals"));
    ++next_ordinal_;
    return {};
}

StorageResult<NodeLocatorParts> NodeLocatorBuilder::finish_sidecars() && {
    if (locator_.entry_count() != records_.entry_count() || locator_.entry_count() != next_ordinal_)
        return err(fail("node locator and exact-record builders are misaligned"));
    NodeLocatorParts out;
    out.locator = KORVEL_TRY(std::move(locator_).finish_spooled_parts());
    // The record index begins where the locator's value region would: it must have none.
    if (out.locator.value_len != 0) return err(fail("node locator holds value bytes"));
    out.records = KORVEL_TRY(std::move(records_).finish_spooled_parts());
    out.entry_count = next_ordinal_;
    if (out.locator.total_len > UINT64_MAX - out.records.total_len)
        return err(fail("node locator sidecar size exceeds u64"));
    out.total_len = out.locator.total_len + out.records.total_len;
    return out;
}

SpooledObject NodeLocatorParts::into_object() && {
    SpooledObject loc = std::move(locator).into_object();
    SpooledObject rec = std::move(records).into_object();
    // Both are spooled whole: files only, in byte order.
    for (auto& f : rec.files) loc.files.push_back(std::move(f));
    loc.last_file_lead = rec.last_file_lead;
    loc.len = total_len;
    return loc;
}

StorageResult<std::string> NodeLocatorParts::read_all() {
    std::string out = KORVEL_TRY(locator.read_all());
    out += KORVEL_TRY(records.read_all());
    return out;
}

}  // namespace korvel
