// ObjectReads: the byte-moving layer under every node, property and edge read of a snapshot:
// whole table objects, side objects HEADed and pinned, bloom tests and the tables whose key
// range may hold a key. A part of Snapshot (snapshot.h); its calls are Snapshot's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "core/shared_bytes.h"
#include "storage/cache/range_source.h"
#include "storage/protocol/loaded_manifest.h"

namespace korvel {

class Snapshot;

class ObjectReads {
public:
    // A whole table object; fails with the timeout once the read's deadline has passed, even
    // when the object is cached.
    StorageResult<SharedBytes> read_object(const SstDescriptor& descriptor) const;
    // read_object, with an object the store does not have (not found, or a failed
    // precondition) answered as none.
    StorageResult<std::optional<SharedBytes>> read_optional_object(const SstDescriptor& descriptor) const;
    // Whether the store holds the object at the full key `key` (a HEAD after the deadline
    // check); not found and failed preconditions are false, other store failures errors.
    StorageResult<bool> object_exists(std::string_view key) const;
    // Whole bytes by full location, through the object-bytes cache; no deadline check.
    StorageResult<SharedBytes> get_object_bytes(const std::string& location) const;
    // False only when the table's bloom side-car rules the key out; true without a side-car. A
    // side-car that cannot be read or decoded fails the read: there is no fallback.
    StorageResult<bool> load_bloom(const SstDescriptor& descriptor, const NodeId& key) const;
    // Starts fetching the blocks that the blooms kept in the version's table memo will test for a
    // key of BloomFilter::key_hash `key_hash` at each listed position; no effect on answers.
    void prefetch_listed_blooms(std::span<const size_t> positions, uint64_t key_hash) const;
    // Positions of the tables of one kind and name whose key range holds the key: level 0
    // first, then each deeper level. Empty when the index has no such tables.
    static std::vector<size_t> candidate_ssts(const ManifestSstIndex& index, SstKind kind,
                                              std::string_view name, const NodeId& key);
    std::vector<size_t> candidate_ssts(SstKind kind, std::string_view name, const NodeId& key) const;

    // A pinned range source over a side object at `location` (a full object path). The store's
    // answer must name that location and, when given, have `expected_size` bytes.
    StorageResult<PinnedObjectRangeSource> head_sidecar(const std::string& location,
                                                        std::optional<uint64_t> expected_size) const;
    // head_sidecar for a paged index the manifest lists with its size, HEADed once per snapshot,
    // read through the cache in cells that match the pages of the index starting at `base`. A
    // generation opened by an earlier snapshot sharing the same PagedIndexSources is taken from
    // there, with what its readers already checked.
    StorageResult<PinnedObjectRangeSource> paged_index_source(const std::string& location,
                                                              uint64_t expected_size, uint64_t base = 0) const;
    // The same source, shared with the snapshot's memo rather than copied (a probe per lookup
    // would otherwise copy its metadata and pins each time).
    StorageResult<std::shared_ptr<const PinnedObjectRangeSource>> shared_paged_index_source(
        const std::string& location, uint64_t expected_size, uint64_t base = 0) const;
    // shared_paged_index_source for an index this snapshot's manifest lists at `relative` (a path
    // relative to the namespace), found again by that path without building the location.
    StorageResult<std::shared_ptr<const PinnedObjectRangeSource>> listed_paged_index_source(
        const std::string& relative, uint64_t expected_size) const;

    // HEAD, location check (failing with `mismatch` and the location the store answered for),
    // optional size check: the metadata a pin is made from.
    StorageResult<ObjectMeta> head_checked(const std::string& location, std::optional<uint64_t> expected_size,
                                           std::string_view mismatch) const;
    // head_checked, then the pin.
    StorageResult<PinnedObjectRangeSource> head_pinned(const std::string& location,
                                                       std::optional<uint64_t> expected_size,
                                                       std::string_view mismatch) const;

protected:
    ObjectReads() = default;

private:
    template <class S = Snapshot>
    const S& self() const { return static_cast<const S&>(*this); }
};

}  // namespace korvel
