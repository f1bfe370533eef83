/*
 * Merges the selected VG6 deltas of one vector index into a single new delta. Each source is first
 * verified against its own version table; then the tables are reconciled in batches, and each
 * winner's vector is read again from the basis' nodes and checked against the winner's
 * fingerprint. The batches pass through a channel to run_builder, which checks them once more and
 * pushes them into the external builder. When both sides have ended, the merge's counts are
 * compared with the finished segment and the descriptor, figures and file are put together. The
 * merge object is shared by these steps, so its touched count means nothing until feeding is over.
 */
#include "storage/search_lsm_compact/vector_delta_run.h"


#include "core/query_deadline.h"
#include "core/uuid.h"
#include "storage/protocol/loaded_manifest.h"
#include "storage/read/snapshot.h"
#include "storage/search_lsm/catalog_signature.h"
#include "storage/search_lsm_compact/delta_run_channel.h"
#include "storage/search_lsm_compact/delta_statistics.h"
#include "storage/spool/index_build_settings.h"
#include "storage/sst/search_delta/search_delta_constants.h"
#include "storage/sst/vector/v6/v6_builder.h"
#include "storage/sst/vector/v6/v6_decode.h"

namespace korvel::search_lsm_compact {

namespace v6 = vector::v6;
namespace v6x = vector::v6_external;

namespace {


// A Live winner carries a payload and a Suppress winner carries none; push_winner refuses a pair
// that breaks this.
struct WinnerDocument {
    ReconciledVersion version;
    std::optional<v6x::VectorV6Payload> payload;
};
using WinnerBatch = std::vector<WinnerDocument>;

// Phase B of a source's verification, after the footer was opened and checked.
StorageResult<void> verify_vg6_body(const ByteSource& source, const v6::Footer& footer,
                                    const SearchVersionTable& table) {
    // The table is scrubbed first because the pages below are judged by its records.
    KORVEL_TRY(table.scrub());
    for (const auto& page : footer.pages) {
        KORVEL_TRY(query_deadline::check());
        uint64_t end = 0;
        // A wrapped sum would give an end below the start: offset 2^64 - 10 with length 20 would
        // end at 10.
        if (__builtin_add_overflow(page.block.offset, uint64_t{page.block.stored_len}, &end))
            return err(StorageError::invariant("vector v6 block range overflows"));
        const SharedBytes stored = KORVEL_TRY(source.read_range(page.block.offset, end));
        const std::string raw = KORVEL_TRY(v6::block_fetch_and_decode(stored.view(), page.block, v6::kPageLabel));
        const v6::DecodedPage rows = KORVEL_TRY(v6::decode_page(raw, page, footer.dimension));
        // The loop below takes records[i] as the answer for node_ids[i]; comparing r.node_id
        // confirms that pairing.
        const auto records = KORVEL_TRY(table.read_pages(rows.node_ids));
        for (size_t i = 0; i < rows.size(); ++i) {
            // A result that is too short and an empty slot both mean that the payload has no
            // record.
            if (i >= records.size() || !records[i])
                return err(StorageError::invariant("vector v6 live payload has no version-table record"));
            const auto& r = *records[i];
            // The ordinal is compared too, so a record with the right node, LSN and fingerprint
            // still fails if it points at another row.
            if (r.operation != SearchVersionRecord::Operation::Live || r.node_id != rows.node_ids[i] ||
                r.lsn != rows.lsns[i] || r.payload_fingerprint != rows.fingerprints[i] ||
                r.payload_ordinal != rows.ordinal(i))
                return err(StorageError::invariant("vector v6 live payload disagrees with version table"));
        }
    }
    for (const auto& property : footer.filters) {
        // The directory is checked before its values are used to locate and decode posting blocks.
        KORVEL_TRY(v6::validate_filter_directory(property, property.row_count));
        for (const auto& value : property.values) {
            KORVEL_TRY(query_deadline::check());
            uint64_t end = 0;
            if (__builtin_add_overflow(value.block.offset, uint64_t{value.block.stored_len}, &end))
                return err(StorageError::invariant("vector v6 block range overflows"));
            const SharedBytes stored = KORVEL_TRY(source.read_range(value.block.offset, end));
            const std::string raw = KORVEL_TRY(v6::block_fetch_and_decode(stored.view(), value.block, v6::kPostingLabel));
            // The decoded posting is dropped: decoding it against the directory's cardinality, its
            // dense or other form and the row count is itself the check.
            KORVEL_TRY(v6::decode_filter_posting(raw, value.cardinality,
                                                 value.posting == search_delta::FilterPostingKind::Dense,
                                                 property.row_count));
        }
    }
    return {};
}

// Filled completely before the builder starts and only read after that. It has to outlive
// run_builder, which borrows it.
struct BuilderStart {
    SearchLsmState state;
    VectorIndexDescriptor entry;
    v6x::VectorV6BuildContext context;
    v6x::VectorV6BuildLimits limits;
    int64_t live_count_delta = 0;
};

// Repeats the membership and fingerprint checks of next_vector_winner_document on the builder's
// side of the channel. A mismatch here is an Invariant, not Corrupted, because the stored data
// already passed once.
StorageResult<void> push_winner(v6x::VectorV6ExternalBuilder& builder, const BuilderStart& start,
                                const WinnerDocument& doc) {
    if (builder.poisoned())
        return err(StorageError::precondition("vector v6 external builder is poisoned by an earlier push failure"));
    if (!builder.reconciled()) return err(StorageError::precondition("ordinary vector v6 builder requires push"));
    const ReconciledVersion& w = doc.version;
    const v6x::VectorV6Mutation mutation{w.node_id, w.lsn, w.payload_fingerprint};
    if (w.operation == SearchVersionRecord::Operation::Suppress) {
        if (doc.payload) return err(StorageError::invariant("reconciled vector operation and payload presence disagree"));
        if (w.payload_fingerprint != search_delta::kCanonicalSuppressionFingerprint)
            return err(StorageError::invariant("reconciled vector suppression has a non-canonical fingerprint"));
        return builder.push(mutation, nullptr);
    }
    if (!doc.payload) return err(StorageError::invariant("reconciled vector operation and payload presence disagree"));
    // The payload must fit the index entry and the builder's filter properties before its
    // fingerprint is worth comparing.
    KORVEL_TRY(v6x::validate_payload(*doc.payload, start.entry, builder.complete_filter_properties()));
    if (KORVEL_TRY(v6x::payload_fingerprint(*doc.payload)) != w.payload_fingerprint)
        return err(StorageError::invariant("reconciled vector payload fingerprint differs from its source winner"));
    return builder.push(mutation, &*doc.payload);
}

// Takes batches until the channel has no more, then finishes the builder. Winners are pushed in
// the order they were sent, which is the order reconciliation produced them.
StorageResult<std::optional<v6x::VectorV6Finished>> run_builder(const BuilderStart& start,
                                                                BoundedChannel<WinnerBatch>& channel,
                                                                const DeltaRunBuilderProbe& probe) {
    auto builder = KORVEL_TRY(v6x::VectorV6ExternalBuilder::create(start.state, start.entry, start.context,
                                                                   start.limits, start.live_count_delta));
    uint64_t message = 0;
    while (auto batch = channel.receive()) {
        // The hook gets message numbers from 0. If it fails, the build ends before any winner of
        // that batch is pushed.
        if (probe.before_message) KORVEL_TRY(probe.before_message(message));
        ++message;
        for (const auto& doc : *batch) {
            if (auto pushed = push_winner(builder, start, doc); !pushed) {
                // Marks the builder so that push_winner would refuse further documents; this path
                // returns without reaching finish.
                builder.poison();
                return err(std::move(pushed).error());
            }
        }
    }
    return std::move(builder).finish();
}

}  // namespace

StorageResult<VectorDeltaRunSource> verify_vg6_source(const SearchLsmState& state, const SearchSegmentRef& segment,
                                                      const SstDescriptor& descriptor,
                                                      const VectorIndexDescriptor& entry,
                                                      std::shared_ptr<const ByteSource> source) {
    // The lambda lets each step return early while one place below rewraps the failure as
    // Corrupted at the object's path.
    auto verified = [&]() -> StorageResult<VectorDeltaRunSource> {
        auto opened = KORVEL_TRY(v6::open_segment(*source, state, segment, entry));
        auto table = KORVEL_TRY(SearchVersionTable::open(source, opened.footer.binding.version_table));
        KORVEL_TRY(verify_vg6_body(*source, opened.footer, table));
        // The footer is moved out only here, after the body check has finished reading it.
        return VectorDeltaRunSource{segment, descriptor, source, std::move(opened.footer), std::move(table)};
    }();
    if (!verified) return err(StorageError::corrupted(descriptor.path, verified.error().message()));
    return verified;
}

// Derives the payload from the node row as the basis has it. A missing row and a row that yields
// no vector for this entry look the same: both leave the payload empty, and both are right only
// for a suppression.
StorageResult<std::optional<v6x::VectorV6Payload>> next_vector_winner_document(
    const ReconciledVersion& winner, const std::optional<NodeRecord>& row, const VectorIndexDescriptor& entry,
    const std::vector<std::string>& filter_properties) {
    std::optional<v6x::VectorV6Payload> payload;
    if (row) {
        payload = v6x::extract_vector_payload(entry, filter_properties, row->labels.contains(entry.label),
                                              row->properties);
    }
    const bool suppress = winner.operation == SearchVersionRecord::Operation::Suppress;
    // The two flags must differ. A suppression whose node still has a vector (true, true) and a
    // live winner whose node has none (false, false) both fail.
    if (suppress == payload.has_value()) {
        return err(StorageError::corrupted(kCapturedNodes, "vector membership for NodeId " +
                                                               node_id_list(winner.node_id) +
                                                               " disagrees with its source winner"));
    }
    if (suppress) {
        // A suppression has no payload to hash, so its fingerprint must be the one fixed constant.
        // The error names the version tables, not the nodes, because the value came from there.
        if (winner.payload_fingerprint != search_delta::kCanonicalSuppressionFingerprint) {
            return err(StorageError::corrupted(kVersionTables, "suppression for NodeId " + node_id_list(winner.node_id) +
                                                                   " has a non-canonical fingerprint"));
        }
        return std::optional<v6x::VectorV6Payload>();
    }
    // Hashing the payload again shows that the basis holds the same content the winner recorded.
    // Without this, another version of the vector could be stored under the winner's LSN.
    const uint64_t fingerprint = KORVEL_TRY(v6x::payload_fingerprint(*payload));
    if (fingerprint != winner.payload_fingerprint) {
        return err(StorageError::corrupted(kCapturedNodes, "vector payload for NodeId " + node_id_list(winner.node_id) +
                                                               " fingerprints to " + fingerprint_hex(fingerprint) +
                                                               ", source winner requires " +
                                                               fingerprint_hex(winner.payload_fingerprint)));
    }
    return payload;
}

// Sizes a batch to about an eighth of the share, counting 4 bytes per dimension plus 512 per
// winner. With dim 768 a winner counts as 3584 bytes, so an 8 MiB share gives 1048576 / 3584 = 292
// winners. A 64 MiB share would give 2340 and is cut to 512, and a tiny share that divides to 0 is
// raised to 1 so that batches still make progress.
uint64_t vector_batch_limit(uint64_t share, uint32_t dim) {
    const uint64_t per_winner = 4 * uint64_t{dim} + 512;
    return std::clamp<uint64_t>(share / 8 / per_winner, 1, 512);
}

StorageResult<PreparedSearchRun> merge_vector_delta_run(const compact::SearchCompactionPlan& plan,
                                                        const Manifest& basis, const NamespaceStore& ns,
                                                        const env::Lookup& env, const DeltaRunBuilderProbe& probe) {
    const auto started = std::chrono::steady_clock::now();
    const SearchLsmState& state = plan.state;
    // The entry points into the basis, which must therefore stay alive for the whole merge. Null
    // covers both no entry and more than one of this name.
    const VectorIndexDescriptor* entry = unique_entry(basis.vector_indexes, state.index_name);
    if (!entry) return err(StorageError::precondition("vector DeltaRun catalog entry is missing or ambiguous"));
    const std::vector<std::string> filters = search_lsm::native_filter_properties(basis.schema.labels, entry->label);

    uint64_t input_bytes = 0;
    // Sources are verified before merging begins, so a corrupt one ends the run before any output
    // is built.
    auto sources = KORVEL_TRY(open_selection<VectorDeltaRunSource>(
        plan, ns, "vector", SearchSegmentFormat::VectorV6, "VG6", input_bytes,
        [&](const SearchSegmentRef& segment, const SstDescriptor& descriptor, std::shared_ptr<const ByteSource> pinned) {
            return verify_vg6_source(state, segment, descriptor, *entry, std::move(pinned));
        }));
    std::vector<SearchVersionTable> tables;
    for (const auto& s : sources) tables.push_back(s.table);
    DeltaRunMerge merge = KORVEL_TRY(open_delta_sources(std::move(tables)));

    // Both sides count a node once for each source that holds it: sources of 3 and 4 records give
    // 7 even if they share nodes.
    if (KORVEL_TRY(descriptor_rows(plan.selected_descriptors, "vector DeltaRun descriptor rows overflow")) !=
        merge.source_record_count())
        return err(StorageError::corrupted(kVersionTables, "vector source version counts disagree with descriptors"));
    const SearchSegmentStats stats = KORVEL_TRY(add_delta_statistics(plan));
    // The builder takes a signed change in live records, so a statistic of any other kind cannot
    // be passed on as live_count_delta.
    if (stats.kind != SearchSegmentStats::Kind::Vector || stats.live_count.kind != SearchStatValue::Kind::Delta)
        return err(StorageError::invariant("vector DeltaRun selected invalid signed statistics"));

    BuilderStart start;
    start.limits = KORVEL_TRY(v6x::memory_budget_from_env());
    const auto share = KORVEL_TRY(index_build::memory_share_from_env(1, env));
    if (!share) return err(StorageError::invariant("vector DeltaRun has no build memory share"));
    // Replaces the budget read from the environment, so that the builder and the batch size below
    // follow the same share.
    start.limits.memory_budget_bytes = *share;
    const uint64_t batch_limit = vector_batch_limit(*share, entry->dim);
    start.state = state;
    start.entry = *entry;
    start.context.event_ranges = plan.owned_ranges;
    start.context.complete_filter_properties = filters;
    start.context.sst_id = uuid::new_v7();
    start.live_count_delta = stats.live_count.delta;

    // Borrowed by both the feeding lambda and run_builder, so it is declared outside them and
    // outlives both.
    BoundedChannel<WinnerBatch> channel(2);
    auto fed = [&]() -> StorageResult<void> {
        // The snapshot is built from the basis manifest with an empty Memtable, so point reads see
        // the basis alone and later writes cannot change a winner's document.
        LoadedManifest captured = manifest::build_sst_level_index(ManifestPointer{}, std::nullopt, std::nullopt, basis);
        Snapshot snapshot(std::move(captured), std::make_shared<const Memtable>(), ns);
        while (true) {
            KORVEL_TRY(query_deadline::check());
            auto winners = KORVEL_TRY(reconcile_delta_versions(merge, batch_limit));
            // An empty batch marks the end of the winners, not a pause, and is the only successful
            // way out of the loop.
            if (winners.empty()) return {};
            std::vector<NodeId> ids;
            ids.reserve(winners.size());
            for (const auto& w : winners) ids.push_back(w.node_id);
            auto rows = KORVEL_TRY(snapshot.batch_lookup_nodes("", ids));
            // Rows are matched to winners by position, so the sizes must agree before rows[i] is
            // used. A node that was not found is an empty optional in its place, not a shorter
            // result.
            if (rows.size() != winners.size())
                return err(StorageError::invariant("vector DeltaRun point-read returned the wrong cardinality"));
            WinnerBatch batch;
            batch.reserve(winners.size());
            for (size_t i = 0; i < winners.size(); ++i) {
                auto payload = KORVEL_TRY(next_vector_winner_document(winners[i], rows[i], *entry, filters));
                batch.push_back({winners[i], std::move(payload)});
            }
            // A refused send means the builder has stopped receiving, for instance after a failed
            // push, so reconciling more winners would be wasted work.
            if (!channel.send(std::move(batch)))
                return err(StorageError::precondition("vector DeltaRun builder stopped before consuming all winners"));
        }
    };
    // Feeding ends within this call, which is why the merge's touched count can be read as final
    // below.
    v6x::VectorV6Finished finished = KORVEL_TRY(run_beside_builder<v6x::VectorV6Finished>(
        "vector", channel, [&] { return run_builder(start, channel, probe); }, fed));
    // A reference into finished, which must stay in scope while the descriptor and figures are
    // filled.
    const SearchSegmentRef& segment = finished.segment.segment;
    // Matching counts show that no winner was lost or added between reconciliation and the
    // segment. Sources of 3 and 4 records sharing 2 nodes must give 5 mutations. Zero is refused
    // as well, so this path does not produce an empty output.
    if (merge.touched_count() == 0 || merge.touched_count() != segment.mutation_count)
        return err(StorageError::invariant("vector DeltaRun output count disagrees with reconciled winners"));

    PreparedSearchRun out;
    out.output.key = compact::index_key(state);
    out.output.plan = plan;
    out.output.segment = segment;
    // Kept in the order of the selection, because validate_prepared_output compares the ids
    // position by position.
    for (const auto& d : plan.selected_descriptors) out.output.replaced.push_back(d.id);
    SstDescriptor d =
        delta_output_descriptor(finished.segment, SstKind::VectorGraph, state.index_name, "vector-graph", "vg6");
    KindSpecificStats::VectorGraph graph;
    graph.dim = entry->dim;
    // The metric's numeric value is the index here, so the order of kMetricNames must follow the
    // enum.
    graph.metric = std::string(kMetricNames[static_cast<size_t>(entry->metric)]);
    // Counts live payloads only. Suppressions are mutations of the segment too, but they have no
    // vector and so add no point.
    graph.point_count = segment.live_payload_count;
    graph.r = entry->r;
    graph.l_build = entry->l_build;
    graph.alpha = entry->alpha;
    auto kind_specific = KindSpecificStats::vector_graph(graph);
    if (!kind_specific) return err(StorageError::invariant(kind_specific.error().message()));
    d.kind_specific = std::move(*kind_specific);
    out.output.descriptor = std::move(d);
    out.length = finished.segment.length;
    // Filled by position, so a change to the order of the struct's fields would silently shift
    // these numbers.
    out.figures = {input_bytes,
                   out.length,
                   merge.source_record_count(),
                   merge.touched_count(),
                   segment.live_payload_count,
                   finished.stats.peak_bytes,
                   out.length,
                   out.length,
                   elapsed_millis(started),
                   0};
    // Hands the built file over to the result, so it outlives finished.
    out.file = std::move(finished.segment.file);
    return out;
}

}  // namespace korvel::search_lsm_compact
