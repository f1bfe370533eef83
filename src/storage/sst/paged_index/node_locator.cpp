#include "storage/sst/paged_index/node_locator.h"

#include "core/compress.h"

namespace korvel {

using namespace paged_index;

namespace {
std::string record_head(uint8_t codec, uint64_t lsn, uint32_t raw_len) {
    std::string h;
    h.reserve(ExactNodeRecord::kHeadSize);
    h.push_back(static_cast<char>(codec));
    put_u64(h, lsn);
    put_u32(h, raw_len);
    return h;
}
}  // namespace

StorageResult<std::string> ExactNodeRecord::encode_live(uint64_t lsn, std::string_view payload) {
    if (payload.size() > 0xFFFFFFFFull) return err(fail("exact node record exceeds 4 GiB"));
    auto z = compress::zstd_compress(payload, 1);
    if (!z) return err(fail("exact node record zstd encode: " + z.error().message));
    const bool packed = z->size() < payload.size();
    std::string out = record_head(packed ? kZstd : kRaw, lsn, static_cast<uint32_t>(payload.size()));
    out.append(packed ? std::string_view(*z) : payload);
    return out;
}

std::string ExactNodeRecord::encode_tombstone(uint64_t lsn) { return record_head(kTombstone, lsn, 0); }

NodeLocatorBuilder::NodeLocatorBuilder()
    : locator_(PagedIndexBuilder::in_memory(PagedIndexKind::NodeLocator)),
      records_(PagedIndexBuilder::in_memory(PagedIndexKind::NodeRecord)) {}

StorageResult<void> NodeLocatorBuilder::push_node(const NodeId& id, std::string_view record) {
    // 16-byte keys always fit a page, so neither push can come back unstored.
    KORVEL_TRY(records_.push_external(id.as_bytes(), record));
    std::string ordinal;
    put_u64(ordinal, next_ordinal_);
    KORVEL_TRY(locator_.push_inline(id.as_bytes(), ordinal));
    if (next_ordinal_ == UINT64_MAX) return err(fail("node locator exceeds u64 row ordinals"));
    ++next_ordinal_;
    return {};
}

StorageResult<NodeLocatorParts> NodeLocatorBuilder::finish_sidecars() && {
    if (locator_.entry_count() != records_.entry_count() || locator_.entry_count() != next_ordinal_)
        return err(fail("node locator and exact-record builders are misaligned"));
    if (!locator_.values_in_memory()) return err(fail("spooled paged-index values require finish_spooled_parts"));
    if (records_.values_in_memory()) return err(fail("in-memory paged-index values require finish_parts"));
    PagedIndexParts loc = KORVEL_TRY(std::move(locator_).finish_parts());
    PagedIndexParts rec = KORVEL_TRY(std::move(records_).finish_parts());

    NodeLocatorParts out;
    out.entry_count = next_ordinal_;
    uint64_t total = 0;
    for (std::string* p : {&loc.pages, &loc.values, &rec.pages}) {
        if (p->empty()) continue;
        total += p->size();
        out.parts.push_back(std::move(*p));
    }
    out.record_values_len = rec.value_len;
    out.record_values = std::move(rec.value_file);
    if (total > UINT64_MAX - rec.value_len) return err(fail("node locator sidecar size exceeds u64"));
    out.total_len = total + rec.value_len;
    return out;
}

SpooledObject NodeLocatorParts::into_object() && {
    SpooledObject o;
    o.prefix = std::move(parts);
    if (record_values) o.files.push_back(std::move(*record_values).release());
    o.len = total_len;
    return o;
}

StorageResult<std::string> NodeLocatorParts::read_all() {
    std::string out;
    for (const auto& p : parts) out += p;
    if (record_values) out += KORVEL_TRY(record_values->read_at(0, record_values_len));
    return out;
}

}  // namespace korvel
