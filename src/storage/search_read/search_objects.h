// The snapshot-side support of the search reads: which errors mean an index object is missing,
// changed or inconsistent, pinning a search object, checking a generation's barrier object,
// resolving the one object that serves an index in the older single-object formats, and
// whether older index objects still cover a snapshot's node tables.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "storage/cache/range_source.h"
#include "storage/read/snapshot.h"

namespace korvel::search_lsm_read {

// Corrupted, Invariant, and store answers of not-found or precondition-failed: the index's
// objects cannot serve this read, which takes its other path instead of failing.
bool is_index_error(const StorageError& e);

// The object of `descriptor` pinned for ranged reads, after the deadline check. None when the
// store does not have it, names another location, holds another size than the manifest says, or
// the pin fails with an index error.
StorageResult<std::optional<PinnedObjectRangeSource>> pin_segment_object(const Snapshot& snapshot,
                                                                         const SstDescriptor& descriptor);

// Whether the barrier object `barrier_sst_id` exists, is listed once as an object of the state's
// index, has its listed size and carries exactly `state`. Errors other than index errors are
// returned.
StorageResult<bool> load_verified_barrier(const Snapshot& snapshot, const SearchLsmState& state,
                                          const uuid::Bytes& barrier_sst_id);

// The one object that serves an index in the older formats.
struct LegacyObject {
    size_t descriptor_position = 0;
};
struct LsmBaseObject {
    SearchSegmentRef segment;
    size_t descriptor_position = 0;
};
struct NoBaseObject {};
using SearchBaseObject = std::variant<LegacyObject, LsmBaseObject, NoBaseObject>;

// Fails only when reading the barrier object fails other than by its absence.
StorageResult<SearchBaseObject> resolve_search_base_object(const Snapshot& snapshot, SearchIndexKind kind,
                                                           std::string_view name);

// Whether the older objects of the index (tables of `descriptor_kind`, 3 or 4, scoped to it)
// miss node tables of the snapshot that may hold its label's nodes.
bool legacy_search_index_is_stale(const Snapshot& snapshot, std::string_view name, SstKind descriptor_kind);

// Whether no index object can answer the vector index `name` for this snapshot.
bool vector_index_needs_fallback(const Snapshot& snapshot, std::string_view name);

// Whether a record of `labels` carries `label`.
bool record_has_label(std::span<const uint32_t> labels, std::string_view label, const LabelDict& dict);

// The nodes whose newest version the snapshot holds in memory without `label` (deleted, or
// written without it), for an index read to leave out. None as soon as a memory version carries
// the label: its text is in no index object, so no index can answer.
StorageResult<std::optional<std::vector<NodeId>>> memtable_changed_nodes(const Snapshot& snapshot,
                                                                         std::string_view label);

}  // namespace korvel::search_lsm_read
