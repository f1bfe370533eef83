/*
 * Keeps compiled statements in a list ordered by use, with a hash index from text to list node,
 * both behind one mutex. Lookups and inserts call sync first; it compares the caller's manifest
 * with the remembered planning inputs and empties both containers when they differ. The index keys
 * view strings owned by the list nodes, so a node must outlive its index entry.
 */
#include "query/session/plan_cache.h"

#include <algorithm>
#include <utility>

namespace korvel::session {

namespace {

// Order counts too: the same ids listed in another order compare as different.
bool same_tables(const std::vector<uuid::Bytes>& ids, const std::vector<SstDescriptor>& ssts) {
    return std::equal(ids.begin(), ids.end(), ssts.begin(), ssts.end(),
                      [](const uuid::Bytes& id, const SstDescriptor& d) { return id == d.id; });
}

}  // namespace

void PlanCache::sync(const Manifest& manifest) {
    if (seen_version_ == manifest.version) return;
    seen_version_ = manifest.version;
    if (manifest.schema == schema_ && manifest.vector_indexes == vector_indexes_ &&
        manifest.text_indexes == text_indexes_ && same_tables(tables_, manifest.ssts)) {
        return;
    }
    // Counts flushes, not plans: dropping 40 plans at once adds 1, and a flush of an empty cache
    // adds nothing.
    if (!lru_.empty()) ++invalidations_;
    index_.clear();
    lru_.clear();
    schema_ = manifest.schema;
    vector_indexes_ = manifest.vector_indexes;
    text_indexes_ = manifest.text_indexes;
    tables_.clear();
    tables_.reserve(manifest.ssts.size());
    for (const auto& d : manifest.ssts) tables_.push_back(d.id);
}

std::shared_ptr<const CompiledStatement> PlanCache::find(std::string_view text, const Manifest& manifest) {
    std::lock_guard lock(mu_);
    sync(manifest);
    auto it = index_.find(text);
    if (it == index_.end()) return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->second;
}

void PlanCache::insert(std::string_view text, const Manifest& manifest,
                       std::shared_ptr<const CompiledStatement> compiled) {
    if (capacity_ == 0 || text.size() > kMaxTextBytes || !compiled) return;
    std::lock_guard lock(mu_);
    sync(manifest);
    if (auto it = index_.find(text); it != index_.end()) {
        it->second->second = std::move(compiled);
        lru_.splice(lru_.begin(), lru_, it->second);
        return;
    }
    lru_.emplace_front(std::string(text), std::move(compiled));
    index_.emplace(lru_.front().first, lru_.begin());
    if (lru_.size() > capacity_) {
        // The key views this node's string, so the index entry goes before the node. Capacity is
        // at least 1 here, so the entry just added at the front stays.
        index_.erase(lru_.back().first);
        lru_.pop_back();
    }
}

size_t PlanCache::size() const {
    std::lock_guard lock(mu_);
    return lru_.size();
}

uint64_t PlanCache::invalidations() const {
    std::lock_guard lock(mu_);
    return invalidations_;
}

}  // namespace korvel::session
