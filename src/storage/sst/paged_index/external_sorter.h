// Sorts an unbounded stream of secondary-index pairs within a memory budget. Buffers spill as
// sorted scratch runs (anonymous spool files, one CRC-32 per record); runs merge in tiers of 32
// and a final merge of at most 32 runs streams the result. Every merge step checks the calling
// thread's query deadline. One owner at a time; dropping closes (and deletes) every run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "storage/sst/paged_index/scratch_file.h"

namespace korvel {

// The refusal of a key longer than the paged format holds (ExternalSorter::push gives it as
// an invariant failure), or none.
inline constexpr std::string_view kSecondaryKeyTooLong = "secondary-index key exceeds paged wire limit";
std::optional<std::string> secondary_key_refusal(std::string_view key);

// Ascending by ordinal, then key bytes (a prefix first), then NodeId bytes.
struct SecondaryIndexPair {
    uint32_t ordinal = 0;
    std::string key;
    NodeId node_id;

    friend bool operator==(const SecondaryIndexPair&, const SecondaryIndexPair&) = default;
};
bool pair_less(const SecondaryIndexPair& a, const SecondaryIndexPair& b);

// A sorted run on disk with its record count.
struct ScratchRun {
    paged_index::ScratchFile file;
    uint64_t count = 0;
};

// The merge phase: at most one pending pair per run.
class ExternalSorterMerge {
public:
    ExternalSorterMerge(ExternalSorterMerge&&) = default;
    ExternalSorterMerge& operator=(ExternalSorterMerge&&) = default;

    // The runs being merged, in run index order (tests and diagnostics).
    std::vector<ScratchRun>& runs() { return runs_; }

private:
    friend class ExternalSorter;
    struct Pending {
        SecondaryIndexPair pair;
        size_t run = 0;
    };
    struct Greater {
        bool operator()(const Pending& a, const Pending& b) const;
    };
    // `in_sequence`: every run ends at or below where the next begins, so the runs are read one
    // after another and the heap holds one pair at most.
    ExternalSorterMerge(std::vector<ScratchRun> runs, bool in_sequence = false);
    StorageResult<void> prime();
    StorageResult<void> read_next(size_t run);

    std::vector<ScratchRun> runs_;
    std::vector<uint64_t> unread_;
    std::vector<Pending> heap_;  // a min-heap under Greater
    std::string head_buf_;
    bool in_sequence_ = false;
};

class ExternalSorter {
public:
    explicit ExternalSorter(uint64_t budget_bytes) : budget_(budget_bytes) {}
    ExternalSorter(ExternalSorter&&) = default;
    ExternalSorter& operator=(ExternalSorter&&) = default;

    // Adds one pair; may spill the buffer first and cascade tier merges.
    StorageResult<void> push(uint32_t ordinal, std::string_view key, const NodeId& node_id);
    // Spills what is buffered and prepares the final merge over at most 32 runs.
    StorageResult<ExternalSorterMerge> open_merge() &&;
    // The next pair in order, none at the end.
    static StorageResult<std::optional<SecondaryIndexPair>> next(ExternalSorterMerge& merge);

    struct Stats {
        uint64_t spills = 0;       // buffers written as runs
        uint64_t tier_merges = 0;  // merges of runs into one run
    };
    const Stats& stats() const { return stats_; }
    uint64_t buffered_bytes() const { return buffered_bytes_; }

private:
    StorageResult<void> spill();
    StorageResult<void> add_run(size_t level, ScratchRun run);
    StorageResult<ScratchRun> merge_runs(std::vector<ScratchRun> runs);

    uint64_t budget_;
    // Pairs often come already in order (a table's rows by NodeId under one label): while they
    // do, a spill needs no sort and the final merge no heap.
    bool in_order_ = true;
    std::optional<SecondaryIndexPair> last_spilled_;
    std::vector<SecondaryIndexPair> buffer_;
    uint64_t buffered_bytes_ = 0;
    std::vector<std::vector<ScratchRun>> levels_;
    Stats stats_;
};

namespace external_sorter {
inline constexpr size_t kFanIn = 32;
inline constexpr uint64_t kPairOverhead = 64;  // memory charge of a pair beyond its key
inline constexpr size_t kRecordHead = 28;
}  // namespace external_sorter

}  // namespace korvel
