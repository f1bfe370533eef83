/*
 * Divides one spooled partition into child spools, by quantiles of one vector component or by row
 * position. split_partition makes two passes over the parent: the first keeps a bounded sample
 * chosen by hash and turns it into sorted split points, the second sends each row to a child by
 * binary search over them. It hands over to split_by_position when v is tiny or the quantiles fail
 * to separate the rows. Each pass starts with read_spool_header, because that call rewinds the
 * parent.
 */
#include <algorithm>
#include <bit>
#include <cstring>
#include "storage/sst/vector/v5/v5_text.h"

#include "core/hash.h"
#include "core/little_endian.h"
#include "core/query_deadline.h"
#include "storage/sst/vector/v5/external/build_state.h"

namespace korvel::sst::vector::v5_external {
namespace {

StorageError split_invariant(std::string_view m) { return StorageError::invariant(m); }
uint64_t split_sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Turns float bits into an integer whose signed order matches numeric order. For negatives the
// mask is 0x7FFFFFFF, so larger magnitudes sort lower; -0.0 (0x80000000) becomes -1, just below
// +0.0 at 0.
int32_t split_total_key(float f) {
    const int32_t x = std::bit_cast<int32_t>(f);
    return x ^ static_cast<int32_t>(static_cast<uint32_t>(x >> 31) >> 1);
}

// Sample order: sample key, then node id.
bool sample_less(const SampleEntry& a, const SampleEntry& b) {
    if (a.sample_key != b.sample_key) return a.sample_key < b.sample_key;
    return a.id.bytes < b.id.bytes;
}

StorageResult<void> append_to_child(ChildSpool& child, const SpoolRow& row, BuildContext& ctx) {
    KORVEL_TRY(write_spool_row(child.file, row.payload));
    if (child.rows == UINT64_MAX) return err(split_invariant("vector v5 partition row count overflows"));
    ++child.rows;
    // The 8 extra bytes are the u32 length and u32 CRC that write_spool_row puts around the
    // payload.
    const uint64_t bytes = uint64_t{row.payload.size()} + 8;
    if (child.bytes_written > UINT64_MAX - bytes) return err(split_invariant("vector v5 partition byte count overflows"));
    child.bytes_written += bytes;
    ctx.stats.spool_bytes_written = split_sat_add(ctx.stats.spool_bytes_written, bytes);
    return {};
}

}  // namespace

// The tag lets one row draw separate hashes for the same s and t. The fixed little-endian layout
// keeps the result independent of the host's byte order.
uint64_t split_hash(const NodeId& id, uint64_t s, uint64_t t, uint8_t tag) {
    char msg[33];
    std::memcpy(msg, id.bytes.data(), 16);
    le::store_u64(msg + 16, s);
    le::store_u64(msg + 24, t);
    msg[32] = static_cast<char>(tag);
    return xxh3_64(std::string_view(msg, sizeof msg));
}

// Equal component values are ordered by tie_key, so rows sharing one value can still land in
// different children. sample_key plays no part here.
bool quantile_less(const SampleEntry& a, const SampleEntry& b) {
    const int32_t ka = split_total_key(a.value), kb = split_total_key(b.value);
    if (ka != kb) return ka < kb;
    if (a.tie_key != b.tie_key) return a.tie_key < b.tie_key;
    return a.id.bytes < b.id.bytes;
}

void sort_sample(std::vector<SampleEntry>& sample) {
    // The order is total, so any correct sort gives these positions.
    std::sort(sample.begin(), sample.end(), quantile_less);
}

StorageResult<std::vector<ChildSpool>> create_child_spools(uint64_t count, BuildContext& ctx) {
    std::vector<ChildSpool> children;
    children.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        // A failure drops the children made so far, and their files with them.
        children.push_back(KORVEL_TRY(create_partition_spool(ctx.config.spool_dir, ctx.dim)));
        ctx.stats.spool_bytes_written = split_sat_add(ctx.stats.spool_bytes_written, kSpoolHeaderBytes);
    }
    return children;
}

// Run this only after routing, since erasing shifts the positions that rows are routed by.
void drop_empty_children(std::vector<ChildSpool>& children) {
    std::erase_if(children, [](const ChildSpool& c) { return c.rows == 0; });
}

StorageResult<std::vector<ChildSpool>> split_by_position(ChildSpool& parent, uint64_t r, uint64_t c, BuildContext& ctx) {
    std::vector<ChildSpool> children = KORVEL_TRY(create_child_spools(c, ctx));
    KORVEL_TRY(read_spool_header(parent.file, ctx.dim));
    uint64_t ordinal = 0;
    while (true) {
        std::optional<SpoolRow> row = KORVEL_TRY(read_spool_row(parent.file, ctx.dim, ctx.config.memory_budget));
        if (!row) break;
        // The product is 128 bits wide because ordinal * c may exceed 64. With r = 10 and c = 3,
        // ordinals 0-3 go to child 0, 4-6 to child 1 and 7-9 to child 2. The clamp to c - 1 keeps
        // the index valid if the parent yields more than r rows.
        const unsigned __int128 wide = static_cast<unsigned __int128>(ordinal) * c;
        const uint64_t child = r == 0 ? c - 1 : static_cast<uint64_t>(std::min<unsigned __int128>(wide / r, c - 1));
        KORVEL_TRY(append_to_child(children[child], *row, ctx));
        ++ordinal;
    }
    drop_empty_children(children);
    return children;
}

StorageResult<std::vector<ChildSpool>> split_partition(ChildSpool& parent, uint64_t r, uint64_t s, double v,
                                                       uint64_t c, uint64_t t, BuildContext& ctx) {
    if (v <= 2.220446049250313e-16) return split_by_position(parent, r, c, ctx);
    uint64_t b = ctx.config.memory_budget / 160;
    if (b < 3) b = 2;
    b = std::min({b, ctx.config.quantile_sample_rows, r});
    // The floor of 2 is applied again because the setting or r may have pulled b below it.
    if (b < 3) b = 2;
    const uint64_t k = b;
    std::vector<SampleEntry> sample;
    sample.reserve(k);
    KORVEL_TRY(read_spool_header(parent.file, ctx.dim));
    while (true) {
        std::optional<SpoolRow> row = KORVEL_TRY(read_spool_row(parent.file, ctx.dim, ctx.config.memory_budget));
        if (!row) break;
        // One hash picks the sample and the other breaks ties, so being picked does not decide a
        // row's place among equal values.
        SampleEntry e{row->node_id, split_hash(row->node_id, s, t, 0x51), split_hash(row->node_id, s, t, 0xA7),
                      row->vector[s]};
        // A max-heap in the sample order: it ends as the k rows with the smallest sample keys.
        if (sample.size() < k) {
            sample.push_back(e);
            std::push_heap(sample.begin(), sample.end(), sample_less);
        } else if (sample_less(e, sample.front())) {
            std::pop_heap(sample.begin(), sample.end(), sample_less);
            sample.back() = e;
            std::push_heap(sample.begin(), sample.end(), sample_less);
        }
        // Charges all k sample slots, even while the heap is still filling, plus the row in hand.
        note_working(ctx.stats, split_sat_add(40 * k, working_bytes(*row)));
    }
    const uint64_t m = sample.size();
    ctx.stats.max_sample_rows = std::max(ctx.stats.max_sample_rows, m);
    sort_sample(sample);
    KORVEL_TRY(query_deadline::check());
    uint64_t n = std::min(m, c);
    if (n < 3) n = 2;
    std::vector<SampleEntry> splits;
    for (uint64_t j = 1; j < n; ++j) {
        if (m != 0 && j > UINT64_MAX / m) return err(split_invariant("vector v5 sample quantile index overflows"));
        if (m == 0) break;
        // With m = 10 and n = 3 this takes sample[3] and sample[6], dividing the sample itself 4,
        // 3, 3.
        splits.push_back(sample[std::min(j * m / n, m - 1)]);
    }
    // Move-assigning an empty vector releases the sample's memory before the second pass; clear()
    // would keep the capacity.
    sample = std::vector<SampleEntry>();
    std::vector<ChildSpool> children = KORVEL_TRY(create_child_spools(n, ctx));
    KORVEL_TRY(read_spool_header(parent.file, ctx.dim));
    while (true) {
        std::optional<SpoolRow> row = KORVEL_TRY(read_spool_row(parent.file, ctx.dim, ctx.config.memory_budget));
        if (!row) break;
        // sample_key can be 0 because quantile_less ignores it. The tie hash must use the same s,
        // t and tag as in the first pass, or ties would not line up with the split points.
        const SampleEntry key{row->node_id, 0, split_hash(row->node_id, s, t, 0xA7), row->vector[s]};
        // The number of split points strictly before the key: a split point's own row goes below it.
        const uint64_t child = static_cast<uint64_t>(
            std::lower_bound(splits.begin(), splits.end(), key, quantile_less) - splits.begin());
        KORVEL_TRY(append_to_child(children[child], *row, ctx));
    }
    drop_empty_children(children);
    // No useful split came out, so the rows are copied again by position. These children are
    // dropped on return, but their bytes stay counted in spool_bytes_written.
    if (children.size() < 2 || children[0].rows == r) {
        return split_by_position(parent, r, c, ctx);
    }
    return children;
}

}  // namespace korvel::sst::vector::v5_external
