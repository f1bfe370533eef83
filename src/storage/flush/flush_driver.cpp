#include "storage/flush/flush_driver.h"

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/query_deadline.h"
#include "storage/build/flush_build.h"
#include "storage/build/flush_settings.h"
#include "storage/build/flush_tasks.h"
#include "storage/build/flush_trace.h"
#include "storage/flush/build_gate.h"
#include "storage/flush/flush_upload.h"
#include "storage/protocol/manifest_codec.h"

namespace korvel::flush {

namespace {

// Entries walked between two cancellation checks: a large memtable takes a while to walk.
constexpr size_t kWalkCheckEvery = 1024;

// Walks [it, end) of a memtable, calling node(entry) for each node key and edge(list, entry)
// for each edge key with the list of its type. The memtable keeps each edge type's entries
// together, so the list is looked up once a type. Stops at a cancellation.
template <class List, class OnNode, class OnEdge>
StorageResult<void> walk_range(Memtable::const_iterator it, const Memtable::const_iterator& end,
                               std::map<std::string, List>& lists, OnNode&& node, OnEdge&& edge) {
    List* type_list = nullptr;
    const std::string* type_name = nullptr;
    for (size_t walked = 0; it != end; ++it) {
        if (++walked % kWalkCheckEvery == 0) KORVEL_TRY(query_deadline::check());
        const auto& [key, entry] = *it;
        if (key.is_node()) {
            node(key, entry);
            continue;
        }
        if (!type_list || key.edge_type != *type_name) {
            auto at = lists.try_emplace(key.edge_type).first;
            type_list = &at->second;
            type_name = &at->first;
        }
        edge(*type_list, key, entry);
    }
    return {};
}

// The memtable's entries in key order. The walk visits nodes spread over the heap and is bound
// by their cache misses, not by a core, so a large memtable's ranges are walked side by side:
// once to count each range's entries, once to put them in place in lists made to size (lists
// gathered per range and joined afterwards would hold every entry twice for a moment).
StorageResult<void> collect_entries(const Memtable& frozen, FlushBuildInputs& in) {
    constexpr size_t kWalkThreads = 8;
    constexpr size_t kSmallMemtable = 65536;
    const auto bounds = frozen.split(frozen.size() < kSmallMemtable ? 1 : kWalkThreads);
    const size_t ranges = bounds.size() - 1;
    auto each_range = [&](auto&& walk) -> StorageResult<void> {
        if (ranges == 1) return walk(0);
        std::vector<FlushTask> walks;
        for (size_t i = 0; i < ranges; ++i) walks.push_back([&, i]() -> StorageResult<void> { return walk(i); });
        return run_tasks(walks, ranges);  // a cancellation, or running out of memory, fails a walk
    };

    struct Counts {
        size_t nodes = 0;
        std::map<std::string, size_t> edges;  // then: where the range's edges of a type start
    };
    std::vector<Counts> counts(ranges);
    KORVEL_TRY(each_range([&](size_t i) {
        Counts& c = counts[i];
        return walk_range(bounds[i], bounds[i + 1], c.edges, [&](const MemKey&, const MemEntry&) { ++c.nodes; },
                   [](size_t& n, const MemKey&, const MemEntry&) { ++n; });
    }));

    std::vector<size_t> node_at(ranges);
    size_t nodes = 0;
    std::map<std::string, size_t> edges;
    for (size_t i = 0; i < ranges; ++i) {
        node_at[i] = nodes;
        nodes += counts[i].nodes;
        for (auto& [type, n] : counts[i].edges) {
            size_t& total = edges[type];
            n = std::exchange(total, total + n);
        }
    }
    // Lists of millions of entries take a while to fill in (their pages are touched for the
    // first time): grown in steps within their final room, with a check between steps.
    auto sized = [](auto& list, size_t n) -> StorageResult<void> {
        constexpr size_t kStep = 65536;
        list.reserve(n);
        for (size_t have = list.size(); have < n; have = list.size()) {
            list.resize(std::min(n, have + kStep));
            KORVEL_TRY(query_deadline::check());
        }
        return {};
    };
    KORVEL_TRY(sized(in.nodes, nodes));
    for (const auto& [type, n] : edges) KORVEL_TRY(sized(in.edges[type], n));

    KORVEL_TRY(each_range([&](size_t i) {
        FlushedNodeMutation* node = in.nodes.data() + node_at[i];
        // Each range fills its own slots of the lists; the map itself is only read.
        std::map<std::string, FlushedEdgeMutation*> slots;
        for (const auto& [type, at] : counts[i].edges) slots[type] = in.edges.find(type)->second.data() + at;
        return walk_range(bounds[i], bounds[i + 1], slots,
                   [&](const MemKey& key, const MemEntry& entry) {
                       *node++ = FlushedNodeMutation{entry.record, key.id, entry.lsn};
                   },
                   [](FlushedEdgeMutation*& slot, const MemKey& key, const MemEntry& entry) {
                       *slot++ = FlushedEdgeMutation{entry.record, key.src, key.dst, entry.lsn};
                   });
    }));
    return {};
}

// Empties a walked list in steps with a check between: every entry holds a reference to its
// record, and dropping millions of them takes a while.
template <class List>
StorageResult<void> release_in_steps(List& list) {
    constexpr size_t kStep = 16384;
    while (list.size() > kStep) {
        list.erase(list.end() - kStep, list.end());
        KORVEL_TRY(query_deadline::check());
    }
    List().swap(list);
    return {};
}

// Commits the flushed manifest. Everything the commit needs that can be made ahead is made
// before the last cancellation check: the body's text and digest, and the state the session
// installs (the table index), so after the check only the body's put, the pointer's put (the
// commit point) and the hint remain. No check comes between the body and the pointer: a body
// left behind by a cancel could still be adopted by the next writer's claim.
// A put whose answer was lost may still have created our pointer (and a retried put then finds
// the slot taken), so a failed publication first looks for our own pointer; without it, only a
// refusal proves the flush did not commit.
StorageResult<LoadedManifest> commit_flushed(const NamespaceStore& store, const WriterIdentity& writer,
                                             const LoadedManifest& base, Manifest next) {
    manifest::EncodedBody body = KORVEL_TRY(manifest::encode_body(store, writer, base, next));
    LoadedManifest done = manifest::build_sst_level_index(body.pointer, std::nullopt, std::nullopt, std::move(next));
    KORVEL_TRY(query_deadline::check());
    const Manifest& committed = done.manifest;
    auto pointer = manifest::store_body(store, writer, base, committed, std::move(body));
    if (!pointer.ok()) {
        if (manifest::commit_refused(pointer.error())) return err(std::move(pointer).error());
        // A body of ours that exists could still be adopted by the next writer's claim (its
        // tables are all uploaded): it is withdrawn, and once surely gone (or never there, or
        // the slot another's) the flush plainly failed.
        const std::string body_key = store.paths.manifest_body_path(committed.version);
        auto stored = store.store->get(body_key);
        if (!stored.ok() && stored.error().kind == ObjectStoreError::Kind::NotFound)
            return err(std::move(pointer).error());
        if (stored.ok()) {
            auto parsed = manifest_codec::decode_manifest(stored->bytes);
            if (!parsed.ok() || !(*parsed == committed)) return err(std::move(pointer).error());
            auto removed = store.store->remove(body_key);
            if (removed.ok() || removed.error().kind == ObjectStoreError::Kind::NotFound)
                return err(std::move(pointer).error());
        }
        return err(manifest::outcome_unknown(pointer.error()));
    }
    auto created = manifest::create_pointer(store, writer, base, *pointer);
    if (created.ok()) {
        done.pointer = std::move(*pointer);
        done.pointer_e_tag = std::move(created->e_tag);
        done.pointer_object_version = std::move(created->version);
        return done;
    }
    auto own = manifest::find_own_pointer(store, *pointer, committed);
    if (!own.ok()) return err(manifest::outcome_unknown(created.error()));
    if (*own) return std::move(**own);
    if (manifest::commit_refused(created.error())) return err(std::move(created).error());
    return err(manifest::outcome_unknown(created.error()));
}

class NoSearchFlush final : public SearchFlushHooks {
public:
    StorageResult<search_lsm::PreparedSearchFlush> prepare(const std::vector<FlushedNodeMutation>&,
                                                           const SstDescriptor&, const LoadedManifest&,
                                                           const NamespaceStore&) const override {
        return search_lsm::PreparedSearchFlush{};
    }
};

}  // namespace

const SearchFlushHooks& no_search_flush() {
    static const NoSearchFlush hooks;
    return hooks;
}

StorageResult<FlushOutcome> flush_memtable(const NamespaceStore& store, const WriterIdentity& writer,
                                           const LoadedManifest& committed, const Memtable& frozen,
                                           const SearchFlushHooks& search) {
    if (committed.manifest.epoch > writer.epoch)
        return err(StorageError(storage_error::Fenced{writer.epoch, committed.manifest.epoch}));
    if (frozen.empty()) return FlushOutcome{committed, 0, 0};

    const FlushTrace trace(trace_enabled(), "flush of " + std::to_string(frozen.size()) + " memtable entries");
    std::optional<FlushTrace::Span> phase(std::in_place, trace, "walk the memtable");
    FlushBuildInputs in{store.paths, {}, {}, committed.manifest.schema, committed.manifest.label_dict.names()};
    KORVEL_TRY(collect_entries(frozen, in));

    // A cancelled flush stops between its steps and in the builds' loops; once the manifest
    // commit starts it runs to its end.
    KORVEL_TRY(query_deadline::check());
    phase.emplace(trace, "gate and build");
    std::vector<BuiltFlushObject> built = KORVEL_TRY(run_gated<std::vector<BuiltFlushObject>>(
        [&]() { return build_flush_objects(in); }));

    // The search deltas of the Nodes table (a flush of edges alone has none).
    search_lsm::PreparedSearchFlush prepared;
    const auto nodes_table = std::find_if(built.begin(), built.end(), [](const BuiltFlushObject& b) {
        return b.descriptor.kind == SstKind::Nodes;
    });
    if (nodes_table != built.end()) {
        KORVEL_TRY(query_deadline::check());
        phase.emplace(trace, "search-index deltas");
        prepared = KORVEL_TRY(search.prepare(in.nodes, nodes_table->descriptor, committed, store));
    }

    // The walked lists are not needed past the builds: dropped now, while a cancel can still
    // be seen, rather than on the way out after the commit.
    KORVEL_TRY(release_in_steps(in.nodes));
    for (auto& [type, list] : in.edges) KORVEL_TRY(release_in_steps(list));
    in.edges.clear();

    KORVEL_TRY(query_deadline::check());
    phase.emplace(trace, "uploads");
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
    for (auto& segment : prepared.segments) {
        SpooledObject body;
        body.files.push_back(std::move(segment.file));
        body.len = segment.length;
        auto s = std::make_shared<FlushUpload>(FlushUpload{std::move(segment.key), std::move(body)});
        tasks.push_back([s, &os] { return upload_built_object(std::move(*s), os); });
    }
    for (auto& barrier : prepared.uploads) {
        auto s = std::make_shared<FlushUpload>(
            FlushUpload{std::move(barrier.key), InMemoryBody{{SharedBytes(std::move(barrier.bytes))}}});
        tasks.push_back([s, &os] { return upload_built_object(std::move(*s), os); });
    }
    // A cancelled flush uploads nothing more (what is up stays unreferenced).
    for (auto& task : tasks) {
        task = [upload = std::move(task)]() -> StorageResult<void> {
            KORVEL_TRY(query_deadline::check());
            return upload();
        };
    }
    KORVEL_TRY(run_tasks(tasks, kUploadsInFlight));

    KORVEL_TRY(query_deadline::check());
    phase.emplace(trace, "commit");
    if (committed.manifest.version == std::numeric_limits<uint64_t>::max())
        return err(StorageError::invariant("manifest version exceeds u64"));
    Manifest next = committed.manifest;
    next.version = committed.manifest.version + 1;
    next.writer_id = writer.writer_id;
    next.created_at = Timestamp::now();
    const uint64_t ssts_added = added.size();
    for (auto& d : added) next.ssts.push_back(std::move(d));
    search_lsm::apply_search_flush(next, prepared);
    // Every committed write is now in a level-0 table.
    next.wal_segments.clear();
    LoadedManifest done = KORVEL_TRY(commit_flushed(store, writer, committed, std::move(next)));
    return FlushOutcome{std::move(done), ssts_added, inline_uploaded};
}

}  // namespace korvel::flush
