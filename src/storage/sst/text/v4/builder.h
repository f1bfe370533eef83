// TextV4ExternalBuilder: the intake of a version 4 full-text segment build. It takes one
// document change per node, in strictly ascending NodeId order, and turns it into a search
// version record, a 40-byte document record (for a live after-image) and sort records: df
// changes, token occurrences and filter memberships. Sort records are buffered within half the
// budget and spilled as sorted runs; the finish merges them and writes the segment.
//
// The budget is a hard contract: a mutation whose texts could need more than half the budget,
// or a record above the per-record budget, is refused up front, and an accounted peak above the
// budget fails the push. A failed push poisons the builder (a mutation may be half applied);
// drop it, which removes its spool files. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "core/uuid.h"
#include "storage/manifest/search_lsm_state.h"
#include "storage/spool/index_build_settings.h"
#include "storage/sst/paged_index/scratch_file.h"
#include "storage/sst/search_delta/finished_segment.h"
#include "storage/sst/search_delta/version_table_format.h"
#include "storage/sst/search_delta/version_writer.h"
#include "storage/sst/text/v4/document.h"
#include "storage/sst/text/v4/sort_buffer.h"

namespace korvel::text_v4 {

struct TextV4BuildContext {
    std::vector<SearchEventRange> event_ranges;     // ascending, non-overlapping, start < end
    std::vector<std::string> complete_filter_properties;
    uuid::Bytes segment_id{};                      // of the object being built; not nil
};

// The statistics a delta run reconciled from its sources (its builder takes no push_mutation).
struct TextV4ReconciledStats {
    int64_t doc_count = 0;
    int64_t total_len = 0;
    std::vector<std::pair<std::string, int64_t>> term_df;  // ascending terms
};

// One winner of a DeltaRun: its newest version and, for a live one, its document.
struct TextV4ReconciledWinner {
    search_delta::SearchVersionRecord version;
    std::optional<TextV4Payload> document;
};

struct TextV4Mutation {
    NodeId node_id;
    uint64_t lsn = 0;
    std::optional<TextV4Payload> before;
    std::optional<TextV4Payload> after;
};

// One side of a mutation its caller has already analysed and fingerprinted (the flush does, to
// classify it), so the builder does not tokenize it again. `text_bytes` is the payload text's
// length, which the per-mutation workspace check counts.
struct TextV4AnalyzedSide {
    TextV4Document document;
    uint64_t fingerprint = 0;  // document.payload_fingerprint()
    uint64_t text_bytes = 0;
};

struct TextV4AnalyzedMutation {
    NodeId node_id;
    uint64_t lsn = 0;
    std::optional<TextV4AnalyzedSide> before;
    std::optional<TextV4AnalyzedSide> after;
};

class TextV4ExternalBuilder {
public:
    static StorageResult<TextV4ExternalBuilder> create(const SearchLsmState& state, TextV4BuildContext context,
                                                       const TextV4ExternalSettings& config, bool delta_output,
                                                       std::optional<TextV4ReconciledStats> reconciled);
    TextV4ExternalBuilder(TextV4ExternalBuilder&&) noexcept;
    TextV4ExternalBuilder& operator=(TextV4ExternalBuilder&&) noexcept;
    ~TextV4ExternalBuilder();

    // Takes one document change (see the file comment). Every failure but the refusal of a
    // poisoned builder poisons it.
    StorageResult<void> push_mutation(TextV4Mutation mutation);
    // The same change with both sides analysed by the caller: the same checks, records and
    // object as push_mutation of their payloads.
    StorageResult<void> push_analyzed(TextV4AnalyzedMutation mutation);
    // A DeltaRun's builder (made with reconciled statistics) takes its winners in strictly
    // ascending NodeId order instead: a live winner gets the next ordinal of the new segment and
    // its fingerprint must be its document's. Failures poison the builder.
    StorageResult<void> push_reconciled(const TextV4ReconciledWinner& winner);
    // And the summed document-frequency change of each term, terms strictly ascending.
    StorageResult<void> push_term_delta(std::string_view term, int64_t df);

    struct Counters {
        uint64_t mutation_count = 0;
        uint64_t live_count = 0;
        uint64_t suppress_count = 0;
        int64_t signed_doc_count = 0;
        int64_t signed_total_len = 0;
        uint64_t min_lsn = UINT64_MAX;
        uint64_t max_lsn = 0;
        uint64_t resident_sort_bytes = 0;
        uint64_t largest_resident_sort_bytes = 0;
        uint64_t peak_logical_bytes = 0;
    };
    const Counters& counters() const;
    bool poisoned() const;
    // Sort records buffered since the last spill, and the run slots.
    uint64_t buffered_records() const;
    const RunSlots& runs() const;

    // What the finish consumes: the spools and the sorter, in build order.
    struct Parts {
        SearchLsmState state;
        TextV4ExternalSettings config;
        TextV4BuildContext context;
        bool delta_output = false;
        std::optional<TextV4ReconciledStats> reconciled;
        Counters counters;
        std::optional<search_delta::SearchVersionWriter> versions;  // absent when nothing pushed one
        paged_index::ScratchFile documents;                          // TextV4DocumentRecord each
        uint64_t document_digest = 0;                                 // never 0
        // At most the sorter's fan-in of runs, merged as the assembly reads them; none when no
        // record was admitted.
        std::vector<Run> final_runs;
        uint64_t runs_spilled = 0, run_merges = 0, run_bytes = 0;
    };
    // Spills the buffer, merges runs down to the fan-in and hands everything over. Refused
    // when poisoned.
    StorageResult<Parts> into_parts() &&;

    struct Finished {
        search_delta::FinishedSearchSegment segment;
        // Filter properties over the distinct-value cap: left out of the object and of the
        // segment's complete filter properties, so reads filter them on the rows instead.
        std::vector<std::string> dropped_filter_properties;
        uint64_t peak_logical_bytes = 0;
        uint64_t runs_spilled = 0, run_merges = 0, merged_bytes = 0;
    };
    // Writes the whole "KORVFT04" object: magic, version table, document table, postings,
    // dictionary and filter blocks, footer and trailer. None when no mutation changed anything.
    StorageResult<std::optional<Finished>> finish() &&;

private:
    struct State;
    explicit TextV4ExternalBuilder(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

}  // namespace korvel::text_v4
