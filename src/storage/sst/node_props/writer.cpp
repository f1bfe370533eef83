/*
 * Turns the cells of sorted names into ordered runs on disk. push_sorted streams a value into the
 * shared value spool and hands a small cell pointing at it to push_cell, which buffers cells until
 * the sort memory is used up and then calls spill. A spill writes the buffer to level 0 of
 * levels_, either extending one run per name or adding one mixed run, and full levels are merged
 * upwards through RunMerger. The grouping relies on rows having arrived in (NodeId, ordinal)
 * order. Scratch records carry a CRC that is checked when they are read back.
 */
#include "storage/sst/node_props/writer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/hash.h"
#include "core/query_deadline.h"
#include "storage/sst/node_props/value_codec.h"

namespace korvel {

using node_property_pages::corrupt;
using property_pages::SpoolBuffer;

namespace {
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kScratchHead = 52;
constexpr size_t kRunReadBuffer = 8192;
}  // namespace

// std::string compares chars as unsigned bytes, so the name order does not depend on the sign of
// char. Two cells that compare equal both ways share name, node and ordinal.
bool cell_less(const NodePropertyCell& a, const NodePropertyCell& b) {
    if (int c = a.name.compare(b.name); c != 0) return c < 0;
    if (a.node_id != b.node_id) return a.node_id < b.node_id;
    return a.ordinal < b.ordinal;
}

namespace property_pages {

// Appends to `out` without clearing it, so offsets count from `start`. Layout: name length at 0,
// node id at 4, ordinal at 20, flags at 28, three zero bytes at 29, value offset at 32, value
// length at 40, value CRC at 44, record CRC at 48, name from 52. read_scratch_record uses the same
// offsets, so both must change together.
void encode_scratch_record(const NodePropertyCell& c, std::string& out) {
    const size_t start = out.size();
    npp::put_le(out, c.name.size(), 4);
    out.append(c.node_id.as_bytes());
    npp::put_le(out, c.ordinal, 8);
    npp::put_le(out, c.flags, 1);
    npp::put_le(out, 0, 3);
    npp::put_le(out, c.value_offset, 8);
    npp::put_le(out, c.value_length, 4);
    npp::put_le(out, c.value_crc32, 4);
    // The CRC of the first 48 bytes seeds the CRC of the name, giving one checksum over both
    // without joining them. It has to be taken before its own four bytes are appended.
    const uint32_t crc = crc32(c.name, crc32(std::string_view(out).substr(start, 48)));
    npp::put_le(out, crc, 4);
    out.append(c.name);
}

// The record count, not the end of the file, decides when a run is finished. The count drops only
// after a record has passed its checks, so it must match what was written.
StorageResult<std::optional<NodePropertyCell>> read_scratch_record(NodePropertyRun& run) {
    if (run.records == 0) return std::optional<NodePropertyCell>();
    thread_local std::string head;  // one allocation per thread, not per record
    head.clear();
    KORVEL_TRY(run.file.read_exact(kScratchHead, head));
    NodePropertyCell c;
    const uint64_t name_len = npp::get_le(head, 0, 4);
    c.node_id = npp::get_node_id(head, 4);
    c.ordinal = npp::get_le(head, 20, 8);
    c.flags = static_cast<uint8_t>(head[28]);
    c.value_offset = npp::get_le(head, 32, 8);
    c.value_length = static_cast<uint32_t>(npp::get_le(head, 40, 4));
    c.value_crc32 = static_cast<uint32_t>(npp::get_le(head, 44, 4));
    const bool zero_ok = head[29] == 0 && head[30] == 0 && head[31] == 0;
    // Checked before the name is read, so a damaged length cannot ask for more than 65535 bytes. A
    // null cell (flags 0) must have zero length and CRC, while its offset may be nonzero because
    // push_sorted stores the spool position there. A cell with a value must have at least one
    // byte.
    if (name_len == 0 || name_len > 65535 || c.flags > 1 || !zero_ok ||
        (c.flags == 0 && (c.value_length != 0 || c.value_crc32 != 0)) ||
        (c.flags == 1 && c.value_length == 0))
        return err(corrupt("node property scratch record flags invalid"));
    KORVEL_TRY(run.file.read_exact(static_cast<size_t>(name_len), c.name));
    if (crc32(c.name, crc32(std::string_view(head).substr(0, 48))) != npp::get_le(head, 48, 4))
        return err(corrupt("node property scratch record CRC mismatch"));
    --run.records;
    return std::optional<NodePropertyCell>(std::move(c));
}

StorageResult<RunMerger> RunMerger::open(std::vector<NodePropertyRun> runs) {
    RunMerger m;
    m.runs_ = std::move(runs);
    for (size_t i = 0; i < m.runs_.size(); ++i) {
        // Writing may have left the file positioned at its end, so every run is rewound before its
        // first record is read. A run with no records puts no head in the heap.
        m.runs_[i].file.rewind();
        auto first = KORVEL_TRY(read_scratch_record(m.runs_[i]));
        if (first) m.push(Head{std::move(*first), i});
    }
    return m;
}

namespace {
// Heap order: greater-than, so std::push_heap keeps the smallest (cell, run) on top.
bool head_greater(const NodePropertyCell& a, size_t ra, const NodePropertyCell& b, size_t rb) {
    // Equal cells fall back to the run index, so the lower-numbered run comes out first and the
    // merge order is fully determined.
    if (cell_less(b, a)) return true;
    if (cell_less(a, b)) return false;
    return ra > rb;
}
}  // namespace

// push and pop must use the same comparison, or the heap order that both rely on breaks.
void RunMerger::push(Head h) {
    heap_.push_back(std::move(h));
    std::push_heap(heap_.begin(), heap_.end(), [](const Head& a, const Head& b) {
        return head_greater(a.cell, a.run, b.cell, b.run);
    });
}

RunMerger::Head RunMerger::pop() {
    std::pop_heap(heap_.begin(), heap_.end(), [](const Head& a, const Head& b) {
        return head_greater(a.cell, a.run, b.cell, b.run);
    });
    Head h = std::move(heap_.back());
    heap_.pop_back();
    return h;
}

// Takes the smallest head and refills the heap from the run it came from, so the heap holds at
// most one cell per run. If the refill fails, the error is returned in place of the popped cell.
StorageResult<std::optional<NodePropertyCell>> RunMerger::next() {
    if (heap_.empty()) return std::optional<NodePropertyCell>();
    Head h = pop();
    auto more = KORVEL_TRY(read_scratch_record(runs_[h.run]));
    if (more) push(Head{std::move(*more), h.run});
    return std::optional<NodePropertyCell>(std::move(h.cell));
}

namespace {
// `next` appends one encoded record to the string it is given and returns true, or returns false
// at the end. `records` is stored in the run up front, so it must equal the number of records
// `next` yields: readers stop at that count.
StorageResult<NodePropertyRun> write_run(uint64_t records,
                                         const std::function<StorageResult<bool>(std::string&)>& next) {
    NodePropertyRun run{KORVEL_TRY(SpoolBuffer::create(kRunReadBuffer)), records};
    std::string rec;
    // A run can hold a whole sort budget of cells: cancellation is tested every 4,096 of them.
    uint64_t written = 0;
    while (true) {
        if ((++written & 4095u) == 0) KORVEL_TRY(query_deadline::check());
        rec.clear();
        if (!KORVEL_TRY(next(rec))) break;
        KORVEL_TRY(run.file.append(rec));
    }
    // Written out, not synced: a scratch run is anonymous and gone after a crash anyway, so a
    // sync per run would only make the sort wait on the disk.
    KORVEL_TRY(run.file.flush());
    run.file.rewind();
    return run;
}
}  // namespace

StorageResult<NodePropertyRun> merge_runs(std::vector<NodePropertyRun> runs) {
    // The total is summed before the runs are moved into the merger, because opening it already
    // reads a record from each run and lowers its count.
    uint64_t total = 0;
    for (const auto& r : runs) {
        if (total > kU64Max - r.records)
            return err(StorageError::invariant("node property run count exceeds u64"));
        total += r.records;
    }
    RunMerger merger = KORVEL_TRY(RunMerger::open(std::move(runs)));
    return write_run(total, [&](std::string& rec) -> StorageResult<bool> {
        auto cell = KORVEL_TRY(merger.next());
        if (!cell) return false;
        encode_scratch_record(*cell, rec);
        return true;
    });
}

}  // namespace property_pages

StorageResult<NodePropertyPagesWriter> NodePropertyPagesWriter::create(
    const NodePropertyLimits& limits, const npp::Uuid& object_uuid) {
    KORVEL_TRY(limits.validate());
    return NodePropertyPagesWriter(limits, object_uuid);
}

// A merge keeps one cell per run in memory, so budget / largest is how many runs fit. With a
// budget of 1000, a largest cell of 300 gives 3, one of 400 gives 2, and one of 10 gives 100,
// capped to 32. The result can shrink as larger cells arrive.
size_t NodePropertyPagesWriter::fan_in() const {
    if (largest_cell_bytes_ == 0) return 32;
    uint64_t f = sort_budget_bytes_ / largest_cell_bytes_;
    if (f < 3) f = 2;
    return static_cast<size_t>(std::min<uint64_t>(f, 32));
}

std::vector<size_t> NodePropertyPagesWriter::run_levels() const {
    std::vector<size_t> out;
    for (const auto& l : levels_) out.push_back(l.size());
    return out;
}

// Created on first use, so null cells alone never open a value spool.
StorageResult<void> NodePropertyPagesWriter::ensure_value_spool() {
    if (!values_) values_.emplace(KORVEL_TRY(SpoolBuffer::create()));
    return {};
}

StorageResult<void> NodePropertyPagesWriter::push_sorted(std::string_view name, const NodeId& node_id,
                                                         uint64_t ordinal, const Value& value,
                                                         uint64_t measured) {
    NodePropertyCell cell;
    cell.node_id = node_id;
    cell.ordinal = ordinal;
    if (value.is_null()) {
        // A null cell records the current spool position, or 0 before a spool exists, and keeps
        // zero length, CRC and flags, as read_scratch_record demands.
        cell.value_offset = values_ ? values_->length() : 0;
    } else {
        KORVEL_TRY(ensure_value_spool());
        const uint64_t start = values_->length();
        uint32_t crc = 0;
        const uint64_t written = KORVEL_TRY(property_pages::stream_value(
            value, [&](std::string_view chunk) -> StorageResult<void> {
                // The value arrives in chunks, so the CRC is carried from one to the next and ends
                // up covering the whole encoding.
                crc = crc32(chunk, crc);
                return values_->append(chunk);
            }));
        if (written != measured)
            return err(StorageError::invariant("streamed node property Value wrote " +
                                               std::to_string(written) + " bytes, measured " +
                                               std::to_string(measured)));
        // Rules out wrapping in the sum below. There, a value of 40 bytes starting at 100 must
        // leave the spool exactly 140 long, or the cell would point at the wrong bytes.
        if (start > kU64Max - measured)
            return err(StorageError::invariant("node property value extent exceeds u64"));
        if (start + measured != values_->length())
            return err(StorageError::invariant(
                "node property value spool position disagrees with its extent"));
        cell.value_offset = start;
        cell.value_length = static_cast<uint32_t>(measured);
        cell.value_crc32 = crc;
        cell.flags = 1;
    }
    cell.name = std::string(name);
    return push_cell(std::move(cell));
}

StorageResult<void> NodePropertyPagesWriter::push_cell(NodePropertyCell cell) {
    // take_row refused the names whose cells the two-way merge could not hold.
    const uint64_t r = cell.retained_bytes();
    // The sum saturates instead of wrapping, so an overflow also counts as over budget. Spilling
    // comes before the new cell is added: with 1000 bytes available and 4-byte names (100 each),
    // ten cells fit and the eleventh spills those ten first. An empty buffer takes its cell
    // without this test. The size cap keeps buffer indexes within the u32 used by sorted_by_name.
    const uint64_t sum = buffered_bytes_ > kU64Max - r ? kU64Max : buffered_bytes_ + r;
    if (!buffer_.empty() && (sum > sort_budget_bytes_ - direct_reserved_bytes_ || buffer_.size() >= std::numeric_limits<uint32_t>::max()))
        KORVEL_TRY(spill());
    if (buffered_bytes_ > kU64Max - r)
        return err(StorageError::invariant("node property sort memory exceeds usize"));
    buffered_bytes_ += r;
    buffer_.push_back(std::move(cell));
    largest_cell_bytes_ = std::max(largest_cell_bytes_, r);
    peak_buffered_bytes_ = std::max(peak_buffered_bytes_, buffered_bytes_);
    return count_cell();
}

StorageResult<void> NodePropertyPagesWriter::count_cell() {
    if (cell_count_ == kU64Max)
        return err(StorageError::invariant("node property cell count exceeds u64"));
    ++cell_count_;
    return {};
}

// The keys are views into the names in buffer_, so the map is valid only while buffer_ is
// unchanged. Cells b, a, b in the buffer give a: [1] and b: [0, 2].
std::map<std::string_view, std::vector<uint32_t>> NodePropertyPagesWriter::sorted_by_name() const {
    // Rows arrive in (NodeId, ordinal) order, so within one name the arrival order is the cell
    // order: grouping by name sorts the buffer.
    std::map<std::string_view, std::vector<uint32_t>> out;
    for (size_t i = 0; i < buffer_.size(); ++i) out[buffer_[i].name].push_back(static_cast<uint32_t>(i));
    return out;
}

StorageResult<void> NodePropertyPagesWriter::spill() {
    if (buffer_.empty()) return {};
    // Scratch records store the name length in four bytes, so a longer name is refused before
    // anything is written.
    for (const auto& c : buffer_)
        if (c.name.size() > std::numeric_limits<uint32_t>::max())
            return err(StorageError::invariant("node property name exceeds u32"));
    const auto by_name = sorted_by_name();
    if (levels_.empty()) levels_.emplace_back();
    if (streaming_) {
        // A run per name holds a file open per name: once this spill's names would reach a
        // merge's fan-in, the spill is one run like any other, however many names one row has.
        size_t fresh = 0;
        for (const auto& entry : by_name) fresh += stream_of_.count(std::string(entry.first)) == 0 ? 1 : 0;
        // With a fan-in of 32 and 30 runs at level 0, one new name keeps streaming (31), while two
        // reach 32 and end it. The existing per-name runs stay in level 0 as ordinary sorted runs.
        if (levels_[0].size() + fresh >= fan_in()) {
            streaming_ = false;
            stream_of_.clear();
        }
    }
    if (streaming_) {
        // Each name's cells of this spill come after its earlier ones in cell order, so they
        // extend that name's run.
        std::string rec;
        for (const auto& [name, cells] : by_name) {
            // A new name gets the index its run is about to take in level 0, so the run must be
            // appended before the index is used.
            auto [at, fresh] = stream_of_.try_emplace(std::string(name), levels_[0].size());
            if (fresh) levels_[0].push_back(NodePropertyRun{KORVEL_TRY(SpoolBuffer::create(kRunReadBuffer)), 0});
            NodePropertyRun& run = levels_[0][at->second];
            for (uint32_t i : cells) {
                rec.clear();
                property_pages::encode_scratch_record(buffer_[i], rec);
                KORVEL_TRY(run.file.append(rec));
                ++run.records;
            }
            KORVEL_TRY(run.file.flush());
        }
    } else {
        auto name = by_name.begin();
        size_t i = 0;
        NodePropertyRun run = KORVEL_TRY(property_pages::write_run(
            buffer_.size(), [&](std::string& rec) -> StorageResult<bool> {
                // Moves to the next name once the current one's indexes are used up. Every name
                // has at least one index, so the callback yields exactly buffer_.size() records.
                while (name != by_name.end() && i == name->second.size()) {
                    ++name;
                    i = 0;
                }
                if (name == by_name.end()) return false;
                property_pages::encode_scratch_record(buffer_[name->second[i++]], rec);
                return true;
            }));
        levels_[0].push_back(std::move(run));
    }
    // The buffer is cleared only after the runs are written, since by_name's keys point into it.
    buffer_.clear();
    buffered_bytes_ = 0;
    // Cascade: a full level merges into one run of the next, keeping open files logarithmic.
    for (size_t level = 0; level < levels_.size(); ++level) {
        const size_t f = fan_in();
        // With a fan-in of 32, the 32nd run at level 0 becomes one run at level 1, and 32 of those
        // become one at level 2. The loop stops at the first level that is not full.
        if (levels_[level].size() < f) break;
        // stream_of_ holds positions in level 0, which the erase below shifts, so per-name runs
        // cannot be extended after this.
        if (level == 0) {
            streaming_ = false;
            stream_of_.clear();
        }
        std::vector<NodePropertyRun> group;
        for (size_t k = 0; k < f; ++k) group.push_back(std::move(levels_[level][k]));
        levels_[level].erase(levels_[level].begin(), levels_[level].begin() + static_cast<ptrdiff_t>(f));
        NodePropertyRun merged = KORVEL_TRY(property_pages::merge_runs(std::move(group)));
        if (level + 1 == levels_.size()) levels_.emplace_back();
        levels_[level + 1].push_back(std::move(merged));
    }
    return {};
}

// The files keep the order of `parts`, since the object is their concatenation.
SpooledObject NodePropertyPagesBuilt::into_spooled_object() && {
    SpooledObject o;
    for (auto& p : parts) o.files.push_back(std::move(p.file));
    o.len = object_length;
    parts.clear();
    return o;
}

}  // namespace korvel
