/*
 * Builds a version table in one forward pass over the file, then goes back once to fill in the
 * header. Each pushed record is checked, encoded, hashed and added to a page buffer; a closed page
 * is written out and leaves one directory entry behind. Finishing closes the last page, writes the
 * directory after the records and derives the header from the running totals. The arithmetic
 * relies on the file position advancing by exactly the bytes written here, so create, the pushes
 * and finish must run on one file with no other writes between them.
 */
#include "storage/sst/search_delta/version_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/hash.h"
#include "storage/sst/search_delta/version_table_bytes.h"
#include "core/xxh3_stream.h"

namespace korvel::search_delta {

using namespace detail;

namespace {

StorageError io(int e, std::string_view what) { return IoError::from_errno(e, what); }

// The kernel's file position is the source of every offset here, so a descriptor that cannot seek,
// such as a pipe, fails at this point.
StorageResult<uint64_t> position_of(int fd) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0) return err(io(errno, "search version table position"));
    return static_cast<uint64_t>(at);
}

constexpr uint64_t kPageBytes = kVersionPageCapacity * kVersionRecordBytes;

}  // namespace

SearchVersionWriter::SearchVersionWriter(fs::UniqueFd file, uint64_t start)
    : file_(std::move(file)), start_(start), digest_(std::make_unique<Xxh3Stream>()) {
    page_.reserve(kPageBytes);
}

// Defaulted here and not in the header, because destroying the unique_ptr needs the complete
// Xxh3Stream, which the header only forward-declares.
SearchVersionWriter::SearchVersionWriter(SearchVersionWriter&&) noexcept = default;
SearchVersionWriter& SearchVersionWriter::operator=(SearchVersionWriter&&) noexcept = default;
SearchVersionWriter::~SearchVersionWriter() = default;

StorageResult<SearchVersionWriter> SearchVersionWriter::create(fs::UniqueFd file) {
    // Read before the placeholder is written, since that write moves the position 160 bytes on.
    // The header is later written back at this offset.
    const uint64_t start = KORVEL_TRY(position_of(file.get()));
    const std::string placeholder(kVersionHeaderBytes, '\0');
    if (int e = fs::write_all(file.get(), placeholder)) return err(io(e, "search version table header"));
    return SearchVersionWriter(std::move(file), start);
}

// The checks on the record itself come before any state changes. Later failures can leave a record
// hashed and buffered but not counted, or a page partly written, which is why a failed writer
// cannot be resumed. Exactly 512 records stay buffered as one full page until record 513 or finish
// arrives, so no empty page is ever produced.
StorageResult<void> SearchVersionWriter::push(const SearchVersionRecord& r) {
    const bool live = r.operation == SearchVersionRecord::Operation::Live;
    if (r.lsn == 0) return err(version_fault("search version record uses reserved LSN zero"));
    if (live && r.payload_ordinal == kSuppressOrdinal)
        return err(version_fault("search version live ordinal uses the suppress sentinel"));
    // Before the first record last_ is only a default NodeId, so the comparison is skipped then.
    // An equal id is refused as well, so a node has at most one record in a table.
    if (record_count_ > 0 && !(r.node_id > last_))
        return err(version_fault("search version records are not strictly sorted by NodeId"));
    // A page is closed only when the record that no longer fits arrives.
    if (page_.size() >= kPageBytes) KORVEL_TRY(flush_page());

    char bytes[kVersionRecordBytes];
    encode_version_record(r, bytes);
    const std::string_view stored(bytes, kVersionRecordBytes);
    // The digest takes the encoded bytes record by record, so its value does not depend on where
    // pages end.
    digest_->update(stored);
    page_.append(stored);

    // The record has just been appended, so a buffer of exactly one record means that it opened
    // the page.
    if (page_.size() == kVersionRecordBytes) page_first_ = r.node_id;
    page_last_ = r.node_id;
    page_min_lsn_ = std::min(page_min_lsn_, r.lsn);
    page_max_lsn_ = std::max(page_max_lsn_, r.lsn);
    if (live ? __builtin_add_overflow(page_live_, 1u, &page_live_)
             : __builtin_add_overflow(page_suppress_, 1u, &page_suppress_))
        return err(version_fault(live ? "search version page live count overflows" : "search version page suppress count overflows"));

    if (live ? __builtin_add_overflow(live_count_, 1ull, &live_count_)
             : __builtin_add_overflow(suppress_count_, 1ull, &suppress_count_))
        return err(version_fault(live ? "search version live count overflows" : "search version suppress count overflows"));
    // Counted only after any flush above, so flush_page sees a total that covers the buffered page
    // but not the incoming record.
    if (__builtin_add_overflow(record_count_, 1ull, &record_count_))
        return err(version_fault("search version record count overflows"));
    if (record_count_ == 1) first_ = r.node_id;
    last_ = r.node_id;
    min_lsn_ = std::min(min_lsn_, r.lsn);
    max_lsn_ = std::max(max_lsn_, r.lsn);
    return {};
}

// Closes the buffered page: writes its bytes, notes its directory entry and resets the per-page
// state. An empty buffer is a no-op.
StorageResult<void> SearchVersionWriter::flush_page() {
    if (page_.empty()) return {};
    if (directory_.size() >= kMaxVersionPages)
        return err(version_fault("search version table exceeds the bounded sparse directory"));
    const uint64_t m = page_.size() / kVersionRecordBytes;
    if (m > UINT32_MAX) return err(version_fault("search version page count exceeds u32"));
    if (record_count_ < m) return err(version_fault("search version page accounting underflows"));
    if (int e = fs::write_all(file_.get(), page_)) return err(io(e, "search version table page"));

    SearchVersionDirectoryEntry entry;
    entry.first_node_id = page_first_;
    entry.last_node_id = page_last_;
    // The total includes this page, so subtracting its size gives the ordinal of its first record.
    // With 1000 records, the first flush has 512 - 512 = 0 and the last has 1000 - 488 = 512.
    entry.first_record = record_count_ - m;
    entry.record_count = static_cast<uint32_t>(m);
    entry.live_count = page_live_;
    entry.suppress_count = page_suppress_;
    // Must be taken before the buffer is cleared below.
    entry.page_crc32 = crc32(page_);
    entry.min_lsn = page_min_lsn_;
    entry.max_lsn = page_max_lsn_;
    directory_.push_back(entry);

    page_.clear();
    page_first_ = page_last_ = NodeId{};
    // The minimum restarts at the largest value and the maximum at zero, so the next page's first
    // record sets both.
    page_min_lsn_ = UINT64_MAX;
    page_max_lsn_ = 0;
    page_live_ = page_suppress_ = 0;
    return {};
}

StorageResult<SearchVersionWriter::Finished> SearchVersionWriter::finish() && {
    // Moved out first, so that every failure below closes the file and frees the buffers.
    SearchVersionWriter w(std::move(*this));
    if (w.record_count_ == 0)
        return err(version_fault("empty search delta must use ProvenEmpty coverage, not a version table"));
    KORVEL_TRY(w.flush_page());

    // Recomputes where the directory must begin from the record count alone. For a table at offset
    // 8 with 1000 records that is 8 + 160 + 48,000 = 48,168.
    uint64_t record_bytes = 0, directory_at = 0;
    if (__builtin_mul_overflow(w.record_count_, kVersionRecordBytes, &record_bytes) ||
        __builtin_add_overflow(w.start_, kVersionHeaderBytes, &directory_at) ||
        __builtin_add_overflow(directory_at, record_bytes, &directory_at))
        return err(version_fault("search version table offset overflows"));
    // Nothing but the writer may write to the file while the table is built.
    if (KORVEL_TRY(position_of(w.file_.get())) != directory_at)
        return err(version_fault("search version writer position disagrees with record count"));
    if (w.directory_.size() > kMaxVersionPages)
        return err(version_fault("search version directory exceeds the bounded resident limit"));

    std::string directory(w.directory_.size() * kVersionDirectoryEntryBytes, '\0');
    for (size_t i = 0; i < w.directory_.size(); ++i)
        encode_directory_entry(w.directory_[i], directory.data() + i * kVersionDirectoryEntryBytes);
    SearchVersionTableHeader h;
    // Hashed from the same buffer that is written next, so the digest describes the stored bytes.
    h.directory_xxh3 = xxh3_nonzero(directory);
    if (int e = fs::write_all(w.file_.get(), directory)) return err(io(e, "search version table directory"));
    const uint64_t end = KORVEL_TRY(position_of(w.file_.get()));
    if (end < w.start_) return err(version_fault("search version table end precedes its start"));

    const uint64_t semantic = w.digest_->digest();
    // Zero is reserved for "no digest", so a true zero is stored as 1, the same mapping
    // xxh3_nonzero applies.
    h.semantic_xxh3 = semantic == 0 ? 1 : semantic;
    if (w.directory_.size() > UINT32_MAX) return err(version_fault("search version page count exceeds u32"));
    h.record_count = w.record_count_;
    h.live_count = w.live_count_;
    h.suppress_count = w.suppress_count_;
    h.page_count = static_cast<uint32_t>(w.directory_.size());
    // Relative to the table start, unlike directory_at, which includes start_. In the example
    // above it is 48,160.
    h.directory_offset = kVersionHeaderBytes + record_bytes;
    h.directory_length = directory.size();
    h.min_lsn = w.min_lsn_;
    h.max_lsn = w.max_lsn_;
    h.first_node_id = w.first_;
    h.last_node_id = w.last_;
    SearchVersionTableRef ref = KORVEL_TRY(SearchVersionTableRef::from_header(h, w.start_));
    // Replaces the length computed from the header with the one measured in the file, so validate
    // compares the bytes really written with the counts. 1000 records in two pages must give 160 +
    // 48,000 + 160 = 48,320.
    ref.length = end - w.start_;
    KORVEL_TRY(ref.validate());

    // The header goes last, once the reference has passed its checks; the file position stays
    // after the directory for the builder's next region.
    if (int e = fs::pwrite_all(w.file_.get(), w.start_, h.encode()))
        return err(io(e, "search version table header"));
    return Finished{std::move(w.file_), ref};
}

}  // namespace korvel::search_delta
