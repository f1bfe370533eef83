/*
 * Merges the selected FT4 segments of one text index into a single delta segment, held in a local
 * file with the record that describes it. Each source is scrubbed in full before it is merged. One
 * side then feeds a builder through a bounded channel: first the reconciled document versions,
 * with their text read again from the basis' nodes, then the signed term statistics summed by
 * TextTermMerge. Counts are compared before and after the build, so a disagreement ends the run
 * instead of reaching the output.
 */
#include "storage/search_lsm_compact/text_delta_run.h"

#include <variant>

#include "core/little_endian.h"
#include "core/query_deadline.h"
#include "core/uuid.h"
#include "core/xxh3_stream.h"
#include "storage/protocol/loaded_manifest.h"
#include "storage/read/snapshot.h"
#include "storage/search_lsm/catalog_signature.h"
#include "storage/search_lsm_compact/delta_run_channel.h"
#include "storage/search_lsm_compact/delta_statistics.h"
#include "storage/spool/index_build_settings.h"
#include "storage/sst/search_delta/search_delta_constants.h"
#include "storage/sst/text/v4/segment_checks.h"
#include "storage/sst/text/v4/segment_format.h"

namespace korvel::search_lsm_compact {

namespace {

namespace t4 = text_v4;

// Document records read and checked per round, which bounds the buffers held at once. A table of
// 1200 documents takes rounds of 512, 512 and 176.
constexpr uint64_t kDocumentChunk = 512;
// Term sums per channel message. Unlike the winner batches, this size does not follow the memory
// share.
constexpr uint64_t kTermBatch = 512;

StorageError fault(std::string_view m) { return StorageError::invariant(m); }

// The document table, chunk by chunk, against its checksum and the version table.
StorageResult<void> scrub_documents(const t4::TextV4SegmentReader& reader, const SearchVersionTable& table) {
    const t4::TextV4Footer& footer = reader.footer();
    const uint64_t count = footer.document_table.count;
    Xxh3Stream digest;
    // Kept outside the chunk loop, so the order check also covers the step from the last record of
    // one chunk to the first of the next.
    std::optional<NodeId> last;
    uint64_t live_total = 0;
    for (uint64_t start = 0; start < count; start += kDocumentChunk) {
        KORVEL_TRY(query_deadline::check());
        const uint64_t end = std::min(count, start + kDocumentChunk);
        std::vector<ByteRange> ranges;
        // One range per record keeps buffer i tied to ordinal start + i, which the comparison with
        // the version table relies on.
        for (uint64_t o = start; o < end; ++o) ranges.push_back(KORVEL_TRY(t4::document_entry(footer, o)));
        const auto buffers = KORVEL_TRY(reader.source().read_all(ranges));
        if (buffers.size() != ranges.size()) return err(fault("text v4 source returned wrong document scrub count"));
        std::vector<NodeId> ids;
        std::vector<uint64_t> lsns, fingerprints;
        for (const auto& b : buffers) {
            KORVEL_TRY(t4::check_range_length("document record", b.size(), t4::kDocumentRecordBytes));
            const std::string_view v = b.view();
            // The stream takes the raw records in ordinal order, so the size of the chunks has no
            // effect on the digest.
            digest.update(v);
            // The fixed offsets rely on the length check above: NodeId at 0, LSN at 16,
            // fingerprint at 24, token length at 32, and four bytes at 36 that must be zero.
            if (le::load_u32(v.data() + 36) != 0) return err(fault("text v4 document record is malformed"));
            const NodeId id = *NodeId::from_bytes(v.substr(0, 16));
            const uint64_t lsn = le::load_u64(v.data() + 16);
            if (lsn == 0) return err(fault("text v4 document record uses LSN zero"));
            // The order is strict, so an equal id is refused as well and a NodeId occurs at most
            // once in the table.
            if (last && !(*last < id)) return err(fault("text v4 document table is not NodeId-sorted"));
            last = id;
            if (__builtin_add_overflow(live_total, uint64_t{le::load_u32(v.data() + 32)}, &live_total))
                return err(fault("text v4 live total length overflows"));
            ids.push_back(id);
            lsns.push_back(lsn);
            fingerprints.push_back(le::load_u64(v.data() + 24));
        }
        const auto records = KORVEL_TRY(table.read_pages(ids));
        for (size_t i = 0; i < ids.size(); ++i) {
            // The size test guards the index in case fewer records than ids come back; an empty
            // slot means the table does not know the id.
            if (i >= records.size() || !records[i]) return err(fault("text v4 live document has no version-table record"));
            const auto& r = *records[i];
            // The version record must also point back at this position: the second document of the
            // second chunk needs payload_ordinal 512 + 1 = 513.
            if (r.operation != SearchVersionRecord::Operation::Live || r.node_id != ids[i] || r.lsn != lsns[i] ||
                r.payload_fingerprint != fingerprints[i] || r.payload_ordinal != start + i)
                return err(fault("text v4 live document disagrees with version table"));
        }
    }
    // Compared after the loop, so a malformed or misplaced record is reported by its own fault
    // rather than as a checksum mismatch.
    if (t4::nonzero_digest(digest.digest()) != footer.document_table.digest)
        return err(fault("text v4 document table checksum mismatch"));
    // Only a base is held to this total. The footer value is signed, and the test for a negative
    // comes before the cast because -1 would otherwise turn into the largest unsigned value.
    if (!reader.delta() &&
        (footer.base_total_len < 0 || static_cast<uint64_t>(footer.base_total_len) != live_total))
        return err(fault("text v4 base total length disagrees with document table"));
    return {};
}

StorageResult<SharedBytes> read_block(const ByteSource& source, const search_delta::SearchBlockRef& block) {
    uint64_t end = 0;
    // The sum is the exclusive end of the range. Without the overflow check a large offset could
    // wrap to an end that lies before the start.
    if (__builtin_add_overflow(block.offset, uint64_t{block.stored_len}, &end))
        return err(fault("text v4 block range overflows"));
    return source.read_range(block.offset, end);
}

// Every posting block, in dictionary order, against its term and the postings digest.
StorageResult<void> scrub_postings(const t4::TextV4SegmentReader& reader) {
    const t4::TextV4Footer& footer = reader.footer();
    Xxh3Stream digest;
    // The digest starts with the region label and then covers the encoded metadata of each posting
    // block. The posting bytes are not part of it; they are checked by decoding them.
    digest.update(search_delta::kPostingsRegionLabel);
    uint64_t fed = 0;
    // Carried across dictionary blocks, so terms must rise strictly over the whole segment and a
    // term cannot continue in the next block.
    std::optional<std::string> previous;
    for (const auto& sparse : footer.sparse_dictionary) {
        const auto block = KORVEL_TRY(t4::load_dictionary_block(reader, sparse));
        for (const auto& entry : *block) {
            if (previous && !(*previous < entry.term)) return err(fault("text v4 terms are not globally sorted"));
            uint64_t postings = 0;
            // Reset for each term, since ordinals start over with every posting list.
            std::optional<uint64_t> last_ordinal;
            for (const auto& meta : entry.blocks) {
                KORVEL_TRY(query_deadline::check());
                const SharedBytes stored = KORVEL_TRY(read_block(reader.source(), meta.block));
                const std::string raw = KORVEL_TRY(t4::decode_block(stored.view(), meta.block, "posting block"));
                const auto decoded = KORVEL_TRY(t4::decode_posting_block(raw, meta));
                if (decoded.empty()) return err(fault("text v4 posting block header is inconsistent"));
                // A block that ends at ordinal 40 must be followed by one that starts at 41 or
                // higher, otherwise a document could be counted twice for the term.
                if (last_ordinal && decoded.front().ordinal <= *last_ordinal)
                    return err(fault("text v4 postings are not sorted across blocks"));
                if (__builtin_add_overflow(postings, uint64_t{decoded.size()}, &postings))
                    return err(fault("text v4 posting count overflows"));
                last_ordinal = decoded.back().ordinal;
            }
            // The decoded postings must add up to the recorded live count. A term without blocks,
            // such as one that carries only a signed df, passes only if live_df is 0.
            if (postings != entry.live_df) return err(fault("text v4 term posting count is inconsistent"));
            for (const auto& meta : entry.blocks) {
                // The metadata is encoded again from its parsed form, so the digest vouches for
                // the values this reader works with.
                digest.update(KORVEL_TRY(t4::encode_record(meta, t4::kWireLimit, "posting metadata digest")));
                ++fed;
            }
            previous = entry.term;
        }
    }
    // `fed` counts the posting blocks that went into the digest, so a footer that claims another
    // number fails even if the digests agree.
    if (fed != footer.postings.count || t4::nonzero_digest(digest.digest()) != footer.postings.digest)
        return err(fault("text v4 postings region metadata checksum mismatch"));
    const uint64_t documents = footer.document_table.count;
    for (const auto& property : footer.filter_directory) {
        // The directory entry is validated before the blocks it refers to are read. Filter blocks
        // are not covered by the postings digest above.
        KORVEL_TRY(t4::validate_filter_directory(property, documents));
        for (const auto& value : property.values) {
            KORVEL_TRY(query_deadline::check());
            const SharedBytes stored = KORVEL_TRY(read_block(reader.source(), value.block));
            const std::string raw = KORVEL_TRY(t4::decode_block(stored.view(), value.block, "filter posting block"));
            // The decoded result is dropped on purpose: decoding against the cardinality and the
            // document count is the check.
            KORVEL_TRY(t4::decode_filter_posting(raw, value.cardinality, value.posting, documents));
        }
    }
    return {};
}

using TermStatistics = std::vector<std::pair<std::string, int64_t>>;
using TextMessage = std::variant<std::vector<t4::TextV4ReconciledWinner>, TermStatistics>;

// Filled in completely before the builder is started and passed on by const reference, so the
// building side only reads it.
struct TextBuilderStart {
    SearchLsmState state;
    t4::TextV4BuildContext context;
    TextV4ExternalSettings config;
    t4::TextV4ReconciledStats stats;
};

StorageResult<std::optional<t4::TextV4ExternalBuilder::Finished>> run_text_builder(
    const TextBuilderStart& start, BoundedChannel<TextMessage>& channel, const DeltaRunBuilderProbe& probe) {
    auto builder =
        KORVEL_TRY(t4::TextV4ExternalBuilder::create(start.state, start.context, start.config, true, start.stats));
    uint64_t message = 0;
    // The loop ends when the channel has nothing more to deliver, and only then is the segment
    // finished. An error in between returns without finishing it.
    while (auto next = channel.receive()) {
        // The probe gets the zero-based number of the message before any of it is applied, and an
        // error from it stops the build.
        if (probe.before_message) KORVEL_TRY(probe.before_message(message));
        ++message;
        // Alternative 0 holds winners and alternative 1 term sums. The sender builds its messages
        // by the same indexes, so the order in the variant must not change on one side only.
        if (auto* winners = std::get_if<0>(&*next)) {
            for (const auto& w : *winners) KORVEL_TRY(builder.push_reconciled(w));
        } else {
            for (const auto& [term, df] : std::get<1>(*next)) KORVEL_TRY(builder.push_term_delta(term, df));
        }
    }
    return std::move(builder).finish();
}

}  // namespace

StorageResult<TextDeltaRunSource> verify_ft4_source(const SearchLsmState& state, const SearchSegmentRef& segment,
                                                    const SstDescriptor& descriptor,
                                                    std::shared_ptr<const ByteSource> source) {
    // The lambda gathers the early returns of the steps below in one place, where the object's
    // path is attached to whatever message comes back.
    auto verified = [&]() -> StorageResult<TextDeltaRunSource> {
        auto reader = KORVEL_TRY(t4::TextV4SegmentReader::open(source, state, segment));
        auto table = KORVEL_TRY(SearchVersionTable::open(source, reader->footer().binding.version_table));
        // The table is scrubbed before scrub_documents, which takes its records as the measure for
        // the document table.
        KORVEL_TRY(table.scrub());
        KORVEL_TRY(scrub_documents(*reader, table));
        KORVEL_TRY(scrub_postings(*reader));
        // The scrub read every dictionary block; the merge reads them again one at a time.
        reader->clear_block_cache();
        return TextDeltaRunSource{segment, descriptor, std::move(reader), std::move(table)};
    }();
    if (!verified) return err(StorageError::corrupted(descriptor.path, verified.error().message()));
    return verified;
}

// Adds a key to a binary min-heap ordered by term, then by source index, so equal terms leave the
// heap in source order.
void TextTermMerge::push(Key key) {
    heap_.push_back(std::move(key));
    size_t i = heap_.size() - 1;
    // Must stay the same as the comparison in pop; if the two differed, the smallest term would no
    // longer be sure to sit at the front.
    auto less = [](const Key& a, const Key& b) { return a.term != b.term ? a.term < b.term : a.source < b.source; };
    while (i > 0) {
        // A key added at index 4 is compared with index 1 and then with index 0, and stops at the
        // first parent that is not larger.
        const size_t parent = (i - 1) / 2;
        if (!less(heap_[i], heap_[parent])) break;
        std::swap(heap_[i], heap_[parent]);
        i = parent;
    }
}

// Needs a non-empty heap; next_batch tests for that before each call.
TextTermMerge::Key TextTermMerge::pop() {
    auto less = [](const Key& a, const Key& b) { return a.term != b.term ? a.term < b.term : a.source < b.source; };
    Key top = std::move(heap_.front());
    // The last entry takes the root's place and then sinks, swapping with the smaller child until
    // neither child is smaller.
    heap_.front() = std::move(heap_.back());
    heap_.pop_back();
    size_t i = 0;
    while (true) {
        const size_t l = 2 * i + 1, r = l + 1;
        size_t least = i;
        if (l < heap_.size() && less(heap_[l], heap_[least])) least = l;
        if (r < heap_.size() && less(heap_[r], heap_[least])) least = r;
        if (least == i) break;
        std::swap(heap_[i], heap_[least]);
        i = least;
    }
    return top;
}

// Moves a source to one of its dictionary blocks and enters the block's first term. The ordinal
// must lie inside the sparse dictionary; open and next_batch make sure of that before calling.
StorageResult<void> TextTermMerge::load(size_t source, uint64_t ordinal) {
    const auto& reader = *sources_[source];
    auto block = KORVEL_TRY(t4::load_dictionary_block(reader, reader.footer().sparse_dictionary[ordinal]));
    reader.clear_block_cache();  // one block per source at a time
    // An empty block has no first term to enter, and without a heap key the source's remaining
    // blocks would silently be left out.
    if (block->empty())
        return err(StorageError::corrupted("<text-delta-dictionary>", "FT4 dictionary contains an empty term-delta block"));
    cursors_[source] = {std::move(block), 0, ordinal};
    // The cursor is set before its key enters the heap. Between batches, each source with records
    // left has exactly one key there, naming the record its cursor stands on.
    push({cursors_[source].block->front().term, source});
    return {};
}

StorageResult<TextTermMerge> TextTermMerge::open(std::vector<std::shared_ptr<t4::TextV4SegmentReader>> sources) {
    TextTermMerge m;
    m.sources_ = std::move(sources);
    m.cursors_.resize(m.sources_.size());
    for (size_t i = 0; i < m.sources_.size(); ++i) {
        // A source with an empty dictionary gets no key and takes no part in the merge; its cursor
        // stays unset.
        if (!m.sources_[i]->footer().sparse_dictionary.empty()) KORVEL_TRY(m.load(i, 0));
    }
    return m;
}

// Sums the signed df of each term over the sources and returns up to `limit` terms in ascending
// order. Deltas of +3, -1 and -2 give 0, and that term is still returned. An empty result means
// the sources are exhausted, which is why a limit of 0 is refused.
StorageResult<TermStatistics> TextTermMerge::next_batch(uint64_t limit) {
    if (limit == 0) return err(StorageError::precondition("FT4 term merge batch limit must be positive"));
    TermStatistics out;
    // The reservation is capped so that a very large limit does not allocate memory for terms that
    // may not exist.
    out.reserve(std::min<uint64_t>(limit, 4096));
    while (out.size() < limit && !heap_.empty()) {
        // A copy is needed: pop moves the key out of the heap while the term is still being
        // compared.
        const std::string term = heap_.front().term;
        int64_t sum = 0;
        while (!heap_.empty() && heap_.front().term == term) {
            const Key key = pop();
            if (key.source >= cursors_.size()) return err(fault("FT4 term heap source is out of bounds"));
            Cursor& c = cursors_[key.source];
            if (!c.block || c.offset >= c.block->size()) return err(fault("FT4 term heap points at an exhausted cursor"));
            const auto& record = (*c.block)[c.offset];
            // The key is a copy of the cursor's term, so a difference means heap and cursor have
            // drifted apart and the sum would mix terms.
            if (record.term != term) return err(fault("FT4 term heap key disagrees with its dictionary record"));
            if (__builtin_add_overflow(sum, record.df, &sum)) {
                return err(StorageError::corrupted("<text-delta-dictionaries>",
                                                   "signed document frequency for term '" + term + "' overflows"));
            }
            if (c.offset == UINT64_MAX) return err(fault("FT4 term block offset overflows"));
            ++c.offset;
            if (c.offset < c.block->size()) {
                // The source returns to the heap under its next term, so one pop is followed by at
                // most one push for that source.
                push({(*c.block)[c.offset].term, key.source});
                continue;
            }
            if (c.offset > c.block->size()) return err(fault("FT4 term cursor lost its current record"));
            if (c.block_ordinal == UINT64_MAX) return err(fault("FT4 term block ordinal overflows"));
            const uint64_t next = c.block_ordinal + 1;
            // After block 2 of a dictionary of three, `next` is 3 and the source is done: the
            // cursor is cleared, no key is pushed, and the source drops out of the merge.
            if (next == sources_[key.source]->footer().sparse_dictionary.size()) {
                c = Cursor{};
                continue;
            }
            KORVEL_TRY(load(key.source, next));
        }
        out.emplace_back(term, sum);
    }
    return out;
}

// Rebuilds the document a winner stands for from the node row, or returns none for a suppression.
// The row must bear out the source segment, so a disagreement is reported as corruption instead of
// being indexed.
StorageResult<std::optional<t4::TextV4Payload>> next_text_winner_document(
    const ReconciledVersion& winner, const std::optional<NodeRecord>& row, const TextIndexDescriptor& entry,
    const std::vector<std::string>& filter_properties, uint64_t& live_tokens) {
    std::optional<t4::TextV4Payload> document;
    if (row) {
        document = t4::document_from_row(entry.properties, filter_properties, row->labels.contains(entry.label),
                                         row->properties);
    }
    const bool suppress = winner.operation == SearchVersionRecord::Operation::Suppress;
    // The two values are equal in exactly the bad cases: a suppressed node that still yields a
    // document, or a live winner for which the row is absent or yields none.
    if (suppress == document.has_value()) {
        return err(StorageError::corrupted(kCapturedNodes, "text membership for NodeId " + node_id_list(winner.node_id) +
                                                               " disagrees with its source winner"));
    }
    if (suppress) {
        // A suppression has no text to fingerprint, so it must carry the one fixed value set aside
        // for it.
        if (winner.payload_fingerprint != search_delta::kCanonicalSuppressionFingerprint) {
            return err(StorageError::corrupted(kVersionTables, "text suppression for NodeId " +
                                                                   node_id_list(winner.node_id) +
                                                                   " has a non-canonical fingerprint"));
        }
        return std::optional<t4::TextV4Payload>();
    }
    const auto analyzed = KORVEL_TRY(t4::TextV4Document::analyze(*document));
    const uint64_t fingerprint = KORVEL_TRY(analyzed.payload_fingerprint());
    // The fingerprint is computed again from the row's text. If the node's text differs from what
    // the source segment indexed, the run stops here instead of writing new text under the old
    // version.
    if (fingerprint != winner.payload_fingerprint) {
        return err(StorageError::corrupted(kCapturedNodes, "text payload for NodeId " + node_id_list(winner.node_id) +
                                                               " fingerprints to " + fingerprint_hex(fingerprint) +
                                                               ", source winner requires " +
                                                               fingerprint_hex(winner.payload_fingerprint)));
    }
    // The count runs on over the winners of the whole merge and ends up as total_len in the
    // output's descriptor. Suppressions returned earlier and add nothing.
    if (__builtin_add_overflow(live_tokens, uint64_t{analyzed.tokens.size()}, &live_tokens))
        return err(StorageError::invariant("text DeltaRun live token count overflows"));
    return document;
}

// Allows one winner for each 2^19 of the share, between 1 and 512. A share of 2^26 gives 128, one
// below 2^19 still gives 1, and from 2^28 upwards the limit stays at 512.
uint64_t text_batch_limit(uint64_t share) { return std::clamp<uint64_t>(share >> 19, 1, 512); }

StorageResult<PreparedSearchRun> merge_text_delta_run(const compact::SearchCompactionPlan& plan,
                                                      const Manifest& basis, const NamespaceStore& ns,
                                                      const env::Lookup& env, const DeltaRunBuilderProbe& probe) {
    const auto started = std::chrono::steady_clock::now();
    const SearchLsmState& state = plan.state;
    const TextIndexDescriptor* entry = unique_entry(basis.text_indexes, state.index_name);
    if (!entry) return err(StorageError::precondition("text DeltaRun catalog entry is missing or ambiguous"));
    const std::vector<std::string> filters = search_lsm::native_filter_properties(basis.schema.labels, entry->label);

    // Passed to open_selection together with the plan and reported later as the first of the run's
    // figures.
    uint64_t input_bytes = 0;
    auto sources = KORVEL_TRY(open_selection<TextDeltaRunSource>(
        plan, ns, "text", SearchSegmentFormat::TextV4, "FT4", input_bytes,
        [&](const SearchSegmentRef& segment, const SstDescriptor& descriptor, std::shared_ptr<const ByteSource> pinned) {
            return verify_ft4_source(state, segment, descriptor, std::move(pinned));
        }));
    std::vector<SearchVersionTable> tables;
    std::vector<std::shared_ptr<t4::TextV4SegmentReader>> readers;
    for (const auto& s : sources) {
        // The sources are split by use: version tables go to the document merge, readers to the
        // term merge, both in the same source order.
        tables.push_back(s.table);
        readers.push_back(s.reader);
    }
    DeltaRunMerge merge = KORVEL_TRY(open_delta_sources(std::move(tables)));
    TextTermMerge terms = KORVEL_TRY(TextTermMerge::open(std::move(readers)));

    // The rows promised by the descriptors must match the records in the version tables. The
    // comparison comes before the build, so a mismatch costs no merge work.
    if (KORVEL_TRY(descriptor_rows(plan.selected_descriptors, "text DeltaRun descriptor rows overflow")) !=
        merge.source_record_count())
        return err(StorageError::corrupted(kVersionTables, "text source version counts disagree with descriptors"));
    const SearchSegmentStats stats = KORVEL_TRY(add_delta_statistics(plan));
    // The output is itself a delta, so both totals have to be signed changes; an absolute count
    // could not be carried into it.
    if (stats.kind != SearchSegmentStats::Kind::Text || stats.doc_count.kind != SearchStatValue::Kind::Delta ||
        stats.total_len.kind != SearchStatValue::Kind::Delta || stats.term_df_violation_count != 0)
        return err(StorageError::invariant("text DeltaRun selected invalid signed statistics"));

    TextBuilderStart start;
    start.config = KORVEL_TRY(text_v4_external::config_from_env(256, 128, 3));
    const auto share = KORVEL_TRY(index_build::memory_share_from_env(1, env));
    if (!share) return err(StorageError::invariant("text DeltaRun has no build memory share"));
    // Replaces whatever budget the configuration brought along. The same share also sets the
    // winner batch size, so the two shrink and grow together.
    start.config.memory_budget = *share;
    const uint64_t batch_limit = text_batch_limit(*share);
    start.state = state;
    start.context.event_ranges = plan.owned_ranges;
    start.context.complete_filter_properties = filters;
    start.context.segment_id = uuid::new_v7();
    start.stats.doc_count = stats.doc_count.delta;
    start.stats.total_len = stats.total_len.delta;

    // With room for two messages, the reading side cannot run far ahead of the builder and pile up
    // documents in memory.
    BoundedChannel<TextMessage> channel(2);
    // Changed only while the feeding lambda runs and read after run_beside_builder has returned.
    uint64_t live_tokens = 0;
    auto fed = [&]() -> StorageResult<void> {
        LoadedManifest captured = manifest::build_sst_level_index(ManifestPointer{}, std::nullopt, std::nullopt, basis);
        // The snapshot pairs the basis manifest with an empty memtable, so the lookups see the
        // state the plan was made on and no newer writes.
        Snapshot snapshot(std::move(captured), std::make_shared<const Memtable>(), ns);
        while (true) {
            KORVEL_TRY(query_deadline::check());
            auto winners = KORVEL_TRY(reconcile_delta_versions(merge, batch_limit));
            if (winners.empty()) break;
            std::vector<NodeId> ids;
            ids.reserve(winners.size());
            for (const auto& w : winners) ids.push_back(w.node_id);
            auto rows = KORVEL_TRY(snapshot.batch_lookup_nodes("", ids));
            // Rows are matched to winners by position, so the counts have to agree before rows[i]
            // is used for winners[i].
            if (rows.size() != winners.size())
                return err(StorageError::invariant("text DeltaRun point-read returned the wrong cardinality"));
            std::vector<t4::TextV4ReconciledWinner> batch;
            batch.reserve(winners.size());
            for (size_t i = 0; i < winners.size(); ++i) {
                auto doc = KORVEL_TRY(next_text_winner_document(winners[i], rows[i], *entry, filters, live_tokens));
                batch.push_back({winners[i], std::move(doc)});
            }
            if (!channel.send(TextMessage(std::in_place_index<0>, std::move(batch))))
                return err(StorageError::precondition("text DeltaRun builder stopped before consuming all winners"));
        }
        // Term sums start only after the winners have been sent. An empty batch marks the end of
        // the dictionaries and ends the feed successfully.
        while (true) {
            KORVEL_TRY(query_deadline::check());
            auto batch = KORVEL_TRY(terms.next_batch(kTermBatch));
            if (batch.empty()) return {};
            if (!channel.send(TextMessage(std::in_place_index<1>, std::move(batch))))
                return err(StorageError::precondition(
                    "text DeltaRun builder stopped before consuming all term statistics"));
        }
    };
    t4::TextV4ExternalBuilder::Finished finished = KORVEL_TRY(run_beside_builder<t4::TextV4ExternalBuilder::Finished>(
        "text", channel, [&] { return run_text_builder(start, channel, probe); }, fed));
    const SearchSegmentRef& segment = finished.segment.segment;
    // Each reconciled node must appear as one mutation of the segment, live or suppressed. A run
    // that touched no node is refused too.
    if (merge.touched_count() == 0 || merge.touched_count() != segment.mutation_count)
        return err(StorageError::invariant("text DeltaRun output count disagrees with reconciled winners"));

    PreparedSearchRun out;
    out.output.key = compact::index_key(state);
    out.output.plan = plan;
    out.output.segment = segment;
    // The selected inputs are listed as replaced, so the pass removes them when it adds the new
    // descriptor.
    for (const auto& d : plan.selected_descriptors) out.output.replaced.push_back(d.id);
    SstDescriptor d =
        delta_output_descriptor(finished.segment, SstKind::TextIndex, state.index_name, "text-index", "ft4");
    // doc_count and total_len describe the live documents of this segment, not the signed totals
    // given to the builder. term_count is written as 0 whatever the merge produced.
    KindSpecificStats::TextIndex text;
    text.doc_count = segment.live_payload_count;
    text.term_count = 0;
    text.total_len = live_tokens;
    d.kind_specific.value = text;
    out.output.descriptor = std::move(d);
    out.length = finished.segment.length;
    const uint64_t bytes = finished.merged_bytes;
    // The values are matched to the fields by position, so their order must follow the struct's.
    // The merged byte count fills two of the fields.
    out.figures = {input_bytes,
                   out.length,
                   merge.source_record_count(),
                   merge.touched_count(),
                   segment.live_payload_count,
                   finished.peak_logical_bytes,
                   bytes,
                   bytes,
                   elapsed_millis(started),
                   0};
    // The file moves out last, after the length and the counts have been read from `finished`. The
    // run then owns it until upload_prepared takes it.
    out.file = std::move(finished.segment.file);
    return out;
}

}  // namespace korvel::search_lsm_compact
