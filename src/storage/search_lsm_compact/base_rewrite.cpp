/*
 * Rebuilds the base segments of several search indexes from one merge over the Nodes tables.
 * rewrite_bases fetches the tables on the calling thread and feeds a bounded channel, while
 * run_base_rewrite receives them on a second thread. There BaseMerge opens a table when the merge
 * reaches its min_key and hands the newest version of each node to every BuildState. After the
 * merge each state is finished into a descriptor, a segment and a file, or into an empty proof.
 * Both threads take their order from activation_order over the same inputs, and a table delivered
 * out of that order fails the pass.
 */
#include "storage/search_lsm_compact/base_rewrite.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <queue>

#include "core/query_deadline.h"
#include "core/runtime/beside_work.h"
#include "core/uuid.h"
#include "storage/compact/compaction_settings.h"
#include "storage/compact/node_merge_cursor.h"
#include "storage/compact/object_names.h"
#include "storage/compact/source_fetch.h"
#include "storage/search_lsm/catalog_signature.h"
#include "storage/spool/index_build_settings.h"
#include "storage/sst/text/v4/builder.h"
#include "storage/sst/vector/v5/external/build.h"
#include "storage/sst/vector/v6/v6_payload.h"

namespace korvel::search_lsm_compact {

namespace {

namespace t4 = text_v4;
namespace v5x = sst::vector::v5_external;
namespace v6x = vector::v6_external;
using compact::SearchCompactionPlan;

// Fixed for good: every proof ever stored was computed with it.
constexpr std::string_view kProofLabel = "korvel-search-lsm-base-proof1";
// A label edited to another length stops the build; an edit that keeps the length gets past this
// line and still changes the proofs.
static_assert(kProofLabel.size() == 29);

constexpr const char* kLostFt4 = "FT4 Search-LSM builder lost non-empty winner input";
constexpr const char* kLostV5 = "V5 Search-LSM builder lost non-empty winner input";
constexpr const char* kFt4Binding = "FT4 Search-LSM base footer/count binding disagrees with its winner stream";

StorageError base_fault(std::string_view m) { return StorageError::invariant(m); }

// The growing result of one plan. Either text or vector is set, and that choice decides whether
// builder or spool takes the rows and which finish function runs. The proof is fed for both kinds,
// also by winners that the index does not take.
struct BuildState {
    SearchCompactionPlan plan;
    std::unique_ptr<Xxh3Stream> proof;
    std::optional<uint32_t> label_id;
    std::string label;
    std::vector<std::string> filters;
    // Full-text
    std::optional<TextIndexDescriptor> text;
    std::optional<t4::TextV4ExternalBuilder> builder;
    // Documents pushed to the builder and the sum of their tokens; finish_text holds the first
    // against the segment's counts and puts both into the descriptor's statistics.
    uint64_t documents = 0;
    uint64_t tokens = 0;
    // Vector
    std::optional<VectorIndexDescriptor> vector;
    std::optional<v5x::SpoolWriter> spool;
};

// What every state starts with: its plan, label, filter properties and proof hasher.
BuildState common_state(const BaseCatalog& catalog, const SearchCompactionPlan& plan, const std::string& label) {
    BuildState s;
    s.plan = plan;
    s.label = label;
    // Stays empty when the dictionary has no id for the label; offer_winner then takes no record
    // that carries label ids.
    s.label_id = catalog.label_dict.id_of(label);
    s.filters = search_lsm::native_filter_properties(catalog.labels, label);
    // The hasher already holds the plan's identity at this point, so only winner records may
    // follow.
    s.proof = base_winner_digest(plan);
    return s;
}

// Opens the FT4 builder of one text plan. The configured memory budget is replaced by the plan's
// share, because the builders and spools of all plans are open together during the merge.
StorageResult<BuildState> text_state(const BaseCatalog& catalog, const SearchCompactionPlan& plan, uint64_t share) {
    const TextIndexDescriptor* entry = unique_entry(catalog.text_indexes, plan.state.index_name);
    if (!entry)
        return err(StorageError::precondition("text Search-LSM compaction catalog entry is missing or ambiguous"));
    BuildState s = common_state(catalog, plan, entry->label);
    s.text = *entry;
    t4::TextV4BuildContext context;
    context.event_ranges = plan.owned_ranges;
    context.complete_filter_properties = s.filters;
    context.segment_id = uuid::new_v7();
    auto config = KORVEL_TRY(text_v4_external::config_from_env(256, 128, 3));
    config.memory_budget = share;
    s.builder.emplace(
        KORVEL_TRY(t4::TextV4ExternalBuilder::create(plan.state, std::move(context), config, false, std::nullopt)));
    return s;
}

// Opens only a spool: the graph needs all its rows first and is built from the spool in
// finish_vector. The share replaces the configured budget as in text_state.
StorageResult<BuildState> vector_state(const BaseCatalog& catalog, const SearchCompactionPlan& plan, uint64_t share) {
    const VectorIndexDescriptor* entry = unique_entry(catalog.vector_indexes, plan.state.index_name);
    if (!entry)
        return err(StorageError::precondition("vector Search-LSM compaction catalog entry is missing or ambiguous"));
    BuildState s = common_state(catalog, plan, entry->label);
    s.vector = *entry;
    auto config = KORVEL_TRY(vector_v5_external::settings_from_env());
    config.memory_budget = share;
    s.spool.emplace(KORVEL_TRY(v5x::SpoolWriter::create(config)));
    return s;
}

// One version read off a table: the merge's order is NodeId ascending, then the newest LSN,
// then the smaller input position.
struct HeapEntry {
    NodeId id;
    uint64_t lsn = 0;
    uint64_t position = 0;
};
// std::priority_queue keeps the greatest element on top, so true here means that a is popped after
// b. For one node with LSN 9 at position 2, LSN 9 at position 0 and LSN 7 at position 1, the
// positions are popped in the order 0, 2, 1.
struct LaterEntry {
    bool operator()(const HeapEntry& a, const HeapEntry& b) const {
        if (a.id != b.id) return a.id > b.id;
        if (a.lsn != b.lsn) return a.lsn < b.lsn;
        return a.position > b.position;
    }
};

// The winner step of one state (exactly one winner record is fed).
StorageResult<void> offer_winner(BuildState& s, const compact::MergedNodeRow& row, const std::string& table_label) {
    Xxh3Stream& proof = *s.proof;
    // Hashes a winner that the index does not hold: id, LSN, a live byte and a zero. A live byte
    // of 1 gives the same record as hash_winner_record without a fingerprint, so the two layouts
    // have to change together.
    auto plain = [&](uint8_t live) {
        proof.update(row.node_id.as_bytes());
        proof.update_u64(row.lsn);
        const char bytes[2] = {static_cast<char>(live), 0};
        proof.update(std::string_view(bytes, 2));
    };
    if (!row.record) {
        plain(0);
        return {};
    }
    const NodeWriteRecord& record = *row.record;
    // A record without label ids belongs to the label its table is named after. One with ids must
    // carry this plan's id, whichever table it was read from.
    const bool member = record.labels.empty()
                            ? table_label == s.label
                            : s.label_id && std::find(record.labels.begin(), record.labels.end(), *s.label_id) !=
                                                record.labels.end();
    if (!member) {
        plain(1);
        return {};
    }
    if (s.text) {
        // A member that yields no document is hashed like a non-member, as live but without a
        // fingerprint.
        auto document = t4::document_from_row(s.text->properties, s.filters, true, record.properties);
        if (!document) {
            plain(1);
            return {};
        }
        const auto analyzed = KORVEL_TRY(t4::TextV4Document::analyze(*document));
        // The proof is fed before the row is counted and pushed. A failure after this line ends
        // the whole pass, so a proof that is ahead of its builder never reaches an output.
        hash_winner_record(proof, row.node_id, row.lsn, KORVEL_TRY(analyzed.payload_fingerprint()));
        if (s.documents == UINT64_MAX) return err(base_fault("FT4 Search-LSM base row count overflows"));
        ++s.documents;
        if (__builtin_add_overflow(s.tokens, uint64_t{analyzed.tokens.size()}, &s.tokens))
            return err(base_fault("FT4 Search-LSM base token count overflows"));
        // The builder gets the document itself; the analysis above serves only the fingerprint and
        // the token sum.
        return s.builder->push_mutation(t4::TextV4Mutation{row.node_id, row.lsn, std::nullopt, std::move(document)});
    }
    // Only what a vector index can hold is offered: a wrong length, a non-finite component or a
    // zero cosine vector counts as no vector rather than ending the pass in the spool.
    auto payload = v6x::extract_vector_payload(*s.vector, s.filters, true, record.properties);
    if (!payload) {
        plain(1);
        return {};
    }
    hash_winner_record(proof, row.node_id, row.lsn, KORVEL_TRY(v6x::payload_fingerprint(*payload)));
    return s.spool->push_row(row.node_id, payload->vector, extract_base_document(s.filters, &record.properties));
}

// Versions the merge pops between two cancellation checks: each may decode a row, tokenize a
// document and spool a vector, some tens of microseconds on a loaded machine.
constexpr uint64_t kRowsPerCheck = 256;

// The merge loop: activation in delivery order, winners to every state.
class BaseMerge {
public:
    // Inputs and channel are held by reference and must outlive the merge. slots_ is indexed by
    // input position, while next_ counts along order_.
    BaseMerge(const std::vector<BaseInput>& inputs, BaseFetchChannel& channel)
        : inputs_(inputs), channel_(channel), order_(activation_order(inputs)), slots_(inputs.size()) {}

    // Merges until no table is left, and any error ends the pass for every state. Opening goes by
    // the top of the heap: with node 20 on top, a table whose min_key is 20 is opened first, since
    // it may hold a newer version of that node, while one starting at 21 waits.
    StorageResult<void> run(std::vector<BuildState>& states) {
        std::optional<NodeId> previous;
        uint64_t popped = 0;
        while (true) {
            // The mask works only while kRowsPerCheck is a power of two. With 256 the check runs
            // on rounds 256, 512 and so on, counting older versions as well as winners.
            if ((++popped & (kRowsPerCheck - 1)) == 0) KORVEL_TRY(query_deadline::check());
            // A table is opened once the merge reaches its first key, so every table holding a
            // version of the node on top is active before that node is popped.
            while (next_ < order_.size() &&
                   (heap_.empty() || !(heap_.top().id < inputs_[order_[next_]].min_key)))
                KORVEL_TRY(activate(order_[next_++]));
            // The loop above opens another table whenever the heap is empty, and an opened table
            // pushes a row, so an empty heap here means that all tables are used up.
            if (heap_.empty()) return {};
            const HeapEntry top = heap_.top();
            heap_.pop();
            // An entry is in the heap only while its table's cursor sits in slots_; an empty slot
            // would mean that this pairing broke.
            if (!slots_[top.position]) return err(base_fault("Search-LSM merge popped an inactive source"));
            compact::NodeMergeCursor& cursor = *slots_[top.position];
            // The newest version comes first; older ones are passed over without decoding.
            if (!previous || *previous != top.id) {
                const BaseInput& input = inputs_[top.position];
                // The row is decoded once and shared by all states. This has to come before the
                // advance below, which moves the cursor off it.
                const auto row = KORVEL_TRY(cursor.materialize_row(input.declared_properties));
                for (auto& s : states) KORVEL_TRY(offer_winner(s, row, input.table_label));
                previous = top.id;
            }
            // A table has at most one entry in the heap, for its current row. The next entry is
            // pushed only after this advance, for winners and older versions alike.
            KORVEL_TRY(cursor.advance());
            if (cursor.has_row()) {
                heap_.push({cursor.node_id(), cursor.lsn(), top.position});
            } else {
                slots_[top.position].reset();
                // live_ may have been capped in activate and then be smaller than the sizes still
                // to be taken off, so the subtraction stops at zero instead of wrapping.
                live_ -= std::min(live_, inputs_[top.position].size_bytes);
            }
        }
    }

    // The largest sum of descriptor sizes over tables open at the same time, not a measurement of
    // memory; read it after run.
    uint64_t peak_source_bytes() const { return peak_; }

private:
    // Receives the next table and enters its first row into the merge. The message must carry
    // position p, because the bytes are read with the properties and min_key of that input.
    StorageResult<void> activate(uint64_t p) {
        auto message = channel_.receive();
        if (!message)
            return err(base_fault("Search-LSM base fetch stream ended before all planned Nodes SSTs arrived"));
        if (message->position != p)
            return err(base_fault("Search-LSM base fetch delivery disagrees with activation order"));
        const BaseInput& input = inputs_[p];
        auto cursor = KORVEL_TRY(compact::NodeMergeCursor::open(input.declared_properties, std::move(message->bytes)));
        // The sum is only reported as a figure, so an overflow pins it at the maximum rather than
        // failing the pass.
        if (__builtin_add_overflow(live_, input.size_bytes, &live_)) live_ = UINT64_MAX;
        peak_ = std::max(peak_, live_);
        KORVEL_TRY(cursor.activate());
        if (!cursor.has_row())
            return err(base_fault("manifest references an empty Nodes SST during Search-LSM compaction"));
        // The merge opened this table on the word of min_key. If that said 30 while the first key
        // were 10, nodes up to 29 could already have been offered, and node 10 would come out of
        // order.
        if (cursor.node_id() != input.min_key)
            return err(StorageError::corrupted("<search-lsm-compaction-input>",
                                               "Nodes SST first key disagrees with manifest min_key"));
        // Reads the cursor before the next line moves it into its slot.
        heap_.push({cursor.node_id(), cursor.lsn(), p});
        slots_[p].emplace(std::move(cursor));
        return {};
    }

    const std::vector<BaseInput>& inputs_;
    BaseFetchChannel& channel_;
    std::vector<uint64_t> order_;
    // Index into order_, not an input position; the tables before it have been requested from the
    // channel.
    size_t next_ = 0;
    std::vector<std::optional<compact::NodeMergeCursor>> slots_;
    std::priority_queue<HeapEntry, std::vector<HeapEntry>, LaterEntry> heap_;
    uint64_t live_ = 0;
    uint64_t peak_ = 0;
};

// Measures through the open descriptor, which needs no path and leaves the file offset alone.
StorageResult<uint64_t> file_length(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return err(StorageError(IoError::from_errno(errno, "cannot measure the search base object file")));
    return static_cast<uint64_t>(st.st_size);
}

// The whole result of an index without rows, and the starting point for one with an object, where
// the finish function clears the proof again. The selected tables are listed as replaced in both
// cases, so an index that has become empty still drops its old objects.
PreparedSearchRun empty_output(BuildState& s) {
    PreparedSearchRun out;
    out.output.key = compact::index_key(s.plan.state);
    out.output.plan = s.plan;
    for (const auto& d : s.plan.selected_descriptors) out.output.replaced.push_back(d.id);
    // A digest of 0 is stored as 1, so the proof of an empty output is never zero.
    const uint64_t proof = s.proof->digest();
    out.output.empty_proof = proof == 0 ? 1 : proof;
    return out;
}

// Finishes one text state and uses up its builder, so it runs once per state. No object is
// accepted only when no document was pushed.
StorageResult<PreparedSearchRun> finish_text(BuildState& s) {
    auto finished = KORVEL_TRY(std::move(*s.builder).finish());
    s.builder.reset();
    if (!finished) {
        if (s.documents != 0) return err(base_fault(kLostFt4));
        return empty_output(s);
    }
    const auto& object = finished->segment;
    const SearchSegmentRef& seg = object.segment;
    const auto& table = object.version_table;
    const uint64_t written = KORVEL_TRY(file_length(object.file.get()));
    // A base holds live rows only, hence the zero suppress count. The merge's own count, the
    // segment, the version table and the measured file length must all agree before a descriptor
    // is made.
    if (seg.mutation_count != s.documents || seg.live_payload_count != s.documents || seg.suppress_count != 0 ||
        table.record_count != seg.mutation_count || table.live_count != seg.live_payload_count ||
        table.suppress_count != seg.suppress_count || table.min_lsn != seg.min_lsn || table.max_lsn != seg.max_lsn ||
        object.length != written)
        return err(base_fault(kFt4Binding));
    PreparedSearchRun out = empty_output(s);
    out.output.empty_proof.reset();
    SstDescriptor d = delta_output_descriptor(object, SstKind::TextIndex, s.plan.state.index_name, "text-index", "ft4");
    // Row count and text statistics are set from the merge's counters, which were checked against
    // the segment above.
    d.row_count = s.documents;
    KindSpecificStats::TextIndex text;
    text.doc_count = s.documents;
    text.term_count = 0;
    text.total_len = s.tokens;
    d.kind_specific.value = text;
    out.output.descriptor = std::move(d);
    out.output.segment = seg;
    out.length = object.length;
    const uint64_t bytes = finished->merged_bytes;
    // Places 0, 8 and 9 are placeholders; run_base_rewrite fills them with input bytes, elapsed
    // time and peak source bytes.
    out.figures = {0, out.length, s.documents, s.documents, s.documents, finished->peak_logical_bytes, bytes, bytes,
                   0, 0};
    // object refers into finished, so the file is moved out only after the last read through it.
    out.file = std::move(finished->segment.file);
    return out;
}

// Builds the graph from the spooled rows and describes it. The spool is moved out of the state, so
// this too runs once per state.
StorageResult<PreparedSearchRun> finish_vector(BuildState& s, const env::Lookup& env) {
    // Taken before the spool is moved away; the build's input rows and point count are held
    // against it.
    const uint64_t rows = s.spool->rows();
    const auto settings = compact::vector_build_settings(env);
    v5x::SpoolWriter spool = std::move(*s.spool);
    s.spool.reset();
    auto built = KORVEL_TRY(v5x::build(std::move(spool), *s.vector, settings));
    if (!built) {
        if (rows != 0) return err(base_fault(kLostV5));
        return empty_output(s);
    }
    if (built->stats.input_rows != rows || built->point_count != rows)
        return err(base_fault("V5 Search-LSM base counts disagree with its winner stream"));
    PreparedSearchRun out = empty_output(s);
    out.output.empty_proof.reset();
    const std::string& name = s.plan.state.index_name;
    SstDescriptor d;
    d.id = uuid::new_v7();
    d.kind = SstKind::VectorGraph;
    d.scope = name;
    d.level = 1;
    d.path = compact::relative_sst_path(1, compact::simple_hex(d.id) + "-vector-graph-" + name + ".vg");
    d.size_bytes = built->object_len;
    d.row_count = rows;
    d.min_key = built->first_node_id;
    d.max_key = built->last_node_id;
    d.min_lsn = 0;
    // The upper LSN comes from the plan's coverage and not from the rows, as the newest covered
    // write may belong to a node outside this index. Coverage entries of 40 and 75 give 75.
    for (const auto& c : s.plan.state.coverage) d.max_lsn = std::max(d.max_lsn, c.node_sst_max_lsn);
    KindSpecificStats::VectorGraph graph;
    graph.dim = built->dimension;
    graph.metric = built->metric_name;
    graph.point_count = rows;
    graph.r = built->r;
    graph.l_build = built->l_build;
    graph.alpha = built->alpha;
    graph.entry_medoid = built->root;
    // The factory can refuse the figures; that ends the pass here, before any segment refers to
    // the descriptor.
    auto kind_specific = KindSpecificStats::vector_graph(graph);
    if (!kind_specific) return err(base_fault(kind_specific.error().message()));
    d.kind_specific = std::move(*kind_specific);
    d.created_at = Timestamp::now();

    SearchSegmentRef seg;
    seg.sst_id = d.id;
    seg.role = SearchSegmentRole::Base;
    seg.format = SearchSegmentFormat::VectorV5Base;
    seg.payload = SearchPayloadMode::Complete;
    seg.event_ranges = s.plan.owned_ranges;
    seg.min_lsn = d.min_lsn;
    seg.max_lsn = d.max_lsn;
    seg.mutation_count = rows;
    seg.live_payload_count = rows;
    // The fingerprint takes the descriptor as input, so the fields of d must be set by now, and d
    // may be moved into the output only afterwards.
    seg.content_xxh3 = search_lsm::legacy_base_fingerprint(d, seg.format, s.filters);
    seg.stats = SearchSegmentStats::vector(SearchStatValue::of_absolute(rows));
    seg.complete_filter_properties = s.filters;
    out.output.descriptor = std::move(d);
    out.output.segment = std::move(seg);
    out.length = built->object_len;
    // Same layout as in finish_text, with places 0, 8 and 9 filled in later; the spool's written
    // bytes stand in two places.
    out.figures = {0, out.length, rows, rows, rows, built->stats.peak_logical_bytes, built->stats.spool_bytes_written,
                   built->stats.spool_bytes_written, 0, 0};
    out.file = std::move(built->file);
    return out;
}

}  // namespace

// BaseCatalog holds its members by value, so the result does not depend on the lifetime of the
// basis.
BaseCatalog base_catalog(const Manifest& basis) {
    return {basis.schema.labels, basis.label_dict, basis.vector_indexes, basis.text_indexes};
}

// rewrite_bases builds its table list with the same filter and in the same order, so that position
// p names one table in both. A change to the filter has to be made in both places.
std::vector<BaseInput> base_inputs(const Manifest& basis) {
    std::vector<BaseInput> inputs;
    for (const auto& d : basis.ssts) {
        if (d.kind != SstKind::Nodes) continue;
        BaseInput input;
        if (auto label = basis.schema.labels.find(d.scope); label != basis.schema.labels.end())
            input.declared_properties = label->second.properties;
        input.table_label = d.scope;
        input.min_key = d.min_key;
        input.size_bytes = d.size_bytes;
        inputs.push_back(std::move(input));
    }
    return inputs;
}

std::vector<uint64_t> activation_order(const std::vector<BaseInput>& inputs) {
    std::vector<uint64_t> order(inputs.size());
    for (uint64_t i = 0; i < order.size(); ++i) order[i] = i;
    // The sort must be stable, as ties would otherwise have no fixed order between the feeding and
    // the merging side. Keys C, A, B, A give the positions 1, 3, 2, 0.
    std::stable_sort(order.begin(), order.end(),
                     [&](uint64_t a, uint64_t b) { return inputs[a].min_key < inputs[b].min_key; });
    return order;
}

// The order of the updates is part of the proof: moving, adding or dropping one changes the digest
// for the same plan and winners.
std::unique_ptr<Xxh3Stream> base_winner_digest(const SearchCompactionPlan& plan) {
    auto proof = std::make_unique<Xxh3Stream>();
    const SearchLsmState& s = plan.state;
    proof->update(kProofLabel);
    // The kind goes in as a single byte of its enum value, so renumbering the enum would change
    // the proofs.
    const char kind = static_cast<char>(s.kind);
    proof->update(std::string_view(&kind, 1));
    proof->update(std::string_view(reinterpret_cast<const char*>(s.generation_id.data()), s.generation_id.size()));
    proof->update(s.index_name);
    proof->update(s.catalog_signature);
    proof->update_u64(plan.coverage_digest);
    // Ranges are hashed in the plan's order; the same ranges listed differently give another byte
    // stream.
    for (const auto& r : plan.owned_ranges) {
        proof->update_u64(r.start);
        proof->update_u64(r.end);
    }
    return proof;
}

void hash_winner_record(Xxh3Stream& proof, const NodeId& id, uint64_t lsn, std::optional<uint64_t> fingerprint) {
    proof.update(id.as_bytes());
    proof.update_u64(lsn);
    // The first flag marks a live node, the second says whether a fingerprint follows. A
    // fingerprint of 0 therefore differs from having none.
    const char flags[2] = {1, static_cast<char>(fingerprint ? 1 : 0)};
    proof.update(std::string_view(flags, 2));
    if (fingerprint) proof.update_u64(*fingerprint);
}

// Every name gets an entry, so all rows of a spool carry the same keys. For the names a and b and
// a node with a = true and b = 7, the result holds true for a and Null for b.
v5x::RowFilters extract_base_document(const std::vector<std::string>& filter_properties,
                                      const PropertyMap* properties) {
    v5x::RowFilters out;
    for (const auto& name : filter_properties) {
        Value v;
        if (properties) {
            if (auto it = properties->find(name); it != properties->end()) {
                const auto kind = it->second.kind();
                if (kind == Value::Kind::Bool || kind == Value::Kind::Str) v = it->second;
            }
        }
        out.insert_or_assign(name, std::move(v));
    }
    return out;
}

// Opens every state before receiving a table, so a missing catalog entry fails before any merging.
// On an early error the channel is still open on return, and the thread in rewrite_bases closes
// it.
StorageResult<std::vector<PreparedSearchRun>> run_base_rewrite(const BaseCatalog& catalog,
                                                               const std::vector<SearchCompactionPlan>& plans,
                                                               const std::vector<BaseInput>& inputs,
                                                               BaseFetchChannel& channel, const BaseRewriteStart& start,
                                                               const env::Lookup& env) {
    const auto share = KORVEL_TRY(index_build::memory_share_from_env(plans.size(), env));
    if (!share) return err(base_fault("Search-LSM compaction has no build memory share"));
    std::vector<BuildState> states;
    states.reserve(plans.size());
    for (const auto& plan : plans) {
        states.push_back(plan.state.kind == SearchIndexKind::Text ? KORVEL_TRY(text_state(catalog, plan, *share))
                                                                  : KORVEL_TRY(vector_state(catalog, plan, *share)));
    }
    // The merge keeps references to inputs and channel, and it lives on to the end because its
    // peak is read after the finishes.
    BaseMerge merge(inputs, channel);
    KORVEL_TRY(merge.run(states));
    // The tables are all read; release the channel before the (long) finishes.
    channel.close_receiver();
    std::vector<PreparedSearchRun> outputs;
    outputs.reserve(states.size());
    // States are finished one after another in plan order, which makes outputs line up with plans.
    for (auto& s : states) {
        PreparedSearchRun out = s.text ? KORVEL_TRY(finish_text(s)) : KORVEL_TRY(finish_vector(s, env));
        out.figures[0] = start.input_bytes;
        // Time runs from the start of the whole pass, so a later output's figure includes the
        // finishing of the earlier ones.
        out.figures[8] = elapsed_millis(start.started);
        outputs.push_back(std::move(out));
    }
    for (auto& out : outputs) out.figures[9] = merge.peak_source_bytes();
    return outputs;
}

// Feeds the tables from this thread and joins the rewrite before returning on every path once it
// has started. When several things went wrong, an exception in the rewrite is reported first, then
// a fetch error, then the rewrite's own error.
StorageResult<std::vector<PreparedSearchRun>> rewrite_bases(const Manifest& basis,
                                                            const std::vector<SearchCompactionPlan>& plans,
                                                            const NamespaceStore& ns, const env::Lookup& env) {
    BaseRewriteStart start{0, std::chrono::steady_clock::now()};
    std::vector<const SstDescriptor*> tables;
    for (const auto& d : basis.ssts) {
        if (d.kind != SstKind::Nodes) continue;
        // The total fails on overflow, unlike the merge's live sum, which is capped.
        if (__builtin_add_overflow(start.input_bytes, d.size_bytes, &start.input_bytes))
            return err(base_fault("Search-LSM compaction input bytes overflow"));
        // Pointers into basis.ssts, valid for as long as the caller keeps the basis unchanged.
        tables.push_back(&d);
    }
    if (tables.empty()) return err(base_fault("active Search-LSM BasePrefix compaction has no Nodes SST inputs"));
    const std::vector<BaseInput> inputs = base_inputs(basis);
    const BaseCatalog catalog = base_catalog(basis);

    BaseFetchChannel channel(2);
    // Written by the rewrite's thread and read here only after the join. Both are declared before
    // the task, which refers to them.
    std::optional<StorageResult<std::vector<PreparedSearchRun>>> result;
    std::optional<std::string> crash;
    // Beside this thread, never queued: the rewrite waits on the channel while this thread
    // waits on a full one, and a queued rewrite could be left unscheduled. It runs under this
    // thread's cancellation flag and deadline, so a cancel stops its checks too.
    BesideWork task([&, limits = query_deadline::installed()] {
        const query_deadline::Scope scope(limits);
        try {
            result.emplace(run_base_rewrite(catalog, plans, inputs, channel, start, env));
        } catch (...) {
            // An exception must not leave the thread's function, so its text is kept and turned
            // into an error after the join.
            crash = exception_text(std::current_exception());
        }
        // Reached after success, error and exception alike. Without it a feeder blocked on a full
        // channel would never get to the join.
        channel.close_receiver();
    });
    std::optional<StorageError> fetch_error;
    // The same function over the same inputs as in BaseMerge, which gives the order that activate
    // insists on.
    for (const uint64_t p : activation_order(inputs)) {
        if (auto checked = query_deadline::check(); !checked) {
            fetch_error = std::move(checked).error();
            break;
        }
        auto bytes = compact::fetch_source_sst(ns, *tables[p]);
        if (!bytes) {
            fetch_error = std::move(bytes).error();
            break;
        }
        if (!channel.send(BaseFetch{p, std::move(*bytes)})) break;  // the rewrite stopped reading
    }
    // Tells the rewrite that no more tables will come. After a failed fetch its receive would
    // otherwise keep waiting, and the join below would never return.
    channel.close_sender();
    task.join();
    // An exception leaves result empty, so it has to be handled before result is dereferenced
    // below.
    if (crash) return err(base_fault("Search-LSM base compaction build panicked: " + *crash));
    // After a failed fetch the rewrite usually ends with its own error about a stream that stopped
    // too soon; the fetch error names the cause and goes first.
    if (fetch_error) return err(std::move(*fetch_error));
    return std::move(*result);
}

}  // namespace korvel::search_lsm_compact
