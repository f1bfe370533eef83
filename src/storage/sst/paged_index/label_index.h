// The label index of a Nodes SST: a LabelMembership paged index (keys: big-endian label id then
// NodeId, empty values) followed by a 72-byte "KORVLF02" footer. The footer binds the object to
// its table (UUID), to the per-label counts the manifest keeps and to the page region; every
// page's checksum is rebound to cover the UUID, the region checksum and its own page id, so a
// page moved within the object or copied from another one fails its check.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/uuid.h"
#include "storage/paths.h"
#include "storage/sst/paged_index/external_sorter.h"
#include "storage/sst/paged_index/paged_format.h"
#include "storage/sst/paged_index/paged_lookup.h"
#include "storage/sst/paged_index/paged_source.h"
#include "storage/sst/paged_index/scratch_file.h"

namespace korvel {

// (label id, postings), ascending label ids, every count at least 1.
using PerLabelCounts = std::vector<std::pair<uint32_t, uint64_t>>;

struct LabelIndexFooter {
    static constexpr size_t kSize = 72;
    static constexpr std::string_view kMagic = "KORVLF02";

    uint64_t page_region_len = 0;  // the footer's offset; the header's value_region_offset
    uint64_t posting_count = 0;
    uint64_t label_count = 0;
    uint32_t header_crc = 0;
    uint32_t counts_crc = 0;
    uint32_t region_crc = 0;
    uuid::Bytes binding{};

    // The 72 bytes; the footer checksum is computed last over bytes 0..68.
    std::string encode() const;
    static uint32_t checksum(std::string_view footer);
    // Shape first ("invalid label-index V2 footer"), then the checksum.
    static StorageResult<LabelIndexFooter> decode(std::string_view bytes);
};

// What a label scan needs after the footer was proven to belong to its table.
struct LabelIndexFooterView {
    uuid::Bytes binding{};
    uint64_t posting_count = 0;
    uint32_t root_page = 0;
    uint32_t page_count = 0;
    uint32_t leaf_page_count = 0;
    uint64_t value_region_offset = 0;
    uint32_t page_region_crc = 0;
    PagedLookupReport report;
};

// The finished label index, ready for its descriptor.
struct LabelIndexBuild {
    std::string key;                  // sst/level{level}/{uuid}-nodes.labelidx.pidx
    paged_index::ScratchFile file;    // the whole object, rewound
    uint64_t size = 0;
    uint64_t label_count = 0;
    uint64_t posting_count = 0;
    PerLabelCounts per_label_counts;
};

namespace label_index {

// CRC-32 over (label id big-endian u32, count little-endian u64) for each pair in order.
uint32_t per_label_counts_crc(const PerLabelCounts& counts);
// The checksum a label-index page carries at byte 12.
uint32_t binding_crc(std::string_view page, uint32_t page_id, const uuid::Bytes& binding, uint32_t region_crc);
// Exactly 4096 bytes carrying their binding checksum.
StorageResult<void> check_page_binding(std::string_view page, uint32_t page_id, const uuid::Bytes& binding,
                                       uint32_t region_crc);
// Checks the binding of an internal page, then decodes it.
StorageResult<std::vector<paged_index::InternalEntry>> decode_page(std::string_view page, uint32_t page_id,
                                                                   const LabelIndexFooter& footer);
// Folds the page region [64, page_region_len) of `file` into region_crc, then rewrites every
// page's checksum as its binding checksum. Returns region_crc.
StorageResult<uint32_t> check_page_region(paged_index::ScratchFile& file, uint64_t page_region_len,
                                          const uuid::Bytes& binding);
// Reads header and footer in one request and checks them against each other, the manifest's
// per-label counts and the table's UUID. No page is read.
StorageResult<LabelIndexFooterView> read_footer(const PagedRangeSource& source, const PerLabelCounts& per_label_counts,
                                                uint64_t object_size, const uuid::Bytes& binding);
// The 20-byte key of (label, node).
std::string membership_key(uint32_t label_id, const NodeId& node);
// The same key written over `out` (a build reuses one buffer for every posting).
void membership_key_into(uint32_t label_id, const NodeId& node, std::string& out);

}  // namespace label_index

namespace paged_index {
// Builds the label index of the Nodes SST `sst_uuid` from its (label id, empty key, NodeId) pairs.
StorageResult<LabelIndexBuild> write_label_index(ExternalSorter sorter, const NamespacePaths& paths, uint32_t level,
                                                 const uuid::Bytes& sst_uuid);

class LabelPostings;

// Builds the label index of one Nodes SST from (label id, NodeId) pairs pushed in any order,
// within the sort budget. While the pairs come strictly ascending (a table's rows under one
// label) they also go straight into the pages, so finish() needs no merge and no read back of
// the sort; the first pair out of that order drops those pages and the sort builds the index.
// The bytes, and any error, are the same either way. One owner, one thread.
class LabelIndexWriter {
public:
    explicit LabelIndexWriter(uint64_t sort_budget_bytes);
    LabelIndexWriter(LabelIndexWriter&&) noexcept;
    LabelIndexWriter& operator=(LabelIndexWriter&&) noexcept;
    ~LabelIndexWriter();

    // Adds one membership; may spill the sort buffer.
    StorageResult<void> push(uint32_t label_id, const NodeId& node);
    // True while every pair so far came in index order.
    bool streaming() const { return streamed_ != nullptr; }
    // Consumes the writer.
    StorageResult<LabelIndexBuild> finish(const NamespacePaths& paths, uint32_t level, const uuid::Bytes& sst_uuid) &&;

private:
    ExternalSorter sorter_;
    std::unique_ptr<LabelPostings> streamed_;  // null once the pairs left index order
    std::optional<std::pair<uint32_t, NodeId>> last_;
};
std::string uuid_string(const uuid::Bytes& id);
}  // namespace paged_index

// "sst/level{level}/{name}"
std::string sst_level_path(uint32_t level, std::string_view name);

}  // namespace korvel
