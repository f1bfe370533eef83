// Batched point lookups in a stored paged index (V2 only), reading the header, one batch of
// pages per tree level and one batch of external values, each piece verified by its checksum.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "storage/sst/paged_index/paged_format.h"
#include "storage/sst/paged_index/paged_source.h"

namespace korvel {

struct PagedLookupReport {
    uint64_t entry_count = 0;   // the header's
    uint64_t pages_read = 0;
    uint64_t leaf_entries = 0;  // entries decoded on the fetched leaves
    uint64_t bytes_read = 0;    // header, pages and values as returned by the source
    uint64_t value_bytes = 0;   // stored lengths of the found external values (saturating)
    bool value_cap_hit = false; // some value was longer than the cap and came back cut
};

struct PagedLookup {
    std::map<std::string, std::string> values;  // exactly the keys found
    PagedLookupReport report;
};

namespace paged_index {

// Looks `keys` (any order, duplicates allowed) up in the index of `kind` whose header lies at
// `base_offset` of the object. External values longer than `value_cap` come back cut to it and
// unverified. Checks the calling thread's query deadline before the header, every level and the
// values. Nothing is cached between calls; calls may run in parallel.
StorageResult<PagedLookup> lookup(std::optional<uint64_t> value_cap, const PagedRangeSource& source,
                                  const std::vector<std::string>& keys, uint64_t base_offset,
                                  PagedIndexKind kind);

// Takes each found key and its value, both views valid only during the call; an error it
// returns ends the lookup with that error. Borrows the callable, which must outlive the call.
class FoundSink {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, FoundSink>)
    FoundSink(F&& f)  // NOLINT: implicit, so that a lambda can be passed as is
        : ctx_(const_cast<void*>(static_cast<const void*>(&f))),
          call_([](void* c, std::string_view k, std::string_view v) -> StorageResult<void> {
              return (*static_cast<std::remove_reference_t<F>*>(c))(k, v);
          }) {}
    StorageResult<void> operator()(std::string_view key, std::string_view value) const { return call_(ctx_, key, value); }

private:
    void* ctx_;
    StorageResult<void> (*call_)(void*, std::string_view, std::string_view);
};

// lookup without the map: `sink` gets every found key and value once, ascending by key, after
// every page and value was read and checked (so a failed lookup hands it nothing). Costs no
// allocation per found key. The keys (any order, duplicates allowed) must outlive the call.
StorageResult<PagedLookupReport> lookup_each(std::optional<uint64_t> value_cap, const PagedRangeSource& source,
                                             std::span<const std::string_view> keys, uint64_t base_offset,
                                             PagedIndexKind kind, FoundSink sink);

}  // namespace paged_index
}  // namespace korvel
