// Turns the one sorted record stream of a version 4 build into the postings region of the
// segment (posting blocks, term by term) and two spools the dictionary and filter writers
// finish: one directory entry per term, one posting per filter property and value. One pass;
// only the current term's and the current filter value's state is held, and every record is
// checked against the record order and its neighbours.
//
// A property with more distinct values than the cap is dropped, not fatal: its postings stay
// unreferenced in the filter spool, it is left out of the directory and reported, and reads of
// that segment fall back to the residual filter for it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "storage/sst/paged_index/scratch_file.h"
#include "storage/sst/text/v4/run_file.h"
#include "storage/sst/text/v4/segment_format.h"

namespace korvel {
class Xxh3Stream;
}

namespace korvel::text_v4 {

struct AssemblerLimits {
    uint64_t doc_count = 0;        // N, records in the document table
    uint64_t mutation_count = 0;   // bounds reconciled df values
    bool reconciled = false;
    uint64_t posting_block_cardinality = 0;
    int zstd_level = 3;
    uint64_t block_workspace = 0;  // the per-record budget
    uint64_t resident_budget = 0;  // build budget / 8
    uint64_t distinct_value_cap = 0;
    // Posting blocks wait, up to this many bytes (raw and room for the compressed copy), to be
    // compressed side by side; 0 compresses each one as it closes.
    uint64_t compression_window = 0;
};

// Where one filter value's posting lies in the filter spool.
struct FilterPostingRef {
    std::string property;
    FilterValue value;
    uint64_t cardinality = 0;
    uint64_t offset = 0;
    uint32_t length = 0;
    uint32_t crc32 = 0;
    bool dense = false;
};

struct AssemblyOutput {
    std::vector<FilterPostingRef> filter_directory;  // by property, then value order
    paged_index::ScratchFile term_spool;              // rewound
    uint64_t term_spool_bytes = 0;
    uint64_t term_count = 0;
    paged_index::ScratchFile filter_spool;            // rewound
    uint64_t filter_spool_bytes = 0;
    uint64_t filter_resident_bytes = 0;
    uint64_t postings_start = 0, postings_end = 0;
    uint64_t posting_block_count = 0;
    uint64_t postings_digest = 0;  // never 0
    uint64_t largest_raw_posting_block = 0;
    // Most bytes of posting blocks held at once while they waited to be compressed together
    // (raw bytes and room for their compressed copies).
    uint64_t largest_pending_bytes = 0;
    uint64_t largest_filter_accumulator = 0;
    // Properties over the distinct-value cap, left out of the directory (ascending).
    std::vector<std::string> dropped_filter_properties;
};

class PostingsAssembler {
public:
    // Postings start at `output`'s current end. The spools are the assembler's from here on.
    static StorageResult<PostingsAssembler> create(paged_index::ScratchFile& output,
                                                   paged_index::ScratchFile term_spool,
                                                   paged_index::ScratchFile filter_spool,
                                                   const AssemblerLimits& limits);
    PostingsAssembler(PostingsAssembler&&) noexcept;
    PostingsAssembler& operator=(PostingsAssembler&&) noexcept;
    ~PostingsAssembler();

    // Reads the whole run and takes every record.
    StorageResult<void> consume(Run run, uint64_t record_limit);
    // Merges the runs as it reads them (see RunMerge) and takes every record.
    StorageResult<void> consume(std::vector<Run> runs, uint64_t record_limit);
    // Takes one record (consume's step; records must arrive in strictly ascending order).
    StorageResult<void> take(const SortRecord& record);
    // Closes the last filter value and term and hands the spools over.
    StorageResult<AssemblyOutput> finish() &&;

private:
    struct State;
    explicit PostingsAssembler(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

}  // namespace korvel::text_v4
