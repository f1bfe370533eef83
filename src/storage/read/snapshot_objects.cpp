// Whole-object reads, bloom tests and candidate tables of a snapshot: the byte-moving layer under
// every node, property and edge read.
#include <memory>

#include "core/query_deadline.h"
#include "storage/paths.h"
#include "storage/read/snapshot.h"
#include "storage/sst/bloom/bloom_filter.h"

namespace korvel {

std::string Snapshot::location_of(std::string_view relative) const {
    // A descriptor holds the path as named (an edge type or property may be in it); the object
    // was stored under that path's key form, each segment escaped, below the root.
    std::string out;
    out.reserve(prefix_->size() + 1 + relative.size());
    out += *prefix_;
    out += '/';
    out += paths::to_key(relative);
    return out;
}

StorageResult<SharedBytes> Snapshot::read_object(const SstDescriptor& descriptor) const {
    // Checked before the cache too: an expired query must stop even when every object is warm.
    KORVEL_TRY(read_context().check());
    return get_object_bytes(location_of(descriptor.path));
}

StorageResult<SharedBytes> Snapshot::get_object_bytes(const std::string& location) const {
    if (sst_cache_) {
        if (auto hit = sst_cache_->get_object_bytes(location)) return *hit;
    }
    // The root is already in key form, so the text is only split and rejoined, not escaped
    // again (escaping twice would name another key).
    auto got = store_.store->get(paths::normalize_key(location));
    if (!got) return err(StorageError(std::move(got).error()));
    SharedBytes bytes(std::move(got->bytes));
    if (sst_cache_) sst_cache_->insert_object_bytes(location, bytes);
    return bytes;
}

StorageResult<bool> Snapshot::load_bloom(const SstDescriptor& descriptor, const NodeId& key) const {
    if (!descriptor.bloom) return true;
    const std::string location = location_of(descriptor.bloom->path);
    if (sst_cache_) {
        if (auto hit = sst_cache_->get_bloom_filter(location)) {
            return static_cast<const BloomFilter*>(hit->filter.get())->contains(key.as_bytes());
        }
    }
    // No deadline here: a bloom is small, and the read it guards checks the deadline itself.
    auto bytes = KORVEL_TRY(get_object_bytes(location));
    auto decoded = KORVEL_TRY(BloomFilter::decode(location, bytes.view()));
    auto filter = std::make_shared<const BloomFilter>(std::move(decoded));
    if (sst_cache_) sst_cache_->insert_bloom_filter(location, BloomEntry{filter, filter->block_count()});
    return filter->contains(key.as_bytes());
}

std::vector<size_t> Snapshot::candidate_ssts(const ManifestSstIndex& index, SstKind kind,
                                             std::string_view name, const NodeId& key) {
    std::vector<uint64_t> found;
    if (const ScopeIndex* scope = index.find(kind, name)) scope->collect(key, found);
    return {found.begin(), found.end()};
}

std::vector<size_t> Snapshot::candidate_ssts(SstKind kind, std::string_view name,
                                             const NodeId& key) const {
    if (!manifest_->sst_index) return {};
    return candidate_ssts(*manifest_->sst_index, kind, name, key);
}

}  // namespace korvel
