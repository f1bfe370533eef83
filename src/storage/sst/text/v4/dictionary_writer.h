// The last two stages of a version 4 build: the dictionary writer packs the term spool's
// directory entries into compressed dictionary blocks and returns the sparse dictionary; the
// filter writer checks every filter posting of the filter spool and writes it as a compressed
// block, returning the filter directory. Both append after what the output already holds and
// keep only bounded metadata (the resident budget) in memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "storage/sst/paged_index/scratch_file.h"
#include "storage/sst/text/v4/postings_assembler.h"
#include "storage/sst/text/v4/segment_format.h"

namespace korvel::text_v4 {

struct DictionaryOutput {
    std::vector<TextV4DictionaryBlockRef> sparse_dictionary;
    uint64_t largest_block = 0;
    uint64_t resident_bytes = 0;
};

// Consumes the term spool (records: u32 length, u32 CRC-32, encoded entry) of `term_count`
// entries; at most `block_cardinality` entries and `block_workspace` bytes per block.
StorageResult<DictionaryOutput> write_dictionary(paged_index::ScratchFile& output, paged_index::ScratchFile term_spool,
                                                 uint64_t term_count, uint64_t block_cardinality, int zstd_level,
                                                 uint64_t block_workspace, uint64_t resident_budget);

struct FilterOutput {
    std::vector<FilterPropertyRef> directory;  // one per advertised property, values in order
    uint64_t largest_raw_posting = 0;
    uint64_t resident_bytes = 0;
};

// Consumes the filter spool. `advertised` is sorted and duplicate-free and must name every
// property of `directory` (and none the assembler dropped); each gets an entry, also without
// values.
StorageResult<FilterOutput> write_filters(paged_index::ScratchFile& output, paged_index::ScratchFile filter_spool,
                                          const std::vector<FilterPostingRef>& directory,
                                          const std::vector<std::string>& advertised, uint64_t doc_count,
                                          uint64_t build_budget, int zstd_level);

}  // namespace korvel::text_v4
