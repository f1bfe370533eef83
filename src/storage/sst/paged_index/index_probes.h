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

struct EqualityIndex {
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
// Splits a posting list into NodeIds; false when its length is not a multiple of 16.
bool split_postings(std::string_view bytes, std::vector<NodeId>& out);
}  // namespace paged_index

}  // namespace korvel
