/*
 * Turns the result of a node merge into stored objects plus the one descriptor that refers to
 * them, and gives a table that needs no merge a new locator and new property pages. The merge path
 * stores the table first, then its bloom, and gathers the other side objects in a list that is
 * uploaded at the end. A descriptor is returned only after each upload has succeeded. Neither path
 * touches the manifest: recording the result is left to the caller.
 */
#include "storage/compact/node_output.h"

#include "core/query_deadline.h"
#include "core/timestamp.h"
#include "storage/compact/bloom_rewrite.h"
#include "storage/compact/object_names.h"
#include "storage/compact/source_fetch.h"
#include "storage/flush/flush_upload.h"

namespace korvel::compact {

StorageResult<NodeOutput> write_node_output(const NamespaceStore& store, uint32_t level, const std::string& scope,
                                            const uuid::Bytes& id, uint64_t max_lsn, NodeMergeOutput m) {
    const std::string name = simple_hex(id) + "-nodes-" + scope + ".parquet";
    FinishedNodeSst& t = m.table;
    KORVEL_TRY(flush::put_multipart_bytes(*store.store, store.paths.sst_path(level, name), InMemoryBody{{t.bytes}}));
    // The table's upload and its bloom's rewrite each take a while on a large table.
    KORVEL_TRY(query_deadline::check());

    NodeOutput out;
    SstDescriptor& d = out.descriptor;
    d.id = id;
    d.kind = SstKind::Nodes;
    d.scope = scope;
    d.level = level;
    d.path = relative_sst_path(level, name);
    d.size_bytes = t.bytes.size();
    d.row_count = t.row_count;
    d.min_key = NodeId{t.min_key};
    d.max_key = NodeId{t.max_key};
    d.min_lsn = t.min_lsn;
    // Taken from the caller, not from the merged rows: inputs with max_lsn 40 and 90 record 90
    // here, whatever rows the merge kept.
    d.max_lsn = max_lsn;
    d.schema_version_min = t.schema_version_min;
    d.schema_version_max = t.schema_version_max;
    d.property_stats = std::move(t.property_stats);
    d.kind_specific.value = NodesStats{t.tombstone_count};
    d.per_label_property_stats = std::move(m.stats);
    d.bloom = KORVEL_TRY(rewrite_bloom(t.bloom, store, id, "nodes", scope, level));
    out.bloom_written = d.bloom.has_value();

    KORVEL_TRY(query_deadline::check());
    std::vector<FlushUpload> built;
    // Each side-car comes back as a descriptor and its objects. The descriptor goes into `d` at
    // once, while the objects wait in `built` for the upload loop below.
    for (auto& u : KORVEL_TRY(flush::write_unique_sidecars(std::move(m.unique), store.paths, level, id, scope))) {
        d.unique_property_indices.push_back(std::move(u.descriptor));
        for (auto& o : u.objects) built.push_back(std::move(o));
    }
    for (auto& e : KORVEL_TRY(flush::write_equality_sidecars(std::move(m.equality), store.paths, level, id, scope))) {
        d.equality_property_indices.push_back(std::move(e.descriptor));
        for (auto& o : e.objects) built.push_back(std::move(o));
    }
    auto labels = KORVEL_TRY(std::move(m.labels).finish(store.paths, level, id));
    // This name is built from uuid::to_string, not simple_hex as the table's name is. The object
    // itself is uploaded under `labels.key`, so both must keep naming the same object.
    d.label_index = LabelIndexDescriptor{sst_level_path(level, uuid::to_string(id) + "-nodes.labelidx.pidx"),
                                         labels.size, labels.label_count, labels.posting_count,
                                         SidecarFormat::PagedV1, labels.per_label_counts};
    {
        SpooledObject obj;
        obj.len = labels.size;
        obj.files.push_back(std::move(labels.file).release());
        built.push_back(FlushUpload{std::move(labels.key), std::move(obj)});
    }
    auto locator = flush::node_locator_key(store.paths, level, id, std::move(m.locator));
    auto pages = KORVEL_TRY(flush::property_pages_key(store.paths, level, id, id, std::move(m.pages)));
    // The pages' descriptor is nested in the locator's, so it has to be set before the locator's
    // descriptor is moved into `d`.
    locator.descriptor.property_pages = std::move(pages.descriptor);
    d.node_locator = std::move(locator.descriptor);
    built.push_back(std::move(locator.object));
    built.push_back(std::move(pages.object));
    d.created_at = Timestamp::now();
    // One after the other: the first failure (a cancellation included) leaves the rest unwritten.
    for (auto& b : built) {
        KORVEL_TRY(query_deadline::check());
        KORVEL_TRY(flush::upload_built_object(std::move(b), *store.store));
    }
    return out;
}

StorageResult<SstDescriptor> replace_access_bundle(const NamespaceStore& store, const SstDescriptor& input,
                                                   const std::vector<PropertyDef>& properties) {
    SharedBytes bytes = KORVEL_TRY(fetch_source_sst(store, input));
    AccessBundle bundle = KORVEL_TRY(build_access_bundle(properties, std::move(bytes), input.id));
    // Both parts need exactly one entry per table row. For a table of 500 rows, a locator with 499
    // entries ends the repair here, before anything is uploaded.
    if (bundle.locator.entry_count != input.row_count || bundle.pages.node_count != input.row_count)
        return err(StorageError::invariant("rebuilt node access bundle row count differs from parent Nodes SST"));
    // The new objects get names of their own, so those the current manifest refers to are not
    // overwritten while the pass is still running.
    const uuid::Bytes fresh = uuid::new_v7();
    auto locator = flush::node_locator_key(store.paths, input.level, fresh, std::move(bundle.locator));
    auto pages = KORVEL_TRY(flush::property_pages_key(store.paths, input.level, input.id, fresh, std::move(bundle.pages)));
    // The copy keeps the table's id and path, since the table object is not rewritten.
    SstDescriptor out = input;
    locator.descriptor.property_pages = std::move(pages.descriptor);
    out.node_locator = std::move(locator.descriptor);
    KORVEL_TRY(flush::upload_built_object(std::move(locator.object), *store.store));
    KORVEL_TRY(flush::upload_built_object(std::move(pages.object), *store.store));
    return out;
}

}  // namespace korvel::compact
