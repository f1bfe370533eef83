/*
 * Decides whether an object path is still live and tracks which cache keys are registered,
 * charging estimated sizes for both to one byte budget. A key that does not fit is merely refused
 * by admits. A scope that does not fit sets the overflow flag, which nothing here clears: from
 * then on is_live answers false for every path and record_scope does nothing. Only on_evict takes
 * the mutex itself.
 */
#include "storage/cache/cache_path_registry.h"

#include <algorithm>

#include "core/hash.h"

namespace korvel {
namespace {

// Both helpers saturate, so an oversized sum reads as over budget instead of wrapping to a small
// number.
uint64_t add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
uint64_t key_cost(const CachePathKey& k) { return add(k.path.size(), 192); }

}  // namespace

size_t CachePathKey::Hash::operator()(const CachePathKey& k) const {
    uint64_t h = xxh3_64(k.path) ^ (static_cast<uint64_t>(k.kind) * 0x9E3779B97F4A7C15ull);
    // Equality ignores row_group for the other kinds, so hashing it there would give equal keys
    // different hashes.
    if (CachePathKey::positioned(k.kind)) h ^= k.row_group * 0xC2B2AE3D27D4EB4Full;
    return static_cast<size_t>(h);
}

bool CachePathRegistry::is_live(std::string_view path) const {
    if (overflowed_) return false;
    // The scope keeps its trailing slash: "db/a/sst/x" looks up "db/a/".
    size_t at = path.rfind("/sst/");
    if (at != std::string_view::npos) {
        auto it = live_paths_.find(std::string(path.substr(0, at + 1)));
        if (it != live_paths_.end()) return it->second.count(std::string(path)) != 0;
    }
    // Without an exact match the longest recorded prefix decides, and a path under no recorded
    // scope counts as live.
    const std::unordered_set<std::string>* best = nullptr;
    size_t best_len = 0;
    for (const auto& [scope, live] : live_paths_) {
        if (path.starts_with(scope) && (!best || scope.size() > best_len)) {
            best = &live;
            best_len = scope.size();
        }
    }
    return !best || best->count(std::string(path)) != 0;
}

bool CachePathRegistry::admits(const CachePathKey& key) {
    if (registered_.count(key)) return true;
    const uint64_t cost = key_cost(key);
    if (sub(budget_, add(key_bytes_, scope_bytes_)) < cost) return false;
    registered_.insert(key);
    key_bytes_ = add(key_bytes_, cost);
    return true;
}

void CachePathRegistry::unregister(const CachePathKey& key) {
    // Refunds only a key that was really present, so a repeated notice cannot lower the total
    // twice.
    if (registered_.erase(key)) key_bytes_ = sub(key_bytes_, key_cost(key));
}

void CachePathRegistry::forget_scope(const std::string& scope) {
    live_paths_.erase(scope);
    empty_scopes_.erase(std::remove(empty_scopes_.begin(), empty_scopes_.end(), scope), empty_scopes_.end());
    recount_scope_bytes();
}

void CachePathRegistry::recount_scope_bytes() {
    uint64_t total = 0;
    for (const auto& [scope, live] : live_paths_) {
        total = add(total, add(scope.size(), 200));
        for (const std::string& p : live) total = add(total, add(p.size(), 152));
    }
    for (const std::string& s : empty_scopes_) total = add(total, add(s.size(), 88));
    scope_bytes_ = total;
}

// Returns copies, so the caller may unregister them while walking the result.
std::vector<CachePathKey> CachePathRegistry::stale_keys(
    const std::string& scope, const std::unordered_set<std::string>& live) const {
    std::vector<CachePathKey> out;
    for (const CachePathKey& k : registered_)
        if (k.path.starts_with(scope) && (live.empty() || !live.count(k.path))) out.push_back(k);
    return out;
}

std::optional<CachePathKey> CachePathRegistry::any_registered() const {
    if (registered_.empty()) return std::nullopt;
    return *registered_.begin();
}

void CachePathRegistry::record_scope(const std::string& scope, const std::unordered_set<std::string>& live) {
    if (overflowed_) return;
    if (live.empty() && empty_scopes_.size() >= kMaxEmptyScopes) {
        std::string oldest = std::move(empty_scopes_.front());
        empty_scopes_.pop_front();
        auto it = live_paths_.find(oldest);
        // The scope may have gained live paths since it was queued; then only its queue entry
        // goes.
        if (it != live_paths_.end() && it->second.empty()) live_paths_.erase(it);
    }
    recount_scope_bytes();
    // Priced before anything is stored: an empty scope with a 10-byte name costs 210 + 98 = 308.
    uint64_t cost = add(scope.size(), 200);
    if (live.empty()) cost = add(cost, add(scope.size(), 88));
    for (const std::string& p : live) cost = add(cost, add(p.size(), 152));
    if (cost > sub(budget_, add(key_bytes_, scope_bytes_))) {
        overflowed_ = true;
        return;
    }
    if (live.empty()) empty_scopes_.push_back(scope);
    live_paths_[scope] = live;
    recount_scope_bytes();
    if (add(key_bytes_, scope_bytes_) > budget_) {
        forget_scope(scope);
        overflowed_ = true;
    }
}

void CachePathRegistry::on_evict(const std::weak_ptr<CachePathRegistry>& registry, tier::Event event,
                                 const CachePathKey& key, const std::function<bool(const CachePathKey&)>& held) {
    if (event != tier::Event::Evict && event != tier::Event::Replace) return;
    auto r = registry.lock();
    if (!r) return;
    // Declared after r, so the mutex is released before what may be the last reference to the
    // registry.
    std::lock_guard lock(r->mu_);
    if (held && held(key)) return;
    r->unregister(key);
}

}  // namespace korvel
