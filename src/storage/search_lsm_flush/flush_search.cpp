/*
 * Prepares the search-index part of a node flush without committing it. It checks the inputs,
 * reads the limits from the environment, creates one job per vector or text index and walks the
 * mutations in bounded chunks, fetching each chunk's before-images and then classifying it under
 * the build gate. The finished deltas are applied to a scratch manifest, and the result is
 * returned only if that manifest validates. The jobs are shared by all chunks, so chunks run
 * strictly in order and the finishing step comes last.
 */
#include "storage/search_lsm_flush/flush_search.h"

#include <limits>
#include <memory>
#include <unordered_set>
#include <utility>

#include "core/utf8.h"
#include "core/uuid.h"
#include "storage/flush/build_gate.h"
#include "storage/read/snapshot.h"
#include "storage/search_lsm/catalog_signature.h"
#include "storage/search_lsm/validate_manifest.h"
#include "storage/search_lsm_flush/delta_builds.h"
#include "storage/search_lsm_flush/resolve_catalog.h"

namespace korvel::search_lsm_flush {

namespace v6 = vector::v6_external;
namespace t4 = text_v4;

namespace {

// For settings, budgets and counters that cannot be honoured; contradictions between the inputs
// are reported as invariant errors instead.
StorageError refusal(std::string m) { return StorageError::precondition(std::move(m)); }

// An unset variable passes through as none, which lets each caller choose its default; a set but
// undecodable one is refused and not treated as unset.
StorageResult<std::optional<std::string>> read_utf8(const char* name, const env::Lookup& env) {
    auto raw = env(name);
    if (raw && !utf8::is_valid(*raw)) return err(refusal(std::string(name) + " is not valid UTF-8"));
    return raw;
}

using Removed = std::unordered_set<uuid::Bytes, search_lsm::UuidHash>;

// Builds the job for one index: resolves its state, reserves an event range and opens a builder
// with this index's share of the memory. Resolving may add to the removed set, which all jobs of
// the flush share and which later becomes its retired ids.
StorageResult<SearchFlushJob> make_job(const Manifest& working, SearchIndexKind kind, const std::string& name,
                                       std::variant<VectorIndexDescriptor, TextIndexDescriptor> descriptor,
                                       const std::string& label, bool valid, Removed& removed,
                                       const NamespaceStore& store, uint64_t share) {
    SearchLsmState state = KORVEL_TRY(resolve_catalog(working, kind, name, valid, removed, store));
    // The range below needs the next number plus one, so the largest value is refused before the
    // addition could wrap.
    if (state.next_event_seq == std::numeric_limits<uint64_t>::max()) return err(event_sequence_exhausted());
    // The whole flush takes a single sequence number per index, however many mutations it has: a
    // next value of 7 gives the range 7 to 8.
    const SearchEventRange events{state.next_event_seq, state.next_event_seq + 1};
    std::vector<std::string> filters = search_lsm::native_filter_properties(working.schema.labels, label);
    const uuid::Bytes segment_id = uuid::new_v7();

    using Builder = std::variant<v6::VectorV6ExternalBuilder, t4::TextV4ExternalBuilder>;
    std::optional<Builder> builder;
    if (kind == SearchIndexKind::Vector) {
        // The filter list is copied into the context, not moved, because the job needs the same
        // list to extract payloads that match what the builder expects.
        v6::VectorV6BuildContext context{{events}, filters, segment_id};
        v6::VectorV6BuildLimits limits{256, 3, share, 4096};
        builder.emplace(std::in_place_index<0>,
                        KORVEL_TRY(v6::VectorV6ExternalBuilder::create(
                            state, std::get<VectorIndexDescriptor>(descriptor), std::move(context), limits)));
    } else {
        t4::TextV4BuildContext context{{events}, filters, segment_id};
        TextV4ExternalSettings config;
        config.memory_budget = share;
        config.cardinality_limits[0] = 4096;
        config.cardinality_limits[1] = 256;
        config.cardinality_limits[2] = 128;
        config.extra = 3;
        builder.emplace(std::in_place_index<1>, KORVEL_TRY(t4::TextV4ExternalBuilder::create(
                                                    state, std::move(context), config, true, std::nullopt)));
    }
    // The values follow the field order of SearchFlushJob. State, descriptor and filters are moved
    // only now, after the builder has been created from them.
    return SearchFlushJob{kind,
                          std::move(state),
                          std::move(descriptor),
                          events,
                          std::move(*builder),
                          SearchFlushClassifier(kind),
                          working.label_dict.id_of(label),
                          std::move(filters),
                          0,
                          0,
                          std::nullopt};
}

}  // namespace

StorageError event_sequence_exhausted() { return refusal("search event sequence exhausted u64"); }
StorageError lookup_chunk_overflow() { return refusal("search lookup chunk accounting overflows"); }

StorageResult<uint64_t> max_segments_from_env(const env::Lookup& env) {
    // Surrounding whitespace is tolerated here, unlike in the build memory setting, which is
    // parsed as it stands.
    auto raw = KORVEL_TRY(read_utf8(kMaxSegmentsVar, env));
    if (!raw) return kDefaultMaxSegments;
    auto parsed = env::parse_exact_u64(env::trim_unicode_space(*raw));
    if (!parsed.ok())
        return err(refusal(std::string(kMaxSegmentsVar) + " must be an exact integer: " + parsed.error()));
    if (parsed.value() < 2) return err(refusal(std::string(kMaxSegmentsVar) + " must be at least 2"));
    // Too small a value is an error, but one above the ceiling is quietly lowered to it.
    return std::min(parsed.value(), kMaxSegmentsCeiling);
}

StorageResult<uint64_t> build_memory_from_env(const env::Lookup& env) {
    auto raw = KORVEL_TRY(read_utf8(kBuildMemoryVar, env));
    if (!raw) return kDefaultBuildMemory;
    auto parsed = env::parse_exact_u64(*raw);
    if (!parsed.ok())
        return err(refusal(std::string(kBuildMemoryVar) + " must be an exact byte count: " + parsed.error()));
    if (parsed.value() == 0) return err(refusal(std::string(kBuildMemoryVar) + " must be positive"));
    return parsed.value();
}

// Half the budget is divided among the builders and a quarter bounds a chunk of mutations. With
// 800 bytes and 4 indexes each builder would get 100 and a chunk 200, provided 100 meets the
// minimum share. The index count must not be zero; the caller returns early in that case.
StorageResult<FlushBudgets> split_budget(uint64_t budget, uint64_t indexes) {
    const uint64_t share = (budget / 2) / indexes;
    if (share < kMinBuilderShare) {
        return err(refusal(std::string(kBuildMemoryVar) + "=" + std::to_string(budget) + " cannot fund " +
                                std::to_string(indexes) + " concurrent search builders; each requires at least " +
                                std::to_string(kMinBuilderShare) + " bytes"));
    }
    return FlushBudgets{share, std::max<uint64_t>(budget / 4, 1)};
}

// The fixed 64 gives tombstones a weight too, so a run of them still uses up the chunk budget. A
// length that would overflow the sum saturates at the maximum.
uint64_t mutation_weight(const FlushedNodeMutation& m) {
    const uint64_t len = m.record ? m.record->size() : 0;
    return len > std::numeric_limits<uint64_t>::max() - 64 ? std::numeric_limits<uint64_t>::max() : 64 + len;
}

// Returns the exclusive end of the chunk beginning at start, which must be a valid index. The
// chunk holds at least one mutation, so the caller's loop makes progress; a first mutation that
// exceeds the budget alone is an error.
StorageResult<size_t> chunk_end(std::span<const FlushedNodeMutation> nodes, size_t start, uint64_t budget) {
    const uint64_t first = mutation_weight(nodes[start]);
    if (first > budget) {
        return err(refusal("one node mutation requires " + std::to_string(first) + " bytes, above the " +
                                std::to_string(budget) + "-byte search before-image chunk budget"));
    }
    uint64_t sum = first;
    size_t end = start + 1;
    while (end < nodes.size() && end - start < kMaxChunkMutations) {
        const uint64_t w = mutation_weight(nodes[end]);
        // The first test keeps the addition in the second from wrapping. With a budget of 200 and
        // weights 100, 100 and 74, the first two fill the chunk exactly and the third starts the
        // next one.
        if (w > std::numeric_limits<uint64_t>::max() - sum || sum + w > budget) break;
        sum += w;
        ++end;
    }
    return end;
}

StorageResult<search_lsm::PreparedSearchFlush> flush_search_indexes(const std::vector<FlushedNodeMutation>& nodes,
                                                                    const SstDescriptor& nodes_sst,
                                                                    const LoadedManifest& committed,
                                                                    const Schema& schema, const NamespaceStore& store,
                                                                    const env::Lookup& env) {
    if (nodes.empty() || nodes_sst.kind != SstKind::Nodes)
        return err(StorageError::invariant("search flush requires one non-empty Nodes SST"));
    // The descriptor has to describe exactly these mutations, because its details are copied into
    // the new deltas and it joins the projected manifest below.
    if (nodes_sst.row_count != nodes.size())
        return err(StorageError::invariant("search flush Nodes descriptor/row count diverged"));
    const Manifest& base = committed.manifest;
    const uint64_t n = base.vector_indexes.size() + base.text_indexes.size();
    // Leaves before the environment is read, so a namespace without search indexes can flush even
    // with a malformed search setting.
    if (n == 0) return search_lsm::PreparedSearchFlush{};

    const uint64_t max_segments = KORVEL_TRY(max_segments_from_env(env));
    const uint64_t budget = KORVEL_TRY(build_memory_from_env(env));
    const FlushBudgets budgets = KORVEL_TRY(split_budget(budget, n));

    // A state whose catalog identity no longer holds is replaced below, not a reason to stop.
    auto checked = search_lsm::validate_manifest(base);
    if (!checked.ok() && checked.error().invariant != 1) {
        return err(StorageError::invariant("committed Search-LSM state is invalid before node flush: " +
                                           checked.error().display()));
    }
    Manifest working = base;
    working.schema = schema;
    // Checked a second time because the schema given by the caller replaces the committed one and
    // may break what held before. The flag goes to catalog resolution for every index.
    const bool valid = checked.ok() && search_lsm::validate_manifest(working).ok();

    Removed removed;
    std::vector<SearchFlushJob> jobs;
    jobs.reserve(n);
    for (const auto& d : working.vector_indexes) {
        jobs.push_back(KORVEL_TRY(make_job(working, SearchIndexKind::Vector, d.name, d, d.label, valid, removed, store,
                                           budgets.builder_share)));
    }
    for (const auto& d : working.text_indexes) {
        jobs.push_back(KORVEL_TRY(make_job(working, SearchIndexKind::Text, d.name, d, d.label, valid, removed, store,
                                           budgets.builder_share)));
    }

    // Before-images as the flushed tables hold them: no memtable.
    const Snapshot snapshot(committed, std::make_shared<const Memtable>(), store);
    const std::span<const FlushedNodeMutation> all(nodes);
    for (size_t start = 0; start < nodes.size();) {
        const size_t end = KORVEL_TRY(chunk_end(all, start, budgets.chunk_budget));
        std::vector<NodeId> ids;
        ids.reserve(end - start);
        for (size_t i = start; i < end; ++i) ids.push_back(nodes[i].node_id);
        // Looked up outside the gate, so that only the CPU-heavy work occupies it.
        auto before = KORVEL_TRY(snapshot.batch_lookup_nodes("", ids));
        // Results are matched to mutations by position, so a shorter or longer answer would pair
        // nodes with the wrong images or read past the end.
        if (before.size() != ids.size())
            return err(StorageError::invariant("search before-image batch returned the wrong cardinality"));
        std::vector<ChunkRecord> chunk;
        chunk.reserve(ids.size());
        for (size_t i = start; i < end; ++i) {
            chunk.push_back(ChunkRecord{nodes[i].node_id, nodes[i].lsn, nodes[i].record, std::move(before[i - start])});
        }
        // The boolean carries no information; the gated call just needs a value to return. An
        // error here abandons all jobs, since some may already have taken part of the chunk.
        KORVEL_TRY(flush::run_gated<bool>([&]() -> StorageResult<bool> {
            KORVEL_TRY(push_delta_chunk(jobs, chunk));
            return true;
        }));
        start = end;
    }

    // Jobs and the removed set are moved into this call and must not be used after it.
    auto prepared = KORVEL_TRY(flush::run_gated<search_lsm::PreparedSearchFlush>(
        [&]() { return write_delta_segments(std::move(jobs), max_segments, nodes_sst, store.paths, std::move(removed)); }));

    // A dry run on a copy: the new Nodes SST goes in first, then the prepared flush, so validation
    // sees the manifest with both in place. A failure here surfaces before the caller receives
    // anything to upload.
    Manifest scratch = working;
    scratch.ssts.push_back(nodes_sst);
    search_lsm::apply_search_flush(scratch, prepared);
    auto projected = search_lsm::validate_manifest(scratch);
    if (!projected.ok())
        return err(StorageError::invariant("prepared search flush is invalid: " + projected.error().display()));
    return prepared;
}

StorageResult<search_lsm::PreparedSearchFlush> SearchLsmFlushHooks::prepare(
    const std::vector<FlushedNodeMutation>& nodes, const SstDescriptor& nodes_sst, const LoadedManifest& committed,
    const NamespaceStore& store) const {
    // The committed manifest holds every schema edit the writer has made.
    return flush_search_indexes(nodes, nodes_sst, committed, committed.manifest.schema, store);
}

}  // namespace korvel::search_lsm_flush
