// The identities that tie what was built for a search index to the index's declaration: the
// catalog signature ("search-lsm-v1:" and 64 hex digits of a BLAKE3 digest), the older
// descriptor JSON texts a build record may carry instead, and the fingerprint that binds an
// adopted legacy object to its base segment. All pure; none fails.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/manifest/manifest.h"

namespace korvel::search_lsm {

using LabelMap = std::map<std::string, LabelDef, std::less<>>;

// The state-form signature of the one catalog descriptor of (kind, name): vector signature, or
// the text signature with the label's filter schema. Nothing when no descriptor or more than
// one has the name.
std::optional<std::string> catalog_signature_for(const Manifest& manifest, SearchIndexKind kind,
                                                 std::string_view index_name);
// The vector signature (state and build form are one).
std::string vector_catalog_signature(const LabelMap& labels, const VectorIndexDescriptor& d);
// The build form of the text signature: no filter schema.
std::string text_catalog_signature(const TextIndexDescriptor& d);

// The older signature texts: compact JSON of the descriptor (and, for vectors, of the label's
// filter properties).
std::string vector_descriptor_json(const LabelMap& labels, const VectorIndexDescriptor& d);
std::string text_descriptor_json(const TextIndexDescriptor& d);

// Binds an older whole-index object (its descriptor's physical facts), the segment format
// adopting it and the segment's filter properties (in the given order). Never 0.
uint64_t legacy_base_fingerprint(const SstDescriptor& d, SearchSegmentFormat format,
                                 std::span<const std::string> filter_properties);

// The names of the label's native-filter properties (indexed, not unique, Bool/Utf8/LargeUtf8),
// sorted by bytes without repeats; empty for a label the schema lacks.
std::vector<std::string> native_filter_properties(const LabelMap& labels, std::string_view label);

// The first vector or text descriptor with `name` (no ambiguity test), or null.
const VectorIndexDescriptor* first_vector_index(const Manifest& manifest, std::string_view name);
const TextIndexDescriptor* first_text_index(const Manifest& manifest, std::string_view name);

// One search work item of a compaction as the build records need it.
struct SearchWorkItemKey {
    SearchIndexKind kind = SearchIndexKind::Vector;
    std::string name;
    bool excluded = false;  // passed over
};

// One build record per item that is not excluded and whose index is declared, in item order:
// the build-form signature and `max_node_lsn`.
std::vector<SearchIndexBuildState> find_index_descriptor_signature(std::span<const SearchWorkItemKey> items,
                                                                   const Manifest& manifest, uint64_t max_node_lsn);

}  // namespace korvel::search_lsm
