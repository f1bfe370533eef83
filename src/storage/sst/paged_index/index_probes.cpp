/*
 * Turns batches of string keys into probes of the equality and unique indexes. Both lookups pass
 * views of the keys and a `take` callback to the shared paged lookup. The callback checks an
 * entry's bytes before copying key and NodeIds into the result map, so the result owns its data.
 */
#include "storage/sst/paged_index/index_probes.h"

#include "core/utf8.h"

#include <cstring>
#include <memory_resource>

namespace korvel {

using namespace paged_index;

namespace {
// Views of a probe's keys, held on the caller's stack for a point probe.
struct KeyViews {
    // Up to 8 views fit in `scratch`, and a longer list makes the arena allocate. The views point
    // into `keys`, which must outlive this object.
    explicit KeyViews(const std::vector<std::string>& keys) : views(keys.begin(), keys.end(), &arena) {}
    alignas(std::string_view) char scratch[8 * sizeof(std::string_view)];
    std::pmr::monotonic_buffer_resource arena{scratch, sizeof scratch};
    // Declared after `arena` and `scratch` because it is built from them and must be destroyed
    // before them.
    std::pmr::vector<std::string_view> views;
};
}  // namespace

// Appends to `out` and leaves it untouched on failure: 48 bytes add three ids, 40 bytes return
// false.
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
    // The cap is in bytes, 16 per NodeId. From 2^60 postings on, the product would wrap (2^60 * 16
    // is 0 in 64 bits), so it saturates instead.
    if (max_postings) cap = *max_postings > (uint64_t(1) << 60) - 1 ? UINT64_MAX : *max_postings * 16;
    const KeyViews views(keys);
    Probe out;
    auto take = [&](std::string_view key, std::string_view value) -> StorageResult<void> {
        // Has already refused a misaligned list, so the result of split_postings needs no test.
        KORVEL_TRY(check_entry(key, value));
        std::vector<NodeId> ids;
        split_postings(value, ids);
        out.postings.emplace_hint(out.postings.end(), std::string(key), std::move(ids));
        return {};
    };
    out.report = KORVEL_TRY(paged_index::lookup_each(cap, source, views.views, 0, PagedIndexKind::Equality, take));
    return out;
}

// An empty list passes, as 0 is a multiple of 16.
StorageResult<void> EqualityIndex::check_entry(std::string_view key, std::string_view postings) {
    if (postings.size() % 16 != 0) return err(fail("equality paged-index posting is not NodeId-aligned"));
    if (auto bad = utf8::error_text(key)) return err(fail("equality index key utf8: " + *bad));
    return {};
}

StorageResult<EqualityIndex::Probe> EqualityIndex::lookup_entry(const PagedRangeSource& source,
                                                                const std::vector<std::string>& keys) {
    return lookup(std::nullopt, source, keys);
}

StorageResult<UniqueIndex::Probe> UniqueIndex::lookup(const PagedRangeSource& source,
                                                      const std::vector<std::string>& keys) {
    const KeyViews views(keys);
    Probe out;
    auto take = [&](std::string_view key, std::string_view value) -> StorageResult<void> {
        // Exactly one NodeId is accepted, so an empty value is an error here, unlike in the
        // equality index.
        if (value.size() != 16) return err(fail("unique paged-index value is not 16 bytes"));
        if (auto bad = utf8::error_text(key)) return err(fail("unique index key utf8: " + *bad));
        NodeId id;
        std::memcpy(id.bytes.data(), value.data(), 16);
        out.owners.emplace_hint(out.owners.end(), std::string(key), id);
        return {};
    };
    out.report =
        KORVEL_TRY(paged_index::lookup_each(std::nullopt, source, views.views, 0, PagedIndexKind::Unique, take));
    return out;
}

}  // namespace korvel
