// Builds one vector delta segment from per-node mutations in ascending NodeId order within a
// fixed memory budget: version records stream into the segment's version table, rows into a
// page spool one compressed page at a time, filter observations into an external sorter; only
// finish assembles the object (magic and version table, pages, postings, footer, trailer).
// Every limit is checked up front or as data arrives, and finish fails a build whose largest
// buffer passed the budget. One thread at a time; dropping the builder deletes its spool files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "core/uuid.h"
#include "storage/manifest/search_lsm_state.h"
#include "storage/sst/paged_index/external_sorter.h"
#include "storage/sst/search_delta/finished_segment.h"
#include "storage/sst/search_delta/version_writer.h"
#include "storage/sst/vector/v6/v6_format.h"
#include "storage/sst/vector/v6/v6_payload.h"

namespace korvel::vector::v6_external {

struct VectorV6BuildLimits {
    uint64_t max_rows_per_page = 256;
    int32_t zstd_level = 3;
    uint64_t memory_budget_bytes = 67108864;  // at least 524,288
    uint64_t max_distinct_values = 4096;      // per native-filter property and segment
};

// The DeltaRun limits: 256 rows per page, level 3, 4,096 values, and the budget of
// KORVEL_INDEX_BUILD_MEMORY_BYTES (64 MiB when unset, at least 524,288). Precondition errors.
StorageResult<VectorV6BuildLimits> memory_budget_from_env();

struct VectorV6BuildContext {
    std::vector<SearchEventRange> event_ranges;            // ascending, non-empty, disjoint
    std::vector<std::string> complete_filter_properties;  // sorted and de-duplicated by new()
    uuid::Bytes sst_id{};                                  // of the object to be written
};

struct VectorV6Mutation {
    NodeId node_id;
    uint64_t lsn = 0;
    uint64_t fingerprint = 0;  // payload_fingerprint of the payload, or the suppression's
};

// For reports; nothing reads them back.
struct VectorV6BuildStats {
    uint64_t mutations = 0, rows = 0, suppressions = 0;
    uint64_t largest_page = 0, largest_posting = 0;
    uint64_t peak_bytes = 0;  // largest single buffer: a page, a posting or the footer
    uint64_t page_peak = 0;
    // Largest sum of what the build held at once: the open page, its compressed copy, the filter
    // sorter's buffer and the sparse directories' estimate; later the posting, then the footer.
    uint64_t resident_peak = 0;
    uint64_t filter_values = 0;
    uint64_t sorter_spills = 0;
    // Properties with more distinct values than the limit: left out of the segment's filters
    // (and its complete filter properties), so reads filter them row by row.
    std::vector<std::string> dropped_filter_properties;
};

struct VectorV6Finished {
    search_delta::FinishedSearchSegment segment;
    VectorV6BuildStats stats;
};

// A block of `raw` (1 B to 512 MiB) compressed at `level` and appended to `file` at its
// current position; the reference's offset is that position.
StorageResult<search_delta::SearchBlockRef> write_block(int file, std::string_view raw, int32_t level,
                                                        std::string_view label);

class VectorV6ExternalBuilder {
public:
    // `live_count_delta`: given by a DeltaRun (the builder is then reconciled); the flush passes
    // none and keeps the delta with add_live_count_delta.
    static StorageResult<VectorV6ExternalBuilder> create(const SearchLsmState& state,
                                                         const VectorIndexDescriptor& descriptor,
                                                         VectorV6BuildContext context, VectorV6BuildLimits limits,
                                                         std::optional<int64_t> live_count_delta = std::nullopt);

    VectorV6ExternalBuilder(VectorV6ExternalBuilder&&) noexcept;
    VectorV6ExternalBuilder& operator=(VectorV6ExternalBuilder&&) noexcept;
    ~VectorV6ExternalBuilder();

    // One mutation: a live row with `payload` (validated and fingerprinted by the caller), or a
    // suppression without. A failure poisons the builder; a poisoned builder refuses pushes.
    StorageResult<void> push(const VectorV6Mutation& mutation, const VectorV6Payload* payload);
    // The flush's running net change: +1 when a node gains a payload, -1 when it loses one.
    StorageResult<void> add_live_count_delta(int64_t change);
    // Writes the buffered rows as one page; nothing without rows.
    StorageResult<void> flush_page();
    // The object, or none when no mutation was pushed. Consumes the builder in every outcome.
    StorageResult<std::optional<VectorV6Finished>> finish() &&;

    void poison() { poisoned_ = true; }
    bool poisoned() const { return poisoned_; }
    bool reconciled() const { return reconciled_; }
    uint64_t rows_per_page() const { return rows_per_page_; }
    const std::vector<std::string>& complete_filter_properties() const { return context_.complete_filter_properties; }
    const VectorV6BuildStats& stats() const { return stats_; }

private:
    VectorV6ExternalBuilder() = default;
    StorageResult<void> push_unpoisoned(const VectorV6Mutation& mutation, const VectorV6Payload* payload);
    StorageResult<std::vector<v6::FilterPropertyRef>> write_filter_postings(int output, ExternalSorter sorter,
                                                                            uint64_t rows);
    void raise_peak(uint64_t bytes);
    // Records the sum of the build's buffers with `transient` more bytes held for a moment.
    void account_resident(uint64_t transient);
    uint64_t directory_estimate(uint64_t records, uint64_t rows) const;

    SearchLsmState state_;
    VectorIndexDescriptor descriptor_;
    VectorV6BuildContext context_;
    VectorV6BuildLimits limits_;
    uint64_t rows_per_page_ = 0;
    uint64_t row_bytes_ = 0;
    std::optional<search_delta::SearchVersionWriter> versions_;
    fs::UniqueFd page_spool_;
    std::vector<v6::VectorPageRef> pages_;
    // The open page, encoded as its rows arrive (header completed by flush_page): the vectors
    // are copied once, into the bytes that are compressed. Reused between pages.
    std::string page_payload_;
    uint64_t page_rows_ = 0, page_first_ordinal_ = 0;
    uint64_t page_min_lsn_ = UINT64_MAX, page_max_lsn_ = 0;
    NodeId page_first_id_, page_last_id_;
    std::optional<ExternalSorter> sorter_;
    uint64_t suppressions_ = 0;
    int64_t live_count_delta_ = 0;
    std::optional<NodeId> last_node_id_;
    bool reconciled_ = false;
    bool poisoned_ = false;
    VectorV6BuildStats stats_;
};

}  // namespace korvel::vector::v6_external
