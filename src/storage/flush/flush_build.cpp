/*
 * Turns the collected node and edge mutations of a flush into finished objects with their
 * descriptors, ready for upload. Nodes become one level-0 table plus bloom, property, label,
 * locator and page side objects, all tied together by the table's id; each edge type is delegated
 * to build_edge_ssts. The node build makes several passes over the same list, and its order must
 * stay fixed between them because property pages refer to rows by position. The first error ends
 * the build and is returned to the caller.
 */
#include "storage/flush/flush_build.h"

#include "core/timestamp.h"
#include "core/uuid.h"
#include "core/write_records.h"
#include "storage/flush/edge_objects.h"
#include "storage/flush/flush_settings.h"
#include "storage/flush/node_objects.h"
#include "storage/flush/property_sidecars.h"
#include "storage/sst/nodes/node_sst_writer.h"
#include "storage/sst/paged_index/label_index.h"

namespace korvel::flush {

namespace {

constexpr uint64_t kBatchRows = 16384;

// Each pass that needs a record's contents parses it again: records are shared, never copied.
template <class Fn>
StorageResult<void> for_each_record(const std::vector<FlushedNodeMutation>& nodes, Fn&& fn) {
    for (const auto& n : nodes) {
        // A mutation without a record has no properties or labels to offer, so it is absent from
        // the property side-cars and the label index, though it still has a row in the table, the
        // locator and the pages.
        if (!n.record) continue;
        NodeWriteRecord rec = KORVEL_TRY(NodeWriteRecord::from_json(*n.record));
        KORVEL_TRY(fn(n, rec));
    }
    return {};
}

}  // namespace

StorageResult<BuiltFlushObject> build_nodes_sst(const FlushBuildInputs& in) {
    const auto& nodes = in.nodes;
    NodeSstWriterOptions opts;
    opts.compression = NodeSstWriterOptions::Codec::Zstd;
    opts.compression_level = 6;
    opts.max_row_group_rows = node_sst_row_group_rows();
    opts.data_page_size_limit = 1 << 20;
    opts.write_batch_size = 8192;
    opts.bloom_expected_keys = nodes.size();
    opts.bloom_bits_per_key = 10;
    auto writer = KORVEL_TRY(NodeSstWriter::create(LabelDef{}, opts, kBatchRows));
    // Rows go in exactly as listed, those without a record included, so a row's position here
    // equals its index in nodes.
    for (const auto& n : nodes) KORVEL_TRY(writer->push_row(NodeSstRow{n.node_id, n.lsn, n.record}));
    FinishedNodeSst sst = KORVEL_TRY(writer->finish());
    // The finished table lives in sst, so the writer is dropped before the further passes rather
    // than kept to the end of the function.
    writer.reset();

    // One id names the table and is passed to every side object below; generating another for any
    // of them would break the link, and the property pages check would fail.
    const uuid::Bytes id = uuid::new_v7();
    const std::string file_name = uuid::to_string(id) + "-nodes.parquet";

    BuiltFlushObject out;
    SstDescriptor& d = out.descriptor;
    d.id = id;
    d.kind = SstKind::Nodes;
    d.level = 0;
    d.path = sst_level_path(0, file_name);
    // The size is read here because sst.bytes is moved into the upload at the end.
    d.size_bytes = sst.bytes.size();
    d.row_count = sst.row_count;
    d.min_key = NodeId{sst.min_key};
    d.max_key = NodeId{sst.max_key};
    d.min_lsn = sst.min_lsn;
    d.max_lsn = sst.max_lsn;
    d.schema_version_min = sst.schema_version_min;
    d.schema_version_max = sst.schema_version_max;
    d.property_stats = std::move(sst.property_stats);
    d.kind_specific.value = NodesStats{sst.tombstone_count};

    auto bloom = KORVEL_TRY(write_bloom_sidecar(in.paths, id, "nodes", "", sst.bloom));
    // The bloom side-car is optional: without one, the descriptor's bloom and the inline object
    // both stay unset.
    if (bloom) {
        d.bloom = std::move(bloom->descriptor);
        out.inline_object = std::move(bloom->object);
    }

    // Property side-cars: unique first, then equality.
    const std::vector<PropertyDef> declared = sidecar_properties(in.schema);
    // The unique collector is filled and handed to its writer before the equality one is created,
    // at the price of parsing the records once more.
    auto unique = KORVEL_TRY(SidecarCollector::create(SidecarCollector::Family::Unique, declared));
    KORVEL_TRY(for_each_record(nodes, [&](const FlushedNodeMutation& n, const NodeWriteRecord& r) {
        return unique.push_node(n.node_id, r.properties);
    }));
    for (auto& u : KORVEL_TRY(write_unique_sidecars(std::move(unique), in.paths, 0, id, ""))) {
        d.unique_property_indices.push_back(std::move(u.descriptor));
        for (auto& o : u.objects) out.side_objects.push_back(std::move(o));
    }
    auto equality = KORVEL_TRY(SidecarCollector::create(SidecarCollector::Family::Equality, declared));
    KORVEL_TRY(for_each_record(nodes, [&](const FlushedNodeMutation& n, const NodeWriteRecord& r) {
        return equality.push_node(n.node_id, r.properties);
    }));
    for (auto& e : KORVEL_TRY(write_equality_sidecars(std::move(equality), in.paths, 0, id, ""))) {
        d.equality_property_indices.push_back(std::move(e.descriptor));
        for (auto& o : e.objects) out.side_objects.push_back(std::move(o));
    }

    // Label index.
    ExternalSorter labels(KORVEL_TRY(sidecar_sort_memory_bytes()));
    KORVEL_TRY(for_each_record(nodes, [&](const FlushedNodeMutation& n, const NodeWriteRecord& r) -> StorageResult<void> {
        // One entry per label: a node with labels 3 and 7 is pushed as (3, id) and (7, id). The
        // sorter groups them by label, whatever order the nodes come in.
        for (uint32_t label : r.labels) KORVEL_TRY(labels.push(label, {}, n.node_id));
        return {};
    }));
    LabelIndexBuild label_index = KORVEL_TRY(paged_index::write_label_index(std::move(labels), in.paths, 0, id));
    // The build names the object by its full key; the descriptor keeps the key below the namespace.
    d.label_index = LabelIndexDescriptor{sst_level_path(0, uuid::to_string(id) + "-nodes.labelidx.pidx"), label_index.size, label_index.label_count,
                                         label_index.posting_count, SidecarFormat::PagedV1,
                                         label_index.per_label_counts};
    {
        // The spooled file changes owner here: release() gives it up from label_index and the
        // upload takes it over. The descriptor above must read its counts and size first.
        SpooledObject obj;
        obj.len = label_index.size;
        obj.files.push_back(std::move(label_index.file).release());
        out.side_objects.push_back(FlushUpload{std::move(label_index.key), std::move(obj)});
    }

    // Node locator with the exact records, every row in table order.
    NodeLocatorBuilder locator;
    for (const auto& n : nodes) KORVEL_TRY(locator.push_node(n.node_id, KORVEL_TRY(exact_node_record(n))));
    NamedNodeLocator named_locator =
        node_locator_key(in.paths, 0, id, KORVEL_TRY(std::move(locator).finish_sidecars()));

    // Property pages, bound to this table.
    auto limits = KORVEL_TRY(NodePropertyLimits::from_env());
    auto pages = KORVEL_TRY(NodePropertyPagesWriter::create(limits, id));
    static const PropertyMap kNoProperties;
    // The ordinal counts every row, also those without a record, which get an empty property map.
    // For nodes A, B (no record) and C, C is pushed as ordinal 2, its row in the table; skipping B
    // would shift C to 1 and tie its properties to the wrong row.
    for (uint64_t ordinal = 0; ordinal < nodes.size(); ++ordinal) {
        const auto& n = nodes[ordinal];
        if (!n.record) {
            KORVEL_TRY(pages.push_row(n.node_id, ordinal, kNoProperties));
            continue;
        }
        NodeWriteRecord rec = KORVEL_TRY(NodeWriteRecord::from_json(*n.record));
        KORVEL_TRY(pages.push_row(n.node_id, ordinal, rec.properties));
    }
    NodePropertyPagesBuilt built_pages = KORVEL_TRY(std::move(pages).finish());
    // Pages made for another id or a different number of rows would resolve ordinals to the wrong
    // nodes, so a mismatch fails the build before anything is uploaded.
    if (built_pages.object_uuid != id || built_pages.node_count != sst.row_count)
        return err(StorageError::invariant("node property pages are not bound to their Nodes SST"));
    NamedPropertyPages named_pages = KORVEL_TRY(property_pages_key(in.paths, 0, id, id, std::move(built_pages)));
    // The pages are reached through the locator's descriptor, so theirs must be set before that
    // descriptor is moved into the table's.
    named_locator.descriptor.property_pages = std::move(named_pages.descriptor);
    d.node_locator = std::move(named_locator.descriptor);
    out.side_objects.push_back(std::move(named_locator.object));
    out.side_objects.push_back(std::move(named_pages.object));

    d.per_label_property_stats = KORVEL_TRY(property_stats(nodes, in.label_dictionary, in.schema));
    d.created_at = Timestamp::now();

    out.object = FlushUpload{in.paths.join({"sst", "level0", file_name}), InMemoryBody{{std::move(sst.bytes)}}};
    return out;
}

StorageResult<std::vector<BuiltFlushObject>> build_flush_objects(const FlushBuildInputs& in) {
    std::vector<BuiltFlushObject> out;
    // Without node mutations there is no Nodes table at all, and with no edges either the result
    // is an empty list.
    if (!in.nodes.empty()) out.push_back(KORVEL_TRY(build_nodes_sst(in)));
    for (const auto& [edge_type, edges] : in.edges) {
        auto def = in.schema.edge_types.find(edge_type);
        // A type missing from the schema is still built: the null declaration leaves it without
        // declared property columns, so its properties all go to the overflow object.
        const EdgeTypeDef* declared = def == in.schema.edge_types.end() ? nullptr : &def->second;
        for (auto& b : KORVEL_TRY(build_edge_ssts(in.paths, edge_type, declared, edges))) out.push_back(std::move(b));
    }
    return out;
}

}  // namespace korvel::flush
