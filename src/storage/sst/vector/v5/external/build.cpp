/*
 * Turns a filled row spool into one finished object file. build copies the rows worth indexing
 * into a root spool, derives the page size from the largest row, then starts the recursion in
 * partition. A call there scans its spool for means and variances, appends a centroid node, and
 * either emits a leaf page or splits the rows and descends. Pages therefore land in the object in
 * the order leaves are reached, and write_footer comes last because it needs the complete node and
 * page lists. BuildContext carries the output file, counters and metadata total through the
 * recursion.
 */
#include "storage/sst/vector/v5/external/build.h"

#include <cmath>
#include "storage/sst/vector/v5/v5_text.h"
#include <limits>

#include "core/little_endian.h"
#include "core/query_deadline.h"
#include "core/quantize.h"
#include "storage/sst/vector/v5/external/build_state.h"

namespace korvel::sst::vector::v5_external {
namespace {

StorageError build_invariant(std::string_view m) { return StorageError::invariant(m); }
// Sticks at the maximum on overflow, so an oversized estimate cannot wrap round to a small one and
// pass a budget check.
uint64_t build_sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Runs before any other work because later code leans on these ranges: build narrows branch_factor
// to 16 bits and the page rows to 32 bits for the footer.
StorageResult<void> check_settings(const VectorIndexDescriptor& d, const VectorBuildSettings& s) {
    if (d.dim < 1 || d.dim > v5::kMaxDimension) return err(build_invariant(v5::fill("vector v5 dimension {} is invalid", d.dim)));
    if (s.target_rows_per_page < 1 || s.target_rows_per_page > UINT32_MAX) {
        return err(build_invariant("vector v5 target_rows_per_page must be in 1..=u32::MAX"));
    }
    if (s.branch_factor < 2 || s.branch_factor > UINT16_MAX) {
        return err(build_invariant("vector v5 branch_factor must be in 2..=u16::MAX"));
    }
    if (s.zstd_level < -7 || s.zstd_level > 22) return err(build_invariant("vector v5 zstd compression level must be in -7..=22"));
    if (s.branch_factor > kMaxBranchFactor) {
        return err(build_invariant(v5::fill("vector v5 external branch_factor {} exceeds the file-descriptor-safe maximum {}",
                                               s.branch_factor, kMaxBranchFactor)));
    }
    return {};
}

// Negative zero compares equal to 0.0f and counts as zero; a NaN component makes the row non-zero.
bool all_zero(const std::vector<float>& v) {
    for (float x : v) {
        if (x != 0.0f) return false;
    }
    return true;
}

}  // namespace

// With d = 128, b = 600 and a budget of 100000, the fixed part is 2048 + 1200 = 3248 and a row
// costs 940, so 96752 / 940 gives 102 rows and a target of 512 is cut to 102.
StorageResult<uint64_t> check_row_budget(uint64_t target, uint64_t d, uint64_t b, uint64_t budget) {
    // Summed in 128 bits so that the overflow test sees the true value instead of a wrapped one.
    const unsigned __int128 fixed_wide = static_cast<unsigned __int128>(16) * d + static_cast<unsigned __int128>(2) * b;
    if (fixed_wide > UINT64_MAX) return err(build_invariant("vector v5 external fixed memory estimate overflows"));
    const uint64_t fixed = static_cast<uint64_t>(fixed_wide);
    if (budget <= fixed) {
        return err(build_invariant(v5::fill("vector v5 external dimension/row requires at least {} bytes, above budget {}",
                                               build_sat_add(fixed, 1), budget)));
    }
    if (d > UINT64_MAX - b || d + b > UINT64_MAX - 212) return err(build_invariant("vector v5 external per-row estimate overflows"));
    const uint64_t per_row = d + b + 212;
    // The floor of 1 lets a budget just above the fixed part still build, with single-row pages.
    // For a target of at least 1 it also keeps the result non-zero, which partition needs because
    // it divides by it.
    return std::min(target, std::max<uint64_t>(1, (budget - fixed) / per_row));
}

StorageResult<void> write_footer(const v5::Footer& footer, SpoolFile& out) {
    const uint64_t len = v5::footer_length(footer);
    if (len < 1 || len > v5::kMaxFooterBytes) {
        return err(build_invariant(v5::fill("vector v5 external footer length {} is invalid", len)));
    }
    CrcCountingWriter w(out);
    // The encoder's callback can only answer true or false, so the file's error is parked here for
    // the message below.
    std::optional<StorageError> failure;
    const bool ok = v5::encode_footer(footer, [&](std::string_view chunk) {
        auto r = w.write(chunk);
        if (!r) failure = std::move(r).error();
        return r.ok();
    });
    if (!ok) return err(build_invariant(v5::fill("vector v5 footer encode failed: {}", failure ? failure->message() : "")));
    // The trailer records the length computed before encoding, so a different number of written
    // bytes would make it describe the wrong range.
    if (w.count() != len) return err(build_invariant("vector v5 footer serialized length changed unexpectedly"));
    // The trailer goes straight to the file, not through the counting writer, so the CRC and
    // length it holds cover the footer bytes alone.
    std::string trailer(v5::kTrailerMagic);
    le::append_u64(trailer, len);
    le::append_u32(trailer, w.crc());
    return out.write(trailer);
}

// Makes one statistics pass over the rows, then adds the node, then emits a leaf or recurses. The
// spool is taken by value so that this call decides when its file is dropped.
StorageResult<uint32_t> partition(ChildSpool spool, uint64_t h, BuildContext& ctx) {
    const uint64_t d = ctx.dim;
    const uint64_t budget = ctx.config.memory_budget;
    if (h > kMaxPartitionDepth) return err(build_invariant("vector v5 external partition depth exceeded safety limit"));
    ctx.stats.max_depth = std::max(ctx.stats.max_depth, h);
    if (ctx.stats.partitions_visited == UINT64_MAX) return err(build_invariant("vector v5 partition counter overflows"));
    ++ctx.stats.partitions_visited;
    KORVEL_TRY(read_spool_header(spool.file, d));
    // Two doubles per dimension, hence 16 bytes each; checked before the vectors are allocated.
    if (16 * d >= budget) {
        return err(build_invariant(v5::fill("vector v5 variance accumulators require {} bytes, above budget {}", 16 * d, budget)));
    }
    std::vector<double> sum(d, 0.0), sumsq(d, 0.0);
    uint64_t count = 0;
    while (true) {
        std::optional<SpoolRow> row = KORVEL_TRY(read_spool_row(spool.file, d, budget));
        if (!row) break;
        for (uint64_t j = 0; j < d; ++j) {
            const double x = row->vector[j];
            sum[j] += x;
            sumsq[j] += x * x;
        }
        note_working(ctx.stats, build_sat_add(working_bytes(*row), 16 * d));
        if (count == UINT64_MAX) return err(build_invariant("vector v5 scan row count overflows"));
        ++count;
    }
    const uint64_t n = spool.rows;
    // Ruling out zero here also makes the divisions by the row count below valid.
    if (count == 0 || count != n) {
        return err(build_invariant(v5::fill("vector v5 partition row count mismatch: scanned {}, expected {}", count, n)));
    }
    const double rows_f = static_cast<double>(n);
    uint64_t split_dim = 0;
    double spread = -std::numeric_limits<double>::infinity();
    std::vector<float> centroid(d);
    for (uint64_t j = 0; j < d; ++j) {
        const double mean = sum[j] / rows_f;
        // Variance is the mean of squares minus the squared mean: values 1 and 3 give 10 / 2 - 4 =
        // 1. Rounding can push a near-constant dimension slightly below zero, hence the clamp.
        const double var = std::max(0.0, sumsq[j] / rows_f - mean * mean);
        // The strict comparison keeps the lowest dimension on a tie, and the start at minus
        // infinity means dimension 0 is taken even when no dimension varies.
        if (var > spread) {
            spread = var;
            split_dim = j;
        }
        centroid[j] = static_cast<float>(mean);
    }
    // For this metric value the mean is scaled to unit length, so (3, 4) becomes (0.6, 0.8). A
    // zero mean is left alone, since dividing by its norm would produce NaN.
    if (ctx.metric == 0) {
        float q = 0.0f;
        for (float c : centroid) q += c * c;
        if (q > 0.0f) {
            const float norm = std::sqrt(q);
            for (float& c : centroid) c /= norm;
        }
    }
    QuantizedI8 quant = quantize_i8(centroid);
    // The node is addressed by index from here on. The recursion below appends to the same vector,
    // and a reallocation would leave a reference or pointer dangling.
    const uint64_t index = ctx.nodes.size();
    if (index >= (uint64_t{1} << 32)) return err(build_invariant("vector v5 external tree exceeds u32 nodes"));
    const size_t before = ctx.nodes.capacity();
    ctx.nodes.push_back(v5::CentroidNode{std::move(quant.codes), quant.scale, {}, std::nullopt});
    ctx.metadata = build_sat_add(ctx.metadata, d);
    // Charges 64 bytes for each slot of capacity gained, not for each node: growth from 4 to 8
    // slots adds 256, and a push that fits adds nothing.
    ctx.metadata = build_sat_add(ctx.metadata, 64 * uint64_t{ctx.nodes.capacity() - before});
    KORVEL_TRY(check_metadata_budget(ctx));
    if (n <= ctx.rows_per_page) {
        const uint32_t page = KORVEL_TRY(emit_leaf(n, spool, ctx));
        ctx.nodes[index].page = page;
        return static_cast<uint32_t>(index);
    }
    // Aims for as many children as pages needed, rounded up, within 2 and branch_factor. With 512
    // rows per page and a factor of 8, 1300 rows need 3 pages and get 3 children, while 10000 rows
    // need 20 and get 8. Testing the remainder rounds up without an addition that could overflow.
    const uint64_t c = std::max<uint64_t>(
        2, std::min(ctx.settings.branch_factor, n / ctx.rows_per_page + (n % ctx.rows_per_page != 0)));
    std::vector<ChildSpool> children = KORVEL_TRY(split_partition(spool, n, split_dim, spread, c, h, ctx));
    // A single child would hold the same rows again, and the recursion would repeat itself until
    // the depth limit.
    if (children.size() < 2) return err(build_invariant("vector v5 external partition failed to make progress"));
    // The parent's rows now live in the children; its file goes before they are built.
    spool = ChildSpool();
    std::vector<uint32_t> child_indices;
    // Moving a child into its call lets its spool go once that subtree is built, while the later
    // siblings still hold theirs.
    for (ChildSpool& child : children) {
        const uint32_t ci = KORVEL_TRY(partition(std::move(child), h + 1, ctx));
        child_indices.push_back(ci);
    }
    ctx.metadata = build_sat_add(ctx.metadata, 4 * uint64_t{child_indices.size()});
    // Set only after the subtrees are finished, because the child indices are not known before.
    ctx.nodes[index].children = std::move(child_indices);
    KORVEL_TRY(check_metadata_budget(ctx));
    return static_cast<uint32_t>(index);
}

StorageResult<std::optional<BuildOutput>> build(SpoolWriter writer, const VectorIndexDescriptor& descriptor,
                                                const VectorBuildSettings& settings) {
    KORVEL_TRY(check_settings(descriptor, settings));
    KORVEL_TRY(query_deadline::check());
    if (!writer.dimension()) return std::optional<BuildOutput>();
    if (*writer.dimension() != descriptor.dim) {
        return err(build_invariant(v5::fill("vector v5 external spool dimension {} != descriptor dimension {}",
                                               *writer.dimension(), descriptor.dim)));
    }
    // The configuration, statistics and filter names are copied out of the writer, which is
    // replaced once its rows have been read.
    BuildContext ctx;
    ctx.config = writer.config();
    ctx.dim = descriptor.dim;
    ctx.metric = static_cast<uint8_t>(descriptor.metric);
    ctx.settings = settings;
    ctx.zstd = make_compressor();
    ctx.stats.input_rows = writer.rows();
    ctx.stats.peak_logical_bytes = ctx.stats.peak_working_bytes = writer.peak_bytes();
    ctx.stats.spool_bytes_written = writer.spool_bytes();
    const uint64_t d = ctx.dim;
    const uint64_t budget = ctx.config.memory_budget;

    SpoolFile& input = writer.file();
    KORVEL_TRY(read_spool_header(input, d));
    ChildSpool root = KORVEL_TRY(create_partition_spool(ctx.config.spool_dir, d));
    ctx.stats.spool_bytes_written = build_sat_add(ctx.stats.spool_bytes_written, kSpoolHeaderBytes);
    std::optional<NodeId> first, last;
    // Starts from the writer's own maximum, so skipped rows count too and the page size errs on
    // the small side.
    uint64_t largest = writer.largest_row();
    while (true) {
        std::optional<SpoolRow> row = KORVEL_TRY(read_spool_row(input, d, budget));
        if (!row) break;
        note_working(ctx.stats, working_bytes(*row));
        // A cosine score of an all-zero row means nothing: such rows are not indexed.
        if (descriptor.metric == Metric::Cosine && all_zero(row->vector)) continue;
        // Set after the skip above, so the footer's first and last ids belong to indexed rows, in
        // spool order.
        if (!first) first = row->node_id;
        last = row->node_id;
        const uint64_t size = uint64_t{row->payload.size()} + 8;
        largest = std::max(largest, size);
        KORVEL_TRY(write_spool_row(root.file, row->payload));
        if (root.rows == UINT64_MAX) return err(build_invariant("vector v5 partition row count overflows"));
        ++root.rows;
        if (root.bytes_written > UINT64_MAX - size) return err(build_invariant("vector v5 partition byte count overflows"));
        root.bytes_written += size;
        ctx.stats.spool_bytes_written = build_sat_add(ctx.stats.spool_bytes_written, size);
    }
    const std::vector<std::string> filter_names(writer.filter_schema().begin(), writer.filter_schema().end());
    // The input is read; its file goes now rather than at the end of the build.
    writer = SpoolWriter();
    // Leaves before an object file is created, and guarantees that first and last hold values when
    // the footer reads them.
    if (root.rows == 0) return std::optional<BuildOutput>();
    ctx.stats.indexed_rows = root.rows;
    // Has to wait for the full copy pass, which settles the largest row.
    ctx.rows_per_page = KORVEL_TRY(check_row_budget(settings.target_rows_per_page, d, largest, budget));
    ctx.stats.rows_per_page = ctx.rows_per_page;

    SpoolFile object = KORVEL_TRY(SpoolFile::create(ctx.config.spool_dir));
    // Written before any page, so the block offsets, which are taken from the file position,
    // already include it.
    KORVEL_TRY(object.write(v5::kMagic));
    // Borrowed, not owned: the object must stay in place until partition returns.
    ctx.output = &object;
    const uint32_t root_index = KORVEL_TRY(partition(std::move(root), 0, ctx));

    v5::Footer footer;
    footer.format_version = v5::kFormatVersion;
    footer.dimension = descriptor.dim;
    footer.metric = std::string(v5::metric_name(ctx.metric));
    footer.point_count = ctx.stats.indexed_rows;
    footer.first_node_id = *first;
    footer.last_node_id = *last;
    footer.root = root_index;
    // The names join the metadata total only after the recursion's last budget check, so the peak
    // is recomputed and tested again below.
    for (const std::string& name : filter_names) ctx.metadata = build_sat_add(ctx.metadata, uint64_t{name.size()} + 24);
    ctx.stats.metadata_bytes = ctx.metadata;
    ctx.stats.peak_logical_bytes =
        std::max(ctx.stats.peak_logical_bytes, build_sat_add(ctx.stats.metadata_bytes, ctx.stats.peak_working_bytes));
    if (ctx.stats.peak_logical_bytes > budget) {
        return err(build_invariant(v5::fill("vector v5 footer + working set requires {} logical bytes, above budget {}",
                                               ctx.stats.peak_logical_bytes, budget)));
    }
    if (ctx.rows_per_page > UINT32_MAX) return err(build_invariant("vector v5 effective page rows exceed u32"));
    footer.filter_properties = filter_names;  // the schema is ordered by bytes
    footer.page_rows = static_cast<uint32_t>(ctx.rows_per_page);
    footer.branch_factor = static_cast<uint16_t>(settings.branch_factor);
    // The lists are moved, not copied; from here the page count must be read from the footer, as
    // the context no longer holds them.
    footer.nodes = std::move(ctx.nodes);
    footer.pages = std::move(ctx.pages);
    KORVEL_TRY(query_deadline::check());
    KORVEL_TRY(write_footer(footer, object));
    // The position after the trailer is the object's length, so it has to be read before the
    // rewind.
    const uint64_t object_len = KORVEL_TRY(object.position());
    KORVEL_TRY(object.rewind());
    ctx.stats.page_count = footer.pages.size();
    ctx.stats.object_bytes = object_len;

    BuildOutput out;
    out.metric_name = footer.metric;
    out.point_count = footer.point_count;
    out.first_node_id = footer.first_node_id;
    out.last_node_id = footer.last_node_id;
    out.r = descriptor.r;
    out.l_build = descriptor.l_build;
    out.dimension = descriptor.dim;
    out.alpha = descriptor.alpha;
    out.root = root_index;
    // Hands the file to the caller, already rewound; it must not be used through the local object
    // afterwards.
    out.file = KORVEL_TRY(object.release());
    out.object_len = object_len;
    out.stats = ctx.stats;
    return std::optional<BuildOutput>(std::move(out));
}

}  // namespace korvel::sst::vector::v5_external
