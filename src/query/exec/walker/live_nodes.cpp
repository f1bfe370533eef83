#include "query/exec/walker/live_nodes.h"

#include <algorithm>
#include <mutex>

#include "core/profile.h"
#include "storage/cache/range_source.h"
#include "storage/read/snapshot.h"

namespace korvel::walker {

namespace {

// A scan pays for itself once the tests reach this share of the nodes it reads.
constexpr uint64_t kScanShare = 4;
// Sets kept: the newest versions of a few namespaces and label sets.
constexpr size_t kKeptSets = 2;

struct KeptSet {
    std::string key;
    std::shared_ptr<const NodePositions> set;
};

std::mutex kept_mu;
std::vector<KeptSet> kept;  // oldest first

// Namespace, store instance, manifest version and labels: what the set's contents depend on.
std::string set_key(const Snapshot& s, const std::vector<std::string>& labels) {
    std::string key = s.namespace_prefix();
    key.push_back('\0');
    key += std::to_string(RangeCache::store_instance_id(s.store().store));
    key.push_back('\0');
    key += std::to_string(s.manifest().version);
    for (const std::string& l : labels) {
        key.push_back('\0');
        key += l;
    }
    return key;
}

std::shared_ptr<const NodePositions> kept_set(const std::string& key) {
    std::lock_guard lock(kept_mu);
    for (const KeptSet& k : kept)
        if (k.key == key) return k.set;
    return nullptr;
}

void keep_set(std::string key, std::shared_ptr<const NodePositions> set) {
    std::lock_guard lock(kept_mu);
    for (const KeptSet& k : kept)
        if (k.key == key) return;
    if (kept.size() == kKeptSets) kept.erase(kept.begin());
    kept.push_back({std::move(key), std::move(set)});
}

}  // namespace

LiveNodeAnswers::LiveNodeAnswers(const Snapshot& snapshot, std::vector<std::string> labels)
    : snapshot_(snapshot), labels_(std::move(labels)) {
    std::sort(labels_.begin(), labels_.end());
    labels_.erase(std::unique(labels_.begin(), labels_.end()), labels_.end());
}

ExecResult<const NodePositions*> LiveNodeAnswers::set_for(uint64_t tests) {
    if (set_) return set_.get();
    if (!looked_) {
        looked_ = true;
        // Without nodes in the memtable or the overlay, the tables alone say which nodes live.
        if (!snapshot_.disjoint_node_ssts()) return nullptr;
        const std::string key = set_key(snapshot_, labels_);
        set_ = kept_set(key);
        if (set_) return set_.get();
        const std::optional<std::string> first = labels_.empty() ? std::nullopt : std::optional(labels_.front());
        // Statistics only: a count that needs a scan is no cheaper than the set.
        const std::optional<uint64_t> count = snapshot_.count_nodes_from_metadata(first);
        if (count && *count <= kMaxNodes) scan_size_ = count;
    }
    if (!scan_size_ || tests < *scan_size_ / kScanShare) return nullptr;
    ProfileGuard profile("walker::live_node_scan");
    const std::optional<std::string> first = labels_.empty() ? std::nullopt : std::optional(labels_.front());
    const std::vector<NodeRecord> nodes =
        KORVEL_TRY(storage_read(snapshot_.scan_nodes(std::vector<std::string>{}, first, {})));
    auto set = std::make_shared<NodePositions>();
    for (const NodeRecord& n : nodes) {
        if (!std::all_of(labels_.begin(), labels_.end(), [&](const std::string& l) { return n.labels.count(l) > 0; }))
            continue;
        set->emplace(n.id);
    }
    keep_set(set_key(snapshot_, labels_), set);
    set_ = std::move(set);
    scan_size_.reset();
    return set_.get();
}

}  // namespace korvel::walker
