// What the DeltaRun merges share: the HEAD check and pin of each source object, and the k-way
// merge of the sources' version tables that yields one winning version per NodeId, newest LSN
// first, in NodeId order and in bounded batches. The merge reads version records only.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "storage/compact/search_plan.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/namespace_store.h"
#include "storage/sst/search_delta/finished_segment.h"
#include "storage/sst/search_delta/version_table.h"
#include "storage/store/byte_source.h"

namespace korvel::search_lsm_compact {

using search_delta::SearchVersionRecord;
using search_delta::SearchVersionTable;

// The object's key: the namespace root and the descriptor's path.
std::string object_location(const NamespacePaths& paths, const std::string& relative);

// HEADs the descriptor's object; its location and size must be the descriptor's. The generation
// it names, pinned for ranged reads through the range cache.
StorageResult<std::shared_ptr<const ByteSource>> verify_source_head(const NamespaceStore& ns,
                                                                    const SstDescriptor& descriptor);

// One winner: the winning source record, field for field.
using ReconciledVersion = SearchVersionRecord;

class DeltaRunMerge {
public:
    uint64_t source_record_count() const { return source_record_count_; }
    uint64_t touched_count() const { return touched_count_; }

private:
    struct Cursor {
        std::vector<SearchVersionRecord> page;  // empty: exhausted
        uint64_t page_ordinal = 0;
        uint64_t offset = 0;
    };
    struct Key {
        NodeId id;
        uint64_t source = 0;
    };
    friend StorageResult<DeltaRunMerge> open_delta_sources(std::vector<SearchVersionTable> sources);
    friend StorageResult<std::vector<ReconciledVersion>> reconcile_delta_versions(DeltaRunMerge& merge,
                                                                                uint64_t limit);
    void push(Key key);
    Key pop();

    std::vector<SearchVersionTable> sources_;
    std::vector<Cursor> cursors_;
    std::vector<Key> heap_;  // min-heap by (NodeId bytes, source)
    uint64_t source_record_count_ = 0;
    uint64_t touched_count_ = 0;
};

// Opens the merge over at least two tables (the position in the list is the source index),
// reading page 0 of each, one after the other.
StorageResult<DeltaRunMerge> open_delta_sources(std::vector<SearchVersionTable> sources);
// The next at most `limit` winners in ascending NodeId order; empty once every source is
// exhausted. After an error the run is to be abandoned.
StorageResult<std::vector<ReconciledVersion>> reconcile_delta_versions(DeltaRunMerge& merge, uint64_t limit);

// The one entry named `name` (indexes of the catalog), or none when there is none or several.
template <class Entry>
const Entry* unique_entry(const std::vector<Entry>& entries, const std::string& name) {
    const Entry* found = nullptr;
    for (const auto& e : entries) {
        if (e.name != name) continue;
        if (found) return nullptr;
        found = &e;
    }
    return found;
}

// The plan's selection (its first segment to the last) paired with its descriptors, each object
// HEAD-checked and then opened by `open(segment, descriptor, pinned source)`, one after the
// other. `kind` ("vector", "text") and `short_format` ("VG6", "FT4") fill the messages;
// `input_bytes` gets the descriptors' sizes added up.
template <class Source, class Open>
StorageResult<std::vector<Source>> open_selection(const compact::SearchCompactionPlan& plan, const NamespaceStore& ns,
                                                  std::string_view kind, SearchSegmentFormat format,
                                                  std::string_view short_format, uint64_t& input_bytes, Open open) {
    const auto& segments = plan.state.segments;
    const uint64_t selected = segments.size() - plan.first_segment;
    if (plan.selected_descriptors.size() != selected)
        return err(StorageError::invariant(std::string(kind) + " DeltaRun segment/descriptor cardinality differs"));
    std::vector<Source> sources;
    sources.reserve(selected);
    for (uint64_t k = 0; k < selected; ++k) {
        const SearchSegmentRef& segment = segments[plan.first_segment + k];
        const SstDescriptor& descriptor = plan.selected_descriptors[k];
        if (segment.role != SearchSegmentRole::Delta || segment.format != format) {
            return err(StorageError::invariant(std::string(kind) + " DeltaRun selected a non-" +
                                               std::string(short_format) + " delta source"));
        }
        if (__builtin_add_overflow(input_bytes, descriptor.size_bytes, &input_bytes))
            return err(StorageError::invariant(std::string(kind) + " DeltaRun input bytes overflow"));
        auto pinned = KORVEL_TRY(verify_source_head(ns, descriptor));
        sources.push_back(KORVEL_TRY(open(segment, descriptor, std::move(pinned))));
    }
    return sources;
}

// The row counts of the selected descriptors added up; Invariant `overflow` past u64.
StorageResult<uint64_t> descriptor_rows(const std::vector<SstDescriptor>& descriptors, std::string_view overflow);

// The descriptor of a merged delta: level 1, "{id}-{kind_word}-{index}.{extension}", the
// segment's counts and LSN bounds, the version table's key range, created now. The caller adds
// the kind's statistics.
SstDescriptor delta_output_descriptor(const search_delta::FinishedSearchSegment& finished, SstKind kind,
                                      const std::string& index_name, std::string_view kind_word,
                                      std::string_view extension);

// Whole milliseconds since `start`: 0 when the clock reads earlier, saturating at u64 max.
uint64_t elapsed_millis(std::chrono::steady_clock::time_point start);

// Where damage without an object of its own is reported.
inline constexpr const char* kCapturedNodes = "<captured-nodes-snapshot>";
inline constexpr const char* kVersionTable = "<search-delta-version-table>";
inline constexpr const char* kVersionTables = "<search-delta-version-tables>";

// What a builder thread died of, for the merge's report.
std::string exception_text(std::exception_ptr e);

// A NodeId in messages: "[01, 9a, ...]".
std::string node_id_list(const NodeId& id);
// A fingerprint in messages: "0x" and lower-case hexadecimal without padding.
std::string fingerprint_hex(uint64_t v);

}  // namespace korvel::search_lsm_compact
