// The two CPU-heavy steps of a search-index flush: classifying every node mutation of a chunk
// for every index and feeding its delta builder, then finishing the builders into segment
// objects and recording each delta (empty or not) in its index's state. Both run under the
// flush build gate, one at a time; the jobs belong to the running step alone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "storage/memtable/memtable.h"
#include "core/xxh3_stream.h"
#include "storage/manifest/manifest.h"
#include "storage/paths.h"
#include "storage/read/node_record.h"
#include "storage/search_lsm/flush_record.h"
#include "storage/sst/text/v4/builder.h"
#include "storage/sst/vector/v6/v6_builder.h"

namespace korvel::search_lsm_flush {

// A running digest of how every mutation of one flush was classified for one index: the
// proof, kept in a proven-empty coverage entry, that the index's delta really is empty.
class SearchFlushClassifier {
public:
    explicit SearchFlushClassifier(SearchIndexKind kind);
    // One entry: the node, its LSN, and whether a before and an after payload exist, each
    // followed by its fingerprint when it does.
    void update(const NodeId& id, uint64_t lsn, std::optional<uint64_t> before, std::optional<uint64_t> after);
    // The digest of everything appended, 0 given as 1.
    uint64_t finish() const;

private:
    std::unique_ptr<Xxh3Stream> hash_;
};

// The work of one search index during one flush.
struct SearchFlushJob {
    SearchIndexKind kind = SearchIndexKind::Vector;
    SearchLsmState state;
    std::variant<VectorIndexDescriptor, TextIndexDescriptor> descriptor;
    SearchEventRange events;
    std::variant<vector::v6_external::VectorV6ExternalBuilder, text_v4::TextV4ExternalBuilder> builder;
    SearchFlushClassifier classifier;
    std::optional<uint32_t> label_id;
    std::vector<std::string> filter_properties;  // sorted, no repeats
    int64_t live_delta = 0;                      // vector jobs
    uint64_t live_tokens = 0;                    // text jobs
    std::optional<NodeId> last_node_id;          // vector jobs: the last node the builder accepted

    const std::string& index_name() const { return state.index_name; }
};

// One node mutation with the node as the flushed tables hold it.
struct ChunkRecord {
    NodeId node_id;
    uint64_t lsn = 0;
    RecordBytes record;                // none for a tombstone
    std::optional<NodeRecord> before;  // none when no table holds the node
};

// Classifies each record for each job, in job order, and feeds the builders.
StorageResult<void> push_delta_chunk(std::vector<SearchFlushJob>& jobs, const std::vector<ChunkRecord>& chunk);

// Finishes every job into the prepared flush that starts with `removed` as its retired ids.
StorageResult<search_lsm::PreparedSearchFlush> write_delta_segments(
    std::vector<SearchFlushJob> jobs, uint64_t max_segments, const SstDescriptor& nodes_sst,
    const NamespacePaths& paths, std::unordered_set<uuid::Bytes, search_lsm::UuidHash> removed);

// The object key of a delta segment: "sst/level0/{id}-{kind word}-{index}.{vg6|ft4}".
std::string delta_object_key(const uuid::Bytes& segment_id, SearchIndexKind kind, const std::string& index_name);

// A filter value whose sort key would pass the paged wire limit is no filter value: the index
// keeps the node, without that value among its filters.
void drop_unsortable_filter_values(search_delta::NativeFilterMap& filters);

}  // namespace korvel::search_lsm_flush
