/*
 * Turns a prepared compaction into the next manifest version, or gives it up when the manifest has
 * moved on in a way the result no longer fits. install_prepared() compares the basis stored in the
 * plan with the current manifest, then edits a copy of the current one step by step. Search states
 * that must follow the new tables get fresh barrier objects, uploaded before the commit so that
 * the published manifest does not name a barrier still to be stored. commit_settled() writes the
 * manifest body, publishes its pointer and works out what happened when the answer is unclear. An
 * error before that commit leaves the current manifest in force.
 */
#include "storage/compact/install_prepared.h"

#include <algorithm>
#include <set>

#include "core/uuid.h"
#include "storage/compact/coverage_checks.h"
#include "storage/compact/object_names.h"
#include "storage/flush/flush_upload.h"

namespace korvel::compact {

namespace {

StorageError changed_basis(const PreparedCompaction& p, const std::string& what) {
    return StorageError::precondition("abandoning prepared compaction (basis v" +
                                      std::to_string(p.basis_manifest_version) + "): " + what);
}

// Stays at the maximum instead of wrapping to 0, which the nothing-changed test before the commit
// would take for no change.
uint64_t saturating_inc(uint64_t v) { return v == UINT64_MAX ? v : v + 1; }

// A barrier built in memory and not yet uploaded: bytes go to the store under key, descriptor goes
// into the manifest, and state already carries the new barrier id. old_id names the descriptor
// that this one replaces.
struct RebasedBarrier {
    SearchLsmState state;
    SstDescriptor descriptor;
    std::string key;
    std::string bytes;
    std::optional<uuid::Bytes> old_id;
};

// Builds the object and its descriptor but uploads nothing; install_prepared() does that once the
// whole successor has been validated. A state without a barrier id yields none, except an active
// one, which is an error.
StorageResult<std::optional<RebasedBarrier>> write_rebased_barrier(const NamespacePaths& paths,
                                                                   SearchLsmState state,
                                                                   const SearchCompactionHooks& hooks) {
    if (!state.compat_barrier_sst_id) {
        if (state.status == SearchLsmStatus::Active)
            return err(StorageError::invariant("active Search-LSM rewrite has no compatibility barrier"));
        return std::optional<RebasedBarrier>();
    }
    RebasedBarrier out;
    out.old_id = state.compat_barrier_sst_id;
    // The new id becomes part of the object name, so the barrier that the current manifest refers
    // to is not overwritten. It is set in the state before encoding because the object is encoded
    // from, and verified against, the state that the manifest will list.
    const uuid::Bytes id = uuid::new_v7();
    state.compat_barrier_sst_id = id;
    auto bytes = hooks.encode_barrier_object(state);
    if (!bytes.ok()) return err(StorageError::invariant("rebased barrier encode failed: " + bytes.error().message()));
    const std::string name = simple_hex(id) + "-" +
                             (state.kind == SearchIndexKind::Vector ? "vector-graph" : "text-index") + "-" +
                             state.index_name + ".slb";
    // The upload key and the descriptor's relative path are both formed from this name at level 0;
    // they have to lead to the same object.
    out.key = paths.join({"sst", "level0", name});
    out.descriptor = hooks.barrier_descriptor(state, id, 0, relative_sst_path(0, name), bytes->size());
    // Checked while the bytes are still only in memory, so a bad encoding ends the install before
    // this barrier is stored.
    if (auto checked = hooks.verify_barrier_footer(*bytes, state); !checked.ok())
        return err(StorageError::invariant("rebased barrier self-check failed: " + checked.error().message()));
    out.bytes = std::move(*bytes);
    out.state = std::move(state);
    return std::optional<RebasedBarrier>(std::move(out));
}

template <class T, class Key>
std::vector<T> without_keys(const std::vector<T>& list, const std::set<IndexKey>& keys, Key key) {
    std::vector<T> out;
    for (const auto& s : list)
        if (!keys.count(key(s))) out.push_back(s);
    return out;
}

// (id, max_lsn) of coverage entries or Nodes tables, sorted.
using IdLsn = std::vector<std::pair<uuid::Bytes, uint64_t>>;

}  // namespace

// A refusal while writing the body is returned as it is, and any other failure there is tried once
// more. After a failed publish the store is asked what became of the pointer: ours counts as
// success, a free slot gets a second publish, and whatever the reads cannot settle is returned as
// outcome_unknown.
StorageResult<LoadedManifest> commit_settled(const NamespaceStore& store, const WriterIdentity& writer,
                                             const LoadedManifest& base, const Manifest& next) {
    auto pointer = manifest::write_body(store, writer, base, next);
    if (!pointer.ok()) {
        if (manifest::commit_refused(pointer.error())) return err(std::move(pointer).error());
        // The body may or may not be stored: writing it again is accepted for an equal body.
        pointer = manifest::write_body(store, writer, base, next);
        if (!pointer.ok()) return err(std::move(pointer).error());
    }
    auto published = manifest::publish_pointer(store, writer, base, next, *pointer);
    if (published.ok()) return published;
    // The pointer is the commit point: a lost answer may hide our own pointer, and reporting
    // the pass failed then would leave the session behind the store.
    auto own = manifest::find_own_pointer(store, *pointer, next);
    // Even a refusal goes out as unknown here, because the lookup that would tell whether our
    // pointer is in place has itself failed.
    if (!own.ok()) return err(manifest::outcome_unknown(published.error()));
    if (*own) return std::move(**own);
    // Our pointer was not found, so the slot decides: NotFound means the version is still free, a
    // hit means another pointer holds it, and any other error leaves the question open.
    auto slot = store.store->head(store.paths.manifest_pointer_path(pointer->version));
    if (!slot.ok() && slot.error().kind == ObjectStoreError::Kind::NotFound) {
        auto again = manifest::publish_pointer(store, writer, base, next, *pointer);
        if (again.ok()) return again;
        // The second publish can lose its answer just as the first did, so the pointer is looked
        // up again before its error is believed.
        auto mine = manifest::find_own_pointer(store, *pointer, next);
        if (mine.ok() && *mine) return std::move(**mine);
        if (manifest::commit_refused(again.error())) return err(std::move(again).error());
        return err(manifest::outcome_unknown(again.error()));
    }
    // A taken slot that is not ours means this commit lost, so the publish error itself is
    // returned.
    if (slot.ok() || manifest::commit_refused(published.error())) return err(std::move(published).error());
    return err(manifest::outcome_unknown(published.error()));
}

// Apart from what the hooks may do, nothing is stored before step 15, so a return from an earlier
// step leaves only the prepared objects behind. current must be the manifest to build on: it is
// checked, copied and then passed to the commit as its base.
StorageResult<InstallOutcome> install_prepared(PreparedCompaction p, const LoadedManifest& current,
                                               const WriterIdentity& writer, const NamespaceStore& store,
                                               const SearchCompactionHooks& hooks) {
    const Manifest& now = current.manifest;
    // 1. Nothing to install: no check runs, not even the fence.
    if (p.removed_sst_ids.empty() && p.logical_search_rewrites.empty() && p.retired_index_builds.empty())
        return InstallOutcome{current, 0, 0, 0};
    // 2. Fencing.
    if (now.epoch > writer.epoch) return err(StorageError(storage_error::Fenced{writer.epoch, now.epoch}));
    // 3. Catalog.
    std::vector<std::string> changed;
    // The outputs were built under this catalog, so each part has to be equal, not merely
    // compatible. Differences are collected first and named together, for example "schema, text
    // indexes changed in manifest v8".
    if (!(now.schema == p.basis_schema)) changed.push_back("schema");
    if (!(now.vector_indexes == p.basis_vector_indexes)) changed.push_back("vector indexes");
    if (!(now.text_indexes == p.basis_text_indexes)) changed.push_back("text indexes");
    if (!changed.empty()) {
        std::string parts;
        for (const auto& c : changed) parts += (parts.empty() ? "" : ", ") + c;
        return err(changed_basis(p, parts + " changed in manifest v" + std::to_string(now.version) +
                                        "; the prepared bodies are left for the orphan sweep"));
    }
    // 4. Replaced generations.
    std::set<IndexKey> replaced(p.rebuilt_legacy_indexes.begin(), p.rebuilt_legacy_indexes.end());
    for (const auto& r : p.logical_search_rewrites) replaced.insert(index_key(r.state));
    // Only generations the plan replaces are compared, so a change to an unrelated one does not
    // abandon the install. The states under a key must match in number, order and content: a key
    // absent at prepare and present now fails as 0 against 1, while one absent both times passes.
    for (const auto& key : replaced) {
        std::vector<const SearchLsmState*> before, after;
        for (const auto& s : p.basis_search_states)
            if (index_key(s) == key) before.push_back(&s);
        for (const auto& s : now.search_lsm)
            if (index_key(s) == key) after.push_back(&s);
        bool same = before.size() == after.size();
        for (size_t i = 0; same && i < before.size(); ++i) same = *before[i] == *after[i];
        if (!same)
            return err(StorageError::precondition("abandoning prepared compaction: physically replaced Search-LSM "
                                                  "generation '" + key.second + "' changed after prepare"));
    }
    const std::set<IndexKey> rebuilt(p.rebuilt_legacy_indexes.begin(), p.rebuilt_legacy_indexes.end());
    // Called in step 5, or in step 6 when there were no Nodes rewrites, so the current manifest is
    // validated at most once.
    auto validate_current = [&]() -> StorageResult<void> {
        if (auto v = hooks.validate_manifest(now); !v.ok())
            return err(changed_basis(p, "current Search-LSM state is invalid: " + v.error().message()));
        return {};
    };
    // 5. Nodes rewrites.
    std::vector<SearchLsmState> rebased;
    if (!p.nodes_rewrites.empty()) {
        KORVEL_TRY(validate_current());
        KORVEL_TRY(check_nodes_rewrite_inputs(now.ssts, p.nodes_rewrites));
        auto key = [](const SearchLsmState& s) { return index_key(s); };
        // Rebuilt legacy indexes are left out on both sides because step 10 drops their states;
        // there is nothing of theirs to carry over.
        rebased = KORVEL_TRY(check_search_coverage(without_keys(p.basis_search_states, rebuilt, key),
                                                   without_keys(now.search_lsm, rebuilt, key), p.nodes_rewrites,
                                                   hooks));
    }
    // 6. Physical outputs.
    if (!p.physical_outputs.empty()) {
        if (p.nodes_rewrites.empty()) KORVEL_TRY(validate_current());
        std::set<IndexKey> seen;
        const std::set<uuid::Bytes> removed(p.removed_sst_ids.begin(), p.removed_sst_ids.end());
        // Each output must agree with the plan's own descriptor changes: its table, if it has one,
        // appears unchanged in added_ssts, and each id it replaces is in removed_sst_ids.
        // Otherwise the search state would be rebased onto tables that the successor lists
        // differently.
        for (const auto& out : p.physical_outputs) {
            if (!seen.insert(out.key).second)
                return err(StorageError::invariant("prepared compaction contains duplicate physical Search-LSM plans"));
            bool reflected = !out.descriptor || std::any_of(p.added_ssts.begin(), p.added_ssts.end(),
                                                             [&](const SstDescriptor& d) { return d == *out.descriptor; });
            for (const auto& id : out.replaced) reflected = reflected && removed.count(id);
            if (!reflected)
                return err(StorageError::invariant("prepared physical Search-LSM plan is not reflected in descriptor changes"));
            SearchLsmState state;
            // A state that step 5 already rebased is taken out of the list and rebased again from
            // there, so both changes end in one entry. Starting from the current manifest instead
            // would lose the first change.
            auto in_list = std::find_if(rebased.begin(), rebased.end(),
                                        [&](const SearchLsmState& s) { return index_key(s) == out.key; });
            if (in_list != rebased.end()) {
                state = std::move(*in_list);
                rebased.erase(in_list);
            } else {
                auto found = std::find_if(now.search_lsm.begin(), now.search_lsm.end(),
                                          [&](const SearchLsmState& s) { return index_key(s) == out.key; });
                if (found == now.search_lsm.end())
                    return err(StorageError::precondition("abandoning physical Search-LSM compaction: generation '" +
                                                          out.key.second + "' disappeared"));
                state = *found;
            }
            rebased.push_back(KORVEL_TRY(hooks.rebase_prepared_output(now, out, state)));
        }
    }
    // 7.
    for (const auto& s : rebased) {
        // Step 10 drops the state of a rebuilt index, so a rebased state under the same key would
        // have lost the entry it is meant to replace in step 13.
        if (rebuilt.count(index_key(s)))
            return err(StorageError::precondition("abandoning prepared compaction: one Search-LSM generation was both "
                                                  "logically rewritten and physically replaced"));
    }
    // 8. Inputs still referenced.
    for (const auto& id : p.removed_sst_ids) {
        // An input that has left the manifest was replaced or dropped there; installing the output
        // would bring that table's rows back.
        const bool listed = std::any_of(now.ssts.begin(), now.ssts.end(), [&](const SstDescriptor& d) { return d.id == id; });
        if (!listed)
            return err(changed_basis(p, "input SST " + uuid::to_string(id) + " is no longer referenced by manifest v" +
                                            std::to_string(now.version) +
                                            "; the prepared bodies are left for the orphan sweep"));
    }
    // These start from the plan's own numbers, and later steps add to them. Changed states and
    // retired builds are counted so that either one alone is enough for a commit.
    uint64_t removed = p.removed_sst_ids.size(), written = p.added_ssts.size(), states_changed = 0, retired = 0;
    // 9. Successor.
    if (now.version == UINT64_MAX) return err(StorageError::invariant("manifest version exceeds u64"));
    // The edits go to a copy because current is still needed unchanged, as the base of the commit
    // or as the result when nothing changed.
    Manifest next = now;
    next.version = now.version + 1;
    next.writer_id = writer.writer_id;
    next.created_at = Timestamp::now();
    {
        const std::set<uuid::Bytes> gone(p.removed_sst_ids.begin(), p.removed_sst_ids.end());
        std::vector<SstDescriptor> kept;
        for (auto& d : next.ssts)
            if (!gone.count(d.id)) kept.push_back(std::move(d));
        // Moves the descriptors out of the plan, so the comparison with added_ssts in step 6 has
        // to come before this.
        for (auto& d : p.added_ssts) kept.push_back(std::move(d));
        next.ssts = std::move(kept);
    }
    // 10.
    next.search_lsm = without_keys(next.search_lsm, rebuilt, [](const SearchLsmState& s) { return index_key(s); });
    // 11. Build states.
    auto drop_builds = [&](const BuildStateKey& key) {
        const auto before = next.search_index_builds.size();
        std::erase_if(next.search_index_builds, [&](const SearchIndexBuildState& b) { return build_state_key(b) == key; });
        return before - next.search_index_builds.size();
    };
    // Dropping before adding leaves one entry per key, even if the manifest held several.
    for (const auto& b : p.legacy_build_states) {
        drop_builds(build_state_key(b));
        next.search_index_builds.push_back(b);
    }
    // The order decides when a key is in more than one list: retiring removes a legacy state just
    // added, while a base state added afterwards stays.
    for (const auto& key : p.retired_index_builds) retired += drop_builds(key);
    for (const auto& b : p.base_build_states) {
        auto it = std::find_if(next.search_index_builds.begin(), next.search_index_builds.end(),
                               [&](const SearchIndexBuildState& s) { return build_state_key(s) == build_state_key(b); });
        if (it != next.search_index_builds.end()) {
            *it = b;
        } else {
            next.search_index_builds.push_back(b);
        }
    }
    // 12. Logical search rewrites that still fit.
    for (const auto& r : p.logical_search_rewrites) {
        IdLsn covered, tables;
        for (const auto& c : r.state.coverage) covered.emplace_back(c.node_sst_id, c.node_sst_max_lsn);
        for (const auto& d : next.ssts)
            if (d.kind == SstKind::Nodes) tables.emplace_back(d.id, d.max_lsn);
        std::sort(covered.begin(), covered.end());
        std::sort(tables.begin(), tables.end());
        // The coverage must name exactly the successor's Nodes tables, with equal LSNs. If it
        // holds A:10 and B:20 and a flush has since added C:25, the lists differ and this rewrite
        // is passed over without failing the install. Both are sorted because their order carries
        // no meaning.
        if (covered != tables) continue;
        auto apply = [&](Manifest& m) {
            std::erase_if(m.search_lsm, [&](const SearchLsmState& s) { return index_key(s) == index_key(r.state); });
            // A readopted rewrite adds no descriptor, and so is not counted as a written table
            // below.
            if (!r.readopted) m.ssts.push_back(r.barrier);
            m.search_lsm.push_back(r.state);
        };
        // Tried on a copy first: a rewrite that does not validate leaves next untouched, and the
        // rest of the install goes on.
        Manifest trial = next;
        apply(trial);
        if (!hooks.validate_manifest(trial).ok()) continue;
        apply(next);
        if (!r.readopted) ++written;
        ++states_changed;
    }
    // 13. Rebased states and their barriers.
    std::vector<RebasedBarrier> uploads;
    for (auto& s : rebased) {
        auto barrier = KORVEL_TRY(write_rebased_barrier(store.paths, s, hooks));
        SearchLsmState state = s;
        if (barrier) {
            if (barrier->old_id)
                std::erase_if(next.ssts, [&](const SstDescriptor& d) { return d.id == *barrier->old_id; });
            next.ssts.push_back(barrier->descriptor);
            removed = saturating_inc(removed);
            written = saturating_inc(written);
            // This copy carries the new barrier id. Listing s instead would refer to the
            // descriptor just removed.
            state = barrier->state;
            uploads.push_back(std::move(*barrier));
        }
        // A rebased state may only replace an existing entry; appending one would revive a
        // generation that is gone from the successor.
        auto it = std::find_if(next.search_lsm.begin(), next.search_lsm.end(),
                               [&](const SearchLsmState& x) { return index_key(x) == index_key(state); });
        if (it == next.search_lsm.end())
            return err(StorageError::precondition("abandoning prepared compaction: rebased Search-LSM generation disappeared"));
        *it = std::move(state);
    }
    // 14.
    if (auto v = hooks.validate_manifest(next); !v.ok())
        return err(changed_basis(p, "rebased Search-LSM manifest is invalid: " + v.error().message()));
    // 15. Barrier uploads, all before the commit.
    for (auto& u : uploads) {
        // If an upload fails the install ends uncommitted, and barriers stored so far remain
        // without a manifest that names them.
        InMemoryBody body{{SharedBytes(std::move(u.bytes))}};
        KORVEL_TRY(flush::upload_built_object(FlushUpload{u.key, std::move(body)}, *store.store));
    }
    // 16. Commit only when something changed.
    if (removed == 0 && written == 0 && states_changed == 0 && retired == 0) return InstallOutcome{current, 0, 0, 0};
    LoadedManifest committed = KORVEL_TRY(commit_settled(store, writer, current, next));
    // The two table counts include the barriers exchanged above; the side-car count comes
    // unchanged from the preparation.
    return InstallOutcome{std::move(committed), removed, written, p.bloom_sidecars_written};
}

}  // namespace korvel::compact
