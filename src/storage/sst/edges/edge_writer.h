// EdgeSstWriter: turns edges pushed in (key, partner) order into one edge table, plus the key
// bloom filter and, for a forward table, the records of its edge-point index. The object is
// built in one spool file. Given the rows' layout up front (EdgeLayoutCounter), the sections
// before the properties are written straight at their final offsets; without it each of them
// streams into a spool file of its own that finish() copies in. It names and uploads nothing:
// finish() returns the object's file for the caller. One owner; after a failed push the writer
// is abandoned.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "storage/spool/spooled_object.h"
#include "storage/sst/bloom/bloom_filter.h"
#include "storage/sst/edges/edge_format.h"
#include "storage/sst/edges/edge_spool.h"
#include "storage/sst/edges/property_pages.h"
#include "storage/sst/paged_index/paged_builder.h"

struct XXH3_state_s;

namespace korvel {

// What a table's rows add up to, counted before they are pushed.
struct EdgeSstLayout {
    uint64_t key_count = 0;
    uint64_t edge_count = 0;
    uint64_t tombstone_count = 0;
    uint64_t partner_bytes = 0;  // the partners section's length
};

namespace edges {

// One key's partners as they arrive: its degree and what the split encoding of them takes.
struct PartnerRun {
    uint64_t degree = 0;
    uint64_t split_cost = 0;
    uint64_t prev_top = 0;

    StorageResult<void> add(const NodeId& partner);
    bool split(uint64_t split_max_degree) const { return degree <= split_max_degree && split_cost < degree * 16; }
    // The key's bytes in the partners section: degree, tag and bucket.
    uint64_t encoded_len(uint64_t split_max_degree) const;
};

// One section as it is written: into its place in the object's file, never past its planned
// length, or (not placed) into an anonymous file of its own. Its XXH3-64 and one XXH3-64 per
// writer page are taken as the bytes go out.
class SectionSink {
public:
    SectionSink();
    SectionSink(SectionSink&&) noexcept;
    SectionSink& operator=(SectionSink&&) noexcept;
    ~SectionSink();

    void place(int fd, uint64_t at, uint64_t cap);
    bool placed() const { return fd_ >= 0; }
    uint64_t at() const { return at_; }
    StorageResult<void> append(std::string_view bytes);
    // Writes out the last page; a placed sink must have filled its planned length.
    StorageResult<void> finish();
    // Copies a finished sink's own file to `fd` at `at`.
    StorageResult<void> copy_to(int fd, uint64_t at) const;

    uint64_t length() const { return len_; }
    uint64_t digest() const { return digest_; }
    std::vector<uint64_t>& pages() { return pages_; }

private:
    StorageResult<void> write_out();

    struct StateFree {
        void operator()(XXH3_state_s* s) const;
    };
    int fd_ = -1;
    uint64_t at_ = 0;
    uint64_t cap_ = UINT64_MAX;
    spool::SpoolFile own_;
    std::string buf_;  // the page being filled
    uint64_t len_ = 0;
    uint64_t written_ = 0;
    std::unique_ptr<XXH3_state_s, StateFree> whole_;
    std::vector<uint64_t> pages_;
    uint64_t digest_ = 0;
};

}  // namespace edges

// Partner runs longer than this are never split into buckets unless a config says otherwise.
inline constexpr uint64_t kDefaultSplitMaxDegree = 1024;

// Counts what rows in push order add up to, for EdgeSstWriterConfig::layout. Must be given the
// split_max_degree of the config the layout goes to.
class EdgeLayoutCounter {
public:
    explicit EdgeLayoutCounter(std::optional<uint64_t> split_max_degree = std::nullopt)
        : split_max_degree_(split_max_degree.value_or(kDefaultSplitMaxDegree)) {}
    StorageResult<void> add(const NodeId& key, const NodeId& partner, bool tombstone);
    EdgeSstLayout finish();

private:
    uint64_t split_max_degree_;
    EdgeSstLayout layout_;
    bool has_key_ = false;
    NodeId key_;
    edges::PartnerRun run_;
};

struct EdgeSstWriterConfig {
    std::optional<uint64_t> split_max_degree;  // none: 1,024
    std::string edge_type;
    std::string src_label = "_";
    std::string dst_label = "_";
    std::vector<std::string> property_names;
    uint64_t schema_version = 0;
    uint64_t fence_min_keys = 65536;
    uint64_t expected_keys = 0;
    uint32_t fence_stride = 256;  // 0 counts as 1
    bool inverse = false;
    bool compress_properties = true;
    uint8_t bloom_bits_per_key = 10;  // 0 counts as 1
    // The rows' layout, when known before they are pushed; rows that disagree with it fail.
    std::optional<EdgeSstLayout> layout;
    std::optional<edges::Key16> object_uuid;  // none: a new version-7 identifier
};

struct EdgeWriteRow {
    NodeId key;
    NodeId partner;
    uint64_t lsn = 0;
    bool tombstone = false;
    std::vector<std::optional<std::string>> values;  // tagged JSON per declared property
    std::optional<std::string> overflow;             // JSON object of undeclared properties
    // A forward table's edge-point record takes every property as one JSON object; a caller
    // that holds them may pass it (the bytes serialize_property_map makes), else it is made
    // from `values` and `overflow`.
    std::optional<std::string> all_properties;
};

// An EdgeWriteRow whose bytes the caller holds until the push returns.
struct EdgeRowRef {
    NodeId key;
    NodeId partner;
    uint64_t lsn = 0;
    bool tombstone = false;
    std::span<const std::optional<std::string_view>> values;  // one per declared property
    std::optional<std::string_view> overflow;
    std::optional<std::string_view> all_properties;
};

struct EdgeSstStatistics {
    uint64_t key_count = 0;
    uint64_t edge_count = 0;
    uint64_t tombstone_count = 0;
    edges::Key16 min_key{};
    edges::Key16 max_key{};
    uint64_t min_lsn = 0;
    uint64_t max_lsn = 0;
    uint64_t schema_version_min = 0;
    uint64_t schema_version_max = 0;
    bool inverse = false;
    uint32_t degree_histogram[64] = {};  // counter b: keys with floor(log2 degree) = b
    uint64_t max_degree = 0;
    uint64_t total_degree = 0;
};

struct EdgeSstOutput {
    edges::Key16 object_uuid{};
    std::string header;     // the 64 header bytes
    spool::SpoolFile body;  // every byte of the object (header included), at its start
    uint64_t size_bytes = 0;
    EdgeSstStatistics statistics;
    std::optional<BloomFilter> bloom;            // only for objects of at least 256 KiB
    std::optional<PagedIndexParts> edge_point;   // forward tables: (source ‖ target) -> record

    // The object as an upload source; consumes the parts.
    SpooledObject into_object() &&;
    // Every byte of the object in memory (tests and small tables); consumes the parts.
    StorageResult<std::string> read_all() &&;
};

class EdgeSstWriter {
public:
    explicit EdgeSstWriter(EdgeSstWriterConfig config);

    StorageResult<void> push_key(EdgeWriteRow row);
    // push_key without taking the row's bytes: they are copied where they belong.
    StorageResult<void> push_row(const EdgeRowRef& row);
    StorageResult<EdgeSstOutput> finish() &&;

    const edges::Key16& object_uuid() const { return uuid_; }

private:
    StorageResult<void> push_edge_point(const EdgeRowRef& row);
    StorageResult<void> close_key();
    // Creates the object's file and, with a layout, places the sections it fixes.
    StorageResult<void> start();
    StorageResult<void> check_layout() const;

    EdgeSstWriterConfig cfg_;
    uint64_t split_max_degree_ = kDefaultSplitMaxDegree;
    uint64_t max_entry_bytes_ = 0;
    uint64_t max_sidecar_bytes_ = 0;
    edges::Key16 uuid_{};

    spool::SpoolFile body_;
    bool started_ = false;
    unsigned offset_width_ = 0;  // known from a layout, else chosen in finish()
    edges::SectionSink key_ids_, offsets_, ordinals_, partners_, lsns_, tombstones_, fence_sink_;
    EdgeSpool raw_offsets_, fence_;  // raw_offsets_: 8-byte offsets, without a layout
    // The current key's partners: in memory up to 64 KiB, the rest in bucket_.
    std::string bucket_mem_;
    EdgeSpool bucket_;
    std::string scratch_, encoded_;  // reused by close_key
    std::vector<std::optional<std::string_view>> views_;  // reused by push_key
    std::string point_key_, point_record_, point_payload_;  // reused by push_edge_point

    bool has_current_ = false;
    NodeId current_;
    NodeId prev_partner_;
    edges::PartnerRun run_;

    uint64_t key_ordinal_ = 0;
    uint64_t edge_count_ = 0;
    uint64_t tombstone_count_ = 0;
    uint8_t pending_tomb_ = 0;
    unsigned pending_bits_ = 0;
    uint64_t min_lsn_ = UINT64_MAX;
    uint64_t max_lsn_ = 0;
    uint32_t fence_count_ = 0;
    edges::Key16 min_key_{};
    edges::Key16 max_key_{};
    bool high_degree_ = false;
    EdgeSstStatistics stats_;

    std::vector<EdgePropertyColumnWriter> columns_;  // "__overflow_json" first, then declared
    BloomFilter bloom_;
    std::optional<PagedIndexBuilder> sidecar_;  // forward tables only
    uint64_t sidecar_estimate_ = 0;
};

namespace edges {
inline constexpr uint64_t kBloomMinObjectBytes = 262144;
// KORVEL_EDGE_POINT_MAX_ENTRY_BYTES / KORVEL_EDGE_POINT_MAX_SST_BYTES: an unsigned decimal with
// an optional "+"; unset, malformed or 0 all mean no limit (0).
uint64_t edge_point_limit(const char* var);
}  // namespace edges

}  // namespace korvel
