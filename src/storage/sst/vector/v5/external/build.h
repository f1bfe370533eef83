// Building a "KORVVG05" base segment from a filled SpoolWriter: the rows are partitioned on disk
// into a centroid tree (split at sampled quantiles of the widest dimension), each small
// partition becomes one page, and the footer and trailer close the object. Memory stays within
// the spool's budget; every spool file and, on failure, the object file vanish with the build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/node_id.h"
#include "storage/manifest/vector_index_descriptor.h"
#include "storage/spool/spool_dir.h"
#include "storage/sst/vector/v5/external/spool.h"
#include "storage/sst/vector/v5/v5_format.h"

namespace korvel::sst::vector::v5_external {

// Page settings of a build (KORVEL_VECTOR_PAGE_ROWS, KORVEL_VECTOR_BRANCH_FACTOR,
// KORVEL_VECTOR_PAGE_ZSTD_LEVEL); checked by build, not here.
struct VectorBuildSettings {
    uint64_t target_rows_per_page = 512;
    uint64_t branch_factor = 8;
    int32_t zstd_level = 3;
};

inline constexpr uint64_t kMaxBranchFactor = 64;  // the children of a split are open files
inline constexpr uint64_t kMaxPartitionDepth = 64;

// Byte counters saturate; row and partition counters fail instead.
struct BuildStats {
    uint64_t input_rows = 0;
    uint64_t indexed_rows = 0;
    uint64_t page_count = 0;
    uint64_t partitions_visited = 0;
    uint64_t max_depth = 0;
    uint64_t max_sample_rows = 0;
    uint64_t peak_logical_bytes = 0;
    uint64_t peak_working_bytes = 0;
    uint64_t metadata_bytes = 0;
    uint64_t spool_bytes_written = 0;
    uint64_t object_bytes = 0;
    uint64_t rows_per_page = 0;
    friend bool operator==(const BuildStats&, const BuildStats&) = default;
};

struct BuildOutput {
    std::string metric_name;
    uint64_t point_count = 0;
    NodeId first_node_id;
    NodeId last_node_id;
    uint64_t r = 0;
    uint64_t l_build = 0;
    uint32_t dimension = 0;
    float alpha = 1.0f;
    uint32_t root = 0;
    spool::SpoolFile file;  // the object, positioned at its start; vanishes when closed
    uint64_t object_len = 0;
    BuildStats stats;
};

// Consumes the writer. Nothing (and no file) when no row was pushed, or every row was an
// all-zero cosine row. Blocks on file I/O; run it on a thread that may block.
StorageResult<std::optional<BuildOutput>> build(SpoolWriter writer, const VectorIndexDescriptor& descriptor,
                                                const VectorBuildSettings& settings);

// min(target, max(1, (budget - 16 d - 2 b) / (d + b + 212))), b the largest row on disk; fails
// when the budget does not exceed 16 d + 2 b.
StorageResult<uint64_t> check_row_budget(uint64_t target, uint64_t dim, uint64_t largest_row, uint64_t budget);

// Appends the footer and the trailer ("KVG5END!", footer length, footer CRC-32).
StorageResult<void> write_footer(const v5::Footer& footer, SpoolFile& out);

}  // namespace korvel::sst::vector::v5_external
