// Writes a search version table into a segment's output file as records stream in: full pages go
// straight to the file, only one page (24,576 bytes) and the directory entries stay in memory,
// and the header is written last over a zero placeholder, so a table abandoned before finish
// never claims validity. One builder uses a writer, from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "storage/sst/search_delta/version_table_format.h"
#include "storage/store/fs_util.h"

namespace korvel {
class Xxh3Stream;
}

namespace korvel::search_delta {

class SearchVersionWriter {
public:
    // Takes an open, writable, seekable file positioned where the table starts (right after the
    // object's magic) and writes the header placeholder there. I/O errors close the file.
    static StorageResult<SearchVersionWriter> create(fs::UniqueFd file);

    SearchVersionWriter(SearchVersionWriter&&) noexcept;
    SearchVersionWriter& operator=(SearchVersionWriter&&) noexcept;
    ~SearchVersionWriter();

    // Appends one record; records must come in strictly ascending NodeId order with a non-zero
    // LSN. After a failure the writer must not be used again (drop it to close the file).
    StorageResult<void> push(const SearchVersionRecord& record);

    struct Finished {
        fs::UniqueFd file;  // positioned just after the table
        SearchVersionTableRef ref;
    };
    // Writes the last page, the directory and the header; consumes the writer. A writer without
    // records fails: an empty delta is covered without a table.
    StorageResult<Finished> finish() &&;

    uint64_t record_count() const { return record_count_; }

private:
    SearchVersionWriter(fs::UniqueFd file, uint64_t start);
    StorageResult<void> flush_page();

    fs::UniqueFd file_;
    uint64_t start_ = 0;  // object offset of the table
    std::string page_;    // the current page's record bytes
    NodeId page_first_, page_last_;
    uint64_t page_min_lsn_ = UINT64_MAX, page_max_lsn_ = 0;
    uint32_t page_live_ = 0, page_suppress_ = 0;
    std::vector<SearchVersionDirectoryEntry> directory_;
    uint64_t record_count_ = 0, live_count_ = 0, suppress_count_ = 0;
    NodeId first_, last_;
    uint64_t min_lsn_ = UINT64_MAX, max_lsn_ = 0;
    std::unique_ptr<Xxh3Stream> digest_;  // of every record's 48 bytes
};

}  // namespace korvel::search_delta
