/*
 * Keeps node counts, a property map and two memos in step with a generation counter. A commit
 * first computes the carried state with carry, which changes nothing here, and then publishes it
 * with advance_after_commit. Writers are serialised by update_, while each shared pointer has its
 * own reader lock, so readers copy a pointer and work on it unlocked. The count slot also carries
 * a stamp, and its cache counts as current only while that stamp equals the generation.
 */
#include "storage/read/generation_state.h"

#include <utility>

namespace korvel {

StorageResult<std::optional<NodeCountSet>> carry_counts(const NodeCountSet& counts,
                                                        const std::vector<NodeDelta>& deltas) {
    using Carried = std::optional<NodeCountSet>;
    // The deltas are applied to a copy, so giving up halfway leaves the caller's counts as they
    // were.
    NodeCountSet next = counts;
    static const std::set<std::string> kNone;
    PacedCheck pace;
    for (const auto& d : deltas) {
        KORVEL_TRY(pace.step());
        const bool existed = d.previous.has_value();
        if (existed && !d.new_exists) {
            if (next.total == 0) return Carried();
            --next.total;
        } else if (!existed && d.new_exists) {
            if (next.total == UINT64_MAX) return Carried();
            ++next.total;
        }
        // A side that does not exist counts as having no labels. A node going from {A, B} to {B,
        // C} takes one from A, adds one to C and leaves B and the total alone; a tombstone over
        // {A, B} takes one from both labels and from the total.
        const auto& before = existed ? *d.previous : kNone;
        const auto& after = d.new_exists ? d.labels : kNone;
        for (const auto& l : before) {
            if (after.count(l)) continue;
            auto it = next.labels.find(l);
            if (it == next.labels.end() || it->second == 0) return Carried();
            // A label that reaches zero is erased, which keeps every stored count at least 1, as
            // install requires.
            if (--it->second == 0) next.labels.erase(it);
        }
        for (const auto& l : after) {
            if (before.count(l)) continue;
            uint64_t& c = next.labels[l];
            if (c == UINT64_MAX) return Carried();
            ++c;
        }
    }
    // With total 3 and A at 3, a delta that gives A to an existing node makes A 4, which no set of
    // three nodes can have, so the result is dropped.
    for (const auto& [l, c] : next.labels) {
        if (c > next.total) return Carried();
    }
    return Carried(std::move(next));
}

std::optional<uint64_t> NodeCountCache::get(const std::optional<std::string>& label) const {
    std::shared_lock lock(mu_);
    if (!set_) return std::nullopt;
    if (!label) return set_->total;
    auto it = set_->labels.find(*label);
    // A label absent from an installed set is a known zero, because install refuses sets that hold
    // zero counts.
    return it == set_->labels.end() ? 0 : it->second;
}

void NodeCountCache::install(uint64_t total, std::unordered_map<std::string, uint64_t> labels) {
    bool valid = true;
    // With total 5, a count of 5 passes as 4 < 5, 6 fails as 5 < 5, and 0 wraps to the largest
    // value and fails. One bad label rejects the whole set.
    for (const auto& [name, c] : labels) {
        // c - 1 < total in unsigned arithmetic: 0 fails too.
        if (!(c - 1 < total)) valid = false;
    }
    std::unique_lock lock(mu_);
    if (!valid) {
        set_.reset();
        return;
    }
    // A new object is built instead of editing the old one, since callers of current() may still
    // be reading that.
    auto set = std::make_shared<NodeCountSet>();
    set->labels = std::move(labels);
    set->total = total;
    set_ = std::move(set);
}

std::shared_ptr<const NodeCountSet> NodeCountCache::current() const {
    std::shared_lock lock(mu_);
    return set_;
}

GenerationState::GenerationState()
    : slot_cache_(std::make_shared<NodeCountCache>()),
      property_map_(std::make_shared<const TransactionalPropertyMap>()),
      lookup_memo_(std::make_shared<PropertyLookupMemo>(0, &generation_)),
      distinct_memo_(std::make_shared<DistinctValueMemo>(0, &generation_)) {}

GenerationState::Binding GenerationState::bind() {
    // Holding update_ keeps writers from advancing between the reads below, so the generation,
    // cache and map in the binding belong together.
    std::lock_guard guard(update_);
    Binding b;
    b.generation = generation();
    std::unique_lock slot(slot_mu_);
    if (slot_stamp_ != b.generation || !slot_cache_) {
        slot_stamp_ = b.generation;
        // A new cache replaces the old one instead of clearing it, because earlier bindings may
        // still share the old object.
        slot_cache_ = std::make_shared<NodeCountCache>();
    }
    b.count_cache = slot_cache_;
    std::shared_lock map(map_mu_);
    b.property_map = property_map_;
    return b;
}

std::shared_ptr<const TransactionalPropertyMap> GenerationState::property_map() const {
    std::shared_lock lock(map_mu_);
    return property_map_;
}

std::shared_ptr<PropertyLookupMemo> GenerationState::property_lookup_memo() const {
    std::shared_lock lock(lookup_memo_mu_);
    return lookup_memo_;
}

std::shared_ptr<DistinctValueMemo> GenerationState::distinct_value_memo() const {
    std::shared_lock lock(distinct_memo_mu_);
    return distinct_memo_;
}

namespace {
// Swaps `next` in under the write lock and hands the old value back, so that the caller drops
// it after the locks are released.
template <class P>
P replace_locked(std::shared_mutex& mu, P& slot, P next) {
    std::unique_lock lock(mu);
    return std::exchange(slot, std::move(next));
}
}  // namespace

bool GenerationState::install_property_map(
    const std::shared_ptr<const TransactionalPropertyMap>& expected,
    std::shared_ptr<const TransactionalPropertyMap> next) {
    // Declared before the guards so that it is destroyed after them: freeing a large map then
    // happens with no lock held.
    std::shared_ptr<const TransactionalPropertyMap> old;
    std::lock_guard guard(update_);
    std::unique_lock lock(map_mu_);
    // This compares pointers, not contents. The caller's reference keeps the expected map alive,
    // so its address cannot be reused by another map.
    if (property_map_ != expected) return false;
    old = std::exchange(property_map_, std::move(next));
    return true;
}

void GenerationState::advance() {
    std::shared_ptr<PropertyLookupMemo> old_lookup;
    std::shared_ptr<const TransactionalPropertyMap> old_map;
    std::shared_ptr<DistinctValueMemo> old_distinct;
    std::lock_guard guard(update_);
    uint64_t g = generation();
    std::shared_ptr<NodeCountCache> kept;
    {
        std::shared_lock lock(slot_mu_);
        // Only a cache stamped with the generation being left is kept; a cache under any other
        // stamp is replaced by an empty one.
        if (slot_stamp_ == g) kept = slot_cache_;
    }
    generation_.store(g + 1, std::memory_order_release);
    old_lookup = replace_locked(lookup_memo_mu_, lookup_memo_,
                                std::make_shared<PropertyLookupMemo>(g + 1, &generation_));
    old_map = replace_locked(map_mu_, property_map_,
                             std::make_shared<const TransactionalPropertyMap>());
    old_distinct = replace_locked(distinct_memo_mu_, distinct_memo_,
                                  std::make_shared<DistinctValueMemo>(g + 1, &generation_));
    std::unique_lock lock(slot_mu_);
    slot_stamp_ = g + 1;
    // The kept cache is the same object, so snapshots bound before the advance go on sharing it
    // with the new generation.
    slot_cache_ = kept ? kept : std::make_shared<NodeCountCache>();
}

StorageResult<GenerationState::Carried> GenerationState::carry(
    const std::optional<ClaimDelta>& claims, const std::optional<std::vector<NodeDelta>>& deltas) const {
    Carried carried;
    carried.property_map = std::make_shared<const TransactionalPropertyMap>(
        claims ? KORVEL_TRY(next_property_map(*property_map(), *claims)) : TransactionalPropertyMap());
    std::shared_ptr<const NodeCountSet> previous;
    {
        std::shared_lock lock(slot_mu_);
        // Takes the immutable set itself, so the counting below needs no lock. Counts stamped for
        // another generation are ignored.
        if (slot_stamp_ == generation() && slot_cache_) previous = slot_cache_->current();
    }
    if (previous && deltas) carried.counts = KORVEL_TRY(carry_counts(*previous, *deltas));
    return carried;
}

void GenerationState::advance_after_commit(Carried carried) {
    std::shared_ptr<PropertyLookupMemo> old_lookup;
    std::shared_ptr<const TransactionalPropertyMap> old_map;
    std::shared_ptr<DistinctValueMemo> old_distinct;
    std::lock_guard guard(update_);
    uint64_t g = generation();
    // The counter moves before the slot is stamped. Until the stamp follows, count_cache(g + 1)
    // returns null instead of the old counts.
    generation_.store(g + 1, std::memory_order_release);
    old_lookup = replace_locked(lookup_memo_mu_, lookup_memo_,
                                std::make_shared<PropertyLookupMemo>(g + 1, &generation_));
    old_distinct = replace_locked(distinct_memo_mu_, distinct_memo_,
                                  std::make_shared<DistinctValueMemo>(g + 1, &generation_));
    old_map = replace_locked(map_mu_, property_map_, std::move(carried.property_map));
    auto cache = std::make_shared<NodeCountCache>();
    // Without carried counts the new cache stays empty, and get answers nullopt until a set is
    // installed.
    if (carried.counts) cache->install(carried.counts->total, std::move(carried.counts->labels));
    std::unique_lock lock(slot_mu_);
    slot_stamp_ = g + 1;
    slot_cache_ = std::move(cache);
}

void GenerationState::advance_after_commit(const std::optional<ClaimDelta>& claims,
                                           const std::optional<std::vector<NodeDelta>>& deltas) {
    // Replaces the thread's limits with empty ones for this call, so that a cancel or deadline
    // does not stop carry and value() has a result to take.
    const query_deadline::Scope uncut(query_deadline::Limits{});
    advance_after_commit(std::move(carry(claims, deltas)).value());
}

void GenerationState::reset_property_map() {
    std::shared_ptr<const TransactionalPropertyMap> old;
    std::lock_guard guard(update_);
    old = replace_locked(map_mu_, property_map_,
                         std::make_shared<const TransactionalPropertyMap>());
}

std::shared_ptr<NodeCountCache> GenerationState::count_cache(uint64_t g) const {
    std::shared_lock lock(slot_mu_);
    return slot_stamp_ == g ? slot_cache_ : nullptr;
}

void GenerationState::insert_counts(uint64_t g, uint64_t total,
                                    std::unordered_map<std::string, uint64_t> labels) {
    if (g != generation()) return;
    std::shared_ptr<NodeCountCache> cache;
    {
        std::unique_lock lock(slot_mu_);
        // The generation may have moved while this thread waited for the lock. Without this second
        // look, the code below could stamp a newer slot back to g.
        if (g != generation()) return;
        if (slot_stamp_ != g || !slot_cache_) {
            slot_stamp_ = g;
            slot_cache_ = std::make_shared<NodeCountCache>();
        }
        cache = slot_cache_;
    }
    // Runs after the slot lock is released. If a commit advances in between, it puts a different
    // cache in the slot, so these counts reach only the old object.
    cache->install(total, std::move(labels));
}

}  // namespace korvel
