/*
 * Drives version tables from writing through lookup to full verification, over real spool files.
 * write_table() puts records behind an 8-byte magic, and FileSource serves ranges of that file
 * while counting reads and optionally altering the bytes. A table is opened from a reference,
 * which is checked against the header and directory; pages are then read and checked when needed,
 * and scrub() goes over the whole content. Offsets in the tests follow one layout: a 160-byte
 * header, 48-byte records in pages of up to 512, then 80-byte directory entries. Damage is
 * followed by a matching checksum where a later check is meant to fire.
 */
#include "storage/sst/search_delta/version_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "core/hash.h"
#include "core/little_endian.h"
#include "storage/cache/range_source.h"
#include "storage/spool/spool_dir.h"
#include "storage/sst/search_delta/search_delta_constants.h"
#include "storage/sst/search_delta/version_writer.h"
#include "storage/store/memory_store.h"
#include "storage/store/temp_dir.h"
#include "soak.h"

namespace korvel::search_delta {
namespace {

// Even keys are written; odd keys fall between two records (or two pages) and are absent.
NodeId key(uint64_t k) {
    NodeId id;
    id.bytes[0] = 0x01;
    le::store_u64(reinterpret_cast<char*>(id.bytes.data()) + 8, __builtin_bswap64(k));
    return id;
}

// Record i has key 2i + 2, so n records use keys 2 to 2n. Indexes 0, 3, 6 and so on are suppress
// records, which makes (n + 2) / 3 of them. The versions start 1000, 3919, 1838, so the smallest
// and largest cannot simply be taken from the first and last record.
std::vector<SearchVersionRecord> records_of(size_t n) {
    std::vector<SearchVersionRecord> out;
    for (size_t i = 0; i < n; ++i) {
        const NodeId id = key(2 * i + 2);
        const uint64_t lsn = 1000 + (i * 7919) % 5000;  // not monotone in NodeId order
        out.push_back(i % 3 == 0 ? SearchVersionRecord::suppress(id, lsn, kCanonicalSuppressionFingerprint)
                                 : SearchVersionRecord::live(id, lsn, 0xABC0 + i, i));
    }
    return out;
}

// `n` records of random versions at keys after `k`, each 1 to `max_step` past the one before
// (`k` ends at the last), also entered in `model`.
std::vector<SearchVersionRecord> random_records(std::mt19937_64& rng, size_t n, uint64_t max_step, uint64_t& k,
                                                std::map<NodeId, SearchVersionRecord>& model) {
    std::vector<SearchVersionRecord> records;
    for (size_t i = 0; i < n; ++i) {
        // The step is at least 1, which keeps the keys strictly rising as the writer demands.
        k += 1 + rng() % max_step;
        // Starts at 1 because version zero is reserved and would be refused.
        const uint64_t lsn = 1 + rng() % 1000;
        // About one record in four is a suppress. The remainder keeps a live ordinal below the
        // sentinel that marks suppress records.
        records.push_back(rng() % 4 == 0 ? SearchVersionRecord::suppress(key(k), lsn, rng())
                                         : SearchVersionRecord::live(key(k), lsn, rng(), rng() % kSuppressOrdinal));
        model[records.back().node_id] = records.back();
    }
    return records;
}

// A segment file as the builders make it: an 8-byte magic, then the table.
struct Written {
    fs::UniqueFd file;
    SearchVersionTableRef ref;
    std::vector<SearchVersionRecord> records;
};

// The writer takes the file over at its current position, just after the magic, which is why the
// references in these tests have offset 8. The file comes back from finish() together with the
// reference.
Written write_table(const std::vector<SearchVersionRecord>& records) {
    auto file = spool::create_spool_file(spool::spool_dir());
    EXPECT_TRUE(file.ok());
    EXPECT_EQ(fs::write_all(file->get(), "KORVFT04"), 0);
    auto w = SearchVersionWriter::create(std::move(*file));
    EXPECT_TRUE(w.ok()) << w.error().message();
    for (const auto& r : records) {
        auto pushed = w->push(r);
        EXPECT_TRUE(pushed.ok()) << pushed.error().message();
    }
    auto done = std::move(*w).finish();
    EXPECT_TRUE(done.ok()) << done.error().message();
    return {std::move(done->file), done->ref, records};
}

// Ranged reads of the spool file, counted; `tamper` may change what a read returns.
class FileSource final : public ByteSource {
public:
    explicit FileSource(int fd) : fd_(fd) {}
    StorageResult<SharedBytes> read_range(uint64_t start, uint64_t end) const override {
        ++single_reads;
        return read(start, end);
    }
    StorageResult<void> read_ranges(std::span<const ByteRange> ranges, std::span<SharedBytes> out) const override {
        batch_sizes.push_back(ranges.size());
        for (size_t i = 0; i < ranges.size(); ++i) out[i] = KORVEL_TRY(read(ranges[i].start, ranges[i].end));
        // Ranges are served in order, and the first failure ends the batch. They go through the
        // private read(), so they do not add to single_reads.
        return {};
    }
    uint64_t size() const override { return 0; }
    const std::string& location() const override { return location_; }
    SourceMemos* memos() const override { return kept.get(); }

    // Clears the counters alone; tamper and the kept memos stay in force.
    void reset() {
        single_reads = 0;
        batch_sizes.clear();
    }
    mutable size_t single_reads = 0;
    mutable std::vector<size_t> batch_sizes;
    std::function<void(uint64_t start, std::string& bytes)> tamper;
    std::shared_ptr<SourceMemos> kept;  // none: the source keeps nothing

private:
    StorageResult<SharedBytes> read(uint64_t start, uint64_t end) const {
        std::string out;
        if (int e = fs::pread_full(fd_, start, end - start, out)) return err(StorageError(IoError::from_errno(e)));
        // Runs after the read and gets the absolute start offset, so a test can aim at one region
        // while the file itself stays intact.
        if (tamper) tamper(start, out);
        return SharedBytes(std::move(out));
    }
    int fd_;
    std::string location_ = "<spool>";
};

std::string read_file(int fd, uint64_t start, uint64_t len) {
    std::string out;
    EXPECT_EQ(fs::pread_full(fd, start, len, out), 0);
    return out;
}

void write_file(int fd, uint64_t at, std::string_view bytes) { ASSERT_EQ(fs::pwrite_all(fd, at, bytes), 0); }

// Rewrites the header of the table at `at` after `edit`, with a CRC that matches again.
void edit_header(int fd, uint64_t at, const std::function<void(std::string&)>& edit) {
    std::string h = read_file(fd, at, 160);
    edit(h);
    std::string zeroed = h;
    le::store_u32(zeroed.data() + 144, 0);
    le::store_u32(h.data() + 144, crc32(zeroed));
    write_file(fd, at, h);
}

std::string message(const StorageError& e) { return e.message(); }

TEST(SearchVersionTable, WritesAndReadsTablesAcrossPageBoundaries) {
    struct Case {
        size_t records;
        std::vector<uint32_t> pages;
    };
    // The sizes sit around the page limit of 512: a lone record, one full page, a full page plus
    // one record, and two full pages plus one.
    for (const Case& c : {Case{1, {1}}, Case{512, {512}}, Case{513, {512, 1}}, Case{1025, {512, 512, 1}}}) {
        SCOPED_TRACE(c.records);
        Written t = write_table(records_of(c.records));
        const uint64_t p = c.pages.size();
        EXPECT_EQ(t.ref.offset, 8u);
        // For 1025 records this is 160 + 49200 + 240 = 49600.
        EXPECT_EQ(t.ref.length, 160 + 48 * c.records + 80 * p);
        EXPECT_EQ(t.ref.record_count, c.records);
        EXPECT_EQ(t.ref.page_count, p);
        EXPECT_EQ(t.ref.live_count + t.ref.suppress_count, c.records);
        EXPECT_EQ(t.ref.suppress_count, (c.records + 2) / 3);
        EXPECT_EQ(t.ref.first_node_id, t.records.front().node_id);
        EXPECT_EQ(t.ref.last_node_id, t.records.back().node_id);
        // The builder appends its next region right after the table.
        EXPECT_EQ(static_cast<uint64_t>(::lseek(t.file.get(), 0, SEEK_CUR)), 8 + t.ref.length);

        // The header decodes to a model that encodes to the same bytes and gives the same reference.
        const std::string header = read_file(t.file.get(), 8, 160);
        auto model = SearchVersionTableHeader::decode(header);
        ASSERT_TRUE(model.ok()) << message(model.error());
        EXPECT_EQ(model->encode(), header);
        EXPECT_EQ(*SearchVersionTableRef::from_header(*model, 8), t.ref);
        // A good reference validates to the offset just past the table.
        EXPECT_EQ(*t.ref.validate(), 8 + t.ref.length);

        auto source = std::make_shared<FileSource>(t.file.get());
        auto table = SearchVersionTable::open(source, t.ref);
        ASSERT_TRUE(table.ok()) << message(table.error());
        ASSERT_EQ(table->directory().size(), p);
        std::vector<SearchVersionRecord> all;
        uint64_t first = 0;
        for (size_t k = 0; k < p; ++k) {
            // first_record is a running total, so the pages must join without a gap or an overlap.
            EXPECT_EQ(table->directory()[k].first_record, first);
            EXPECT_EQ(table->directory()[k].record_count, c.pages[k]);
            first += c.pages[k];
            auto page = table->read_page(k);
            ASSERT_TRUE(page.ok()) << message(page.error());
            all.insert(all.end(), page->begin(), page->end());
        }
        EXPECT_EQ(all, t.records);

        std::vector<NodeId> ids;
        for (const auto& r : t.records) ids.push_back(r.node_id);
        auto found = table->read_pages(ids);
        ASSERT_TRUE(found.ok());
        // Slots line up with the ids asked for, including ids that lie in different pages.
        for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ((*found)[i], t.records[i]);
        EXPECT_TRUE(table->scrub().ok());
    }
}

TEST(SearchVersionTable, HeaderChecksumCoversEveryByteButItsOwn) {
    Written t = write_table(records_of(3));
    const std::string header = read_file(t.file.get(), 8, 160);
    std::string zeroed = header;
    le::store_u32(zeroed.data() + 144, 0);
    EXPECT_EQ(le::load_u32(header.data() + 144), crc32(zeroed));

    // Any single damaged byte is refused; the magic is judged first, the checksum next.
    for (size_t i = 0; i < header.size(); ++i) {
        std::string bad = header;
        bad[i] ^= 0x10;
        auto r = SearchVersionTableHeader::decode(bad);
        ASSERT_FALSE(r.ok()) << i;
        EXPECT_EQ(message(r.error()), i < 8 ? "invariant violation: search version table header magic/length mismatch"
                                            : "invariant violation: search version table header checksum mismatch")
            << i;
    }
    EXPECT_EQ(message(SearchVersionTableHeader::decode(header.substr(0, 159)).error()),
              "invariant violation: search version table header magic/length mismatch");

    // With the CRC made to match, the layout constants and reserved bytes are judged.
    auto with = [&](size_t at, char v) {
        std::string h = header;
        h[at] = v;
        le::store_u32(h.data() + 144, 0);
        le::store_u32(h.data() + 144, crc32(h));
        return SearchVersionTableHeader::decode(h);
    };
    // Each offset holds a fixed layout value or a reserved byte, so adding one to it must be
    // refused even under a matching checksum.
    for (size_t at : {8, 10, 12, 14, 16, 20, 52, 56, 150, 159}) {
        auto r = with(at, static_cast<char>(header[at] + 1));
        ASSERT_FALSE(r.ok()) << at;
        EXPECT_EQ(message(r.error()), "invariant violation: search version table header format is unsupported") << at;
    }
    // A directory digest of zero means "absent".
    std::string no_digest = header;
    le::store_u64(no_digest.data() + 136, 0);
    // Resealed like the other edits, so the zero digest itself is what gets judged.
    le::store_u32(no_digest.data() + 144, 0);
    le::store_u32(no_digest.data() + 144, crc32(no_digest));
    EXPECT_EQ(message(SearchVersionTableHeader::decode(no_digest).error()),
              "invariant violation: search version table header bounds are inconsistent");
}

TEST(SearchVersionTable, ReferenceValidation) {
    // The reference describes 3 pages, 342 suppress and 683 live records; each case bends one of
    // these facts or a bound.
    Written t = write_table(records_of(1025));
    const SearchVersionTableRef good = t.ref;
    const std::string stats = "invariant violation: search version table reference has inconsistent statistics";
    const std::string pages = "invariant violation: search version table reference has inconsistent page count";
    const std::string length = "invariant violation: search version table reference has inconsistent byte length";
    struct Case {
        const char* name;
        std::function<void(SearchVersionTableRef&)> edit;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"page count one short", [](auto& r) { r.page_count -= 1; }, pages},
        {"page count one over", [](auto& r) { r.page_count += 1; }, pages},
        {"length one short", [](auto& r) { r.length -= 1; }, length},
        {"length one over", [](auto& r) { r.length += 1; }, length},
        {"lsn zero", [](auto& r) { r.min_lsn = 0; }, stats},
        {"lsns reversed", [](auto& r) { r.min_lsn = r.max_lsn + 1; }, stats},
        {"no digest", [](auto& r) { r.semantic_xxh3 = 0; }, stats},
        {"counts apart", [](auto& r) { r.live_count += 1; }, stats},
        {"counts overflow", [](auto& r) { r.live_count = UINT64_MAX; }, stats},
        {"ids reversed", [](auto& r) { std::swap(r.first_node_id, r.last_node_id); }, stats},
        {"no records", [](auto& r) { r.record_count = r.live_count = r.suppress_count = 0; }, stats},
        {"object range",
         [](auto& r) { r.offset = UINT64_MAX - r.length + 1; },
         "invariant violation: search version table object range overflows u64"},
        {"largest table",
         [](auto& r) {
             r.record_count = r.live_count = 429496320;
             r.suppress_count = 0;
             r.page_count = 838860;
             r.length = 160 + 48ull * 429496320 + 80ull * 838860;
         },
         ""},
        {"one record past the directory bound",
         [](auto& r) {
             r.record_count = r.live_count = 429496321;
             r.suppress_count = 0;
             r.page_count = 838861;
         },
         "invariant violation: search version table exceeds the bounded sparse directory"},
    };
    for (const Case& c : cases) {
        SearchVersionTableRef r = good;
        c.edit(r);
        auto v = r.validate();
        if (c.want.empty()) {
            EXPECT_TRUE(v.ok()) << c.name;
        } else {
            ASSERT_FALSE(v.ok()) << c.name;
            EXPECT_EQ(message(v.error()), c.want) << c.name;
        }
    }
}

TEST(SearchVersionTable, WriterRefusesRecordsOutOfContract) {
    auto file = spool::create_spool_file(spool::spool_dir());
    ASSERT_TRUE(file.ok());
    auto w = SearchVersionWriter::create(std::move(*file));
    ASSERT_TRUE(w.ok());
    // The ordinal is the largest a live record may carry; the next value is the suppress sentinel.
    ASSERT_TRUE(w->push(SearchVersionRecord::live(key(10), 5, 1, UINT64_MAX - 1)).ok());
    struct Case {
        SearchVersionRecord record;
        const char* want;
    };
    // The first two cases use a key that would be in order, so the version or the ordinal alone is
    // at fault. The third repeats key 10 with a newer version: order must be strict, and a higher
    // version does not excuse a duplicate.
    for (const Case& c : {
             Case{SearchVersionRecord::live(key(12), 0, 1, 0), "search version record uses reserved LSN zero"},
             Case{SearchVersionRecord::live(key(12), 3, 1, kSuppressOrdinal),
                  "search version live ordinal uses the suppress sentinel"},
             Case{SearchVersionRecord::live(key(10), 9, 1, 0), "search version records are not strictly sorted by NodeId"},
             Case{SearchVersionRecord::suppress(key(8), 9, 1), "search version records are not strictly sorted by NodeId"},
         }) {
        auto r = w->push(c.record);
        ASSERT_FALSE(r.ok()) << c.want;
        EXPECT_EQ(message(r.error()), std::string("invariant violation: ") + c.want);
    }
    // A refused push adds nothing, so the count still stands at the one good record.
    EXPECT_EQ(w->record_count(), 1u);
}

TEST(SearchVersionTable, EmptyFinishFailsAndClosesTheFile) {
    const size_t before = testing::open_descriptors();
    {
        auto file = spool::create_spool_file(spool::spool_dir());
        ASSERT_TRUE(file.ok());
        auto w = SearchVersionWriter::create(std::move(*file));
        ASSERT_TRUE(w.ok());
        auto done = std::move(*w).finish();
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(message(done.error()),
                  "invariant violation: empty search delta must use ProvenEmpty coverage, not a version table");
        // Checked while the writer and the result are still in scope, so the descriptor must have
        // been closed by the failed finish() and not by a later destructor.
        EXPECT_EQ(testing::open_descriptors(), before);
    }
}

// Fixes the 48-byte record: node id at 0, version at 16, fingerprint at 24, ordinal at 32,
// operation tag at 40 (1 live, 2 suppress), then seven zero bytes. A suppress record stores the
// sentinel as its ordinal.
TEST(SearchVersionTable, StoredRecordBytes) {
    char live[48], gone[48];
    encode_version_record(SearchVersionRecord::live(key(2), 7, 0x1122, 5), live);
    encode_version_record(SearchVersionRecord::suppress(key(2), 7, 0x1122), gone);
    EXPECT_EQ(le::load_u64(live + 16), 7u);
    EXPECT_EQ(le::load_u64(live + 24), 0x1122u);
    EXPECT_EQ(le::load_u64(live + 32), 5u);
    EXPECT_EQ(live[40], 1);
    EXPECT_EQ(le::load_u64(gone + 32), kSuppressOrdinal);
    EXPECT_EQ(gone[40], 2);
    EXPECT_EQ(std::string(live + 41, 7), std::string(7, '\0'));
}

// A valid page of two records and its entry, for the record checks.
struct Page {
    std::string bytes;
    SearchVersionDirectoryEntry entry;
    // Makes the entry's checksum match the bytes as they are now. Call it after editing bytes, or
    // the checksum error comes first and the check under test is not reached.
    void seal() { entry.page_crc32 = crc32(bytes); }
};

Page two_record_page() {
    Page p;
    p.bytes.resize(96);
    encode_version_record(SearchVersionRecord::live(key(2), 4, 9, 0), p.bytes.data());
    encode_version_record(SearchVersionRecord::suppress(key(4), 6, 9), p.bytes.data() + 48);
    // The entry repeats what the two records say: first and last id, first record 0, 2 records, 1
    // live, 1 suppress, versions 4 to 6. The zero before the versions is the checksum, which
    // seal() fills in.
    p.entry = {key(2), key(4), 0, 2, 1, 1, 0, 4, 6};
    p.seal();
    return p;
}

TEST(SearchVersionTable, PageRecordChecks) {
    struct Case {
        const char* name;
        std::function<void(Page&)> edit;
        std::string want;
    };
    // Cases that edit bytes reseal the page. Those that edit the entry need not, because the
    // checksum covers the page bytes alone.
    const std::vector<Case> cases = {
        {"crc", [](Page& p) { p.entry.page_crc32 ^= 1; }, "search version page length/checksum mismatch"},
        {"short", [](Page& p) { p.bytes.pop_back(); p.seal(); }, "search version page length/checksum mismatch"},
        {"reserved", [](Page& p) { p.bytes[47] = 1; p.seal(); }, "search version record reserved bytes are non-zero"},
        {"tag 3", [](Page& p) { p.bytes[40] = 3; p.seal(); }, "search version record has unknown operation tag 3"},
        {"tag 0", [](Page& p) { p.bytes[40] = 0; p.seal(); }, "search version record has unknown operation tag 0"},
        {"live sentinel",
         [](Page& p) { le::store_u64(p.bytes.data() + 32, kSuppressOrdinal); p.seal(); },
         "search version live record uses suppress sentinel"},
        {"suppress ordinal",
         [](Page& p) { le::store_u64(p.bytes.data() + 48 + 32, 3); p.seal(); },
         "search version suppress record has a payload ordinal"},
        {"lsn zero", [](Page& p) { le::store_u64(p.bytes.data() + 16, 0); p.seal(); },
         "search version record uses reserved LSN zero"},
        {"unsorted",
         [](Page& p) { std::memcpy(p.bytes.data() + 48, p.bytes.data(), 16); p.seal(); },
         "search version page records are not strictly sorted"},
        {"entry first id", [](Page& p) { p.entry.first_node_id = key(1); }, "search version page disagrees with its sparse directory entry"},
        {"entry counts", [](Page& p) { p.entry.live_count = 2; p.entry.suppress_count = 0; },
         "search version page disagrees with its sparse directory entry"},
        {"entry lsns", [](Page& p) { p.entry.max_lsn = 7; }, "search version page disagrees with its sparse directory entry"},
        {"empty", [](Page& p) { p.bytes.clear(); p.entry.record_count = 0; p.seal(); },
         "search version page disagrees with its sparse directory entry"},
    };
    ASSERT_TRUE(SearchVersionTable::decode_page_records(two_record_page().bytes, two_record_page().entry).ok());
    for (const Case& c : cases) {
        Page p = two_record_page();
        c.edit(p);
        auto r = SearchVersionTable::decode_page_records(p.bytes, p.entry);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(message(r.error()), "invariant violation: " + c.want) << c.name;
    }
}

TEST(SearchVersionTable, DirectoryMustBeAnOrderedPartitionMatchingTheHeader) {
    Written t = write_table(records_of(1025));
    auto header = *SearchVersionTableHeader::decode(read_file(t.file.get(), 8, 160));
    // directory_offset counts from the start of the table, so the table's own offset of 8 is added
    // to reach the place in the file.
    const std::string dir = read_file(t.file.get(), 8 + header.directory_offset, header.directory_length);
    ASSERT_TRUE(SearchVersionTable::decode_directory(dir, header).ok());
    const std::string partition = "invariant violation: search version directory is not a valid ordered partition";
    struct Case {
        const char* name;
        std::function<void(std::string&, SearchVersionTableHeader&)> edit;
        std::string want;
    };
    // Entries start at 0, 80 and 160. Within one, the ids are at 0 and 16, the first record at 32,
    // the record count at 40, the smallest version at 56, and the last bytes are reserved. The
    // digest in the header is left alone: open() reports a digest mismatch, while these errors
    // come from the content.
    const std::vector<Case> cases = {
        {"second page starts at 511", [](auto& d, auto&) { le::store_u64(d.data() + 80 + 32, 511); }, partition},
        {"513 records in a page", [](auto& d, auto&) { le::store_u32(d.data() + 40, 513); }, partition},
        {"pages overlap", [](auto& d, auto&) { std::memcpy(d.data() + 80, d.data() + 16, 16); }, partition},
        {"lsn zero", [](auto& d, auto&) { le::store_u64(d.data() + 56, 0); }, partition},
        {"reserved word", [](auto& d, auto&) { d[80 + 75] = 1; },
         "invariant violation: search version directory entry is malformed"},
        {"entry missing", [](auto& d, auto&) { d.resize(160); },
         "invariant violation: search version directory entry count is inconsistent"},
        {"partial entry", [](auto& d, auto&) { d.pop_back(); },
         "invariant violation: search version directory entry count is inconsistent"},
        {"header count", [](auto&, auto& h) { h.live_count += 1; },
         "invariant violation: search version directory disagrees with header statistics"},
        {"header last id", [](auto&, auto& h) { h.last_node_id = key(1); },
         "invariant violation: search version directory disagrees with header statistics"},
    };
    for (const Case& c : cases) {
        std::string d = dir;
        auto h = header;
        c.edit(d, h);
        auto r = SearchVersionTable::decode_directory(d, h);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(message(r.error()), c.want) << c.name;
    }
}

// A source that keeps memos opens a table it opened before without reading its header and
// directory again; a reference that differs from the one checked is checked afresh.
TEST(SearchVersionTable, ASecondOpenFindsTheCheckedDirectoryInTheSourceMemos) {
    Written t = write_table(records_of(1025));
    auto source = std::make_shared<FileSource>(t.file.get());
    // Memos have to be set before the first open, which is the one that fills them.
    source->kept = std::make_shared<SourceMemos>();
    auto first = SearchVersionTable::open(source, t.ref);
    ASSERT_TRUE(first.ok()) << first.error().message();
    source->reset();
    auto again = SearchVersionTable::open(source, t.ref);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(source->single_reads, 0u);
    EXPECT_EQ(again->directory(), first->directory());
    // Key 700 is even and so belongs to a record, number 349. The remembered directory must still
    // lead to the right page.
    auto found = again->read_pages(std::vector<NodeId>{key(700)});
    ASSERT_TRUE(found.ok()) << found.error().message();
    ASSERT_TRUE((*found)[0].has_value());
    EXPECT_EQ((*found)[0]->node_id, key(700));

    SearchVersionTableRef other = t.ref;
    // Offset and length stay the same, so a memo found by position alone would let this reference
    // through.
    other.semantic_xxh3 ^= 1;
    auto refused = SearchVersionTable::open(source, other);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(message(refused.error()),
              "invariant violation: search version header disagrees with its outer footer reference");
}

TEST(SearchVersionTable, PageRangesStayInsideTheTable) {
    // A table of 1025 records at offset 8: the last page is record 1024 alone.
    const uint64_t length = 160 + 48 * 1025 + 80 * 3;
    // Counts from the table's start: the 160-byte header, then 1024 records of 48 bytes before
    // this one.
    auto last = SearchVersionTable::check_page_range(8, length, 1024, 1);
    ASSERT_TRUE(last.ok());
    EXPECT_EQ(last->start, 8 + 160 + 48 * 1024u);
    EXPECT_EQ(last->end, 8 + 160 + 48 * 1025u);
    const std::string leaves = "invariant violation: search version page range leaves the containing table";
    struct Case {
        uint64_t offset, length, first;
        uint32_t count;
        std::string want;
    };
    // The arithmetic is judged step by step, each overflow with its own message, and ahead of the
    // containment test: the last two cases name a page far outside a 10-byte table but still
    // report an overflow.
    for (const Case& c : {
             Case{8, length, 1024, 1, ""},
             Case{8, 160 + 48 * 1025, 1024, 1, ""},  // ends exactly at the table's end
             Case{8, 160 + 48 * 1025 - 1, 1024, 1, leaves},
             Case{8, length, 1024, 0, leaves},
             Case{8, length, 0, 0, leaves},
             Case{8, length, UINT64_MAX / 48 + 1, 1, "invariant violation: search version page offset overflows"},
             Case{8, length, (UINT64_MAX - 100) / 48, 1, "invariant violation: search version page start overflows"},
             Case{8, length, (UINT64_MAX - 160) / 48, 1, "invariant violation: search version page end overflows"},
             Case{UINT64_MAX - 10, 11, 0, 1, "invariant violation: search version table end overflows"},
             Case{UINT64_MAX - 100, 10, 0, 1, "invariant violation: search version absolute page start overflows"},
             Case{UINT64_MAX - 200, 10, 0, 1, "invariant violation: search version absolute page end overflows"},
         }) {
        auto r = SearchVersionTable::check_page_range(c.offset, c.length, c.first, c.count);
        if (c.want.empty()) {
            EXPECT_TRUE(r.ok()) << c.first;
        } else {
            ASSERT_FALSE(r.ok()) << c.want;
            EXPECT_EQ(message(r.error()), c.want);
        }
    }

    Written t = write_table(records_of(1025));
    auto table = SearchVersionTable::open(std::make_shared<FileSource>(t.file.get()), t.ref);
    ASSERT_TRUE(table.ok());
    EXPECT_TRUE(table->read_page(2).ok());
    auto past = table->read_page(3);
    ASSERT_FALSE(past.ok());
    // A page number past the end is reported as a failed precondition, which sets it apart from
    // the invariant errors used for damaged data.
    EXPECT_TRUE(past.error().is<storage_error::Precondition>());
    EXPECT_EQ(message(past.error()), "precondition failed: search version page 3 is outside page count 3");
}

TEST(SearchVersionTable, LookupsReadOnlyThePagesThatCanHoldTheIds) {
    Written t = write_table(records_of(1025));
    auto source = std::make_shared<FileSource>(t.file.get());
    auto table = SearchVersionTable::open(source, t.ref);
    ASSERT_TRUE(table.ok());
    EXPECT_EQ(source->single_reads, 2u);  // header, then directory
    source->reset();

    // Before the first page, between pages 0 and 1, after the last page: no read at all.
    const std::vector<NodeId> outside = {key(0), key(1), key(2 * 511 + 3), key(2 * 1024 + 3), key(UINT64_MAX)};
    auto none = table->read_pages(outside);
    ASSERT_TRUE(none.ok());
    for (const auto& slot : *none) EXPECT_FALSE(slot.has_value());
    EXPECT_EQ(source->single_reads, 0u);
    EXPECT_TRUE(source->batch_sizes.empty());

    // Inside page 1's range but not held; a duplicate; 100 ids of page 0: each page read once.
    std::vector<NodeId> ids = {key(2 * 600 + 1), key(2 * 700 + 2), key(2 * 700 + 2)};
    // Asked in falling order, from record 99 to record 0, so the ids do not arrive in the order of
    // the page.
    for (size_t i = 0; i < 100; ++i) ids.push_back(key(2 * (99 - i) + 2));
    auto found = table->read_pages(ids);
    ASSERT_TRUE(found.ok());
    // One request with two ranges serves 103 ids.
    EXPECT_EQ(source->batch_sizes, std::vector<size_t>{2});
    EXPECT_FALSE((*found)[0].has_value());
    EXPECT_EQ((*found)[1], t.records[700]);
    EXPECT_EQ((*found)[2], t.records[700]);
    for (size_t i = 0; i < 100; ++i) EXPECT_EQ((*found)[3 + i], t.records[99 - i]);
}

TEST(SearchVersionTable, LookupsOverMoreThan64PagesAreBatched) {
    // 65 full pages and one of 7 records.
    Written t = write_table(records_of(65 * 512 + 7));  // 66 pages
    auto source = std::make_shared<FileSource>(t.file.get());
    auto table = SearchVersionTable::open(source, t.ref);
    ASSERT_TRUE(table.ok());
    ASSERT_EQ(table->directory().size(), 66u);
    source->reset();

    // The first record of pages 65 down to 0: slots come back in the asked order.
    std::vector<NodeId> ids;
    // The decrement in the condition visits 65 down to 0 without an unsigned counter running below
    // zero.
    for (size_t page = 66; page-- > 0;) ids.push_back(t.records[page * 512].node_id);
    auto found = table->read_pages(ids);
    ASSERT_TRUE(found.ok()) << message(found.error());
    // A lookup puts at most 64 pages into one request, so 66 pages take a second one.
    EXPECT_EQ(source->batch_sizes, (std::vector<size_t>{64, 2}));
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ((*found)[i], t.records[(65 - i) * 512]);

    source->reset();
    ASSERT_TRUE(table->scrub().ok());
    // Scrub uses smaller requests of 32 pages.
    EXPECT_EQ(source->batch_sizes, (std::vector<size_t>{32, 32, 2}));
}

TEST(SearchVersionTable, FlippedRecordByteFailsThePageChecksum) {
    Written t = write_table(records_of(1025));
    // A byte of record 600 (page 1).
    const uint64_t at = 8 + 160 + 48 * 600 + 20;
    std::string b = read_file(t.file.get(), at, 1);
    b[0] ^= 0x04;
    write_file(t.file.get(), at, b);

    auto table = SearchVersionTable::open(std::make_shared<FileSource>(t.file.get()), t.ref);
    ASSERT_TRUE(table.ok());
    const std::string want = "invariant violation: search version page length/checksum mismatch";
    EXPECT_TRUE(table->read_page(0).ok());
    EXPECT_EQ(message(table->read_page(1).error()), want);
    // Record 513 is undamaged but shares the page with record 600, and the checksum covers the
    // page as a whole.
    const std::vector<NodeId> in_page_1 = {t.records[513].node_id};
    EXPECT_EQ(message(table->read_pages(in_page_1).error()), want);
    EXPECT_EQ(message(table->scrub().error()), want);
}

TEST(SearchVersionTable, DamageOnlyToTheSemanticDigestIsFoundByScrub) {
    Written t = write_table(records_of(1025));
    // The header keeps the digest of the record content at offset 128. Opening compares it with
    // the reference but does not recompute it, which would take reading all the pages.
    const uint64_t forged = t.ref.semantic_xxh3 ^ 0x5A5A;
    edit_header(t.file.get(), 8, [&](std::string& h) { le::store_u64(h.data() + 128, forged); });

    // The footer still names the true digest: the header disagrees with it.
    auto opened = SearchVersionTable::open(std::make_shared<FileSource>(t.file.get()), t.ref);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(message(opened.error()),
              "invariant violation: search version header disagrees with its outer footer reference");

    // Header and footer agree on the wrong digest: every page passes its own checks.
    SearchVersionTableRef ref = t.ref;
    ref.semantic_xxh3 = forged;
    auto table = SearchVersionTable::open(std::make_shared<FileSource>(t.file.get()), ref);
    ASSERT_TRUE(table.ok()) << message(table.error());
    for (size_t page = 0; page < 3; ++page) EXPECT_TRUE(table->read_page(page).ok());
    const std::vector<NodeId> ids = {t.records[0].node_id, t.records[1024].node_id};
    EXPECT_TRUE(table->read_pages(ids).ok());
    // Scrub recomputes the digest from the records, so it is the check that notices a wrong digest
    // on which header and footer agree.
    EXPECT_EQ(message(table->scrub().error()), "invariant violation: search version semantic content checksum mismatch");
}

TEST(SearchVersionTable, OpenChecksWhatTheSourceReturns) {
    Written t = write_table(records_of(513));
    auto source = std::make_shared<FileSource>(t.file.get());
    struct Case {
        const char* name;
        std::function<void(uint64_t, std::string&)> tamper;
        std::string want;
    };
    // The directory follows the header and 513 records. It holds two entries, 160 bytes.
    const uint64_t dir_at = 8 + 160 + 48 * 513;
    const std::vector<Case> cases = {
        {"short header", [](uint64_t at, std::string& b) { if (at == 8) b.pop_back(); },
         "invariant violation: search version header range returned 159 bytes, expected 160"},
        {"long directory", [&](uint64_t at, std::string& b) { if (at == dir_at) b.push_back(0); },
         "invariant violation: search version directory range returned 161 bytes, expected 160"},
        {"directory byte", [&](uint64_t at, std::string& b) { if (at == dir_at) b[37] ^= 1; },
         "invariant violation: search version directory checksum mismatch"},
    };
    for (const Case& c : cases) {
        source->tamper = c.tamper;
        auto r = SearchVersionTable::open(source, t.ref);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(message(r.error()), c.want) << c.name;
    }
    // Page 1 holds a single record, so its read is the one of 48 bytes; the header, the directory
    // and page 0 have other sizes and pass unaltered.
    source->tamper = [](uint64_t at, std::string& b) { if (at != 8 && b.size() == 48) b.pop_back(); };
    auto table = SearchVersionTable::open(source, t.ref);
    ASSERT_TRUE(table.ok());
    EXPECT_EQ(message(table->read_page(1).error()),
              "invariant violation: search version page range returned 47 bytes, expected 48");
    // A reference the table does not describe is refused before anything is read.
    SearchVersionTableRef wrong = t.ref;
    wrong.page_count = 1;
    source->reset();
    EXPECT_FALSE(SearchVersionTable::open(source, wrong).ok());
    // Zero reads show that the reference was checked against itself first: 513 records cannot fit
    // in one page.
    EXPECT_EQ(source->single_reads, 0u);
}

// Random tables and lookups against a map from NodeId to record.
TEST(SearchVersionTable, LookupsAgreeWithAMapOverRandomTables) {
    const uint64_t seed = korvel::testing::test_seed();
    // Puts the seed into each failure message, so that a failing run can be repeated.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 6; ++round) {
        std::map<NodeId, SearchVersionRecord> model;
        const size_t n = 1 + rng() % 3000;
        uint64_t k = rng() % 4;
        const std::vector<SearchVersionRecord> records = random_records(rng, n, 5, k, model);
        Written t = write_table(records);
        auto source = std::make_shared<FileSource>(t.file.get());
        auto table = SearchVersionTable::open(source, t.ref);
        ASSERT_TRUE(table.ok()) << message(table.error());
        std::vector<NodeId> ids;
        // Keys are drawn from 0 to two past the last one, so some fall below the first record,
        // between records or after the end. The list may also be empty or hold duplicates.
        for (size_t q = rng() % 400; q-- > 0;) ids.push_back(key(rng() % (k + 3)));
        source->reset();
        auto found = table->read_pages(ids);
        ASSERT_TRUE(found.ok()) << message(found.error());
        std::set<size_t> pages;
        for (size_t i = 0; i < ids.size(); ++i) {
            auto it = model.find(ids[i]);
            EXPECT_EQ((*found)[i], it == model.end() ? std::nullopt : std::optional(it->second)) << i;
            // Pages are gathered whether or not the id is in the model: the directory shows which
            // page could hold an id, and the page itself must tell whether it does.
            if (auto page = SearchVersionTable::find_page_for_node(table->directory(), ids[i])) pages.insert(*page);
        }
        // Every page that can hold an asked id is read once, 64 to a request.
        size_t read = 0;
        for (size_t b : source->batch_sizes) {
            EXPECT_LE(b, 64u);
            read += b;
        }
        EXPECT_EQ(read, pages.size());
        EXPECT_TRUE(table->scrub().ok());
    }
}

// With memos, a page that passed its checks once is searched in place on later reads (and by
// later opens of the same generation): the answers stay the decoded ones, and a page that failed
// is never taken as checked.
TEST(SearchVersionTable, CheckedPagesAnswerLikeDecodedOnesOnLaterReads) {
    const uint64_t seed = korvel::testing::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    std::map<NodeId, SearchVersionRecord> model;
    uint64_t k = 0;
    const std::vector<SearchVersionRecord> records = random_records(rng, 1700, 3, k, model);
    Written t = write_table(records);
    auto source = std::make_shared<FileSource>(t.file.get());
    source->kept = std::make_shared<SourceMemos>();
    // Every key from below the first record to past the last: present, between two records of
    // a page, and between or outside pages.
    std::vector<NodeId> ids;
    for (uint64_t q = 0; q <= k + 2; ++q) ids.push_back(key(q));
    std::shuffle(ids.begin(), ids.end(), rng);
    // The first pass reads and checks the pages. Later passes open the table anew from the same
    // source and find the pages already checked in its memos.
    for (int pass = 0; pass < 3; ++pass) {
        auto table = SearchVersionTable::open(source, t.ref);
        ASSERT_TRUE(table.ok()) << message(table.error());
        auto found = table->read_pages(ids);
        ASSERT_TRUE(found.ok()) << message(found.error());
        for (size_t i = 0; i < ids.size(); ++i) {
            auto it = model.find(ids[i]);
            ASSERT_EQ((*found)[i], it == model.end() ? std::nullopt : std::optional(it->second)) << pass << " " << i;
        }
    }

    // Page 1 damaged as read: it fails, and fails again, while page 0 keeps answering.
    Written d = write_table(records);
    auto damaged = std::make_shared<FileSource>(d.file.get());
    damaged->kept = std::make_shared<SourceMemos>();
    // Page 1 starts after the 512 records of page 0.
    const uint64_t page_1 = 8 + 160 + 48 * 512;
    damaged->tamper = [&](uint64_t start, std::string& bytes) {
        // The change is made on the way from the file, and again at each read of that page, so a
        // second attempt meets the same damage.
        if (start == page_1) bytes[30] ^= 0x10;
    };
    auto table = SearchVersionTable::open(damaged, d.ref);
    ASSERT_TRUE(table.ok()) << message(table.error());
    const std::vector<NodeId> both = {records[3].node_id, records[600].node_id};
    // The second attempt is the point: had the failed page been noted as checked, it would now be
    // searched without its checksum. Page 0 was read in the same request and must stay usable on
    // its own.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto r = table->read_pages(both);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(message(r.error()), "invariant violation: search version page length/checksum mismatch");
        auto first = table->read_pages(std::vector<NodeId>{records[3].node_id});
        ASSERT_TRUE(first.ok()) << message(first.error());
        EXPECT_EQ((*first)[0], records[3]);
    }
}

TEST(SearchVersionTable, ReadsThroughTheRangeCacheOfAStoredObject) {
    Written t = write_table(records_of(1025));
    const uint64_t size = static_cast<uint64_t>(::lseek(t.file.get(), 0, SEEK_END));
    StoreHandle store = make_memory_store();
    // The whole file is stored, magic included, so the table keeps offset 8 and the reference
    // needs no change.
    ASSERT_TRUE(store->put("ns/sst/level0/seg.ft4", read_file(t.file.get(), 0, size), PutMode{}).ok());
    auto pinned = RangeCache::pinned_source(store, *store->head("ns/sst/level0/seg.ft4"));
    ASSERT_TRUE(pinned.ok()) << message(pinned.error());
    auto table = SearchVersionTable::open(std::make_shared<PinnedByteSource>(*pinned), t.ref);
    ASSERT_TRUE(table.ok()) << message(table.error());
    std::vector<NodeId> ids;
    // Every 97th record, 11 in all, spread over the two full pages; scrub below reads the last
    // page too.
    for (size_t i = 0; i < t.records.size(); i += 97) ids.push_back(t.records[i].node_id);
    auto found = table->read_pages(ids);
    ASSERT_TRUE(found.ok()) << message(found.error());
    for (size_t k = 0; k < ids.size(); ++k) EXPECT_EQ((*found)[k], t.records[k * 97]);
    EXPECT_TRUE(table->scrub().ok());
}

}  // namespace
}  // namespace korvel::search_delta
