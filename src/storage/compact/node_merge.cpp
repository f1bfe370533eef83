#include "storage/compact/node_merge.h"

#include <chrono>
#include <queue>
#include <utility>

#include "core/query_deadline.h"

#include "storage/build/flush_settings.h"
#include "storage/compact/compaction_settings.h"
#include "storage/compact/node_merge_cursor.h"

namespace korvel::compact {

namespace {

// Smallest min_key first, then the smallest input index.
struct ActivationEntry {
    NodeId min_key;
    size_t input = 0;
    bool operator>(const ActivationEntry& o) const {
        return min_key.bytes != o.min_key.bytes ? min_key.bytes > o.min_key.bytes : input > o.input;
    }
};

// Smallest node id first, then the largest LSN, then the smallest input index.
struct MergeEntry {
    NodeId id;
    uint64_t lsn = 0;
    size_t input = 0;
    bool operator>(const MergeEntry& o) const {
        if (id.bytes != o.id.bytes) return id.bytes > o.id.bytes;
        if (lsn != o.lsn) return lsn < o.lsn;
        return input > o.input;
    }
};

template <class T>
using MinHeap = std::priority_queue<T, std::vector<T>, std::greater<T>>;

StorageResult<NodeSstWriterOptions> writer_options(uint64_t expected_rows) {
    NodeSstWriterOptions opts;
    opts.compression = NodeSstWriterOptions::Codec::Zstd;
    opts.compression_level = 6;
    opts.max_row_group_rows = flush::node_sst_row_group_rows();
    opts.data_page_size_limit = 1 << 20;
    opts.write_batch_size = 8192;
    opts.bloom_expected_keys = expected_rows;
    opts.bloom_bits_per_key = 10;
    return opts;
}

// What a row costs grows with its bytes: the index builds tokenise its text and read its vector,
// the property pages and the table copy its values. And now and then one row waits on a side
// object: the table encoding a row group, a side index sorting a spill. A count of rows alone
// lets such a stretch go long unchecked, so a check comes every `rows` rows, as soon as the rows
// since the last one hold kMergeCheckBytes, or once kMergeCheckInterval has passed (the clock is
// read every 16 rows), whichever is first. Where the checks fall changes nothing written.
class CheckPace {
public:
    using Clock = std::chrono::steady_clock;
    explicit CheckPace(uint64_t rows) : every_rows_(rows), since_(Clock::now()) {}
    StorageResult<void> step(uint64_t bytes) {
        ++rows_;
        bytes_ += bytes;
        if (rows_ < every_rows_ && bytes_ < kMergeCheckBytes &&
            ((rows_ & 15u) != 0 || Clock::now() - since_ < kMergeCheckInterval))
            return {};
        rows_ = 0;
        bytes_ = 0;
        since_ = Clock::now();
        return query_deadline::check();
    }

private:
    uint64_t every_rows_;
    uint64_t rows_ = 0;
    uint64_t bytes_ = 0;
    Clock::time_point since_;
};

StorageResult<uint64_t> next_ordinal(uint64_t ordinal) {
    if (ordinal == UINT64_MAX) return err(StorageError::invariant("node property ordinal exceeds u64"));
    return ordinal + 1;
}

}  // namespace

StorageResult<NodeMergeOutput> merge_node_ssts(NodeMergeJob job) {
    std::vector<NodeMergeCursor> cursors;
    MinHeap<ActivationEntry> activation;
    uint64_t expected = 0;
    for (size_t i = 0; i < job.inputs.size(); ++i) {
        cursors.push_back(KORVEL_TRY(NodeMergeCursor::open(job.label.properties, job.inputs[i].bytes)));
        expected = expected + cursors.back().row_count() < expected ? UINT64_MAX : expected + cursors.back().row_count();
        activation.push({job.inputs[i].min_key, i});
    }
    auto writer = KORVEL_TRY(NodeSstWriter::create(job.label, KORVEL_TRY(writer_options(expected)), merge_chunk_rows()));
    auto unique = KORVEL_TRY(SidecarCollector::create(SidecarCollector::Family::Unique, job.properties));
    auto equality = KORVEL_TRY(SidecarCollector::create(SidecarCollector::Family::Equality, job.properties));
    paged_index::LabelIndexWriter labels(KORVEL_TRY(flush::sidecar_sort_memory_bytes()));
    NodeLocatorBuilder locator;
    auto limits = KORVEL_TRY(NodePropertyLimits::from_env());
    auto pages = KORVEL_TRY(NodePropertyPagesWriter::create(limits, job.output_id));
    flush::PropertyStatsCollector stats;

    MinHeap<MergeEntry> merge;
    std::optional<NodeId> last;
    uint64_t ordinal = 0;
    std::string exact;
    const PropertyMap no_properties;
    CheckPace pace(kMergeCheckRows);
    uint64_t row_bytes = 0;  // of the row handled in the previous step
    while (true) {
        // A cancelled pass stops here; nothing it wrote is in the manifest.
        KORVEL_TRY(pace.step(std::exchange(row_bytes, 0)));
        // An input is first read once its min_key is not above the smallest key pending.
        while (!activation.empty() && (merge.empty() || !(merge.top().id.bytes < activation.top().min_key.bytes))) {
            const ActivationEntry a = activation.top();
            activation.pop();
            NodeMergeCursor& c = cursors[a.input];
            KORVEL_TRY(c.activate());
            if (!c.has_row()) return err(StorageError::invariant("manifest references an empty node compaction input"));
            if (c.node_id() != a.min_key)
                return err(StorageError::corrupted(kCompactionInputLabel, "node SST first key disagrees with manifest min_key"));
            merge.push({c.node_id(), c.lsn(), a.input});
        }
        if (merge.empty()) break;
        const MergeEntry top = merge.top();
        merge.pop();
        NodeMergeCursor& c = cursors[top.input];
        // An older version of a node already handled is skipped without decoding it.
        if (!last || *last != top.id) {
            MergedNodeRow row = KORVEL_TRY(c.materialize_row(job.label.properties));
            row_bytes = row.payload ? row.payload->size() : 0;
            if (row.payload || !job.drop_tombstones) {
                KORVEL_TRY(flush::exact_node_record_into(FlushedNodeMutation{row.payload, row.node_id, row.lsn}, exact));
                KORVEL_TRY(locator.push_node(row.node_id, exact));
                if (row.record) {
                    const NodeWriteRecord& r = *row.record;
                    KORVEL_TRY(unique.push_node(row.node_id, r.properties));
                    KORVEL_TRY(equality.push_node(row.node_id, r.properties));
                    for (uint32_t label : r.labels) KORVEL_TRY(labels.push(label, row.node_id));
                    stats.add(r);
                    for (auto& sink : job.sinks) KORVEL_TRY(sink->push(row.node_id, r));
                    KORVEL_TRY(pages.push_row(row.node_id, ordinal, r.properties));
                } else {
                    KORVEL_TRY(pages.push_row(row.node_id, ordinal, no_properties));
                }
                ordinal = KORVEL_TRY(next_ordinal(ordinal));
                KORVEL_TRY(writer->push_row(NodeSstRow{row.node_id, row.lsn, std::move(row.payload)}));
            }
        }
        last = top.id;
        KORVEL_TRY(c.advance());
        if (c.has_row()) merge.push({c.node_id(), c.lsn(), top.input});
    }
    cursors.clear();
    KORVEL_TRY(query_deadline::check());
    auto table = KORVEL_TRY(writer->finish());
    KORVEL_TRY(query_deadline::check());
    auto located = KORVEL_TRY(std::move(locator).finish_sidecars());
    KORVEL_TRY(query_deadline::check());
    auto built_pages = KORVEL_TRY(std::move(pages).finish());
    if (built_pages.node_count != table.row_count)
        return err(StorageError::invariant("compacted node property pages row count differs from Nodes SST"));
    auto collected = std::move(stats).finish(job.label_dictionary, job.schema);
    KORVEL_TRY(query_deadline::check());
    return NodeMergeOutput{std::move(table),    std::move(located), std::move(built_pages), std::move(unique),
                           std::move(equality), std::move(labels),  std::move(collected), std::move(job.sinks)};
}

StorageResult<AccessBundle> build_access_bundle(const std::vector<PropertyDef>& properties, SharedBytes bytes,
                                                const uuid::Bytes& parent) {
    auto cursor = KORVEL_TRY(NodeMergeCursor::open(properties, std::move(bytes)));
    KORVEL_TRY(cursor.activate());
    NodeLocatorBuilder locator;
    auto limits = KORVEL_TRY(NodePropertyLimits::from_env());
    auto pages = KORVEL_TRY(NodePropertyPagesWriter::create(limits, parent));
    uint64_t ordinal = 0;
    std::string exact;
    const PropertyMap no_properties;
    // A row here is only decoded and copied: cheaper than a merged one.
    CheckPace pace(4096);
    while (cursor.has_row()) {
        MergedNodeRow row = KORVEL_TRY(cursor.materialize_row(properties));
        KORVEL_TRY(pace.step(row.payload ? row.payload->size() : 0));
        KORVEL_TRY(flush::exact_node_record_into(FlushedNodeMutation{row.payload, row.node_id, row.lsn}, exact));
        KORVEL_TRY(locator.push_node(row.node_id, exact));
        KORVEL_TRY(pages.push_row(row.node_id, ordinal, row.record ? row.record->properties : no_properties));
        ordinal = KORVEL_TRY(next_ordinal(ordinal));
        KORVEL_TRY(cursor.advance());
    }
    return AccessBundle{KORVEL_TRY(std::move(locator).finish_sidecars()), KORVEL_TRY(std::move(pages).finish())};
}

}  // namespace korvel::compact
