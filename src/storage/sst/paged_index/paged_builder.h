// Builds one paged index (V2) from entries pushed in strictly ascending key order. Keys and
// values are opaque bytes: the same builder serves every kind (side-cars, node locator, label
// and edge-point indexes). Two variants share packing rules and produce identical bytes:
//   in memory - header slot and pages in one buffer; finish with finish_parts();
//   spooled   - only the open leaf and internal page in memory, pages, separators and values in
//               anonymous spool files; finish with finish_spooled_parts().
// One owner, one thread. After any error the builder must be discarded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "storage/spool/spooled_object.h"
#include "storage/sst/paged_index/paged_format.h"
#include "storage/sst/paged_index/scratch_file.h"

namespace korvel {

// The finished bytes of one index: the header and pages, then the value region.
struct PagedIndexParts {
    std::string pages;                         // in memory: header and pages
    std::optional<paged_index::ScratchFile> page_file;  // spooled: header and pages, rewound
    uint64_t page_region_len = 0;              // 64 + 4096 * page count
    std::string values;                        // value region held in memory
    std::optional<paged_index::ScratchFile> value_file;  // value region in a spool file, rewound
    uint64_t value_lead = 0;                   // spare bytes in front of the value region in value_file
    uint64_t value_len = 0;
    uint64_t total_len = 0;
    uint64_t entry_count = 0;

    // The object as an upload source (pages first, then values); consumes the parts.
    SpooledObject into_object() &&;
    // Reads every byte into memory (tests and small objects).
    StorageResult<std::string> read_all();
};

class PagedIndexBuilder {
public:
    // In-memory builder of `kind`. External values stay in memory, except for NodeRecord,
    // whose values go to a spool file from the first one on.
    static PagedIndexBuilder in_memory(PagedIndexKind kind);
    // Spooled builder of `kind`: memory does not grow with the number of entries.
    static PagedIndexBuilder spooled(PagedIndexKind kind);

    PagedIndexBuilder(PagedIndexBuilder&&) = default;
    PagedIndexBuilder& operator=(PagedIndexBuilder&&) = default;

    // Inline kinds (Unique, NodeLocator, LabelMembership). Returns false when the entry is
    // larger than a page body: nothing was stored and oversize() is set.
    StorageResult<bool> push_inline(std::string_view key, std::string_view value);
    // External kinds (Equality, EdgePoint, NodeRecord); same answer as push_inline.
    StorageResult<bool> push_external(std::string_view key, std::string_view value);

    // Set once an entry was refused for not fitting a page: the index lacks it and must not
    // be published as complete.
    bool oversize() const { return oversize_; }
    uint64_t entry_count() const { return entry_count_; }
    PagedIndexKind kind() const { return kind_; }
    bool spooled_pages() const { return spooled_; }
    // True when the values are kept in memory (in-memory builders of every kind but NodeRecord).
    bool values_in_memory() const { return !spool_values_; }
    // Tracked length of the value region so far.
    uint64_t value_len() const { return value_len_; }
    // Spare bytes left in front of the value region in its spool file (before the first value;
    // kHeaderSize by default). A lead equal to what precedes the value region in the stored
    // object, modulo a page, lets a local store shift the region into place instead of copying.
    void set_value_lead(uint64_t lead) { value_lead_ = lead; }

    // Completes an in-memory builder.
    StorageResult<PagedIndexParts> finish_parts() &&;
    // Completes a spooled builder.
    StorageResult<PagedIndexParts> finish_spooled_parts() &&;

private:
    PagedIndexBuilder(PagedIndexKind kind, bool spooled, bool spool_values);

    // Checks the key and the entry size and opens a new leaf when needed; false: oversize.
    StorageResult<bool> admit(std::string_view key, uint64_t entry_size);
    StorageResult<void> flush_leaf();
    StorageResult<uint32_t> page_spool_write(std::string_view page);
    StorageResult<void> append_value(std::string_view value);
    StorageResult<uint32_t> build_levels_in_memory();
    StorageResult<uint32_t> build_levels_spooled();
    // Moves the value region (checked against its tracked length) and the totals into `parts`.
    StorageResult<void> hand_over_values(PagedIndexParts& parts);

    PagedIndexKind kind_;
    bool spooled_;
    bool spool_values_;
    std::string leaf_body_;
    uint32_t leaf_entries_ = 0;
    uint64_t entry_count_ = 0;
    std::optional<std::string> last_key_;
    bool oversize_ = false;

    // In memory.
    std::string page_buf_;
    std::vector<std::string> leaf_separators_;

    // Spooled.
    std::optional<paged_index::ScratchFile> page_spool_;
    uint64_t page_spool_len_ = 0;
    uint32_t next_leaf_id_ = 0;
    std::optional<paged_index::ScratchFile> separators_;
    uint64_t separator_count_ = 0;
    uint64_t separator_max_key_ = 0;

    // Values.
    std::string values_;
    std::optional<paged_index::ScratchFile> value_spool_;
    uint64_t value_lead_ = paged_index::kHeaderSize;
    uint64_t value_len_ = 0;
};

}  // namespace korvel
