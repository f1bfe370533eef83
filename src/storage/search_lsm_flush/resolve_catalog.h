// Which generation of a search index a flush extends: the committed state when it still matches
// the index's declaration, else the index's one older whole-index object adopted as the base of
// a new generation when it covers every flushed write, else a fresh, empty generation.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/error.h"
#include "storage/manifest/manifest.h"
#include "storage/namespace_store.h"
#include "storage/search_lsm/uuid_hash.h"

namespace korvel::search_lsm_flush {

// The store location of a namespace-relative object path (a descriptor's `path`).
std::string join_relative(const NamespacePaths& paths, std::string_view path);

// The two texts a build record may carry for the index's current declaration: its build-form
// catalog signature and the descriptor's JSON. None when the catalog has no such index.
std::optional<std::array<std::string, 2>> legacy_catalog_identities(const Manifest& manifest, SearchIndexKind kind,
                                                                    std::string_view index_name);

// The state to extend for the index. `valid`: the working manifest passed validation. When the
// committed state is not reused, its barriers are added to `removed`.
StorageResult<SearchLsmState> resolve_catalog(const Manifest& working, SearchIndexKind kind,
                                              const std::string& index_name, bool valid,
                                              std::unordered_set<uuid::Bytes, search_lsm::UuidHash>& removed,
                                              const NamespaceStore& store);

}  // namespace korvel::search_lsm_flush
