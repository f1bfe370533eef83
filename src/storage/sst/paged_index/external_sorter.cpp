/*
 * Sorts secondary-index pairs within a memory budget. Pushed pairs gather in a buffer that is
 * written to a scratch file as a sorted run when the next pair would pass the budget, and runs are
 * merged in tiers as they pile up. open_merge spills the rest, reduces the runs to what one merge
 * can take and returns a merge from which next draws the pairs in order. Input that arrives sorted
 * skips the sort, and its runs may be read one after another. Each scratch record carries a
 * checksum that is tested when it is read back.
 */
#include "storage/sst/paged_index/external_sorter.h"

#include <algorithm>
#include <cstring>

#include "core/hash.h"
#include "core/little_endian.h"
#include "core/query_deadline.h"
#include "storage/sst/paged_index/paged_format.h"

namespace korvel {

using namespace external_sorter;
using paged_index::fail;
using paged_index::ScratchFile;

// The one order that the sort, the merge heap and the in-order test in push all rely on; changing
// it in one place alone would break the merge.
bool pair_less(const SecondaryIndexPair& a, const SecondaryIndexPair& b) {
    if (a.ordinal != b.ordinal) return a.ordinal < b.ordinal;
    if (int c = a.key.compare(b.key); c != 0) return c < 0;
    return a.node_id < b.node_id;
}

namespace {

// Records written to a run between two cancellation checks.
constexpr size_t kRecordsPerCheck = 4096;

// The checksum is carried from part to part, so writer and reader must feed the parts in the same
// order.
uint32_t record_crc(std::string_view ordinal_bytes, const NodeId& id, std::string_view key) {
    uint32_t c = crc32(ordinal_bytes);
    c = crc32(id.as_bytes(), c);
    return crc32(key, c);
}

// `rec` is the caller's buffer, reused from record to record.
StorageResult<void> write_record(ScratchFile& f, const SecondaryIndexPair& p, std::string& rec) {
    if (p.key.size() > 0xFFFFFFFFull) return err(fail("secondary-index scratch key exceeds u32"));
    rec.clear();
    // The record holds the ordinal at 0, the key length at 4, the node id at 8, the checksum at 24
    // and the key from 28. read_next picks the fields at these offsets, so both must change
    // together.
    le::append_u32(rec, p.ordinal);
    le::append_u32(rec, static_cast<uint32_t>(p.key.size()));
    rec.append(p.node_id.as_bytes());
    le::append_u32(rec, record_crc(std::string_view(rec.data(), 4), p.node_id, p.key));
    rec.append(p.key);
    return f.append(rec);
}

StorageError short_read() { return StorageError(IoError{0, "failed to fill whole buffer"}); }

}  // namespace

// Inverted on purpose: the standard heap keeps its largest element on top, and the merge needs the
// smallest.
bool ExternalSorterMerge::Greater::operator()(const Pending& a, const Pending& b) const {
    if (pair_less(b.pair, a.pair)) return true;
    if (pair_less(a.pair, b.pair)) return false;
    return a.run > b.run;  // equal pairs: the smaller run index comes out first
}

ExternalSorterMerge::ExternalSorterMerge(std::vector<ScratchRun> runs, bool in_sequence)
    : runs_(std::move(runs)), in_sequence_(in_sequence) {
    unread_.reserve(runs_.size());
    for (const auto& r : runs_) unread_.push_back(r.count);
}

// Must run before next, which takes an empty heap for the end of the data. Runs in sequence need
// only the first one loaded.
StorageResult<void> ExternalSorterMerge::prime() {
    if (in_sequence_) return runs_.empty() ? StorageResult<void>{} : read_next(0);
    for (size_t i = 0; i < runs_.size(); ++i) KORVEL_TRY(read_next(i));
    return {};
}

StorageResult<void> ExternalSorterMerge::read_next(size_t run) {
    ScratchFile& f = runs_[run].file;
    // The record count says the run is finished; trying to read one more byte confirms that the
    // file ends there too.
    if (unread_[run] == 0) {
        std::string one;
        if (KORVEL_TRY(f.read_exact(1, one))) return err(fail("secondary-index scratch run has trailing bytes"));
        return {};
    }
    if (!KORVEL_TRY(f.read_exact(kRecordHead, head_buf_))) return err(short_read());
    const char* h = head_buf_.data();
    const uint32_t n = le::load_u32(h + 4);
    // The checksum can only be tested once the key is in, so the length is bounded before that
    // many bytes are read.
    if (n > paged_index::kMaxKeyLen) return err(fail("secondary-index scratch key exceeds paged wire limit"));
    Pending p;
    p.run = run;
    p.pair.ordinal = le::load_u32(h);
    std::memcpy(p.pair.node_id.bytes.data(), h + 8, 16);
    const uint32_t stored = le::load_u32(h + 24);
    if (n > 0 && !KORVEL_TRY(f.read_exact(n, p.pair.key))) return err(short_read());
    if (record_crc(std::string_view(h, 4), p.pair.node_id, p.pair.key) != stored)
        return err(fail("secondary-index scratch checksum mismatch"));
    --unread_[run];
    heap_.push_back(std::move(p));
    std::push_heap(heap_.begin(), heap_.end(), Greater{});
    return {};
}

// The limit is the one read_next applies, so a key accepted here can also be read back from a run.
std::optional<std::string> secondary_key_refusal(std::string_view key) {
    if (key.size() > paged_index::kMaxKeyLen) return std::string(kSecondaryKeyTooLong);
    return std::nullopt;
}

StorageResult<void> ExternalSorter::push(uint32_t ordinal, std::string_view key, const NodeId& node_id) {
    if (auto refused = secondary_key_refusal(key)) return err(fail(*refused));
    const uint64_t charge = key.size() + kPairOverhead;
    const uint64_t would = buffered_bytes_ > UINT64_MAX - charge ? UINT64_MAX : buffered_bytes_ + charge;
    // With a budget of 100 and charges of 40, the third pair would make 120 and spills the first
    // two. An empty buffer is not spilled, so a single pair above the budget is still taken.
    if (!buffer_.empty() && would > budget_) KORVEL_TRY(spill());
    if (buffered_bytes_ > UINT64_MAX - charge) return err(fail("secondary-index sort buffer exceeds usize"));
    buffer_.push_back(SecondaryIndexPair{ordinal, std::string(key), node_id});
    buffered_bytes_ += charge;
    if (in_order_) {
        // Right after a spill the previous pair is no longer in the buffer, so the last one
        // spilled takes its place and the order is also tested across runs. Equal pairs count as
        // in order.
        const SecondaryIndexPair* before = buffer_.size() > 1 ? &buffer_[buffer_.size() - 2]
                                           : last_spilled_ ? &*last_spilled_ : nullptr;
        if (before && pair_less(buffer_.back(), *before)) in_order_ = false;
    }
    return {};
}

StorageResult<void> ExternalSorter::spill() {
    if (buffer_.empty()) return {};
    // Sorting and writing a full buffer takes tens of milliseconds: a cancel is seen after the
    // sort and every few thousand records. A cut run is dropped with the sort it belongs to;
    // the buffer is kept until the run is whole.
    if (!in_order_) std::sort(buffer_.begin(), buffer_.end(), pair_less);
    KORVEL_TRY(query_deadline::check());
    ScratchFile f = KORVEL_TRY(ScratchFile::create());
    std::string rec;
    for (size_t i = 0; i < buffer_.size(); ++i) {
        if ((i + 1) % kRecordsPerCheck == 0) KORVEL_TRY(query_deadline::check());
        KORVEL_TRY(write_record(f, buffer_[i], rec));
    }
    // Has to be saved before the buffer is cleared; once the order is broken, push no longer looks
    // at it.
    if (in_order_) last_spilled_ = buffer_.back();
    // A run lives only as long as this sort and is read back by this process: nothing to sync.
    KORVEL_TRY(f.rewind());
    ScratchRun run{std::move(f), buffer_.size()};
    buffer_.clear();
    buffered_bytes_ = 0;
    ++stats_.spills;
    return add_run(0, std::move(run));
}

// Works like carrying in a counter: with a fan-in of F, F * F spills end up as one run two levels
// up, so a record is rewritten once per level and not at each spill.
StorageResult<void> ExternalSorter::add_run(size_t level, ScratchRun run) {
    // Each level keeps at most 31 runs between pushes; a full level merges one level up.
    while (true) {
        if (levels_.size() <= level) levels_.resize(level + 1);
        levels_[level].push_back(std::move(run));
        if (levels_[level].size() < kFanIn) return {};
        std::vector<ScratchRun> full = std::move(levels_[level]);
        levels_[level].clear();
        run = KORVEL_TRY(merge_runs(std::move(full)));
        ++level;
    }
}

StorageResult<ScratchRun> ExternalSorter::merge_runs(std::vector<ScratchRun> runs) {
    uint64_t total = 0;
    for (const auto& r : runs) {
        if (total > UINT64_MAX - r.count) return err(fail("secondary-index run count exceeds u64"));
        total += r.count;
    }
    ExternalSorterMerge merge(std::move(runs));
    KORVEL_TRY(merge.prime());
    ScratchFile out = KORVEL_TRY(ScratchFile::create());
    uint64_t written = 0;
    std::string rec;
    while (auto p = KORVEL_TRY(next(merge))) {
        KORVEL_TRY(write_record(out, *p, rec));
        ++written;
    }
    // `total` also becomes the new run's record count, which read_next trusts to find the run's
    // end.
    if (written != total) return err(fail("secondary-index merge lost scratch records"));
    KORVEL_TRY(out.rewind());
    ++stats_.tier_merges;
    return ScratchRun{std::move(out), total};
}

// Uses the sorter up: its runs are moved into the merge that is returned.
StorageResult<ExternalSorterMerge> ExternalSorter::open_merge() && {
    KORVEL_TRY(spill());
    // Runs of pairs pushed in order follow one another, unless a tier merge put earlier pairs
    // in a later level.
    const bool in_sequence = in_order_ && levels_.size() <= 1;
    std::vector<ScratchRun> runs;
    for (auto& level : levels_)
        for (auto& r : level) runs.push_back(std::move(r));
    levels_.clear();
    // Several levels together can hold more runs than one merge takes. Neighbours are merged in
    // groups until they fit: with a fan-in of 4, 10 runs become 3. A single level stays below the
    // fan-in, so runs in sequence skip this loop.
    while (runs.size() > kFanIn) {
        std::vector<ScratchRun> merged;
        for (size_t at = 0; at < runs.size(); at += kFanIn) {
            std::vector<ScratchRun> group;
            for (size_t i = at; i < std::min(runs.size(), at + kFanIn); ++i) group.push_back(std::move(runs[i]));
            merged.push_back(KORVEL_TRY(merge_runs(std::move(group))));
        }
        runs = std::move(merged);
    }
    ExternalSorterMerge merge(std::move(runs), in_sequence);
    KORVEL_TRY(merge.prime());
    return merge;
}

StorageResult<std::optional<SecondaryIndexPair>> ExternalSorter::next(ExternalSorterMerge& merge) {
    KORVEL_TRY(query_deadline::check());
    if (merge.heap_.empty()) return std::optional<SecondaryIndexPair>();
    std::pop_heap(merge.heap_.begin(), merge.heap_.end(), ExternalSorterMerge::Greater{});
    ExternalSorterMerge::Pending top = std::move(merge.heap_.back());
    merge.heap_.pop_back();
    // Refilling from the run that gave the pair keeps one record of each unfinished run on the
    // heap, which is what makes the top the smallest pair left.
    KORVEL_TRY(merge.read_next(top.run));
    // A run read to its end (and checked for trailing bytes) hands over to the next one.
    if (merge.in_sequence_ && merge.heap_.empty() && top.run + 1 < merge.runs_.size())
        KORVEL_TRY(merge.read_next(top.run + 1));
    return std::optional<SecondaryIndexPair>(std::move(top.pair));
}

}  // namespace korvel
