// The in-memory side of the version 4 external sort: the buffer of sort records admitted since
// the last spill, and the run slots that merge spilled runs on a binary counter (slot i holds a
// run made of 2^i spills), so every record takes part in about log2(spills) merges.
//
// The buffer stores records in fixed chunks of 24-byte slots and each distinct term once in an
// arena, so what it holds stays below what the builder accounts (48 bytes per record plus its
// term) with no regrowth copies.
#pragma once

#include <algorithm>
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

    // Copies the record in (its term only when the buffer has not seen it yet).
    void push(std::string_view term, const SortFields& fields);
    uint64_t size() const { return count_; }
    // The key bytes of the buffered records, each record counting its own term.
    uint64_t term_bytes() const { return term_bytes_; }
    // True when one more record or term would overflow the buffer's 32-bit indexes; the owner
    // spills first (only budgets of hundreds of GiB get there).
    bool full() const { return count_ >= kMaxRecords || terms_.size() >= kMaxRecords; }

    // Sorts the records, refuses two equal ones ("text v4 external sort contains duplicate
    // records"), writes them as one run in `spool_dir` and empties the buffer. None when empty.
    StorageResult<std::optional<Run>> spill(const std::string& spool_dir);

    void clear();

private:
    // A record names its term by the index of its distinct term, so a buffer of many
    // occurrences of few terms holds each term once, and the sort orders the distinct terms
    // only, then places the records by a counting pass.
    struct Slot {
        uint64_t a;
        uint32_t term;
        uint32_t position;
        uint32_t token_count;
        SortKind kind;
        int8_t sign;
    };
    struct Term {
        const char* bytes;
        uint32_t length;
        uint32_t hash;
    };
    static constexpr size_t kChunkSlots = 4096;
    static constexpr uint64_t kMaxRecords = UINT32_MAX - 1;
    static constexpr uint64_t kKinds = 4;

    uint32_t intern(std::string_view term);
    std::string_view term_of(uint32_t id) const { return {terms_[id].bytes, terms_[id].length}; }
    const Slot& slot(uint64_t i) const { return chunks_[i / kChunkSlots][i % kChunkSlots]; }

    std::vector<std::unique_ptr<Slot[]>> chunks_;
    std::vector<Term> terms_;
    std::vector<uint32_t> table_;  // open addressing: term index + 1, 0 when free
    text::TermArena arena_{64 * 1024, 4 * 1024};
    uint64_t count_ = 0;
    uint64_t term_bytes_ = 0;
};

// Runs waiting to be merged, with the counters a build reports. Counters saturate.
//
// Runs gather in tiers: a spilled run enters tier 0, and once a tier holds `fan_in` runs they
// are merged into one run of the next tier. With a fan-in of 2 this is a binary counter: tier
// i holds at most one run, made of 2^i spills. A larger fan-in (bounded by the memory a merge
// may use for its readers) reads every record fewer times.
class RunSlots {
public:
    // Merges runs (oldest first) into one.
    using MergeFn = std::function<StorageResult<Run>(std::vector<Run>)>;

    // Merges with merge_runs, `fan_in` (at least 2) runs at a time.
    RunSlots(std::string spool_dir, uint64_t record_limit, size_t fan_in = 2);
    // Merges with `merge` (runs of another record format), `fan_in` (at least 2) at a time.
    explicit RunSlots(MergeFn merge, size_t fan_in = 2) : merge_(std::move(merge)), fan_in_(std::max<size_t>(fan_in, 2)) {}

    // Adds a freshly spilled run to tier 0 and merges every tier that fills on the way up.
    StorageResult<void> add_spill(Run run);
    // Merges what the tiers hold, lowest tier first, into the one final run (none when empty).
    StorageResult<std::optional<Run>> fold() &&;
    // Merges the lowest tiers until at most `fan_in` runs remain and hands them over, for a
    // caller that merges them as it reads (that last merge is counted here).
    StorageResult<std::vector<Run>> take_final_runs() &&;

    // Which tiers hold a run, lowest first.
    std::vector<bool> occupancy() const;
    uint64_t runs_spilled() const { return runs_spilled_; }
    uint64_t run_merges() const { return run_merges_; }
    uint64_t run_bytes() const { return run_bytes_; }
    size_t fan_in() const { return fan_in_; }

private:
    void count_merge(uint64_t length);
    // Every run, lowest tier (so smallest) first, oldest first within a tier.
    std::vector<Run> take_all();
    // Merges the first `n` runs of `runs` into one, which takes their place.
    StorageResult<void> merge_front(std::vector<Run>& runs, size_t n);

    MergeFn merge_;
    size_t fan_in_ = 2;
    std::vector<std::vector<Run>> tiers_;
    uint64_t runs_spilled_ = 0, run_merges_ = 0, run_bytes_ = 0;
};

}  // namespace korvel::text_v4
