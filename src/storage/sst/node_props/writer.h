// Builds one node property pages object from the rows of one node table, in bounded memory:
// values stream into a value spool as they are pushed, cells (name, NodeId, ordinal, value
// extent) are sorted by (name, NodeId) with an external merge sort that spills runs to scratch
// files, and finish() assembles the object into five spool files. One thread, no locks.
// Rows arrive in NodeId order, so the cells of one name arrive sorted: while the names fit in
// one merge, each name keeps a single run that every spill extends, and nothing is merged
// before the final pass. Better still, while a page per name fits in part of the sort memory,
// a name's pages are built as its cells arrive (no value spool, no cell sort) and copied into
// place by finish(); only the names beyond that go through the sort. Names are independent, so
// a batch of rows (push_rows) builds its names' pages side by side on the shared worker pool, a
// few groups of names at once, each group with a compressor of its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "core/value.h"
#include "storage/spool/spooled_object.h"
#include "storage/sst/node_props/format.h"
#include "storage/sst/node_props/limits.h"
#include "storage/sst/node_props/spool_buffer.h"

namespace korvel {

// One (row, property) of the sort. Null cells have no value bytes.
struct NodePropertyCell {
    std::string name;
    NodeId node_id;
    uint64_t ordinal = 0;
    uint64_t value_offset = 0;
    uint32_t value_length = 0;
    uint32_t value_crc32 = 0;
    uint8_t flags = 0;  // 1 value, 0 null

    // Sort accounting unit: name length + 96.
    uint64_t retained_bytes() const { return name.size() + 96; }
};
// Cell order: name bytewise, then NodeId, then ordinal.
bool cell_less(const NodePropertyCell& a, const NodePropertyCell& b);

// A sorted run in a scratch file and the records it still holds.
struct NodePropertyRun {
    property_pages::SpoolBuffer file;
    uint64_t records = 0;
};

namespace property_pages {
// Scratch record codec of a run: 52-byte head (CRC over head bytes 0..48 and the name), name.
void encode_scratch_record(const NodePropertyCell& c, std::string& out);
// The next cell of `run`, or none when it has no records left.
StorageResult<std::optional<NodePropertyCell>> read_scratch_record(NodePropertyRun& run);
}  // namespace property_pages

// The built object: five spool files that, concatenated, are the object.
struct NodePropertyPagesPart {
    spool::SpoolFile file;  // flushed to stable storage, positioned at 0
    uint64_t length = 0;
};
struct NodePropertyPagesBuilt {
    std::vector<NodePropertyPagesPart> parts;  // header, catalog, page index, payload, footer
    uint64_t object_length = 0;
    npp::Uuid object_uuid{};
    uint64_t node_count = 0;
    uint64_t cell_count = 0;
    uint32_t property_count = 0;
    uint32_t page_count = 0;
    uint64_t header_digest = 0;
    uint64_t value_bytes = 0;
    uint64_t estimated_sort_bytes = 0;
    uint64_t copy_buffer_bytes = 65536;

    // The parts as one spooled upload (consumes them).
    SpooledObject into_spooled_object() &&;
};

class NodePropertyPagesAssembler;
namespace property_pages {
struct PageCompressor;
}

// One row of a batch, by reference: `properties` must outlive the push_rows call.
struct NodePropertyRowRef {
    NodeId node_id;
    uint64_t ordinal = 0;
    const PropertyMap* properties = nullptr;
};

class NodePropertyPagesWriter {
public:
    NodePropertyPagesWriter(NodePropertyPagesWriter&&) noexcept;
    NodePropertyPagesWriter& operator=(NodePropertyPagesWriter&&) noexcept;
    ~NodePropertyPagesWriter();

    // Validates the limits; creates no file.
    static StorageResult<NodePropertyPagesWriter> create(const NodePropertyLimits& limits,
                                                         const npp::Uuid& object_uuid);

    // One row in table order (strictly ascending NodeId and ordinal). A row without
    // properties counts as a node. After an error the writer must be dropped.
    StorageResult<void> push_row(const NodeId& node_id, uint64_t ordinal, const PropertyMap& props);
    // Rows in table order, as push_row one after another would take them (same object, same
    // first error); the pages of different names are built in parallel.
    StorageResult<void> push_rows(const std::vector<NodePropertyRowRef>& rows);

    // Consumes the writer. On failure every spool and scratch file is closed (and vanishes).
    StorageResult<NodePropertyPagesBuilt> finish() &&;

    uint64_t node_count() const { return node_count_; }
    uint64_t cell_count() const { return cell_count_; }
    uint64_t peak_buffered_bytes() const { return peak_buffered_bytes_; }
    uint64_t largest_cell_bytes() const { return largest_cell_bytes_; }
    // Runs spilled or merged so far, per level.
    std::vector<size_t> run_levels() const;

    // Merge fan-in from the largest cell: budget / largest, at least 2 (when below 3), at
    // most 32; 32 before any cell.
    size_t fan_in() const;

    // Names whose pages are built as their rows arrive.
    size_t direct_name_count() const;

private:
    NodePropertyPagesWriter(const NodePropertyLimits& limits, const npp::Uuid& uuid);
    StorageResult<void> push_cell(NodePropertyCell cell);
    StorageResult<void> spill();
    // The buffered cells in cell order: indexes into buffer_ by name.
    std::map<std::string_view, std::vector<uint32_t>> sorted_by_name() const;
    StorageResult<void> ensure_value_spool();
    // The direct build of `name`, started when it is first seen and a page more fits; null
    // when the name's cells go through the sort.
    StorageResult<NodePropertyPagesAssembler*> direct_build(std::string_view name);
    // One row: checks its order and names, sends sorted names' cells to the sort and queues the
    // direct names' cells (measured, refused as the sort path would) for build_queued().
    StorageResult<void> take_row(const NodeId& node_id, uint64_t ordinal, const PropertyMap& props);
    // Rows [run.from, run.end) of a batch, as far as each repeats recent_names_ (all direct
    // builds), stays in order and has no value refused: their cells, measured. Reads the writer
    // only, so runs go side by side.
    struct RepeatedRows;
    void take_repeated(const std::vector<NodePropertyRowRef>& rows, RepeatedRows& run) const;
    // The cell of a sorted name, its value measured (refused values never get here).
    StorageResult<void> push_sorted(std::string_view name, const NodeId& node_id, uint64_t ordinal,
                                    const Value& value, uint64_t measured);
    // Hands every queued cell to its direct build: each build in order of its cells, the builds
    // side by side when there is enough work to share.
    void build_queued();
    StorageResult<void> count_cell();
    friend class NodePropertyPagesAssembler;

    NodePropertyLimits limits_;
    npp::Uuid uuid_{};
    std::optional<property_pages::SpoolBuffer> values_;
    std::vector<NodePropertyCell> buffer_;
    uint64_t buffered_bytes_ = 0;
    uint64_t peak_buffered_bytes_ = 0;
    uint64_t largest_cell_bytes_ = 0;
    uint64_t sort_budget_bytes_ = 0;
    std::vector<std::vector<NodePropertyRun>> levels_;
    // While set, level 0 holds one run per name (its position in stream_of_); cleared for good
    // by the first merge of level 0.
    bool streaming_ = true;
    std::map<std::string, size_t> stream_of_;
    uint64_t node_count_ = 0;
    uint64_t cell_count_ = 0;
    std::optional<NodeId> last_node_id_;
    std::optional<uint64_t> last_ordinal_;
    // Every name seen: its direct build, or null when its cells are sorted. A name never
    // changes sides.
    std::map<std::string, std::unique_ptr<NodePropertyPagesAssembler>, std::less<>> names_;
    // Sort memory set aside for the pages of direct builds; the sort buffer spills within the rest.
    uint64_t direct_reserved_bytes_ = 0;
    // The direct builds with queued cells, in order of their first queued cell.
    std::vector<NodePropertyPagesAssembler*> queued_;
    // The previous row's names and their builds (names_ keys; null for sorted names): rows
    // mostly repeat their names, so a row usually needs no lookup in names_.
    std::vector<std::pair<std::string_view, NodePropertyPagesAssembler*>> recent_names_;
    // Compressors by slot: slot 0 for work on the writer's thread, one more per parallel group.
    std::vector<std::unique_ptr<property_pages::PageCompressor>> compressors_;
    // The runs of the last batch taken side by side (see take_repeated), kept for their room.
    std::vector<RepeatedRows> repeated_runs_;
};

namespace property_pages {
// Merges sorted runs into one run in a new scratch file (the inputs are consumed).
StorageResult<NodePropertyRun> merge_runs(std::vector<NodePropertyRun> runs);

// A k-way merge over runs: cells in cell order, ties by run position.
class RunMerger {
public:
    static StorageResult<RunMerger> open(std::vector<NodePropertyRun> runs);
    StorageResult<std::optional<NodePropertyCell>> next();
    size_t run_count() const { return runs_.size(); }

private:
    struct Head {
        NodePropertyCell cell;
        size_t run = 0;
    };
    void push(Head h);
    Head pop();
    std::vector<NodePropertyRun> runs_;
    std::vector<Head> heap_;  // min-heap by (cell, run)
};
}  // namespace property_pages

}  // namespace korvel
