// Whole-object reads, bloom tests and candidate tables of a snapshot: the byte-moving layer under
// every node, property and edge read.
#include <functional>
#include <memory>
#include <type_traits>

#include "core/profile.h"
#include "core/query_deadline.h"
#include "storage/paths.h"
#include "storage/read/snapshot.h"
#include "storage/sst/bloom/bloom_filter.h"
#include "storage/sst/paged_index/paged_format.h"

namespace korvel {

StorageResult<SharedBytes> ObjectReads::read_object(const SstDescriptor& descriptor) const {
    // Checked before the cache too: an expired query must stop even when every object is warm.
    KORVEL_TRY(self().read_context().check());
    SharedBytes bytes = KORVEL_TRY(get_object_bytes(self().location_of(descriptor.path)));
    KORVEL_TRY(self().read_context().charge(0, bytes.size()));
    return bytes;
}

namespace {

bool store_lacks_object(const StorageError& e) {
    return e.is_store(ObjectStoreError::Kind::NotFound) || e.is_store(ObjectStoreError::Kind::Precondition);
}

}  // namespace

StorageResult<std::optional<SharedBytes>> ObjectReads::read_optional_object(const SstDescriptor& descriptor) const {
    auto bytes = read_object(descriptor);
    if (bytes) return std::optional<SharedBytes>(std::move(*bytes));
    if (store_lacks_object(bytes.error())) return std::optional<SharedBytes>();
    return err(std::move(bytes).error());
}

StorageResult<bool> ObjectReads::object_exists(std::string_view key) const {
    KORVEL_TRY(self().read_context().check());
    auto meta = self().store_.store->head(paths::normalize_key(key));
    if (meta) return true;
    StorageError e(std::move(meta).error());
    if (store_lacks_object(e)) return false;
    return err(std::move(e));
}

StorageResult<SharedBytes> ObjectReads::get_object_bytes(const std::string& location) const {
    if (self().sst_cache_) {
        if (auto hit = self().sst_cache_->get_object_bytes(location)) return *hit;
    }
    // The root is already in key form, so the text is only split and rejoined, not escaped
    // again (escaping twice would name another key).
    auto got = self().store_.store->get(paths::normalize_key(location));
    if (!got) return err(StorageError(std::move(got).error()));
    SharedBytes bytes(std::move(got->bytes));
    if (self().sst_cache_) self().sst_cache_->insert_object_bytes(location, bytes);
    return bytes;
}

StorageResult<bool> ObjectReads::load_bloom(const SstDescriptor& descriptor, const NodeId& key) const {
    if (!descriptor.bloom) return true;
    // A table listed by this snapshot's manifest keeps its decoded bloom in the version's memo,
    // found by position: no location to render and no shared cache to key on the next call.
    const auto& ssts = self().manifest().ssts;
    TableMemo* memo = nullptr;
    size_t position = 0;
    if (std::less_equal<const SstDescriptor*>()(ssts.data(), &descriptor) &&
        std::less<const SstDescriptor*>()(&descriptor, ssts.data() + ssts.size())) {
        position = static_cast<size_t>(&descriptor - ssts.data());
        memo = self().table_memo(position);
    }
    if (memo) {
        if (auto kept = memo->bloom_admits(position, BloomFilter::key_hash(key.as_bytes()))) return *kept;
    }
    const std::string location = self().location_of(descriptor.bloom->path);
    std::shared_ptr<const BloomFilter> filter;
    if (self().sst_cache_) {
        if (auto hit = self().sst_cache_->get_bloom_filter(location))
            filter = std::static_pointer_cast<const BloomFilter>(hit->filter);
    }
    if (!filter) {
        // No deadline here: a bloom is small, and the read it guards checks the deadline itself.
        auto bytes = KORVEL_TRY(get_object_bytes(location));
        auto decoded = KORVEL_TRY(BloomFilter::decode(location, bytes.view()));
        filter = std::make_shared<const BloomFilter>(std::move(decoded));
        if (self().sst_cache_) self().sst_cache_->insert_bloom_filter(location, BloomEntry{filter, filter->block_count()});
    }
    if (memo) memo->keep_bloom(position, filter, uint64_t{filter->block_count()} * 32 + 40 + location.size());
    return filter->contains(key.as_bytes());
}

void ObjectReads::prefetch_listed_blooms(std::span<const size_t> positions, uint64_t key_hash) const {
    for (size_t position : positions) {
        if (TableMemo* memo = self().table_memo(position)) memo->prefetch_bloom(position, key_hash);
    }
}

std::vector<size_t> ObjectReads::candidate_ssts(const ManifestSstIndex& index, SstKind kind,
                                             std::string_view name, const NodeId& key) {
    std::vector<uint64_t> found;
    if (const ScopeIndex* scope = index.find(kind, name)) scope->collect(key, found);
    if constexpr (std::is_same_v<size_t, uint64_t>) {
        return found;
    } else {
        return {found.begin(), found.end()};
    }
}

std::vector<size_t> ObjectReads::candidate_ssts(SstKind kind, std::string_view name,
                                             const NodeId& key) const {
    if (!self().manifest_->sst_index) return {};
    return candidate_ssts(*self().manifest_->sst_index, kind, name, key);
}

StorageResult<ObjectMeta> ObjectReads::head_checked(const std::string& location, std::optional<uint64_t> expected_size,
                                                   std::string_view mismatch) const {
    const std::string path = paths::normalize_key(location);
    auto meta = self().store_.store->head(path);
    if (!meta) return err(StorageError(std::move(meta).error()));
    // Ranges are read under this answer's identity, so it must be the object asked for.
    if (meta->location != path) {
        return err(StorageError::corrupted(location, std::string(mismatch) + meta->location));
    }
    if (expected_size && meta->size != *expected_size) {
        return err(StorageError::corrupted(location, "sidecar object size " + std::to_string(meta->size) +
                                                         " differs from manifest size " +
                                                         std::to_string(*expected_size)));
    }
    return std::move(*meta);
}

StorageResult<PinnedObjectRangeSource> ObjectReads::head_pinned(const std::string& location,
                                                             std::optional<uint64_t> expected_size,
                                                             std::string_view mismatch) const {
    const ObjectMeta meta = KORVEL_TRY(head_checked(location, expected_size, mismatch));
    return RangeCache::pinned_source(self().store_.store, meta);
}

StorageResult<PinnedObjectRangeSource> ObjectReads::head_sidecar(const std::string& location,
                                                              std::optional<uint64_t> expected_size) const {
    return head_pinned(location, expected_size, "sidecar HEAD returned metadata for unexpected path ");
}

StorageResult<PinnedObjectRangeSource> ObjectReads::paged_index_source(const std::string& location,
                                                                    uint64_t expected_size, uint64_t base) const {
    return *KORVEL_TRY(shared_paged_index_source(location, expected_size, base));
}

StorageResult<std::shared_ptr<const PinnedObjectRangeSource>> ObjectReads::shared_paged_index_source(
    const std::string& location, uint64_t expected_size, uint64_t base) const {
    // Paged indexes are never rewritten under their names: with the size the manifest records,
    // one HEAD serves the snapshot's later probes, which read through the cache on the index's
    // own page grid (a point probe holds its 4 KiB pages, not the cache's large ones): cells
    // line up with the pages of the index starting at `base`.
    auto key = std::make_tuple(location, expected_size, base);
    {
        std::lock_guard lock(self().memos_.sidecars->mu);
        if (auto it = self().memos_.sidecars->entries.find(key); it != self().memos_.sidecars->entries.end()) return it->second;
    }
    // The HEAD is made every time: it names the generation an opened index is found under.
    const ObjectMeta meta =
        KORVEL_TRY(head_checked(location, expected_size, "sidecar HEAD returned metadata for unexpected path "));
    PagedIndexSources* opened = self().memos_.opened_indexes.get();
    std::shared_ptr<const PinnedObjectRangeSource> shared = opened ? opened->find(meta, base) : nullptr;
    if (!shared) {
        auto source = KORVEL_TRY(RangeCache::pinned_source(self().store_.store, meta));
        source.use_grid(paged_index::kPageSize, base + paged_index::kHeaderSize);
        shared = std::make_shared<const PinnedObjectRangeSource>(std::move(source));
        if (opened) opened->keep(meta, base, shared);
    }
    std::lock_guard lock(self().memos_.sidecars->mu);
    self().memos_.sidecars->entries.insert_or_assign(std::move(key), shared);
    return shared;
}

StorageResult<std::shared_ptr<const PinnedObjectRangeSource>> ObjectReads::listed_paged_index_source(
    const std::string& relative, uint64_t expected_size) const {
    {
        std::lock_guard lock(self().memos_.sidecars->mu);
        if (auto hit = self().memos_.sidecars->listed.find(relative, expected_size)) return hit;
    }
    auto source = KORVEL_TRY(shared_paged_index_source(self().location_of(relative), expected_size));
    std::lock_guard lock(self().memos_.sidecars->mu);
    self().memos_.sidecars->listed.put(relative, expected_size, source);
    return source;
}

}  // namespace korvel
