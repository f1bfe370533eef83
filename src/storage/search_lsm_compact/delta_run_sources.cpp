/*
 * Opens the source tables of a DeltaRun and merges them by NodeId through a hand-written binary
 * heap. Opening loads the first page of each table and puts its first key on the heap; reconciling
 * then pops keys, advances the cursor each came from, and pushes that cursor's next key. The
 * cursors, heap and counters live in the DeltaRunMerge, so successive calls carry on where the
 * last batch ended. The remaining functions check and pin source objects, describe the merged
 * output, and format values for messages.
 */
#include "storage/search_lsm_compact/delta_run_sources.h"

#include <cstdio>

#include "storage/cache/range_source.h"
#include "storage/compact/object_names.h"
#include "storage/paths.h"

namespace korvel::search_lsm_compact {

namespace {

// The source index breaks ties, so equal NodeIds leave the heap in source order and the merge is
// deterministic.
bool key_less(const NodeId& a, uint64_t sa, const NodeId& b, uint64_t sb) {
    if (a.bytes != b.bytes) return a.bytes < b.bytes;
    return sa < sb;
}

// A reconciliation failure of the records themselves: damage across the sources' tables.
StorageError version_conflict(std::string_view message) {
    // The Invariant error is built only for its message text; what the caller sees is corruption
    // reported under kVersionTables.
    return StorageError::corrupted(kVersionTables, StorageError::invariant(message).message());
}

}  // namespace

std::string object_location(const NamespacePaths& paths, const std::string& relative) {
    return paths.join({}) + "/" + paths::to_key(relative);
}

StorageResult<std::shared_ptr<const ByteSource>> verify_source_head(const NamespaceStore& ns,
                                                                    const SstDescriptor& descriptor) {
    const std::string location = object_location(ns.paths, descriptor.path);
    auto meta = ns.store->head(location);
    if (!meta) return err(StorageError(std::move(meta).error()));
    // Checked before pinning, and the pin is made from this same HEAD result, so later ranged
    // reads concern the object whose size was compared here.
    if (meta->location != location || meta->size != descriptor.size_bytes) {
        return err(StorageError::corrupted(
            location, "Search-LSM compaction source HEAD disagrees with descriptor (location=" + meta->location +
                          ", size=" + std::to_string(meta->size) +
                          ", expected_size=" + std::to_string(descriptor.size_bytes) + ")"));
    }
    auto pinned = KORVEL_TRY(RangeCache::pinned_source(ns.store, *meta));
    return std::shared_ptr<const ByteSource>(std::make_shared<const PinnedByteSource>(std::move(pinned)));
}

// Appends the key and sifts it up while it is less than its parent; the parent of slot 4 is (4 -
// 1) / 2 = 1.
void DeltaRunMerge::push(Key key) {
    heap_.push_back(key);
    size_t i = heap_.size() - 1;
    while (i > 0) {
        const size_t parent = (i - 1) / 2;
        if (!key_less(heap_[i].id, heap_[i].source, heap_[parent].id, heap_[parent].source)) break;
        std::swap(heap_[i], heap_[parent]);
        i = parent;
    }
}

// The heap must not be empty; the callers test that first. The last key replaces the root and
// sinks below the lesser of its children, 2i + 1 and 2i + 2, until neither is smaller. With a
// single key the heap is simply left empty and the loop ends at its first check.
DeltaRunMerge::Key DeltaRunMerge::pop() {
    Key top = heap_.front();
    heap_.front() = heap_.back();
    heap_.pop_back();
    size_t i = 0;
    while (true) {
        const size_t l = 2 * i + 1, r = l + 1;
        size_t least = i;
        if (l < heap_.size() && key_less(heap_[l].id, heap_[l].source, heap_[least].id, heap_[least].source)) least = l;
        if (r < heap_.size() && key_less(heap_[r].id, heap_[r].source, heap_[least].id, heap_[least].source)) least = r;
        if (least == i) break;
        std::swap(heap_[i], heap_[least]);
        i = least;
    }
    return top;
}

StorageResult<DeltaRunMerge> open_delta_sources(std::vector<SearchVersionTable> sources) {
    if (sources.size() < 2) return err(StorageError::invariant("DeltaRun physical merge requires at least two source runs"));
    DeltaRunMerge m;
    for (const auto& s : sources) {
        if (__builtin_add_overflow(m.source_record_count_, s.ref().record_count, &m.source_record_count_))
            return err(StorageError::invariant("DeltaRun source record count overflows"));
    }
    m.cursors_.reserve(sources.size());
    m.heap_.reserve(sources.size());
    for (size_t i = 0; i < sources.size(); ++i) {
        if (sources[i].ref().page_count == 0)
            return err(StorageError::corrupted(kVersionTable, "selected DeltaRun source has no version pages"));
        auto page = KORVEL_TRY(sources[i].read_page(0));
        if (page.empty())
            return err(StorageError::corrupted(kVersionTable, "selected DeltaRun source begins with an empty version page"));
        // The key is copied out before the page is moved into the cursor on the next line; in the
        // other order front() would read a moved-from vector.
        m.push({page.front().node_id, i});
        m.cursors_.push_back({std::move(page), 0, 0});
    }
    // Moved last, because the loop above still reads pages through the local list. Cursor i,
    // source i and heap key source i must keep the same index.
    m.sources_ = std::move(sources);
    return m;
}

// Each source with records left has exactly one key on the heap, that of its cursor's current
// record. The outer loop takes the smallest NodeId, the inner one drains its records from all
// sources into a group, and one winner is kept. Example with limit 1: source 0 holds A at LSN 5,
// source 1 holds A at LSN 9 and B at LSN 3. The first call returns A at 9 and leaves B on the
// heap; the second returns B.
StorageResult<std::vector<ReconciledVersion>> reconcile_delta_versions(DeltaRunMerge& m, uint64_t limit) {
    if (limit == 0) return err(StorageError::precondition("DeltaRun merge batch limit must be positive"));
    std::vector<ReconciledVersion> batch;
    // The reservation is capped so that a very large limit does not allocate up front; the batch
    // can still grow past 4096.
    batch.reserve(std::min<uint64_t>(limit, 4096));
    std::vector<SearchVersionRecord> group;
    while (batch.size() < limit && !m.heap_.empty()) {
        // A copy, since the pops below change the heap's front while the group is collected.
        const NodeId id = m.heap_.front().id;
        group.clear();
        while (!m.heap_.empty() && m.heap_.front().id == id) {
            const DeltaRunMerge::Key key = m.pop();
            if (key.source >= m.cursors_.size()) return err(StorageError::invariant("DeltaRun heap source is out of bounds"));
            auto& c = m.cursors_[key.source];
            if (c.offset >= c.page.size()) return err(StorageError::invariant("DeltaRun heap points at an exhausted cursor"));
            if (c.page[c.offset].node_id != key.id)
                return err(StorageError::invariant("DeltaRun heap key disagrees with its version record"));
            // Copied, not referenced: the page may be replaced below while the group still needs
            // the record.
            group.push_back(c.page[c.offset]);
            if (c.offset == UINT64_MAX) return err(StorageError::invariant("DeltaRun page offset overflows"));
            ++c.offset;
            if (c.offset != c.page.size()) {
                if (c.offset > c.page.size()) return err(StorageError::invariant("DeltaRun cursor lost its current record"));
                // If the next record has the same NodeId, the inner loop pops it again, so repeats
                // within one source, even across a page boundary, land in the same group.
                m.push({c.page[c.offset].node_id, key.source});
                continue;
            }
            if (c.page_ordinal == UINT64_MAX) return err(StorageError::invariant("DeltaRun page ordinal overflows"));
            ++c.page_ordinal;
            // No key is pushed for a source past its last page, so it drops out of the merge, and
            // its page memory is released.
            if (c.page_ordinal == m.sources_[key.source].ref().page_count) {
                c.page = {};
                c.offset = 0;
                continue;
            }
            auto next = KORVEL_TRY(m.sources_[key.source].read_page(c.page_ordinal));
            if (next.empty())
                return err(StorageError::corrupted(kVersionTable, "selected DeltaRun source contains an empty version page"));
            c.page = std::move(next);
            c.offset = 0;
            m.push({c.page.front().node_id, key.source});
        }
        // The newest LSN wins; an equal LSN must be the same version.
        const SearchVersionRecord* winner = nullptr;
        // The group is in pop order, and a later record replaces the winner only with a strictly
        // greater LSN, so among identical versions the first popped stays. The payload ordinal is
        // not compared at equal LSNs: the same version may sit at different ordinals in different
        // sources.
        for (const auto& r : group) {
            if (r.lsn == 0) return err(version_conflict("search version record uses reserved LSN zero"));
            if (r.operation == SearchVersionRecord::Operation::Live && r.payload_ordinal == UINT64_MAX)
                return err(version_conflict("search version live ordinal uses the suppress sentinel"));
            if (!winner) {
                winner = &r;
                continue;
            }
            if (r.node_id != winner->node_id)
                return err(version_conflict("cannot reconcile search versions for different NodeIds"));
            if (r.lsn > winner->lsn) {
                winner = &r;
            } else if (r.lsn == winner->lsn &&
                       (r.operation != winner->operation || r.payload_fingerprint != winner->payload_fingerprint)) {
                return err(version_conflict("conflicting search versions for NodeId " + node_id_list(r.node_id) +
                                            " at LSN " + std::to_string(r.lsn)));
            }
        }
        if (!winner) return err(StorageError::invariant("non-empty DeltaRun version group produced no winner"));
        batch.push_back(*winner);
        if (m.touched_count_ == UINT64_MAX) return err(StorageError::invariant("DeltaRun touched row count overflows"));
        // Counts winners, one per NodeId, across all batches; the source records behind them are
        // summed separately at opening.
        ++m.touched_count_;
    }
    return batch;
}

StorageResult<uint64_t> descriptor_rows(const std::vector<SstDescriptor>& descriptors, std::string_view overflow) {
    uint64_t rows = 0;
    for (const auto& d : descriptors) {
        if (__builtin_add_overflow(rows, d.row_count, &rows)) return err(StorageError::invariant(overflow));
    }
    return rows;
}

SstDescriptor delta_output_descriptor(const search_delta::FinishedSearchSegment& finished, SstKind kind,
                                      const std::string& index_name, std::string_view kind_word,
                                      std::string_view extension) {
    const SearchSegmentRef& segment = finished.segment;
    SstDescriptor d;
    d.id = segment.sst_id;
    d.kind = kind;
    d.scope = index_name;
    d.level = 1;
    // The level stands both in the field above and in the path, so a change must be made to both.
    d.path = compact::relative_sst_path(1, compact::simple_hex(segment.sst_id) + "-" + std::string(kind_word) + "-" +
                                               index_name + "." + std::string(extension));
    d.size_bytes = finished.length;
    d.row_count = segment.mutation_count;
    d.created_at = Timestamp::now();
    d.min_key = finished.version_table.first_node_id;
    d.max_key = finished.version_table.last_node_id;
    d.min_lsn = segment.min_lsn;
    d.max_lsn = segment.max_lsn;
    return d;
}

uint64_t elapsed_millis(std::chrono::steady_clock::time_point start) {
    const auto now = std::chrono::steady_clock::now();
    // Keeps the difference from going negative, which the unsigned cast below would turn into a
    // huge number. The division truncates: 1,999,999 ns gives 1.
    if (now < start) return 0;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
    return static_cast<uint64_t>(ns) / 1000000;
}

std::string node_id_list(const NodeId& id) {
    std::string out = "[";
    // Two hexadecimal digits and the terminator fit, with one char to spare.
    char buf[4];
    for (size_t i = 0; i < id.bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02x", id.bytes[i]);
        if (i) out += ", ";
        out += buf;
    }
    return out + "]";
}

// Rethrowing is how the type behind the pointer is found, so `e` must not be null. The text is
// copied into the returned string and does not depend on the exception's lifetime.
std::string exception_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown exception";
    }
}

std::string fingerprint_hex(uint64_t v) {
    // The longest result is "0x", 16 digits and the terminator, 19 chars.
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

}  // namespace korvel::search_lsm_compact
