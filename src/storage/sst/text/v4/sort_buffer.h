// The in-memory side of the version 4 external sort: the buffer of sort records admitted since
// the last spill, and the run slots that merge spilled runs on a binary counter (slot i holds a
// run made of 2^i spills), so every record takes part in about log2(spills) merges.
//
// The buffer stores records in fixed chunks and their terms in an arena, so what it holds stays
// close to what the builder accounts (48 bytes per record plus its term) with no regrowth copies.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "storage/sst/text/term_arena.h"
#include "storage/sst/text/v4/run_file.h"

namespace korvel::text_v4 {

class SortBuffer {
public:
    SortBuffer() = default;
    SortBuffer(SortBuffer&&) = default;
    SortBuffer& operator=(SortBuffer&&) = default;

    // Copies the record in.
    void push(std::string_view term, const SortFields& fields);
    uint64_t size() const { return count_; }
    uint64_t term_bytes() const { return term_bytes_; }

    // Sorts the records, refuses two equal ones ("text v4 external sort contains duplicate
    // records"), writes them as one run in `spool_dir` and empties the buffer. None when empty.
    StorageResult<std::optional<Run>> spill(const std::string& spool_dir);

    void clear();

private:
    struct Slot {
        uint64_t a;
        const char* term;
        uint32_t term_len;
        uint32_t position;
        uint32_t token_count;
        SortKind kind;
        int8_t sign;
    };
    static constexpr size_t kChunkSlots = 4096;

    std::vector<std::unique_ptr<Slot[]>> chunks_;
    text::TermArena arena_{64 * 1024, 4 * 1024};
    uint64_t count_ = 0;
    uint64_t term_bytes_ = 0;
};

// Runs waiting to be merged, with the counters a build reports. Counters saturate.
class RunSlots {
public:
    // Merges two runs (the first argument is the older one) into one.
    using MergeFn = std::function<StorageResult<Run>(Run, Run)>;

    // Merges with merge_runs.
    RunSlots(std::string spool_dir, uint64_t record_limit);
    // Merges with `merge` (runs of another record format).
    explicit RunSlots(MergeFn merge) : merge_(std::move(merge)) {}

    // Carries a freshly spilled run up the slots, merging with each occupied one on the way
    // (the slot's run first).
    StorageResult<void> add_spill(Run run);
    // Merges what the slots hold, lowest slot first, into the one final run (none when empty).
    StorageResult<std::optional<Run>> fold() &&;

    // Which slots hold a run, lowest first.
    std::vector<bool> occupancy() const;
    uint64_t runs_spilled() const { return runs_spilled_; }
    uint64_t run_merges() const { return run_merges_; }
    uint64_t run_bytes() const { return run_bytes_; }

private:
    void count_merge(uint64_t length);

    MergeFn merge_;
    std::vector<std::optional<Run>> slots_;
    uint64_t runs_spilled_ = 0, run_merges_ = 0, run_bytes_ = 0;
};

}  // namespace korvel::text_v4
