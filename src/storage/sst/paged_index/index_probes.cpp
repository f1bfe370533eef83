#include "storage/sst/paged_index/index_probes.h"

#include <cstring>

namespace korvel {

using namespace paged_index;

bool paged_index::split_postings(std::string_view bytes, std::vector<NodeId>& out) {
    if (bytes.size() % 16 != 0) return false;
    out.reserve(out.size() + bytes.size() / 16);
    for (size_t at = 0; at < bytes.size(); at += 16) {
        NodeId id;
        std::memcpy(id.bytes.data(), bytes.data() + at, 16);
        out.push_back(id);
    }
    return true;
}

StorageResult<EqualityIndex::Probe> EqualityIndex::lookup(std::optional<uint64_t> max_postings,
                                                          const PagedRangeSource& source,
                                                          const std::vector<std::string>& keys) {
    std::optional<uint64_t> cap;
    if (max_postings) cap = *max_postings > (uint64_t(1) << 60) - 1 ? UINT64_MAX : *max_postings * 16;
    PagedLookup found = KORVEL_TRY(paged_index::lookup(cap, source, keys, 0, PagedIndexKind::Equality));
    Probe out;
    out.report = found.report;
    for (auto& [key, value] : found.values) {
        std::vector<NodeId> ids;
        if (!split_postings(value, ids)) return err(fail("equality paged-index posting is not NodeId-aligned"));
        if (auto bad = utf8_error(key)) return err(fail("equality index key utf8: " + *bad));
        out.postings.emplace(key, std::move(ids));
    }
    return out;
}

StorageResult<EqualityIndex::Probe> EqualityIndex::lookup_entry(const PagedRangeSource& source,
                                                                const std::vector<std::string>& keys) {
    return lookup(std::nullopt, source, keys);
}

StorageResult<UniqueIndex::Probe> UniqueIndex::lookup(const PagedRangeSource& source,
                                                      const std::vector<std::string>& keys) {
    PagedLookup found =
        KORVEL_TRY(paged_index::lookup(std::nullopt, source, keys, 0, PagedIndexKind::Unique));
    Probe out;
    out.report = found.report;
    for (auto& [key, value] : found.values) {
        if (value.size() != 16) return err(fail("unique paged-index value is not 16 bytes"));
        if (auto bad = utf8_error(key)) return err(fail("unique index key utf8: " + *bad));
        NodeId id;
        std::memcpy(id.bytes.data(), value.data(), 16);
        out.owners.emplace(key, id);
    }
    return out;
}

}  // namespace korvel
