// The state one vector v5 build hands down its partition recursion, and the steps below the
// driver: leaf emission, partition splitting and the metadata budget check.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sst/vector/v5/external/build.h"

namespace korvel::sst::vector::v5_external {

// A CRC-32 and a byte count over exactly the bytes handed to the object file.
class CrcCountingWriter {
public:
    explicit CrcCountingWriter(SpoolFile& out) : out_(out) {}
    StorageResult<void> write(std::string_view bytes);
    uint32_t crc() const { return crc_; }
    uint64_t count() const { return count_; }

private:
    SpoolFile& out_;
    uint32_t crc_ = 0;
    uint64_t count_ = 0;
};

struct ZstdCompressor;  // a reusable compression context

// One zstd frame streamed into the object file; each block starts a fresh frame.
class BlockWriter {
public:
    // Fails with the compressor's text when it cannot be set up at `level`.
    static Result<BlockWriter, std::string> open(ZstdCompressor& z, SpoolFile& out, int level);
    // Compresses `raw`; a write failure is the file's error, a codec failure its text.
    StorageResult<void> write(std::string_view raw, std::string& codec_error);
    // Ends the frame; the CRC-32 and the compressed byte count.
    StorageResult<std::pair<uint32_t, uint64_t>> finish(std::string& codec_error);

private:
    BlockWriter(ZstdCompressor& z, SpoolFile& out) : z_(&z), sink_(out) {}
    StorageResult<void> pump(std::string_view raw, bool end, std::string& codec_error);

    ZstdCompressor* z_;
    CrcCountingWriter sink_;
};

struct ZstdCompressorDeleter {
    void operator()(ZstdCompressor* z) const;
};
std::unique_ptr<ZstdCompressor, ZstdCompressorDeleter> make_compressor();

struct BuildContext {
    std::vector<v5::CentroidNode> nodes;  // pre-order: the root is 0, children follow parents
    std::vector<v5::PageRecord> pages;
    VectorV5ExternalSettings config;
    uint64_t dim = 0;
    uint8_t metric = 0;
    VectorBuildSettings settings;
    SpoolFile* output = nullptr;
    BuildStats stats;
    uint64_t rows_per_page = 0;
    uint64_t metadata = 0;  // bytes kept until the footer
    std::unique_ptr<ZstdCompressor, ZstdCompressorDeleter> zstd;
};

// Raises the peaks by one step's working bytes (saturating).
void note_working(BuildStats& stats, uint64_t working);

// Copies the metadata counter into the statistics and fails once metadata plus the largest
// working set passes the budget.
StorageResult<void> check_metadata_budget(BuildContext& ctx);

// Writes one leaf of n rows (its spool holds exactly n) as a navigation and an exact block and
// appends its page record; the page index.
StorageResult<uint32_t> emit_leaf(uint64_t n, ChildSpool& leaf, BuildContext& ctx);
StorageResult<v5::BlockRef> emit_exact_page(uint64_t n, ChildSpool& leaf, BuildContext& ctx);
StorageResult<v5::BlockRef> make_block_ref(uint64_t offset, uint64_t compressed_len, uint64_t raw_len,
                                           uint32_t crc, std::string_view label);

// Splits a partition of r rows into up to c non-empty children, in order (lowest values of
// dimension s first), at sampled quantiles; by row position when the variance v is no more
// than 2^-52 or the quantiles separate nothing. t is the partition's depth.
StorageResult<std::vector<ChildSpool>> split_partition(ChildSpool& parent, uint64_t r, uint64_t s, double v,
                                                       uint64_t c, uint64_t t, BuildContext& ctx);
StorageResult<std::vector<ChildSpool>> split_by_position(ChildSpool& parent, uint64_t r, uint64_t c,
                                                         BuildContext& ctx);
StorageResult<std::vector<ChildSpool>> create_child_spools(uint64_t count, BuildContext& ctx);
void drop_empty_children(std::vector<ChildSpool>& children);

// One sampled row of a split.
struct SampleEntry {
    NodeId id;
    uint64_t sample_key = 0;
    uint64_t tie_key = 0;
    float value = 0.0f;
};
// The quantile order: value (IEEE total order), tie key, node id.
bool quantile_less(const SampleEntry& a, const SampleEntry& b);
void sort_sample(std::vector<SampleEntry>& sample);
// XXH3 of node id, s and t (u64 each) and a tag byte: 0x51 gives the sample key, 0xA7 the tie key.
uint64_t split_hash(const NodeId& id, uint64_t s, uint64_t t, uint8_t tag);

// The recursion: a node for the partition, a leaf when it fits a page, else a branch over its
// split children. Consumes `spool`. The node's index.
StorageResult<uint32_t> partition(ChildSpool spool, uint64_t depth, BuildContext& ctx);

}  // namespace korvel::sst::vector::v5_external
