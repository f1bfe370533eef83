#include "storage/flush/flush_driver.h"

#include <limits>
#include <memory>
#include <vector>

#include "storage/flush/build_gate.h"
#include "storage/flush/flush_build.h"
#include "storage/flush/flush_tasks.h"
#include "storage/flush/flush_upload.h"

namespace korvel::flush {

StorageResult<FlushOutcome> flush_memtable(const NamespaceStore& store, const WriterIdentity& writer,
                                           const LoadedManifest& committed, const Memtable& frozen) {
    if (committed.manifest.epoch > writer.epoch)
        return err(StorageError(storage_error::Fenced{writer.epoch, committed.manifest.epoch}));
    if (frozen.empty()) return FlushOutcome{committed, 0, 0};

    FlushBuildInputs in{store.paths, {}, {}, committed.manifest.schema, committed.manifest.label_dict.names()};
    // The memtable keeps each edge type's entries together, so the list is looked up once a type.
    std::vector<FlushedEdgeMutation>* type_edges = nullptr;
    const std::string* type_name = nullptr;
    for (auto it = frozen.begin(); it != frozen.end(); ++it) {
        const auto& [key, entry] = *it;
        if (key.is_node()) {
            in.nodes.push_back(FlushedNodeMutation{entry.record, key.id, entry.lsn});
            continue;
        }
        if (!type_edges || key.edge_type != *type_name) {
            auto at = in.edges.try_emplace(key.edge_type).first;
            type_edges = &at->second;
            type_name = &at->first;
        }
        type_edges->push_back(FlushedEdgeMutation{entry.record, key.src, key.dst, entry.lsn});
    }

    std::vector<BuiltFlushObject> built = KORVEL_TRY(run_gated<std::vector<BuiltFlushObject>>(
        [&]() { return build_flush_objects(in); }));

    // Upload order: per table its object, its inline object, then its side objects.
    std::vector<FlushTask> tasks;
    std::vector<SstDescriptor> added;
    uint64_t inline_uploaded = 0;
    ObjectStore& os = *store.store;
    for (auto& b : built) {
        auto object = std::make_shared<FlushUpload>(std::move(b.object));
        tasks.push_back([object, &os] { return upload_built_object(std::move(*object), os); });
        if (b.inline_object) {
            ++inline_uploaded;
            auto inl = std::make_shared<InlineObject>(std::move(*b.inline_object));
            tasks.push_back([inl, &os] { return upload_inline(*inl, os); });
        }
        for (auto& side : b.side_objects) {
            auto s = std::make_shared<FlushUpload>(std::move(side));
            tasks.push_back([s, &os] { return upload_built_object(std::move(*s), os); });
        }
        added.push_back(std::move(b.descriptor));
    }
    KORVEL_TRY(run_tasks(tasks, kUploadsInFlight));

    if (committed.manifest.version == std::numeric_limits<uint64_t>::max())
        return err(StorageError::invariant("manifest version exceeds u64"));
    Manifest next = committed.manifest;
    next.version = committed.manifest.version + 1;
    next.writer_id = writer.writer_id;
    next.created_at = Timestamp::now();
    const uint64_t ssts_added = added.size();
    for (auto& d : added) next.ssts.push_back(std::move(d));
    // Every committed write is now in a level-0 table.
    next.wal_segments.clear();
    LoadedManifest done = KORVEL_TRY(manifest::commit(store, writer, committed, next));
    return FlushOutcome{std::move(done), ssts_added, inline_uploaded};
}

}  // namespace korvel::flush
