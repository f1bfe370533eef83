/*
 * Serves lookups, single-page reads and whole-table checks of sorted version records through
 * ranged reads of one object. Opening validates the reference, then the header against it, then
 * the directory against the header; page reads rely on the entries this leaves. A lookup maps ids
 * to pages, fetches those in chunks and puts each record in the slot of its request. Table copies,
 * and later opens with an equal reference on a source with memos, share the directory and the set
 * of checked pages. Only read_pages consults or extends that set; read_page and scrub decode every
 * page they read.
 */
#include "storage/sst/search_delta/version_table.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/hash.h"
#include "storage/sst/search_delta/version_table_bytes.h"
#include "core/little_endian.h"
#include "core/xxh3_stream.h"

namespace korvel::search_delta {

using namespace detail;

namespace {

// Both limits bound how many page buffers are held at once, since each chunk's buffers go out of
// scope before the next chunk is fetched.
constexpr size_t kLookupChunkPages = 64;
constexpr size_t kScrubChunkPages = 32;
// "SVTD": the memo of a checked directory, found by the table's offset in its object.
constexpr uint64_t kDirectoryMemoKind = 0x53565444;

// A directory that passed every check of the open, with the reference it was opened under, and
// the pages checked since.
struct CheckedDirectory {
    // The memo is found by offset and kind alone, so open compares this whole reference before it
    // reuses the entry.
    SearchVersionTableRef ref;
    std::shared_ptr<const std::vector<SearchVersionDirectoryEntry>> entries;
    // The set stays mutable behind a const memo: pages checked through one table spare the tables
    // opened later a full decode.
    std::shared_ptr<CheckedPages> pages;
};

// The source promises exact lengths; the table does not rely on it.
StorageResult<void> check_length(std::string_view what, uint64_t got, uint64_t expected) {
    if (got == expected) return {};
    return err(version_fault("search version " + std::string(what) + " range returned " + std::to_string(got) +
                    " bytes, expected " + std::to_string(expected)));
}

// Reads the fields where encode_directory_entry puts them. Bytes 72..80 are reserved and not
// looked at here; decode_directory refuses non-zero ones before it calls this.
SearchVersionDirectoryEntry entry_at(const char* p) {
    SearchVersionDirectoryEntry e;
    e.first_node_id = load_node_id(p);
    e.last_node_id = load_node_id(p + 16);
    e.first_record = le::load_u64(p + 32);
    e.record_count = le::load_u32(p + 40);
    e.live_count = le::load_u32(p + 44);
    e.suppress_count = le::load_u32(p + 48);
    e.page_crc32 = le::load_u32(p + 52);
    e.min_lsn = le::load_u64(p + 56);
    e.max_lsn = le::load_u64(p + 64);
    return e;
}

// The record at `p` of a page that passed decode_page_records.
SearchVersionRecord checked_record_at(const char* p) {
    SearchVersionRecord r;
    r.node_id = load_node_id(p);
    r.lsn = le::load_u64(p + 16);
    r.payload_fingerprint = le::load_u64(p + 24);
    r.payload_ordinal = le::load_u64(p + 32);
    // Every tag but kLiveTag turns into Suppress, which is right only because decode_page_records
    // has already refused unknown tags.
    r.operation = static_cast<uint8_t>(p[40]) == kLiveTag ? SearchVersionRecord::Operation::Live
                                                          : SearchVersionRecord::Operation::Suppress;
    return r;
}

// The record of `id` in the bytes of a checked page (records sorted by NodeId), or none.
std::optional<SearchVersionRecord> find_in_checked_page(std::string_view bytes, const NodeId& id) {
    // The candidates are [low, high). With 5 records the first probe is 2; if that record sorts
    // below id the range becomes [3, 5) and the next probe is 4. An empty range means the id is
    // absent.
    size_t low = 0, high = bytes.size() / kVersionRecordBytes;
    while (low < high) {
        const size_t mid = low + (high - low) / 2;
        // The page was checked as sorted with NodeId's operator<, so that operator has to order
        // ids as memcmp orders their 16 bytes; otherwise this search would miss records.
        const int c = std::memcmp(bytes.data() + mid * kVersionRecordBytes, id.bytes.data(), 16);
        if (c == 0) return checked_record_at(bytes.data() + mid * kVersionRecordBytes);
        if (c < 0) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return std::nullopt;
}

}  // namespace

SearchVersionTable::SearchVersionTable(std::shared_ptr<const ByteSource> source, SearchVersionTableRef ref,
                                       std::shared_ptr<const std::vector<SearchVersionDirectoryEntry>> directory,
                                       std::shared_ptr<CheckedPages> checked)
    : source_(std::move(source)), ref_(ref), directory_(std::move(directory)), checked_(std::move(checked)) {}

StorageResult<SearchVersionTable> SearchVersionTable::open(std::shared_ptr<const ByteSource> source,
                                                           const SearchVersionTableRef& ref) {
    // Runs before the memo lookup and any read, so a reference with impossible statistics or a
    // wrong length costs no request.
    KORVEL_TRY(ref.validate());
    // This object generation already passed the checks below for the same reference (the
    // header is checked against it, the directory against the header).
    SourceMemos* memos = source->memos();
    // A hit needs no read at all and also takes over the pages checked so far. A memo kept for a
    // different reference at this offset is passed over, and the full open below runs.
    if (memos != nullptr) {
        if (auto kept = memos->find<CheckedDirectory>(ref.offset, kDirectoryMemoKind); kept && kept->ref == ref)
            return SearchVersionTable(std::move(source), ref, kept->entries, kept->pages);
    }
    uint64_t header_end = 0;
    if (__builtin_add_overflow(ref.offset, kVersionHeaderBytes, &header_end))
        return err(version_fault("search version header range overflows"));
    const SharedBytes header_bytes = KORVEL_TRY(source->read_range(ref.offset, header_end));
    KORVEL_TRY(check_length("header", header_bytes.size(), kVersionHeaderBytes));
    const SearchVersionTableHeader header = KORVEL_TRY(SearchVersionTableHeader::decode(header_bytes));
    // Rebuilds a reference from the decoded header at the same offset, so counts, id and LSN
    // bounds, length and content digest are compared together. A well-formed header of some other
    // table fails here.
    if (KORVEL_TRY(SearchVersionTableRef::from_header(header, ref.offset)) != ref)
        return err(version_fault("search version header disagrees with its outer footer reference"));

    // The header stores directory_offset relative to the table, while the source reads object
    // offsets, so both ends are shifted by ref.offset with overflow checks.
    uint64_t dir_start = 0, dir_end = 0, table_end = 0;
    if (__builtin_add_overflow(ref.offset, header.directory_offset, &dir_start))
        return err(version_fault("search version directory start overflows"));
    if (__builtin_add_overflow(dir_start, header.directory_length, &dir_end))
        return err(version_fault("search version directory end overflows"));
    if (__builtin_add_overflow(ref.offset, ref.length, &table_end))
        return err(version_fault("search version table end overflows"));
    // The directory is the last part of the table, so its end must meet the end that the reference
    // gives.
    if (dir_end != table_end) return err(version_fault("search version directory does not end at table boundary"));

    const SharedBytes dir_bytes = KORVEL_TRY(source->read_range(dir_start, dir_end));
    KORVEL_TRY(check_length("directory", dir_bytes.size(), header.directory_length));
    // The checksum is compared before any entry is decoded. It goes through xxh3_nonzero because
    // the header decoder refuses a stored zero.
    if (xxh3_nonzero(dir_bytes) != header.directory_xxh3)
        return err(version_fault("search version directory checksum mismatch"));
    auto entries = std::make_shared<const std::vector<SearchVersionDirectoryEntry>>(
        KORVEL_TRY(decode_directory(dir_bytes, header)));
    // Starts with no page marked, one bit for each directory entry. The memo and the returned
    // table hold the same object, so marks set through either are seen by both.
    auto checked = std::make_shared<CheckedPages>(entries->size());
    // Stored only after every check above has passed; an open that fails leaves no memo, and the
    // next attempt reads again.
    if (memos != nullptr)
        memos->put(ref.offset, kDirectoryMemoKind, std::make_shared<const CheckedDirectory>(ref, entries, checked));
    return SearchVersionTable(std::move(source), ref, std::move(entries), std::move(checked));
}

StorageResult<std::vector<SearchVersionDirectoryEntry>> SearchVersionTable::decode_directory(
    std::string_view bytes, const SearchVersionTableHeader& header) {
    // The remainder test keeps a trailing partial entry from being dropped by the division.
    if (bytes.size() % kVersionDirectoryEntryBytes != 0 ||
        bytes.size() / kVersionDirectoryEntryBytes != header.page_count)
        return err(version_fault("search version directory entry count is inconsistent"));
    const size_t n = bytes.size() / kVersionDirectoryEntryBytes;
    std::vector<SearchVersionDirectoryEntry> entries;
    entries.reserve(n);
    // The minimum starts at the largest value and the maximum at zero, so the first entry replaces
    // both. The value records doubles as the first_record expected of the next entry.
    uint64_t records = 0, live = 0, suppress = 0, min_lsn = UINT64_MAX, max_lsn = 0;
    for (size_t i = 0; i < n; ++i) {
        const char* p = bytes.data() + i * kVersionDirectoryEntryBytes;
        if (!all_zero(std::string_view(p + 72, 8))) return err(version_fault("search version directory entry is malformed"));
        const SearchVersionDirectoryEntry e = entry_at(p);
        uint32_t page_total = 0;
        // Adding in 32 bits could wrap: live 4294967295 plus suppress 2 gives 1 and would match a
        // record_count of 1. The overflow test refuses that.
        const bool counts_add_up = !__builtin_add_overflow(e.live_count, e.suppress_count, &page_total) &&
                                   page_total == e.record_count;
        // Pages must follow each other without gaps: entries with 100, 100 and 40 records need
        // first_record 0, 100 and 200. Id ranges must be strictly ascending and disjoint, which
        // find_page_for_node needs to name a single page.
        if (e.record_count < 1 || e.record_count > kVersionPageCapacity || e.first_record != records ||
            e.first_node_id > e.last_node_id || e.min_lsn == 0 || e.max_lsn < e.min_lsn || !counts_add_up ||
            (i > 0 && !(entries.back().last_node_id < e.first_node_id)))
            return err(version_fault("search version directory is not a valid ordered partition"));
        if (__builtin_add_overflow(records, uint64_t{e.record_count}, &records))
            return err(version_fault("search version directory count overflows"));
        if (__builtin_add_overflow(live, uint64_t{e.live_count}, &live))
            return err(version_fault("search version directory live count overflows"));
        if (__builtin_add_overflow(suppress, uint64_t{e.suppress_count}, &suppress))
            return err(version_fault("search version directory suppress count overflows"));
        min_lsn = std::min(min_lsn, e.min_lsn);
        max_lsn = std::max(max_lsn, e.max_lsn);
        entries.push_back(e);
    }
    // The empty test has to come first, since front() and back() need an entry. The rest ties the
    // sums and outer bounds to the header, so a directory that is consistent in itself but belongs
    // to other statistics is refused.
    if (entries.empty() || records != header.record_count || live != header.live_count ||
        suppress != header.suppress_count || min_lsn != header.min_lsn || max_lsn != header.max_lsn ||
        entries.front().first_node_id != header.first_node_id || entries.back().last_node_id != header.last_node_id)
        return err(version_fault("search version directory disagrees with header statistics"));
    return entries;
}

StorageResult<std::vector<SearchVersionRecord>> SearchVersionTable::decode_page_records(
    std::string_view bytes, const SearchVersionDirectoryEntry& entry) {
    // The product is taken in 64 bits so that a large record_count cannot wrap. Length and CRC are
    // settled before any record field is interpreted.
    if (bytes.size() != uint64_t{entry.record_count} * kVersionRecordBytes || crc32(bytes) != entry.page_crc32)
        return err(version_fault("search version page length/checksum mismatch"));
    // An entry with record_count 0 could get past the length test when called directly; refusing
    // it here keeps front() and back() below valid.
    if (bytes.empty()) return err(version_fault("search version page disagrees with its sparse directory entry"));
    const size_t n = bytes.size() / kVersionRecordBytes;
    std::vector<SearchVersionRecord> out;
    out.reserve(n);
    uint64_t live = 0, suppress = 0, min_lsn = UINT64_MAX, max_lsn = 0;
    for (size_t i = 0; i < n; ++i) {
        const char* p = bytes.data() + i * kVersionRecordBytes;
        if (!all_zero(std::string_view(p + 41, 7))) return err(version_fault("search version record reserved bytes are non-zero"));
        SearchVersionRecord r;
        r.node_id = load_node_id(p);
        r.lsn = le::load_u64(p + 16);
        r.payload_fingerprint = le::load_u64(p + 24);
        r.payload_ordinal = le::load_u64(p + 32);
        const uint8_t tag = static_cast<uint8_t>(p[40]);
        // The sentinel ordinal and the tag must agree both ways: a live record may not carry
        // kSuppressOrdinal, and a suppress record must carry it.
        if (tag == kLiveTag && r.payload_ordinal == kSuppressOrdinal)
            return err(version_fault("search version live record uses suppress sentinel"));
        if (tag != kLiveTag && tag != kSuppressTag)
            return err(version_fault("search version record has unknown operation tag " + std::to_string(tag)));
        if (tag == kSuppressTag && r.payload_ordinal != kSuppressOrdinal)
            return err(version_fault("search version suppress record has a payload ordinal"));
        if (r.lsn == 0) return err(version_fault("search version record uses reserved LSN zero"));
        // Strict order also rules out duplicate ids, so a binary search has at most one match in a
        // page.
        if (i > 0 && !(out.back().node_id < r.node_id))
            return err(version_fault("search version page records are not strictly sorted"));
        r.operation = tag == kLiveTag ? SearchVersionRecord::Operation::Live : SearchVersionRecord::Operation::Suppress;
        (tag == kLiveTag ? live : suppress) += 1;
        min_lsn = std::min(min_lsn, r.lsn);
        max_lsn = std::max(max_lsn, r.lsn);
        out.push_back(r);
    }
    // Bounds, counts and LSN range are recomputed from the records, because a matching CRC shows
    // only that the bytes are the ones the entry describes, not that its statistics fit them.
    if (out.front().node_id != entry.first_node_id || out.back().node_id != entry.last_node_id ||
        live != entry.live_count || suppress != entry.suppress_count || min_lsn != entry.min_lsn ||
        max_lsn != entry.max_lsn)
        return err(version_fault("search version page disagrees with its sparse directory entry"));
    return out;
}

StorageResult<ByteRange> SearchVersionTable::check_page_range(uint64_t offset, uint64_t length,
                                                              uint64_t first_record, uint32_t record_count) {
    // Pages sit back to back after the header. With a 160-byte header and 48-byte records,
    // first_record 10 and record_count 5 give 640..880 within the table, and 1640..1880 in the
    // object when the table starts at 1000.
    uint64_t skipped = 0, start = 0, end = 0;
    if (__builtin_mul_overflow(first_record, kVersionRecordBytes, &skipped))
        return err(version_fault("search version page offset overflows"));
    if (__builtin_add_overflow(skipped, kVersionHeaderBytes, &start))
        return err(version_fault("search version page start overflows"));
    if (__builtin_add_overflow(start, uint64_t{record_count} * kVersionRecordBytes, &end))
        return err(version_fault("search version page end overflows"));
    uint64_t table_end = 0, abs_start = 0, abs_end = 0;
    if (__builtin_add_overflow(offset, length, &table_end)) return err(version_fault("search version table end overflows"));
    if (__builtin_add_overflow(offset, start, &abs_start))
        return err(version_fault("search version absolute page start overflows"));
    if (__builtin_add_overflow(offset, end, &abs_end)) return err(version_fault("search version absolute page end overflows"));
    // The strict comparison refuses a page of zero records; the second one keeps a read from
    // running past this table into whatever follows it in the object.
    if (!(abs_start < abs_end && abs_end <= table_end))
        return err(version_fault("search version page range leaves the containing table"));
    return ByteRange{abs_start, abs_end};
}

std::optional<size_t> SearchVersionTable::find_page_for_node(std::span<const SearchVersionDirectoryEntry> entries,
                                                             const NodeId& id) {
    // Finds the first page whose last id is not below id. With pages 10..20 and 30..40, id 25
    // lands on the second page but lies before its first id, so there is none; id 30 gives index
    // 1, and id 50 runs off the end.
    auto it = std::partition_point(entries.begin(), entries.end(),
                                   [&](const SearchVersionDirectoryEntry& e) { return e.last_node_id < id; });
    if (it == entries.end() || id < it->first_node_id) return std::nullopt;
    return static_cast<size_t>(it - entries.begin());
}

StorageResult<ByteRange> SearchVersionTable::page_range(size_t page) const {
    // The index is not checked here. Callers pass one below the directory size: read_page tests
    // it, find_page_for_node yields valid positions, and scrub loops up to the size.
    const auto& e = (*directory_)[page];
    return check_page_range(ref_.offset, ref_.length, e.first_record, e.record_count);
}

StorageResult<std::vector<SearchVersionRecord>> SearchVersionTable::read_page(uint64_t page) const {
    if (page >= directory_->size())
        return err(StorageError::precondition("search version page " + std::to_string(page) +
                                              " is outside page count " + std::to_string(directory_->size())));
    const ByteRange range = KORVEL_TRY(page_range(page));
    const SharedBytes bytes = KORVEL_TRY(source_->read_range(range.start, range.end));
    KORVEL_TRY(check_length("page", bytes.size(), range.end - range.start));
    return decode_page_records(bytes, (*directory_)[page]);
}

StorageResult<std::vector<std::optional<SearchVersionRecord>>> SearchVersionTable::read_pages(
    std::span<const NodeId> ids) const {
    // Slots start empty, so an id that no page covers, or that its page does not hold, needs no
    // further handling.
    std::vector<std::optional<SearchVersionRecord>> slots(ids.size());
    // (page, request position): sorting groups the requests by page, in request order within.
    std::vector<std::pair<size_t, size_t>> wanted;
    for (size_t i = 0; i < ids.size(); ++i)
        if (auto page = find_page_for_node(*directory_, ids[i])) wanted.emplace_back(*page, i);
    // Ids that fall on pages 5, 2 and 5 become (2,1), (5,0), (5,2) after sorting. Each page then
    // forms one run, and pages are requested in ascending order.
    std::sort(wanted.begin(), wanted.end());

    size_t next = 0;
    std::vector<size_t> pages;
    std::vector<ByteRange> ranges;
    while (next < wanted.size()) {
        pages.clear();
        ranges.clear();
        std::vector<size_t> group_start;  // first index into `wanted` of each page of the chunk
        size_t at = next;
        // Each round adds one page and skips over the rest of its run, so the limit counts
        // distinct pages and not ids. A page's requests are not split between chunks.
        while (at < wanted.size() && pages.size() < kLookupChunkPages) {
            const size_t page = wanted[at].first;
            pages.push_back(page);
            group_start.push_back(at);
            ranges.push_back(KORVEL_TRY(page_range(page)));
            while (at < wanted.size() && wanted[at].first == page) ++at;
        }
        // The closing bound lets group k span group_start[k] to group_start[k + 1] for the last
        // page too. The example above gives 0, 1, 3.
        group_start.push_back(at);
        // The chunk's buffers are released when the next chunk is read.
        const std::vector<SharedBytes> buffers = KORVEL_TRY(source_->read_all(ranges));
        if (buffers.size() != ranges.size())
            return err(version_fault("search version range source returned the wrong page count"));
        for (size_t k = 0; k < pages.size(); ++k) {
            KORVEL_TRY(check_length("page", buffers[k].size(), ranges[k].end - ranges[k].start));
            // The pinned generation's bytes cannot change, so a page checked once is searched in
            // place from then on.
            if (checked_->contains(pages[k])) {
                for (size_t w = group_start[k]; w < group_start[k + 1]; ++w)
                    slots[wanted[w].second] = find_in_checked_page(buffers[k].view(), ids[wanted[w].second]);
                continue;
            }
            // The first use of a page decodes and checks it whole. A failure returns the error for
            // the entire call, without the slots already filled.
            const auto records = KORVEL_TRY(decode_page_records(buffers[k], (*directory_)[pages[k]]));
            // Marked only after the decode succeeded, because later lookups skip the checksum and
            // all record checks for a marked page.
            checked_->insert(pages[k]);
            for (size_t w = group_start[k]; w < group_start[k + 1]; ++w) {
                const NodeId& id = ids[wanted[w].second];
                auto it = std::lower_bound(records.begin(), records.end(), id,
                                           [](const SearchVersionRecord& r, const NodeId& v) { return r.node_id < v; });
                if (it != records.end() && it->node_id == id) slots[wanted[w].second] = *it;
            }
        }
        next = at;
    }
    return slots;
}

StorageResult<void> SearchVersionTable::scrub() const {
    Xxh3Stream digest;
    std::vector<ByteRange> ranges;
    for (size_t first = 0; first < directory_->size(); first += kScrubChunkPages) {
        const size_t last = std::min(directory_->size(), first + kScrubChunkPages);
        ranges.clear();
        for (size_t page = first; page < last; ++page) ranges.push_back(KORVEL_TRY(page_range(page)));
        const std::vector<SharedBytes> buffers = KORVEL_TRY(source_->read_all(ranges));
        if (buffers.size() != ranges.size())
            return err(version_fault("search version range source returned the wrong scrub page count"));
        for (size_t k = 0; k < ranges.size(); ++k) {
            KORVEL_TRY(check_length("page", buffers[k].size(), ranges[k].end - ranges[k].start));
            KORVEL_TRY(decode_page_records(buffers[k], (*directory_)[first + k]));
            // Pages are fed in directory order, so the digest covers all record bytes as one
            // sequence and does not depend on the chunk size. Header and directory bytes are not
            // part of it.
            digest.update(buffers[k]);
        }
    }
    uint64_t semantic = digest.digest();
    // Zero is mapped to 1 as in xxh3_nonzero, since a valid reference cannot hold a zero digest.
    if (semantic == 0) semantic = 1;
    if (semantic != ref_.semantic_xxh3) return err(version_fault("search version semantic content checksum mismatch"));
    return {};
}

}  // namespace korvel::search_delta
