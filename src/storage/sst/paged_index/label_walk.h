// Walks of a stored label index: the postings of one label in chunks (a seek from the root to
// the leaf of a search key, then along the leaf chain), and the breadth-first membership probe of
// many (label, node) keys. Every page is checked against the footer's binding before use, and
// every walk is bounded by the page count, so a damaged index ends in an invariant error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "core/shared_bytes.h"
#include "storage/sst/paged_index/label_index.h"
#include "storage/sst/paged_index/paged_source.h"

namespace korvel {

// One chunk of a label's postings.
struct LabelPostings {
    std::vector<NodeId> ids;         // at most the chunk limit, ascending
    std::optional<NodeId> next;      // present when more postings follow: the last returned id
    uint64_t entry_count = 0;        // membership entries of the whole object (header)
};

// The page where a search key belongs.
struct SoughtLeaf {
    SharedBytes page;
    uint32_t page_id = 0;
};

// Membership of many ids in one label, with the walk's totals.
struct MembershipProbe {
    std::vector<bool> found;  // one per id, in the order given
    uint64_t pages_fetched = 0;
    uint64_t leaf_entries = 0;
    uint64_t bytes_fetched = 0;
    uint64_t total_postings = 0;
};

namespace label_index {

// From the root to the leaf of `search_key` (unchecked; the caller checks it).
StorageResult<SoughtLeaf> seek_leaf(const PagedRangeSource& source, const LabelIndexFooterView& footer,
                                    std::string_view search_key);

// The ids of `label_id` strictly after `cursor` (from the first without one), at most `limit`
// (at least 1) of them.
StorageResult<LabelPostings> read_postings(const PagedRangeSource& source, const PerLabelCounts& counts,
                                           uint64_t object_size, const uuid::Bytes& binding, uint32_t label_id,
                                           const std::optional<NodeId>& cursor, uint64_t limit);

// Whether each id carries `label_id`, walking all keys of a chunk of 512 down the tree together,
// the pages of a level fetched 16 at a time.
StorageResult<MembershipProbe> probe_membership(const PagedRangeSource& source, const PerLabelCounts& counts,
                                                uint64_t object_size, const uuid::Bytes& binding,
                                                uint32_t label_id, const std::vector<NodeId>& ids);

}  // namespace label_index
}  // namespace korvel
