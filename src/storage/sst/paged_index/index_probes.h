// Probes of the property side-cars of a Nodes SST: equality (value -> posting list of NodeIds)
// and unique (value -> one NodeId). Keys are equality key texts built by the caller and passed
// through unchanged; keys that come back must be UTF-8.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "storage/sst/paged_index/paged_lookup.h"

namespace korvel {

// The first postings of an equality index in (key, posting position) order.
struct EqualityPrefix {
    std::map<std::string, std::vector<NodeId>> postings;  // visited keys, each with what was taken
    uint64_t index_entry_count = 0;
    uint64_t pages_read = 0;
    uint64_t entries_decoded = 0;
    uint64_t bytes_read = 0;          // header, pages and posting ranges
    uint64_t posting_bytes_seen = 0;  // full lengths of the visited lists (saturating)
    bool truncated = false;           // false: the postings are the whole index
};

struct EqualityIndex {
    // Walks the leaves from the first one and takes the first `limit` postings, fetching only
    // the posting bytes it takes (a cut list is not verified; whole lists are). The walk visits
    // at most the header's leaf count of pages. Checks the thread's query deadline per page.
    static StorageResult<EqualityPrefix> prefix_range(const PagedRangeSource& source, uint64_t limit);

    struct Probe {
        std::map<std::string, std::vector<NodeId>> postings;
        PagedLookupReport report;
    };
    // At most `max_postings` NodeIds per key (the rest are not fetched; value_cap_hit tells).
    static StorageResult<Probe> lookup(std::optional<uint64_t> max_postings,
                                       const PagedRangeSource& source,
                                       const std::vector<std::string>& keys);
    // Whole posting lists.
    static StorageResult<Probe> lookup_entry(const PagedRangeSource& source,
                                             const std::vector<std::string>& keys);
    // What every found entry must pass before its postings are used: a posting list of whole
    // NodeIds under a UTF-8 key.
    static StorageResult<void> check_entry(std::string_view key, std::string_view postings);
};

struct UniqueIndex {
    struct Probe {
        std::map<std::string, NodeId> owners;
        PagedLookupReport report;
    };
    static StorageResult<Probe> lookup(const PagedRangeSource& source,
                                       const std::vector<std::string>& keys);
};

namespace paged_index {
// Checks of a reader holding a whole equality index in memory.
// Leaf `page_id` must lie inside an object of `object_len` bytes.
StorageResult<void> whole_equality_leaf(uint64_t object_len, uint32_t page_id);
// The posting range of `ref` inside the object; the key must be UTF-8.
StorageResult<ByteRange> whole_equality_posting(uint64_t object_len, uint64_t value_region_offset,
                                                const ExternalRef& ref, std::string_view key);
// Splits a posting list into NodeIds; false when its length is not a multiple of 16.
bool split_postings(std::string_view bytes, std::vector<NodeId>& out);
}  // namespace paged_index

}  // namespace korvel
