// PagedEdgeReader: reads one edge table by byte ranges of its source, never loading
// the whole object for a table of version 1.2 ("ranged"): open checks header, footer, section
// table, page checksum directory, binding, preloads a small key index and checks the boundary
// rows; every later read fetches whole pages and verifies each page's XXH3-64. With a piece
// cache, verified pages, property directories and decoded property pages are kept there (keyed
// by their position in the object), so a warm read neither refetches, re-hashes nor
// decompresses; without one every read verifies again.
// Older tables are read through the whole-bytes reader, loaded once on first use.
// Immutable after open apart from the whole-reader slot; reads may run on many threads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/node_id.h"
#include "core/shared_bytes.h"
#include "storage/sst/edges/edge_format.h"
#include "storage/sst/edges/edge_reader.h"
#include "storage/sst/edges/fence_index.h"
#include "storage/sst/edges/property_pages.h"
#include "storage/store/byte_source.h"

namespace korvel {

struct KeyLocation {
    uint64_t partner_start = 0;
    uint64_t partner_end = 0;  // above partner_start
    uint64_t first_edge = 0;
    uint64_t degree = 0;       // at least 1
};

struct EdgePointRow {
    uint64_t lsn = 0;
    uint64_t edge_position = 0;
    bool tombstone = false;
    bool operator==(const EdgePointRow&) const = default;
};

namespace paged_edges {
inline constexpr uint64_t kMinObject = 84;
inline constexpr uint64_t kTailRead = 4096;
inline constexpr uint64_t kMaxFooter = 16777216;
inline constexpr uint64_t kFencePreload = 16777216;
inline constexpr uint64_t kKeyIdPreload = 1048576;
inline constexpr size_t kDensePageMap = 4;
}  // namespace paged_edges

// Where the readers of one object keep what they verified and decoded, by position in the
// object (a client's cache set, say). Thread-safe; a piece that cannot be kept is dropped.
class EdgePieceCache {
public:
    virtual ~EdgePieceCache() = default;
    // The piece kept at `position`, or null.
    virtual std::shared_ptr<const void> find(uint64_t position) const = 0;
    virtual void keep(uint64_t position, std::shared_ptr<const void> piece, uint64_t bytes) const = 0;
};
using EdgePageCache = std::shared_ptr<const EdgePieceCache>;

class PagedEdgeReader {
public:
    // Opens the object; the reader keeps the source. `source` is not null.
    static StorageResult<std::shared_ptr<const PagedEdgeReader>> open(std::shared_ptr<const ByteSource> source,
                                                                     EdgePageCache pages = nullptr);

    // --- reads ---
    // The key's partner block and edge range, or none. Ranged readers only.
    StorageResult<std::optional<KeyLocation>> probe_key(const NodeId& key) const;
    StorageResult<std::optional<KeyEdgeRows>> read_edge_metadata(const NodeId& key) const;
    StorageResult<std::optional<EdgePointRow>> point_lookup(const NodeId& key, const NodeId& partner) const;
    // Rows [start, end) of one property, or none when the table has no section for it.
    StorageResult<std::optional<PropertyRows>> read_property_rows(std::string_view name, uint64_t start,
                                                                  uint64_t end) const;

    // --- byte access ---
    StorageResult<SharedBytes> fetch_range(uint64_t start, uint64_t end) const;
    StorageResult<SharedBytes> fetch_verified_section(const EdgeSectionEntry& entry) const;
    // Section-relative [start, end), every touched page verified against the directory.
    StorageResult<SharedBytes> read_section_pages(const EdgeSectionEntry& entry, uint64_t start,
                                                  uint64_t end) const;
    struct SectionRange {
        const EdgeSectionEntry* entry;
        uint64_t start, end;
    };
    // Several page-verified reads joined into one range-cache request; results in order.
    StorageResult<std::vector<SharedBytes>> read_section_pages_joined(const std::vector<SectionRange>& reads) const;
    // The whole object opened with EdgeSstReader, loaded once (a failed load is retried).
    StorageResult<std::shared_ptr<const EdgeSstReader>> whole_reader() const;

    StorageResult<const EdgeSectionEntry*> require_section(uint16_t kind) const;
    StorageResult<const EdgeSectionEntry*> optional_section(uint16_t kind) const;
    // A "<edges>" corrupted error with this reader's object label; others pass unchanged.
    StorageError relabel(StorageError e) const;

    const std::string& label() const { return source_->location(); }
    const EdgeSstHeader& header() const { return header_; }
    const EdgeSstFooter& footer() const { return footer_; }
    bool ranged() const { return ranged_; }
    const std::optional<FenceIndex>& fence() const { return fence_; }
    bool holds_key_ids() const { return unfenced_key_ids_.has_value(); }

    // --- checks shared with open; corrupted errors carry "<edges>" until relabelled ---
    static StorageResult<bool> check_sections(const EdgeSstFooter& footer, uint32_t flags, uint8_t format_minor,
                                              unsigned width);
    static StorageResult<void> check_fence_index(const FenceIndex& fence, uint64_t key_count,
                                                 const edges::Key16& min_key);
    static StorageResult<void> check_key_ids(std::string_view ids, const EdgeSstFooter& footer);
    static StorageResult<void> check_key_window(std::string_view window, uint64_t a, uint64_t b,
                                                const FenceIndex& fence);
    static StorageResult<void> partner_block_limit(uint64_t degree, uint64_t wire_len);
    static StorageResult<uint64_t> read_offset_row(std::string_view bytes, uint64_t cursor, unsigned width);
    static StorageResult<uint64_t> read_u64_row(std::string_view bytes);
    static StorageResult<uint64_t> read_u64_pair(std::string_view bytes);

private:
    explicit PagedEdgeReader(std::shared_ptr<const ByteSource> source) : source_(std::move(source)) {}
    // The page-aligned window of a section-relative read and the pages to verify in it.
    struct PageWindow {
        const EdgeSectionEntry* entry = nullptr;
        uint64_t start = 0, end = 0;
        const SectionPageChecksums* record = nullptr;
        uint64_t first = 0, last = 0, win_start = 0, win_end = 0;
    };
    StorageResult<PageWindow> plan_window(const EdgeSectionEntry& e, uint64_t start, uint64_t end) const;
    StorageResult<SharedBytes> verify_window(const PageWindow& w, const SharedBytes& window) const;
    // read_section_pages; `keep`: offer the verified pages to the cache.
    StorageResult<SharedBytes> read_pages(const EdgeSectionEntry& e, uint64_t start, uint64_t end, bool keep) const;
    // The window's bytes from cached verified pages, when every page of it is cached.
    std::optional<SharedBytes> cached_window(const PageWindow& w) const;
    // Offers the pages of a verified window to the cache.
    void remember_pages(const PageWindow& w, const SharedBytes& window) const;
    // The cache position of a piece of kind `tag` at object offset `offset`, or none when the
    // reader has no cache or the offset is out of the positions' range.
    std::optional<uint64_t> page_position(uint64_t tag, uint64_t offset) const;
    std::shared_ptr<const void> cached(std::optional<uint64_t> position) const;
    void remember(std::optional<uint64_t> position, std::shared_ptr<const void> piece, uint64_t bytes) const;
    StorageResult<std::shared_ptr<const PropertyLayout>> property_layout(const EdgeSectionEntry& e) const;
    StorageResult<std::shared_ptr<const DecodedPropertyPage>> property_page(const EdgeSectionEntry& e,
                                                                           const EdgePropertyPage& p) const;
    StorageError corrupt(std::string detail) const;
    StorageResult<void> open_ranged();
    StorageResult<std::optional<uint64_t>> find_key(const NodeId& key) const;
    StorageResult<std::optional<uint64_t>> dense_partner_probe(const KeyLocation& loc, uint64_t payload_start,
                                                               const NodeId& partner) const;
    StorageResult<std::optional<EdgePointRow>> whole_point_lookup(const NodeId& key, const NodeId& partner) const;

    std::shared_ptr<const ByteSource> source_;
    EdgePageCache pages_;
    EdgeSstHeader header_;
    EdgeSstFooter footer_;
    unsigned width_ = 3;
    bool ranged_ = false;
    std::optional<PageChecksumDirectory> page_checksums_;  // installed once, inside open
    std::optional<FenceIndex> fence_;
    std::optional<SharedBytes> unfenced_key_ids_;

    mutable std::mutex whole_mu_;  // one loader at a time; waiters then see its result
    mutable std::shared_ptr<const EdgeSstReader> whole_;
};

namespace edges {
// The UUID that names an object: its last path component up to the first "-", when that is 32
// hexadecimal digits.
std::optional<Key16> path_uuid(std::string_view location);
}  // namespace edges

}  // namespace korvel
