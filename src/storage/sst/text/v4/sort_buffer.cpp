/*
 * Collects records in memory, writes them out as sorted runs and merges those runs in tiers.
 * SortBuffer::push keeps each record in a slot that names its term by an interned id, so spill can
 * compare the distinct terms once and then place slots by integer rank. A successful spill empties
 * the buffer for the next round. RunSlots::add_spill takes the runs and merges a tier as soon as
 * it holds fan_in_ of them. At the end, fold reduces everything to at most one run, while
 * take_final_runs stops at fan_in_ runs.
 */
#include "storage/sst/text/v4/sort_buffer.h"
#include "storage/sst/text/v4/errors.h"

#include <algorithm>
#include <cstring>

#include "core/query_deadline.h"
#include "core/saturating.h"
#include "storage/sst/text/checked_sort.h"

namespace korvel::text_v4 {

// Open addressing with linear probing. A table entry is the term id plus one, so zero means free,
// and the size is a power of two from 1024 up, so the mask can replace a modulo. At least half the
// entries stay free, which guarantees that probing ends: 512 terms fit in 1024 entries, and the
// next call doubles the table.
uint32_t SortBuffer::intern(std::string_view term) {
    const uint32_t hash = static_cast<uint32_t>(std::hash<std::string_view>{}(term));
    if (table_.size() < 2 * (terms_.size() + 1)) {
        // Grow at half load and place every known term again by its kept hash.
        std::vector<uint32_t> grown(std::max<size_t>(1024, 2 * table_.size()), 0);
        const size_t mask = grown.size() - 1;
        for (uint32_t id = 0; id < terms_.size(); ++id) {
            size_t at = terms_[id].hash & mask;
            while (grown[at] != 0) at = (at + 1) & mask;
            grown[at] = id + 1;
        }
        table_ = std::move(grown);
    }
    const size_t mask = table_.size() - 1;
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
        const uint32_t held = table_[at];
        if (held == 0) {
            const auto id = static_cast<uint32_t>(terms_.size());
            terms_.push_back({arena_.store(term), static_cast<uint32_t>(term.size()), hash});
            table_[at] = id + 1;
            return id;
        }
        // Hash and length are compared first to avoid most byte comparisons. An empty term skips
        // memcmp, since its data pointer may be null.
        const Term& t = terms_[held - 1];
        if (t.hash == hash && t.length == term.size() &&
            (term.empty() || std::memcmp(t.bytes, term.data(), term.size()) == 0)) {
            return held - 1;
        }
    }
}

void SortBuffer::push(std::string_view term, const SortFields& f) {
    const size_t chunk = count_ / kChunkSlots;
    // The new slots are uninitialized, so push must assign each field that is read later. Adding a
    // chunk does not move the slots of earlier ones.
    if (chunk == chunks_.size()) chunks_.push_back(std::make_unique_for_overwrite<Slot[]>(kChunkSlots));
    Slot& s = chunks_[chunk][count_ % kChunkSlots];
    s.a = f.a;
    s.term = intern(term);
    s.position = f.position;
    s.token_count = f.token_count;
    s.kind = f.kind;
    s.sign = f.sign;
    ++count_;
    // Counts the term's length for each record, including repeats of a term already interned.
    term_bytes_ += term.size();
}

// Terms and table must be emptied together, because table entries are ids into terms_. The next
// intern finds a table of size zero and builds a new one.
void SortBuffer::clear() {
    chunks_.clear();
    terms_ = {};
    table_ = {};
    arena_.clear();
    count_ = 0;
    term_bytes_ = 0;
}

StorageResult<std::optional<Run>> SortBuffer::spill(const std::string& spool_dir) {
    if (count_ == 0) return std::optional<Run>();
    // A spill cut at one of its checks leaves the buffer as it was (its owner is then dropped).
    // The distinct terms in order: by their first eight bytes (big-endian, zero-padded), then
    // whole. Terms are distinct, so no two compare equal.
    const auto term_count = static_cast<uint32_t>(terms_.size());
    std::vector<std::pair<uint64_t, uint32_t>> sorted(term_count);
    for (uint32_t id = 0; id < term_count; ++id) {
        const Term& t = terms_[id];
        uint64_t prefix = 0;
        // "ab" becomes 0x6162000000000000, so integer order equals byte order. The cast keeps
        // bytes from 0x80 up from being sign-extended. Terms equal in their first eight bytes, or
        // differing only by trailing zero bytes there, need the full comparison below.
        for (uint32_t b = 0; b < 8; ++b) prefix = (prefix << 8) | (b < t.length ? static_cast<uint8_t>(t.bytes[b]) : 0);
        sorted[id] = {prefix, id};
    }
    // Up to millions of distinct terms: sorted with checks between pieces.
    KORVEL_TRY(text::sort_checked(sorted, [&](const auto& x, const auto& y) {
        if (x.first != y.first) return x.first < y.first;
        return term_of(x.second) < term_of(y.second);
    }));
    // Records by (term rank, kind) with a counting pass, keeping push order within a group.
    std::vector<uint32_t> rank(term_count);
    // Inverts the sorted list: if id 2 sorts first, rank[2] is 0.
    for (uint32_t r = 0; r < term_count; ++r) rank[sorted[r].second] = r;
    auto group_of = [&](const Slot& s) { return uint64_t{rank[s.term]} * kKinds + static_cast<uint8_t>(s.kind); };
    const uint64_t groups = uint64_t{term_count} * kKinds;
    std::vector<uint32_t> bucket(groups + 1, 0);
    // Counts are stored one place to the right, so the running sum makes bucket[g] the start and
    // bucket[g + 1] the end of group g. Sizes 2, 0, 3 give 0, 2, 2, 5.
    for (uint64_t i = 0; i < count_; ++i) ++bucket[group_of(slot(i)) + 1];
    for (uint64_t g = 0; g < groups; ++g) bucket[g + 1] += bucket[g];
    std::vector<uint32_t> order(count_);
    {
        // Placing slots advances the start offsets, so it works on a copy; the write loop still
        // needs bucket unchanged.
        std::vector<uint32_t> next(bucket.begin(), bucket.end() - 1);
        for (uint64_t i = 0; i < count_; ++i) order[next[group_of(slot(i))]++] = static_cast<uint32_t>(i);
    }
    rank = {};
    // A builder admits the records of a term and kind in order (df changes by mutation,
    // occurrences by document and position, filter members by document); only a group that is
    // not yet in order is sorted.
    auto fields = [&](uint32_t i) {
        const Slot& s = slot(i);
        return SortFields{s.kind, s.sign, s.position, s.token_count, s.a};
    };
    KORVEL_TRY(query_deadline::check());
    RunWriter writer = KORVEL_TRY(RunWriter::create(spool_dir));
    uint64_t next_check = kRecordsPerCheck;
    for (uint64_t g = 0; g < groups; ++g) {
        const auto first = order.begin() + bucket[g], last = order.begin() + bucket[g + 1];
        // bucket[g] is the number of records in earlier groups, so the deadline is checked by
        // records written and not once for each small group.
        if (bucket[g] >= next_check) {
            KORVEL_TRY(query_deadline::check());
            next_check = bucket[g] + kRecordsPerCheck;
        }
        bool ordered = true;
        for (auto it = first + 1; it < last && ordered; ++it) {
            const auto c = compare_fields(fields(*(it - 1)), fields(*it));
            if (c == 0) return err(StorageError::invariant("text v4 external sort contains duplicate records"));
            ordered = c < 0;
        }
        if (!ordered) {
            std::sort(first, last, [&](uint32_t x, uint32_t y) { return compare_fields(fields(x), fields(y)) < 0; });
            // The first scan stops at the first descent and sees only neighbours: in 5, 3, 5 it
            // misses the duplicate. Sorting brings equal records together, so a second scan finds
            // it.
            for (auto it = first + 1; it < last; ++it) {
                if (compare_fields(fields(*(it - 1)), fields(*it)) == 0) {
                    return err(StorageError::invariant("text v4 external sort contains duplicate records"));
                }
            }
        }
        const std::string_view term = term_of(sorted[g / kKinds].second);
        for (auto it = first; it < last; ++it) KORVEL_TRY(writer.encode_record(term, fields(*it)));
    }
    order = {};
    sorted = {};
    bucket = {};
    // The term views point into the buffer's storage, so clearing must wait until the last record
    // is encoded. It precedes write_run, so a failure there leaves the buffer empty.
    clear();
    return std::optional<Run>(KORVEL_TRY(std::move(writer).write_run()));
}

// A fan-in below 2 is raised to 2: with 1, each lone run would count as a full tier and add_spill
// would carry it upward forever.
RunSlots::RunSlots(std::string spool_dir, uint64_t record_limit, size_t fan_in)
    : merge_([dir = std::move(spool_dir), record_limit](std::vector<Run> runs) {
          return merge_runs(std::move(runs), dir, record_limit);
      }),
      fan_in_(std::max<size_t>(fan_in, 2)) {}

void RunSlots::count_merge(uint64_t length) {
    run_merges_ = saturating_inc(run_merges_);
    run_bytes_ = saturating_add(run_bytes_, length);
}

// Works like a counter with carry: with a fan-in of 4, the fourth spill turns tier 0 into one run
// in tier 1, and the sixteenth reaches tier 2. run_bytes_ grows by each spill and again by each
// merged run.
StorageResult<void> RunSlots::add_spill(Run run) {
    runs_spilled_ = saturating_inc(runs_spilled_);
    run_bytes_ = saturating_add(run_bytes_, run.length);
    for (size_t i = 0;; ++i) {
        if (i == tiers_.size()) tiers_.emplace_back();
        tiers_[i].push_back(std::move(run));
        if (tiers_[i].size() < fan_in_) return {};
        std::vector<Run> full = std::move(tiers_[i]);
        tiers_[i].clear();
        run = KORVEL_TRY(merge_(std::move(full)));
        count_merge(run.length);
    }
}

std::vector<Run> RunSlots::take_all() {
    std::vector<Run> all;
    for (auto& tier : tiers_) {
        for (Run& run : tier) all.push_back(std::move(run));
        tier.clear();
    }
    return all;
}

// Needs n to be at most runs.size(). The merged run returns to the front, so the next call merges
// it again with its successors.
StorageResult<void> RunSlots::merge_front(std::vector<Run>& runs, size_t n) {
    std::vector<Run> front(std::make_move_iterator(runs.begin()), std::make_move_iterator(runs.begin() + n));
    runs.erase(runs.begin(), runs.begin() + n);
    Run merged = KORVEL_TRY(merge_(std::move(front)));
    count_merge(merged.length);
    runs.insert(runs.begin(), std::move(merged));
    return {};
}

StorageResult<std::optional<Run>> RunSlots::fold() && {
    // The accumulated run first, then the next ones: with a fan-in of 2 the slot-by-slot fold.
    std::vector<Run> runs = take_all();
    while (runs.size() > 1) KORVEL_TRY(merge_front(runs, std::min(fan_in_, runs.size())));
    if (runs.empty()) return std::optional<Run>();
    return std::optional<Run>(std::move(runs.front()));
}

StorageResult<std::vector<Run>> RunSlots::take_final_runs() && {
    // Each pass removes fan_in_ - 1 runs: with a fan-in of 4, nine runs become six and then three.
    std::vector<Run> runs = take_all();
    while (runs.size() > fan_in_) KORVEL_TRY(merge_front(runs, fan_in_));
    // Counts one more merge for the runs handed back unmerged; run_bytes_ gets nothing for it.
    if (runs.size() > 1) run_merges_ = saturating_inc(run_merges_);
    return runs;
}

// Entry i tells whether tier i holds runs: with a fan-in of 2, three spills give true, true and a
// fourth gives false, false, true.
std::vector<bool> RunSlots::occupancy() const {
    std::vector<bool> out;
    for (const auto& tier : tiers_) out.push_back(!tier.empty());
    return out;
}

}  // namespace korvel::text_v4
