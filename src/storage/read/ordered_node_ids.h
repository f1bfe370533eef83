// The first nodes of a label in ascending order of a string property, from the property's
// sorted indexes instead of a scan and a sort: the unique and equality indexes of every node
// table and the memtable's candidates are merged in (key, id) order, and each candidate is
// confirmed against the node's current version. The answer is complete (exactly `limit` ids) or
// the search declines; it never returns a partial list.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "core/runtime/read_context.h"
#include "storage/read/node_record.h"

namespace korvel {

// Key -> ids in ascending order (equality indexes, memtable candidates), key -> one id (unique
// indexes). Keys of string values are the texts themselves.
using OrderedPostings = std::map<std::string, std::vector<NodeId>>;
using OrderedOwners = std::map<std::string, NodeId>;

// A candidate: ordered by the key's bytes (a prefix first), then by the id's bytes.
struct OrderedPair {
    std::string key;
    NodeId id;
    friend std::strong_ordering operator<=>(const OrderedPair& a, const OrderedPair& b) {
        if (auto c = a.key.compare(b.key); c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
        return a.id <=> b.id;
    }
    friend bool operator==(const OrderedPair&, const OrderedPair&) = default;
};

// One sorted source of candidate pairs over a shared, immutable map.
class OrderedPostingCursor {
public:
    // At the first key with a non-empty list; none when the map has no such key.
    static std::optional<OrderedPostingCursor> equality(std::shared_ptr<const OrderedPostings> map, bool truncated);
    // At the smallest key; none for an empty map.
    static std::optional<OrderedPostingCursor> unique(std::shared_ptr<const OrderedOwners> map);

    std::optional<OrderedPair> head() const;
    void advance();
    // The head, or the pair produced just before the cursor ran out.
    std::optional<OrderedPair> bound() const { return exhausted_ ? last_ : head(); }
    // The map holds only a prefix of its index.
    bool truncated() const { return truncated_; }

private:
    std::shared_ptr<const OrderedPostings> postings_;
    std::shared_ptr<const OrderedOwners> owners_;
    OrderedPostings::const_iterator posting_;
    OrderedOwners::const_iterator owner_;
    size_t position_ = 0;
    bool truncated_ = false;
    bool exhausted_ = false;
    std::optional<OrderedPair> last_;
};

// An equality index read with a budget of ids: the postings taken and whether they are only a
// prefix of the index.
struct OrderedEqualityLoad {
    std::shared_ptr<const OrderedPostings> postings;
    bool truncated = false;
};

// What one search reads. Loaders answer none when the index cannot be used (the search then
// declines) and fail only for errors that end the read.
struct OrderedSources {
    std::vector<std::shared_ptr<const OrderedOwners>> unique;  // in table order, loaded once
    size_t equality_count = 0;                                 // equality indexes, in table order
    std::function<StorageResult<std::optional<OrderedEqualityLoad>>(size_t index, uint64_t budget)> load_equality;
    std::shared_ptr<const OrderedPostings> memtable;  // null or empty: no memtable candidates
    // The current live version of each id carrying the label, aligned with the ids.
    std::function<StorageResult<std::vector<std::optional<NodeRecord>>>(const std::vector<NodeId>&)> lookup;
    // Checked once per batch of confirmed ids.
    ReadContext context;
};

namespace ordered_ids {

// Ids confirmed per lookup at most.
inline constexpr uint64_t kBatch = 256;

// The merge, confirmation and retry rounds over `sources`: exactly `limit` ids, or none.
StorageResult<std::optional<std::vector<NodeId>>> search(const OrderedSources& sources, std::string_view property,
                                                         uint64_t limit);

}  // namespace ordered_ids
}  // namespace korvel
