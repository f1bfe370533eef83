/*
 * Answers for each declared vector and text index whether it must be built, stopping at the first
 * that must. The newest Nodes LSN and the manifest's validity are worked out once and shared by
 * both loops. Where an index has a state, that state alone decides. Legacy objects and build
 * records count only for an index without one.
 */
#include "storage/search_lsm_compact/index_build.h"

#include <algorithm>

#include "storage/search_lsm/barrier_encoder.h"
#include "storage/search_lsm/catalog_signature.h"
#include "storage/search_lsm/validate_manifest.h"

namespace korvel::search_lsm_compact {

namespace {

// The verdict for one declared index; `signature` is computed only when it is needed.
template <class Signature>
bool index_needs_build(const Manifest& m, SearchIndexKind kind, const std::string& name, uint64_t newest_lsn,
                       bool manifest_valid, Signature signature) {
    std::vector<const SearchLsmState*> states;
    for (const auto& s : m.search_lsm)
        if (s.kind == kind && s.index_name == name) states.push_back(&s);
    if (!states.empty())
        return states.size() > 1 || !manifest_valid || states[0]->status != SearchLsmStatus::Active;
    // Tried before the build records, so an index with a current legacy object never pays for its
    // signature.
    if (search_lsm::legacy_index_is_current(m, kind, name, newest_lsn)) return false;
    const std::string sig = signature();
    const SstKind sst_kind = search_lsm::index_sst_kind(kind);
    // A record counts only if kind, name, signature and LSN all fit. With the newest Nodes LSN at
    // 40, a record at 39 still asks for a build and one at 40 does not.
    return std::none_of(m.search_index_builds.begin(), m.search_index_builds.end(),
                        [&](const SearchIndexBuildState& b) {
                            return b.kind == sst_kind && b.name == name && b.catalog_signature == sig &&
                                   b.max_node_lsn >= newest_lsn;
                        });
}

}  // namespace

bool needs_index_build(const Manifest& manifest) {
    uint64_t newest = 0;
    for (const auto& d : manifest.ssts)
        if (d.kind == SstKind::Nodes) newest = std::max(newest, d.max_lsn);
    const bool valid = search_lsm::validate_manifest(manifest).ok();
    for (const auto& v : manifest.vector_indexes) {
        auto sig = [&] { return search_lsm::vector_catalog_signature(manifest.schema.labels, v); };
        if (index_needs_build(manifest, SearchIndexKind::Vector, v.name, newest, valid, sig)) return true;
    }
    for (const auto& t : manifest.text_indexes) {
        auto sig = [&] { return search_lsm::text_catalog_signature(t); };
        if (index_needs_build(manifest, SearchIndexKind::Text, t.name, newest, valid, sig)) return true;
    }
    return false;
}

}  // namespace korvel::search_lsm_compact
