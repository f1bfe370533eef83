/*
 * Edits a schema or a manifest in place, in memory only; nothing is stored until the caller
 * commits the result. Declaring a property only adds to the schema, while revalidating the search
 * states only removes from the manifest, judging each state by a signature the caller computes.
 */
#include "storage/ingest/schema_edits.h"

#include <set>

#include "core/property_name.h"

namespace korvel::schema_edit {

StorageResult<void> declare_property(Schema& schema, const std::string& label,
                                     const std::string& property, const DataType& data_type,
                                     bool indexed, bool unique) {
    auto it = schema.labels.find(label);
    // Runs before the name checks, which is why a rejected property can still leave a new, empty
    // label behind.
    if (it == schema.labels.end()) it = schema.labels.emplace(label, LabelDef{label, {}}).first;
    for (auto& p : it->second.properties) {
        if (p.name == property) {
            // Flags are only ever switched on: declaring an indexed property again with indexed
            // false leaves it indexed.
            p.indexed = p.indexed || indexed;
            p.unique = p.unique || unique;
            return {};
        }
    }
    if (property.empty()) {
        return err(StorageError(CoreError::schema("property name must be non-empty")));
    }
    KORVEL_TRY(validate_property_name(property));
    PropertyDef def;
    def.name = property;
    def.data_type = data_type;
    def.nullable = true;
    def.indexed = indexed;
    def.unique = unique;
    it->second.properties.push_back(std::move(def));
    return {};
}

std::vector<std::string> revalidate_search_lsm(Manifest& manifest,
                                               const SignatureFn& signature_for) {
    std::vector<std::string> dropped;
    std::set<uuid::Bytes> remove_ids;
    // Decide on the unedited manifest, then edit.
    std::vector<bool> keep;
    for (const auto& state : manifest.search_lsm) {
        auto expected = signature_for(manifest, state.kind, state.index_name);
        // One flag per state, in the order of search_lsm, so the edit loop can look it up by
        // index.
        keep.push_back(expected && *expected == state.catalog_signature);
    }
    std::vector<SearchLsmState> kept;
    for (size_t i = 0; i < manifest.search_lsm.size(); ++i) {
        SearchLsmState& state = manifest.search_lsm[i];
        if (keep[i]) {
            kept.push_back(std::move(state));
            continue;
        }
        // Ids are gathered over all dropped states first, so the table list is filtered in one
        // pass at the end.
        for (const auto& seg : state.segments) remove_ids.insert(seg.sst_id);
        if (state.compat_barrier_sst_id) remove_ids.insert(*state.compat_barrier_sst_id);
        const SstKind build_kind =
            state.kind == SearchIndexKind::Vector ? SstKind::VectorGraph : SstKind::TextIndex;
        std::erase_if(manifest.search_index_builds, [&](const SearchIndexBuildState& b) {
            // Name and kind must both match: dropping a vector index leaves the build record of a
            // text index with the same name.
            return b.name == state.index_name && b.kind == build_kind;
        });
        dropped.push_back(state.index_name);
    }
    // Replaces the list whose kept entries were moved out above; until here the loop still reads
    // the old one.
    manifest.search_lsm = std::move(kept);
    if (!remove_ids.empty()) {
        std::erase_if(manifest.ssts,
                      [&](const SstDescriptor& d) { return remove_ids.count(d.id) != 0; });
    }
    return dropped;
}

}  // namespace korvel::schema_edit
