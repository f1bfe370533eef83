// Reads a segment's search version table through ranged reads of the segment object, without
// loading the object: opening reads the header and the sparse directory; lookups read only the
// pages that can hold the asked NodeIds. Every byte is checked against the header, its directory
// entry or a checksum before anything is returned. Failures are invariant errors, except an
// out-of-range page ordinal (a precondition error); errors of the source pass unchanged. Nothing
// decoded is cached, so a retry reads again; a source with memos keeps, beside the checked
// directory, which pages of its generation passed their checks, and a page read again is then
// searched in place instead of being decoded whole.
#pragma once

#include <cstdint>
#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "storage/sst/search_delta/version_table_format.h"
#include "storage/store/byte_source.h"

namespace korvel::search_delta {

// Which pages of one opened table (of one object generation) passed every check of
// decode_page_records: one bit per page, set once and never cleared; shared by the table's copies
// and by later opens of the same generation.
class CheckedPages {
public:
    explicit CheckedPages(size_t pages) : words_((pages + 63) / 64) {}
    bool contains(size_t page) const {
        return (words_[page / 64].load(std::memory_order_acquire) >> (page % 64)) & 1;
    }
    void insert(size_t page) { words_[page / 64].fetch_or(uint64_t{1} << (page % 64), std::memory_order_release); }

private:
    std::vector<std::atomic<uint64_t>> words_;
};

// An opened table. It never changes after open; copies share the directory and the source, and
// lookups may run on it from several threads at once.
class SearchVersionTable {
public:
    // Validates the footer's reference, then reads and checks the header (it must describe the
    // same table as the reference) and the directory.
    static StorageResult<SearchVersionTable> open(std::shared_ptr<const ByteSource> source,
                                                  const SearchVersionTableRef& ref);

    // The records of one page, in NodeId order.
    StorageResult<std::vector<SearchVersionRecord>> read_page(uint64_t page) const;
    // One slot per asked NodeId, in the asked order: its record, or none. A NodeId outside every
    // page costs no read; each page is read once however many NodeIds fall into it, at most 64
    // pages per ranged request.
    StorageResult<std::vector<std::optional<SearchVersionRecord>>> read_pages(std::span<const NodeId> ids) const;
    // Checks every page and the digest of all record bytes against the reference's
    // semantic_xxh3, 32 pages per ranged request.
    StorageResult<void> scrub() const;

    const std::vector<SearchVersionDirectoryEntry>& directory() const { return *directory_; }
    const SearchVersionTableRef& ref() const { return ref_; }

    // The entries of `bytes` checked as an ordered partition that adds up to `header`.
    static StorageResult<std::vector<SearchVersionDirectoryEntry>> decode_directory(
        std::string_view bytes, const SearchVersionTableHeader& header);
    // The records of one page, checked against its entry.
    static StorageResult<std::vector<SearchVersionRecord>> decode_page_records(
        std::string_view bytes, const SearchVersionDirectoryEntry& entry);
    // The object range of a page of the table at [offset, offset + length).
    static StorageResult<ByteRange> check_page_range(uint64_t offset, uint64_t length, uint64_t first_record,
                                                     uint32_t record_count);
    // The only page that can hold `id`, or none when it lies before, after or between pages.
    static std::optional<size_t> find_page_for_node(std::span<const SearchVersionDirectoryEntry> entries,
                                                    const NodeId& id);

private:
    SearchVersionTable(std::shared_ptr<const ByteSource> source, SearchVersionTableRef ref,
                       std::shared_ptr<const std::vector<SearchVersionDirectoryEntry>> directory,
                       std::shared_ptr<CheckedPages> checked);
    StorageResult<ByteRange> page_range(size_t page) const;

    std::shared_ptr<const ByteSource> source_;
    SearchVersionTableRef ref_;
    std::shared_ptr<const std::vector<SearchVersionDirectoryEntry>> directory_;
    std::shared_ptr<CheckedPages> checked_;
};

}  // namespace korvel::search_delta
