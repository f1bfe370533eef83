/*
 * Chooses the generation of a search index that a flush will extend, working from the manifest and
 * at most one eight-byte read of the store. Control runs through resolve_catalog, which returns at
 * the first outcome that holds: reuse, adoption, then a fresh state. Adoption is tried only after
 * reuse has failed, and a candidate that does not qualify yields none rather than an error. The
 * manifest is never changed here; besides the returned state, the one output is the caller's
 * `removed` set, which may already hold new ids when an error comes back.
 */
#include "storage/search_lsm_flush/resolve_catalog.h"

#include <vector>

#include "core/uuid.h"
#include "storage/search_lsm/barrier_encoder.h"
#include "storage/search_lsm/catalog_signature.h"
#include "storage/search_lsm/legacy_adoption.h"

namespace korvel::search_lsm_flush {

namespace {

SstKind descriptor_kind(SearchIndexKind kind) {
    // Every kind other than Vector maps to TextIndex, so a further index kind would be treated as
    // full-text until it gets its own case.
    return kind == SearchIndexKind::Vector ? SstKind::VectorGraph : SstKind::TextIndex;
}

bool is_index_object(const SstDescriptor& d, SearchIndexKind kind, std::string_view name) {
    return d.kind == descriptor_kind(kind) && d.scope == name;
}

// The largest max_lsn over the Nodes tables, 0 without one.
uint64_t flushed_horizon(const Manifest& m) {
    // 0 doubles as "nothing flushed", which adopt_legacy takes as a reason not to adopt.
    uint64_t w = 0;
    for (const auto& d : m.ssts) {
        if (d.kind == SstKind::Nodes) w = std::max(w, d.max_lsn);
    }
    return w;
}

// The adopted base of a new generation, or none when the one older object of the index cannot
// serve as one.
StorageResult<std::optional<SearchLsmState>> adopt_legacy(const Manifest& working, SearchIndexKind kind,
                                                          const std::string& name, const NamespaceStore& store) {
    const SstDescriptor* legacy = nullptr;
    for (const auto& d : working.ssts) {
        // Barriers share the index's kind and scope, so without this skip one would be counted as
        // a second candidate.
        if (!is_index_object(d, kind, name) || search_lsm::is_search_lsm_barrier(d)) continue;
        if (legacy) return std::optional<SearchLsmState>();  // two of them: neither is the base
        legacy = &d;
    }
    if (!legacy) return std::optional<SearchLsmState>();
    const uint64_t w = flushed_horizon(working);
    // With Nodes tables at max_lsn 40 and 75, w is 75: an object that reaches only 60 lacks
    // flushed writes and is refused, one at 75 passes.
    if (w == 0 || legacy->max_lsn < w) return std::optional<SearchLsmState>();

    const auto identities = legacy_catalog_identities(working, kind, name);
    if (!identities) return std::optional<SearchLsmState>();
    bool recorded = false;
    // The object's LSN does not show which declaration it was built from, so a build record must
    // both reach w and carry one of the two identity texts.
    for (const auto& b : working.search_index_builds) {
        if (b.kind == descriptor_kind(kind) && b.name == name && b.max_node_lsn >= w &&
            (b.catalog_signature == (*identities)[0] || b.catalog_signature == (*identities)[1])) {
            recorded = true;
            break;
        }
    }
    if (!recorded) return std::optional<SearchLsmState>();

    // The store is read only once the manifest checks have passed. A failed read is returned as an
    // error, while a different magic merely rules out adoption.
    auto magic = store.store->get_range(join_relative(store.paths, legacy->path), ByteRange{0, 8});
    if (!magic.ok()) return err(StorageError(std::move(magic).error()));
    const std::string_view expected = kind == SearchIndexKind::Text ? "KORVFT03" : "KORVVG05";
    if (*magic != expected) return std::optional<SearchLsmState>();

    auto state = search_lsm::register_legacy_base(working, kind, name, legacy->id, uuid::new_v7(), uuid::new_v7());
    if (!state.ok()) return err(StorageError::precondition("legacy search adoption failed: " + state.error().display()));
    return std::optional<SearchLsmState>(std::move(state).value());
}

}  // namespace

std::string join_relative(const NamespacePaths& paths, std::string_view path) {
    return paths.join({}) + "/" + paths::to_key(path);
}

std::optional<std::array<std::string, 2>> legacy_catalog_identities(const Manifest& manifest, SearchIndexKind kind,
                                                                    std::string_view index_name) {
    if (kind == SearchIndexKind::Text) {
        const TextIndexDescriptor* d = search_lsm::first_text_index(manifest, index_name);
        if (!d) return std::nullopt;
        return std::array<std::string, 2>{search_lsm::text_catalog_signature(*d), search_lsm::text_descriptor_json(*d)};
    }
    const VectorIndexDescriptor* d = search_lsm::first_vector_index(manifest, index_name);
    if (!d) return std::nullopt;
    return std::array<std::string, 2>{search_lsm::vector_catalog_signature(manifest.schema.labels, *d),
                                      search_lsm::vector_descriptor_json(manifest.schema.labels, *d)};
}

StorageResult<SearchLsmState> resolve_catalog(const Manifest& working, SearchIndexKind kind,
                                              const std::string& index_name, bool valid,
                                              std::unordered_set<uuid::Bytes, search_lsm::UuidHash>& removed,
                                              const NamespaceStore& store) {
    const auto signature = search_lsm::catalog_signature_for(working, kind, index_name);
    if (!signature) {
        return err(StorageError::precondition("search catalog identity for '" + index_name +
                                              "' is missing or ambiguous"));
    }
    std::vector<const SearchLsmState*> states;
    for (const auto& s : working.search_lsm) {
        if (s.kind == kind && s.index_name == index_name) states.push_back(&s);
    }
    // No state, duplicate states, a changed declaration or an invalid manifest each force a
    // replacement, even if a signature matches.
    if (valid && states.size() == 1 && states.front()->catalog_signature == *signature) return *states.front();

    // The replaced generations' barriers leave the manifest with this flush.
    for (const SearchLsmState* s : states) {
        if (s->compat_barrier_sst_id) removed.insert(*s->compat_barrier_sst_id);
    }
    // Also catches barriers that no state names; the set absorbs ids already added above.
    for (const auto& d : working.ssts) {
        if (is_index_object(d, kind, index_name) && search_lsm::is_search_lsm_barrier(d)) removed.insert(d.id);
    }

    auto adopted = KORVEL_TRY(adopt_legacy(working, kind, index_name, store));
    if (adopted) return std::move(*adopted);

    SearchLsmState fresh;
    fresh.index_name = index_name;
    fresh.kind = kind;
    fresh.catalog_signature = *signature;
    fresh.generation_id = uuid::new_v7();
    bool has_history = false;
    for (const auto& d : working.ssts) {
        if (d.kind == SstKind::Nodes || is_index_object(d, kind, index_name)) {
            has_history = true;
            break;
        }
    }
    // A fresh state has no segments, so existing Nodes tables or index objects, barriers included,
    // make it Building; only a manifest with neither starts Active.
    fresh.status = has_history ? SearchLsmStatus::Building : SearchLsmStatus::Active;
    fresh.next_event_seq = 0;
    return fresh;
}

}  // namespace korvel::search_lsm_flush
