// Whether the search-store part of a manifest is consistent: each state matches its catalog
// declaration, owns exactly the descriptors it names, covers every Nodes table, owns every
// search event once and carries statistics that add up. Pure functions over one manifest; the
// first violation found is returned and nothing is repaired.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/result.h"
#include "storage/manifest/manifest.h"
#include "storage/search_lsm/search_lsm_errors.h"

namespace korvel::search_lsm {

// Every state in manifest order; one descriptor (segment or barrier) belongs to one state only
// across the whole manifest. Building states get the identity, segment and barrier checks only.
Result<void, SearchLsmInvariantError> validate_manifest(const Manifest& manifest);

// The shared event-range check: not empty; each range start < end <= the state's
// next_event_seq; each starting at or after the end of the one before. `label` names the list
// in the messages ("segment", "coverage", "proven-empty").
Result<void, SearchLsmInvariantError> validate_ranges(const SearchLsmState& state,
                                                      std::span<const SearchEventRange> ranges, uint8_t invariant,
                                                      std::string_view label);

// Whether an index without a search-store state is still served by its one older whole-index
// object: that object reaches `lsn`, the catalog declares the index once, and a build record at
// or past `lsn` carries the declaration's build signature or its descriptor JSON.
bool legacy_index_is_current(const Manifest& manifest, SearchIndexKind kind, std::string_view index_name,
                             uint64_t lsn);

}  // namespace korvel::search_lsm
