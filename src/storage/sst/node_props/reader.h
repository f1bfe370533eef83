// An opened node property pages object and its reads. open() checks the header, footer and
// catalog before anything else is used; read_properties() fetches, per projected property, that
// property's page-index slice and then only the payload pages whose NodeId range holds a
// requested node, verifying every byte it reads. All bytes come through the range cache of the
// pinned object. Immutable after open; shared between readers without locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "storage/sst/node_props/format.h"
#include "storage/sst/node_props/limits.h"
#include "storage/sst/node_props/page_decode.h"
#include "storage/sst/node_props/validate.h"
#include "storage/store/byte_source.h"

namespace korvel {

// One batch position of a read: the requested NodeId, its ordinal once a page row of it was
// merged, and one slot per distinct projected name (aligned with NodePropertyReadOutput::names).
struct NodePropertyRow {
    std::optional<uint64_t> ordinal;
    NodeId node_id;
    std::vector<NodePropertySlot> cells;
};

struct NodePropertyReadOutput {
    std::vector<std::string> names;     // distinct projected names, ascending bytewise
    std::vector<NodePropertyRow> rows;  // one per requested NodeId, in request order
    uint64_t range_reads_delta = 0;     // range reads of this object during the call
    uint64_t range_bytes_delta = 0;     // bytes those reads delivered
    uint64_t pages_read = 0;            // payload pages decoded
    uint64_t probe_bytes = 0;           // stored bytes of those pages

    // The slot of `name` in row `row`, or nullptr when the name was not projected.
    const NodePropertySlot* cell(size_t row, std::string_view name) const;
};

struct NodePropertyScrubSummary {
    uint64_t pages = 0;
    uint64_t bytes = 0;
    uint64_t range_reads_delta = 0;
    uint64_t range_bytes_delta = 0;
};

class NodePropertyPages {
public:
    // Opens the object read by `source` (not null) that belongs to the node table
    // `expected_uuid`: limits, size, header, UUID, sections, footer binding, catalog checksums
    // and catalog.
    static StorageResult<std::shared_ptr<const NodePropertyPages>> open(
        std::shared_ptr<const ByteSource> source, const npp::Uuid& expected_uuid,
        const NodePropertyLimits& limits);

    // Called between stretches of a long read; its first error ends the read with that error.
    using Check = std::function<StorageResult<void>()>;

    // What the object holds for every (requested node, projected name). Duplicate NodeIds and
    // names are allowed. Request limits are Precondition errors; any inconsistency is Corrupted.
    // `check` (the thread's installed limits when empty) runs every few thousand rows decoded.
    StorageResult<NodePropertyReadOutput> read_properties(const std::vector<NodeId>& node_ids,
                                                          const std::vector<std::string>& names,
                                                          const Check& check = {}) const;

    // The page-index entries of one property, verified against its catalog entry.
    StorageResult<std::vector<NodePropertyPageIndexEntry>> read_page_index(
        const NodePropertyCatalogEntry& entry) const;

    // The entries (in page order) whose NodeId range holds a member of `wanted` (sorted).
    static std::vector<NodePropertyPageIndexEntry> select_pages(
        const std::vector<NodePropertyPageIndexEntry>& entries, const std::vector<NodeId>& wanted);

    // The stored bytes of consecutive pages of one property, one buffer per page, in order.
    StorageResult<std::vector<SharedBytes>> fetch_page_group(
        const NodePropertyPageIndexEntry* first, size_t count) const;

    // The rows of one fetched page for the wanted NodeIds (sorted, unique).
    StorageResult<std::vector<NodePropertyPageRow>> decode_page(const NodePropertyPageIndexEntry& entry,
                                                                std::string_view bytes,
                                                                const std::vector<NodeId>& wanted) const;

    // Verifies every payload page of the named properties (names the catalog lacks are skipped).
    StorageResult<NodePropertyScrubSummary> scrub_projection(const std::vector<std::string>& names) const;

    const NodePropertyHeader& header() const { return header_; }
    const NodePropertyCatalog& catalog() const { return catalog_; }
    const NodePropertyLimits& limits() const { return limits_; }
    const ByteSource& source() const { return *source_; }
    // Range reads of this object so far, and the bytes they delivered.
    uint64_t range_reads() const { return counters_->reads.load(std::memory_order_relaxed); }
    uint64_t range_bytes() const { return counters_->bytes.load(std::memory_order_relaxed); }

private:
    struct Counters {
        std::atomic<uint64_t> reads{0};
        std::atomic<uint64_t> bytes{0};
    };
    NodePropertyPages() = default;
    StorageResult<std::vector<SharedBytes>> read(const std::vector<ByteRange>& ranges) const;
    StorageResult<void> check_request_names(const std::vector<std::string>& names) const;

    std::shared_ptr<const ByteSource> source_;
    NodePropertyLimits limits_;
    NodePropertyHeader header_;
    NodePropertyFooter footer_;
    NodePropertyCatalog catalog_;
    std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
};

}  // namespace korvel
