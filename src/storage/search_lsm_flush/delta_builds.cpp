/*
 * Turns the node mutations of a flush into one delta per search index. Each mutation is parsed
 * once, then seen by every job as a before and an after payload, whose fingerprints go into the
 * job's classifier and whose difference goes to its builder. After the last chunk the builders are
 * finished: a non-empty delta becomes an upload, a descriptor and a segment reference, an empty
 * one a coverage entry holding the classifier digest. The jobs carry all state between chunks, so
 * vector jobs need ascending node ids across chunks too, and a failed step ends the whole flush.
 */
#include "storage/search_lsm_flush/delta_builds.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/query_deadline.h"
#include "core/uuid.h"
#include "core/write_records.h"
#include "storage/search_lsm_flush/resolve_catalog.h"
#include "storage/sst/paged_index/paged_format.h"
#include "storage/sst/search_delta/search_delta_constants.h"
#include "storage/sst/text/v4/document.h"
#include "storage/sst/vector/v6/v6_payload.h"

namespace korvel::search_lsm_flush {

namespace v6 = vector::v6_external;
namespace t4 = text_v4;

namespace {

StorageError precondition(std::string m) { return StorageError::precondition(std::move(m)); }

// The before image lists its labels by name, while the after image, as written, lists numeric ids;
// hence two tests for the same question. A node that no flushed table holds has no label.
bool has_label_name(const std::optional<NodeRecord>& image, const std::string& label) {
    return image && image->labels.contains(label);
}

// Without an id for the index's label no after image can match, so every mutation then counts as
// having no after payload for that index.
bool has_label_id(const std::optional<NodeWriteRecord>& image, std::optional<uint32_t> id) {
    return image && id && std::find(image->labels.begin(), image->labels.end(), *id) != image->labels.end();
}

// None when the node is missing, lacks the label, or has properties that yield no vector payload.
// Both sides of a mutation pass through here, so oversized filter values are gone before
// fingerprinting, comparison and push, and a change in such a value alone does not count as a
// change.
std::optional<v6::VectorV6Payload> vector_payload(const SearchFlushJob& job, bool present,
                                                  const PropertyMap* properties) {
    if (!present || properties == nullptr) return std::nullopt;
    const auto& d = std::get<VectorIndexDescriptor>(job.descriptor);
    auto payload = v6::extract_vector_payload(d, job.filter_properties, true, *properties);
    if (payload) drop_unsortable_filter_values(payload->filters);
    return payload;
}

std::optional<t4::TextV4Payload> text_payload(const SearchFlushJob& job, bool present, const PropertyMap* properties) {
    if (!present || properties == nullptr) return std::nullopt;
    const auto& d = std::get<TextIndexDescriptor>(job.descriptor);
    auto payload = t4::document_from_row(d.properties, job.filter_properties, true, *properties);
    if (payload) drop_unsortable_filter_values(payload->filters);
    return payload;
}

// Compares contents, not fingerprints, so two payloads whose fingerprints collide are still told
// apart. A change in the filters alone is enough to make them differ.
bool same_vector_payload(const v6::VectorV6Payload& a, const v6::VectorV6Payload& b) {
    if (a.vector.size() != b.vector.size()) return false;
    for (size_t i = 0; i < a.vector.size(); ++i) {
        if (!(a.vector[i] == b.vector[i])) return false;
    }
    return a.filters == b.filters;
}

// Pushes only what changes the index: a new or altered payload, or a suppression when the payload
// disappears. A mutation that leaves the payload as it was reaches the classifier but not the
// builder.
StorageResult<void> classify_vector(SearchFlushJob& job, const ChunkRecord& r,
                                    const std::optional<NodeWriteRecord>& after) {
    auto& builder = std::get<v6::VectorV6ExternalBuilder>(job.builder);
    const auto& d = std::get<VectorIndexDescriptor>(job.descriptor);
    auto before = vector_payload(job, has_label_name(r.before, d.label), r.before ? &r.before->properties : nullptr);
    auto after_payload =
        vector_payload(job, has_label_id(after, job.label_id), after ? &after->properties : nullptr);

    std::optional<uint64_t> before_fp, after_fp;
    if (before) before_fp = KORVEL_TRY(v6::payload_fingerprint(*before));
    if (after_payload) after_fp = KORVEL_TRY(v6::payload_fingerprint(*after_payload));
    // Recorded before any decision to push, so the digest also covers the mutations that change
    // nothing. These are the ones a proven-empty entry has to account for.
    job.classifier.update(r.node_id, r.lsn, before_fp, after_fp);

    // These two refusals stay outside the step below because nothing has been attempted yet: they
    // report the builder's state and leave it as it is.
    if (builder.poisoned()) return err(precondition("vector v6 external builder is poisoned by an earlier push failure"));
    if (builder.reconciled()) return err(precondition("reconciled vector v6 builder requires push_reconciled"));
    // Every failure from here on may leave the builder half advanced.
    auto step = [&]() -> StorageResult<void> {
        if (r.lsn == 0) return err(precondition("vector v6 external mutation uses reserved LSN zero"));
        // Ids 5, 7, 7 are refused at the third, even if the first 7 changed nothing, because
        // last_node_id moves on for every accepted mutation and not just for pushed ones.
        if (job.last_node_id && !(r.node_id > *job.last_node_id))
            return err(precondition("vector v6 external builder requires strictly ascending NodeIds"));
        if (before) KORVEL_TRY(v6::validate_payload(*before, d, job.filter_properties));
        if (after_payload) KORVEL_TRY(v6::validate_payload(*after_payload, d, job.filter_properties));

        int64_t change = 0;
        const v6::VectorV6Payload* pushed = nullptr;
        bool suppress = false;
        // Four outcomes: before only gives a suppression and -1, after only a push and +1, two
        // differing payloads a push and 0, and two equal or two absent ones nothing at all. A node
        // that loses the index's label takes the first path even though the node itself lives on.
        if (before && !after_payload) {
            suppress = true;
            change = -1;
        } else if (!before && after_payload) {
            pushed = &*after_payload;
            change = 1;
        } else if (before && after_payload && !same_vector_payload(*before, *after_payload)) {
            pushed = &*after_payload;
        }
        // Both limits are tested before the push, so that a count that cannot be represented stops
        // the step before the builder receives the mutation.
        if (change < 0 && job.live_delta == std::numeric_limits<int64_t>::min())
            return err(StorageError::invariant("vector live delta underflows"));
        if (change > 0 && job.live_delta == std::numeric_limits<int64_t>::max())
            return err(StorageError::invariant("vector live delta overflows"));
        if (pushed != nullptr) {
            // after_fp is set whenever pushed is, since pushed only ever points at the after
            // payload.
            KORVEL_TRY(builder.push(v6::VectorV6Mutation{r.node_id, r.lsn, *after_fp}, pushed));
        } else if (suppress) {
            // A suppression carries no payload, so the null pointer goes with a fixed fingerprint
            // in place of a computed one.
            KORVEL_TRY(builder.push(
                v6::VectorV6Mutation{r.node_id, r.lsn, search_delta::kCanonicalSuppressionFingerprint}, nullptr));
        }
        if (change != 0) KORVEL_TRY(builder.add_live_count_delta(change));
        // Reached only once the builder has taken both the mutation and the count, so the job's
        // total does not run ahead of the builder's.
        job.live_delta += change;
        job.last_node_id = r.node_id;
        return {};
    };
    // Any error inside the step poisons the builder, and the check ahead of the step then refuses
    // every later mutation for this job.
    auto done = step();
    if (!done.ok()) builder.poison();
    return done;
}

// A document analysed once: its tokens and fingerprint serve the classifier, the token count
// and the builder alike.
StorageResult<std::optional<t4::TextV4AnalyzedSide>> analyse(std::optional<t4::TextV4Payload> payload) {
    if (!payload) return std::optional<t4::TextV4AnalyzedSide>();
    t4::TextV4AnalyzedSide side;
    side.text_bytes = payload->text.size();
    side.document = KORVEL_TRY(t4::TextV4Document::analyze(*payload));
    side.fingerprint = KORVEL_TRY(side.document.payload_fingerprint());
    return std::optional<t4::TextV4AnalyzedSide>(std::move(side));
}

// Unlike the vector path, hands every mutation to the builder with both analysed sides, including
// unchanged ones and ones with neither side.
StorageResult<void> classify_text(SearchFlushJob& job, const ChunkRecord& r,
                                  const std::optional<NodeWriteRecord>& after) {
    auto& builder = std::get<t4::TextV4ExternalBuilder>(job.builder);
    const auto& d = std::get<TextIndexDescriptor>(job.descriptor);
    auto before = KORVEL_TRY(
        analyse(text_payload(job, has_label_name(r.before, d.label), r.before ? &r.before->properties : nullptr)));
    auto after_doc =
        KORVEL_TRY(analyse(text_payload(job, has_label_id(after, job.label_id), after ? &after->properties : nullptr)));

    std::optional<uint64_t> before_fp, after_fp;
    if (before) before_fp = before->fingerprint;
    if (after_doc) {
        after_fp = after_doc->fingerprint;
        // Only a new or changed document adds its tokens, and the old ones are not taken off:
        // going from 10 tokens to a different 12 adds 12. The total thus describes the documents
        // this delta brings, not the net change of the index.
        if (!before_fp || *before_fp != *after_fp) {
            const uint64_t tokens = after_doc->document.tokens.size();
            if (job.live_tokens > std::numeric_limits<uint64_t>::max() - tokens)
                return err(StorageError::invariant("FT4 live token count overflows"));
            job.live_tokens += tokens;
        }
    }
    job.classifier.update(r.node_id, r.lsn, before_fp, after_fp);
    // The sides are moved away here, so the fingerprints and the token count have to be read
    // before this call.
    return builder.push_analyzed(t4::TextV4AnalyzedMutation{r.node_id, r.lsn, std::move(before), std::move(after_doc)});
}

// Low byte first whatever the host's byte order: 0x0102 is appended as 02 01.
void put_u16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}

}  // namespace

// Seeding with label, version and index kind makes the hashed input differ between a text and a
// vector index even when their mutations agree. Changing any of the three, or their order, changes
// every digest.
SearchFlushClassifier::SearchFlushClassifier(SearchIndexKind kind) : hash_(std::make_unique<Xxh3Stream>()) {
    std::string head(search_delta::kFlushClassifierLabel);
    put_u16(head, search_delta::kFlushClassifierVersion);
    head.push_back(static_cast<char>(kind));
    hash_->update(head);
}

void SearchFlushClassifier::update(const NodeId& id, uint64_t lsn, std::optional<uint64_t> before,
                                   std::optional<uint64_t> after) {
    hash_->update(std::string_view(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()));
    hash_->update_u64(lsn);
    // The presence byte keeps the sides apart: an after payload alone hashes as 00, 01,
    // fingerprint, a before payload alone as 01, fingerprint, 00. The explicit length of 1
    // matters, because a view built from the "\x00" literal by itself would be empty and add
    // nothing.
    for (const auto& side : {before, after}) {
        hash_->update(std::string_view(side ? "\x01" : "\x00", 1));
        if (side) hash_->update_u64(*side);
    }
}

uint64_t SearchFlushClassifier::finish() const {
    const uint64_t d = hash_->digest();
    return d == 0 ? 1 : d;
}

void drop_unsortable_filter_values(search_delta::NativeFilterMap& filters) {
    // The sort key is one kind byte and the value's bytes.
    std::erase_if(filters.entries, [](const auto& entry) {
        // A value one byte shorter than kMaxKeyLen just fits together with its kind byte; a value
        // of exactly kMaxKeyLen bytes is dropped.
        return entry.second.bytes.size() + 1 > paged_index::kMaxKeyLen;
    });
}

std::string delta_object_key(const uuid::Bytes& segment_id, SearchIndexKind kind, const std::string& index_name) {
    const bool vector = kind == SearchIndexKind::Vector;
    return "sst/level0/" + uuid::to_string(segment_id) + (vector ? "-vector-graph-" : "-text-index-") + index_name +
           (vector ? ".vg6" : ".ft4");
}

StorageResult<void> push_delta_chunk(std::vector<SearchFlushJob>& jobs, const std::vector<ChunkRecord>& chunk) {
    // Parsing and tokenising a chunk of documents takes a while: a cancellation is seen every
    // batch of them.
    size_t pushed = 0;
    for (const ChunkRecord& r : chunk) {
        // The count restarts with each chunk, so the check runs at records 512, 1024 and so on,
        // and not at all within a shorter chunk.
        if (++pushed % 512 == 0) KORVEL_TRY(query_deadline::check());
        std::optional<NodeWriteRecord> after;
        // A tombstone leaves the after image empty, which the classifiers treat as a node without
        // a payload. Parsing happens outside the job loop so that all indexes share one parsed
        // record.
        if (r.record) {
            auto parsed = NodeWriteRecord::from_json(*r.record);
            if (!parsed.ok()) return err(StorageError(std::move(parsed).error()));
            after = std::move(parsed).value();
        }
        for (SearchFlushJob& job : jobs) {
            if (job.kind == SearchIndexKind::Vector) {
                KORVEL_TRY(classify_vector(job, r, after));
            } else {
                KORVEL_TRY(classify_text(job, r, after));
            }
        }
    }
    return {};
}

StorageResult<search_lsm::PreparedSearchFlush> write_delta_segments(
    std::vector<SearchFlushJob> jobs, uint64_t max_segments, const SstDescriptor& nodes_sst,
    const NamespacePaths& paths, std::unordered_set<uuid::Bytes, search_lsm::UuidHash> removed) {
    search_lsm::PreparedSearchFlush out;
    out.retired_barriers = std::move(removed);
    for (SearchFlushJob& job : jobs) {
        // Each index's segment takes a while to lay down: a cancellation is seen between them
        // (what is finished so far is only spool files, dropped with the jobs).
        KORVEL_TRY(query_deadline::check());
        std::optional<search_delta::FinishedSearchSegment> finished;
        if (job.kind == SearchIndexKind::Vector) {
            // Finishing consumes the builder; an empty result means there is no segment to store
            // for this index.
            auto done = KORVEL_TRY(std::move(std::get<v6::VectorV6ExternalBuilder>(job.builder)).finish());
            if (done) finished = std::move(done->segment);
        } else {
            auto done = KORVEL_TRY(std::move(std::get<t4::TextV4ExternalBuilder>(job.builder)).finish());
            if (done) finished = std::move(done->segment);
        }
        KORVEL_TRY(query_deadline::check());

        // From here on the name must come from the local state: job.index_name() would read the
        // moved-from one.
        SearchLsmState state = std::move(job.state);
        CoverageDisposition disposition;
        if (!finished) {
            // An empty delta still has to account for its event range, so the state records it
            // along with the digest. It adds no segment and is therefore not held to the segment
            // limit.
            state.proven_empty_event_ranges.push_back(job.events);
            disposition = CoverageDisposition::proven_empty(search_delta::kFlushClassifierVersion, job.classifier.finish());
        } else {
            // Counts the segments before this one: with a limit of 2, an index with one active
            // segment may gain a second, and an index with two is refused. The refusal fails the
            // flush for all indexes, including those already finished in this loop.
            if (state.segments.size() >= max_segments) {
                return err(precondition("search index '" + state.index_name + "' has " +
                                        std::to_string(state.segments.size()) +
                                        " active segments and KORVEL_SEARCH_LSM_MAX_SEGMENTS=" +
                                        std::to_string(max_segments) + "; compact it before flushing another delta"));
            }
            const SearchSegmentRef& segment = finished->segment;
            SstDescriptor d;
            d.id = segment.sst_id;
            d.scope = state.index_name;
            d.level = 0;
            d.path = delta_object_key(segment.sst_id, job.kind, state.index_name);
            d.size_bytes = finished->length;
            // Rows count mutations, suppressions included, whereas the point and document figures
            // below take the live payload count, so the two may differ.
            d.row_count = segment.mutation_count;
            d.min_key = finished->version_table.first_node_id;
            d.max_key = finished->version_table.last_node_id;
            d.min_lsn = segment.min_lsn;
            d.max_lsn = segment.max_lsn;
            d.schema_version_min = 0;
            d.schema_version_max = 0;
            d.created_at = nodes_sst.created_at;
            if (job.kind == SearchIndexKind::Vector) {
                const auto& v = std::get<VectorIndexDescriptor>(job.descriptor);
                d.kind = SstKind::VectorGraph;
                KindSpecificStats::VectorGraph graph;
                graph.dim = v.dim;
                // The enum value is the index into the name table, so both must keep the same
                // order.
                graph.metric = std::string(kMetricNames[static_cast<size_t>(v.metric)]);
                graph.point_count = segment.live_payload_count;
                graph.r = v.r;
                graph.l_build = v.l_build;
                graph.alpha = v.alpha;
                graph.entry_medoid = 0;
                auto stats = KindSpecificStats::vector_graph(graph);
                if (!stats) return err(StorageError::invariant(stats.error().message()));
                d.kind_specific = std::move(*stats);
            } else {
                d.kind = SstKind::TextIndex;
                d.kind_specific.value = KindSpecificStats::TextIndex{segment.live_payload_count, 0, job.live_tokens};
            }
            // Uploads and descriptors are appended in pairs and so correspond by position. The
            // path is read here, before the descriptor is moved on the next statement.
            out.segments.push_back(search_lsm::SearchSegmentUpload{join_relative(paths, d.path),
                                                                   std::move(finished->file), finished->length});
            out.descriptors.push_back(std::move(d));
            state.segments.push_back(segment);
            disposition = CoverageDisposition::segment();
        }
        // Runs for empty and non-empty deltas alike, after the state has gained its new range or
        // segment, so that what gets recorded is the updated state.
        KORVEL_TRY(search_lsm::record_flush(std::move(state), job.events.start, job.events.end, disposition, nodes_sst,
                                            paths, out));
    }
    return out;
}

}  // namespace korvel::search_lsm_flush
