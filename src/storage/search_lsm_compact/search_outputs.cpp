/*
 * Settles, index by index, what becomes of a declared index that has no state in the projected
 * manifest. Candidate barriers are fetched, decoded and tried out in a copy of the manifest; a
 * single survivor is recorded, otherwise the candidates are dropped and the older whole-index
 * object gets its turn in adopt_legacy. The projection is shared by the whole loop and shrinks as
 * barriers are dropped, while the decisions accumulate in the PreparedCompaction.
 */
#include "storage/search_lsm_compact/search_outputs.h"

#include <algorithm>
#include <set>

#include "storage/compact/object_names.h"
#include "storage/compact/source_fetch.h"
#include "storage/flush/flush_upload.h"
#include "storage/search_lsm/barrier_decoder.h"
#include "storage/search_lsm/barrier_encoder.h"
#include "storage/search_lsm/legacy_adoption.h"
#include "storage/search_lsm/validate_manifest.h"
#include "storage/search_lsm_compact/delta_run_sources.h"
#include "storage/sst/text/v3/format.h"
#include "storage/sst/vector/v5/v5_format.h"

namespace korvel::search_lsm_compact {

namespace {

using compact::IndexKey;

bool has_state(const Manifest& m, const IndexKey& key) {
    return std::any_of(m.search_lsm.begin(), m.search_lsm.end(),
                       [&](const SearchLsmState& s) { return compact::index_key(s) == key; });
}

// Builds the manifest as the pass would leave it so far. The basis is copied, so the edits here
// and in the later loop do not reach the caller's manifest.
Manifest project(const Manifest& basis, const compact::PreparedCompaction& p) {
    Manifest m = basis;
    const std::set<uuid::Bytes> removed(p.removed_sst_ids.begin(), p.removed_sst_ids.end());
    std::erase_if(m.ssts, [&](const SstDescriptor& d) { return removed.count(d.id) > 0; });
    m.ssts.insert(m.ssts.end(), p.added_ssts.begin(), p.added_ssts.end());
    for (const auto& b : p.legacy_build_states) {
        // A new build record replaces an existing one with the same key instead of joining it, so
        // the key is not listed twice.
        std::erase_if(m.search_index_builds, [&](const SearchIndexBuildState& x) {
            return compact::build_state_key(x) == compact::build_state_key(b);
        });
        m.search_index_builds.push_back(b);
    }
    const std::set<IndexKey> replaced(p.rebuilt_legacy_indexes.begin(), p.rebuilt_legacy_indexes.end());
    // Dropping the old state of a rebuilt index makes has_state answer false for it, which is what
    // lets the main loop consider that index.
    std::erase_if(m.search_lsm, [&](const SearchLsmState& s) { return replaced.count(compact::index_key(s)) > 0; });
    return m;
}

// The state of a barrier candidate that passes every check, or none.
std::optional<SearchLsmState> verified_barrier(const NamespaceStore& ns, const Manifest& projected,
                                               const IndexKey& key, const SstDescriptor& d) {
    auto bytes = compact::fetch_source_sst(ns, d);  // also refuses a length other than size_bytes
    if (!bytes.ok() || bytes->size() != d.size_bytes) return std::nullopt;
    auto state = search_lsm::decode_barrier_object(bytes->view());
    if (!state) return std::nullopt;
    // An object can decode and still belong to another index or carry another table's id. The
    // state must therefore name this index and this descriptor's own id.
    if (state->kind != key.first || state->index_name != key.second || state->compat_barrier_sst_id != d.id)
        return std::nullopt;
    if (!search_lsm::verify_barrier_footer(*state, bytes->view())) return std::nullopt;
    // The state is tried in place of any the index already has, and the whole manifest is
    // validated with it. This works on a copy, so a refused candidate leaves the projection
    // unchanged.
    Manifest trial = projected;
    std::erase_if(trial.search_lsm, [&](const SearchLsmState& s) { return compact::index_key(s) == key; });
    trial.search_lsm.push_back(*state);
    if (!search_lsm::validate_manifest(trial)) return std::nullopt;
    return std::move(*state);
}

// Adopts the index's one current older object as a base, writing its barrier. Nothing when the
// object is not current or cannot be probed; a retired build state when it cannot serve.
StorageResult<void> adopt_legacy(const NamespaceStore& ns, const Manifest& projected, const IndexKey& key,
                                 uint64_t newest, compact::PreparedCompaction& p) {
    const auto& [kind, name] = key;
    if (!search_lsm::legacy_index_is_current(projected, kind, name, newest)) return {};
    const SstKind sst_kind = search_lsm::index_sst_kind(kind);
    const SstDescriptor* legacy = nullptr;
    for (const auto& d : projected.ssts) {
        if (d.kind != sst_kind || d.scope != name) continue;
        // Two matches leave open which one is the index's object, so neither is adopted and no
        // build state is retired.
        if (legacy) return {};
        legacy = &d;
    }
    if (!legacy) return {};
    // The first 8 bytes are enough to compare the format's magic, which saves fetching the whole
    // index object.
    auto head = ns.store->get_range(object_location(ns.paths, legacy->path), ByteRange{0, 8});
    if (!head.ok()) return {};  // tried again by the next pass
    const std::string_view magic = kind == SearchIndexKind::Text ? text_v3::kMagic : sst::vector::v5::kMagic;
    const compact::BuildStateKey retire{sst_kind, name};
    if (*head != magic) {  // older formats are never adopted
        p.retired_index_builds.push_back(retire);
        return {};
    }
    const uuid::Bytes generation = uuid::new_v7();
    // The same barrier id goes into the state, the file name and the descriptor. verified_barrier
    // compares the state's id with the descriptor's, so they have to agree for a later pass to
    // re-adopt the object.
    const uuid::Bytes barrier_id = uuid::new_v7();
    auto state = search_lsm::register_legacy_base(projected, kind, name, legacy->id, generation, barrier_id);
    if (!state) {
        p.retired_index_builds.push_back(retire);
        return {};
    }
    auto bytes = search_lsm::encode_barrier_object(*state);
    if (!bytes) return err(StorageError::invariant("barrier encode failed: " + bytes.error().display()));
    const std::string file = search_lsm::barrier_file_name(barrier_id, kind, name);
    // The length is taken before the bytes are moved into the upload body, because the descriptor
    // below still needs it.
    const uint64_t length = bytes->size();
    // The upload precedes the recorded rewrite, so a failed upload leaves no entry that names an
    // absent object.
    KORVEL_TRY(flush::put_multipart_bytes(*ns.store, ns.paths.sst_path(legacy->level, file),
                                          InMemoryBody{{SharedBytes(std::move(*bytes))}}));
    SstDescriptor d = search_lsm::barrier_descriptor(*state, barrier_id, legacy->level,
                                                     compact::relative_sst_path(legacy->level, file), length);
    // The flag is false for a barrier written by this pass and true in the caller for one that was
    // already listed.
    p.logical_search_rewrites.push_back(compact::LogicalSearchRewrite{std::move(*state), std::move(d), false});
    return {};
}

}  // namespace

StorageResult<void> rewrite_search_outputs(const NamespaceStore& ns, const Manifest& basis,
                                           compact::PreparedCompaction& prepared) {
    Manifest projected = project(basis, prepared);
    uint64_t newest = 0;
    for (const auto& d : projected.ssts)
        if (d.kind == SstKind::Nodes) newest = std::max(newest, d.max_lsn);
    std::vector<IndexKey> keys;
    for (const auto& v : projected.vector_indexes) keys.emplace_back(SearchIndexKind::Vector, v.name);
    for (const auto& t : projected.text_indexes) keys.emplace_back(SearchIndexKind::Text, t.name);
    // Seeded with the ids the pass already removes, so that an id is not reported as removed a
    // second time.
    std::set<uuid::Bytes> dropped(prepared.removed_sst_ids.begin(), prepared.removed_sst_ids.end());
    for (const auto& key : keys) {
        if (has_state(projected, key)) continue;
        const SstKind sst_kind = search_lsm::index_sst_kind(key.first);
        // The descriptors are copied because the loop below erases from `projected.ssts`, which
        // would leave pointers into it dangling.
        std::vector<SstDescriptor> barriers;
        for (const auto& d : projected.ssts)
            if (d.kind == sst_kind && d.scope == key.second && search_lsm::is_search_lsm_barrier(d))
                barriers.push_back(d);
        std::vector<std::pair<SearchLsmState, SstDescriptor>> accepted;
        for (const auto& d : barriers)
            if (auto s = verified_barrier(ns, projected, key, d)) accepted.emplace_back(std::move(*s), d);
        if (accepted.size() == 1) {
            prepared.logical_search_rewrites.push_back(
                compact::LogicalSearchRewrite{std::move(accepted[0].first), std::move(accepted[0].second), true});
            continue;
        }
        // None or several verify: no barrier of the index can be trusted to name its state.
        for (const auto& d : barriers) {
            // Erasing from the projection matters as much as reporting the id: a barrier shares
            // kind and scope with the older object, so adopt_legacy would count it as a second
            // match and give up.
            std::erase_if(projected.ssts, [&](const SstDescriptor& x) { return x.id == d.id; });
            if (dropped.insert(d.id).second) prepared.removed_sst_ids.push_back(d.id);
        }
        KORVEL_TRY(adopt_legacy(ns, projected, key, newest, prepared));
    }
    return {};
}

}  // namespace korvel::search_lsm_compact
