/*
 * Stores a column of optional strings as pages of rows behind a header and a directory, and reads
 * it back. On the write side, rows collect in a page buffer, full pages go to a payload spool with
 * one directory entry each, and the section is put together at the end. On the read side, the
 * header gives the directory's size, the directory is checked as a whole, and pages are then
 * decoded one at a time. Page and row lookups do little checking of their own and rely on the
 * layout check and the page decode having succeeded first.
 */
#include "storage/sst/edges/property_pages.h"

#include <algorithm>

#include <xxhash.h>

#include "core/compress.h"
#include "core/utf8.h"
#include "storage/sst/edges/edge_format.h"
#include "storage/sst/edges/edge_row_limits.h"

namespace korvel {

namespace {
std::string u(uint64_t v) { return std::to_string(v); }
StorageError inv(std::string m) { return StorageError::invariant(m); }
using edges::corrupt;
}  // namespace

// Finds the page that holds a row, or returns pages.size() if none does. With pages starting at 0,
// 100 and 250, row 120 makes the search stop at 250, and one step back gives page 1.
size_t PropertyLayout::page_of(uint64_t row) const {
    // Pages cover rows contiguously from 0 (checked when the layout is decoded).
    auto it = std::upper_bound(pages.begin(), pages.end(), row,
                               [](uint64_t r, const EdgePropertyPage& p) { return r < p.first_row; });
    // With pages starting from row 0, this is reached only when there are no pages.
    if (it == pages.begin()) return pages.size();
    const size_t i = static_cast<size_t>(it - pages.begin()) - 1;
    // Needed for rows past the end: the search alone would give them the last page.
    return row - pages[i].first_row < pages[i].row_count ? i : pages.size();
}

// Builds the value from the record at rows[i]: a tag byte, a 4-byte little-endian length, then the
// text. For a record at offset 4 the length is at 5 and the text at 9. Tag 0 is a null and has no
// length. The caller must keep i below rows.size().
std::optional<std::string> DecodedPropertyPage::row(size_t i) const {
    // Records were checked when the page was decoded.
    const uint32_t at = rows[i];
    if (body[at] == 0) return std::nullopt;
    return body.substr(at + 5, le::load_n(body.data() + at + 1, 4));
}

namespace EdgePropertyPages {

// Checks the fixed header and returns the combined size of header and directory. The input may be
// the header alone, so entries are not looked at and the size is compared with the section, not
// with b. This lets a caller learn how much to read.
StorageResult<uint64_t> decode_directory(std::string_view b, uint64_t section_len) {
    if (b.size() < edge_props::kHeaderLen) return err(corrupt("edge property-page header truncated"));
    if (b.substr(0, 8) != edge_props::kMagic) return err(corrupt("edge property-page magic mismatch"));
    const uint64_t version = le::load_n(b.data() + 8, 2);
    if (version != 1) return err(corrupt("unsupported edge property-page version " + u(version)));
    if (le::load_n(b.data() + 10, 2) != 0) return err(corrupt("edge property-page flags are non-zero"));
    const uint64_t entry_len = le::load_n(b.data() + 24, 4);
    if (entry_len != edge_props::kEntryLen)
        return err(corrupt("edge property-page entry length " + u(entry_len) + " != 44"));
    if (le::load_n(b.data() + 28, 4) != 0) return err(corrupt("edge property-page reserved bytes are non-zero"));
    const uint64_t count = le::load_n(b.data() + 12, 4);
    // The count is a 32-bit field held in 64 bits, so the product cannot wrap. The cap bounds what
    // check_layout reserves and what a caller reads for the directory.
    if (count * edge_props::kEntryLen > edge_props::kMaxDirectory)
        return err(corrupt("edge property-page directory requires " + u(count * 44) + " bytes, above 67108864"));
    const uint64_t size = edge_props::kHeaderLen + count * edge_props::kEntryLen;
    if (size > section_len) return err(corrupt("edge property-page directory exceeds its section"));
    return size;
}

// Parses the directory and proves that its pages cover rows and payload bytes without gap or
// overlap. r and e carry the row and the byte offset at which the next page must start.
StorageResult<PropertyLayout> check_layout(std::string_view b, uint64_t section_len) {
    const uint64_t dir = KORVEL_TRY(decode_directory(b, section_len));
    if (b.size() < dir) return err(corrupt("edge property-page directory truncated"));
    PropertyLayout out;
    out.total_rows = le::load_n(b.data() + 16, 8);
    const uint64_t count = (dir - edge_props::kHeaderLen) / edge_props::kEntryLen;
    out.pages.reserve(count);
    // Payload offsets count from the start of the section, so the first must equal the directory's
    // end.
    uint64_t r = 0, e = dir;
    for (uint64_t i = 0; i < count; ++i) {
        const char* p = b.data() + edge_props::kHeaderLen + i * edge_props::kEntryLen;
        EdgePropertyPage pg;
        pg.first_row = le::load_n(p, 8);
        pg.row_count = static_cast<uint32_t>(le::load_n(p + 8, 4));
        pg.payload_offset = le::load_n(p + 12, 8);
        pg.payload_length = le::load_n(p + 20, 8);
        pg.decoded_length = le::load_n(p + 28, 8);
        pg.checksum = le::load_n(p + 36, 8);
        // A page without rows would share its first row with the page after it, and page_of needs
        // distinct starts.
        if (pg.row_count == 0) return err(corrupt("edge property page has zero rows"));
        if (pg.first_row != r) return err(corrupt("edge property pages do not cover rows contiguously"));
        if (pg.payload_offset != e) return err(corrupt("edge property page payloads are not contiguous"));
        // The length is later handed to the decompressor as the expected size, and the 32-bit row
        // offsets depend on this cap as well.
        if (pg.decoded_length > edge_props::kMaxDecodedPage)
            return err(corrupt("edge property page decoded length " + u(pg.decoded_length) + " exceeds 67108864"));
        if (r > UINT64_MAX - pg.row_count) return err(corrupt("edge property row count exceeds u64"));
        // Tested before the addition, because a wrapped sum could pass the section check that
        // follows.
        if (e > UINT64_MAX - pg.payload_length) return err(corrupt("edge property payload end exceeds u64"));
        if (e + pg.payload_length > section_len) return err(corrupt("edge property page exceeds its section"));
        r += pg.row_count;
        e += pg.payload_length;
        out.pages.push_back(pg);
    }
    if (r != out.total_rows)
        return err(corrupt("edge property pages cover " + u(r) + " rows, header declares " + u(out.total_rows)));
    // The payloads must also fill the section to its last byte. With no pages, the section has to
    // end right after the header.
    if (e != section_len)
        return err(corrupt("edge property pages end at " + u(e) + ", section length is " + u(section_len)));
    return out;
}

// Checks and unpacks one page into a single body string plus the offset of each record, so values
// are not allocated one by one. The checks done here are what lets DecodedPropertyPage::row read
// without bounds tests.
StorageResult<DecodedPropertyPage> decode_page_compact(std::string_view payload, const EdgePropertyPage& entry,
                                                       bool compressed) {
    if (payload.size() != entry.payload_length) return err(corrupt("edge property page encoded length mismatch"));
    // The checksum covers the stored bytes, so a damaged page is refused before it is
    // decompressed.
    if (XXH3_64bits(payload.data(), payload.size()) != entry.checksum)
        return err(corrupt("edge property page checksum mismatch"));
    DecodedPropertyPage page;
    if (compressed) {
        auto d = compress::zstd_decompress(payload, entry.decoded_length);
        if (!d) return err(corrupt("edge property page zstd decode: " + d.error().message));
        page.body = std::move(*d);
        if (page.body.size() != entry.decoded_length) return err(corrupt("edge property page decoded length mismatch"));
    } else if (entry.payload_length != entry.decoded_length) {
        return err(corrupt("raw edge property page length mismatch"));
    } else {
        page.body.assign(payload);
    }
    const std::string_view body = page.body;
    if (body.size() < 4) return err(corrupt("edge property page row header truncated"));
    if (le::load_n(body.data(), 4) != entry.row_count) return err(corrupt("edge property page row count mismatch"));
    // The decoded length is capped far below 4 GiB, so row offsets fit in 32 bits.
    page.rows.reserve(entry.row_count);
    // Rows start behind the 4-byte count. For a null followed by "ab" the body has 12 bytes, the
    // recorded offsets are 4 and 5, and cur ends at 12.
    size_t cur = 4;
    for (uint32_t i = 0; i < entry.row_count; ++i) {
        if (cur >= body.size()) return err(corrupt("edge property row tag truncated"));
        const uint8_t tag = static_cast<uint8_t>(body[cur++]);
        // Offsets point at the tag, not at the value, because row() needs the tag to tell null
        // from text. Being offsets and not pointers, they stay valid when the page is moved.
        page.rows.push_back(static_cast<uint32_t>(cur - 1));
        if (tag == 0) continue;
        if (tag != 1) return err(corrupt("edge property row has unknown tag " + u(tag)));
        // Comparing what is left avoids adding an unchecked length to cur. The subtraction cannot
        // wrap, as cur does not pass body.size() here.
        if (body.size() - cur < 4) return err(corrupt("edge property row length truncated"));
        const uint64_t len = le::load_n(body.data() + cur, 4);
        cur += 4;
        if (body.size() - cur < len) return err(corrupt("edge property row value truncated"));
        if (auto bad = utf8::error_text(body.substr(cur, len)))
            return err(corrupt("edge property row is not utf-8: " + *bad));
        cur += len;
    }
    if (cur != body.size()) return err(corrupt("edge property page has trailing bytes"));
    return page;
}

// Expands a page into separate strings. It goes through decode_page_compact, so both forms accept
// and refuse the same pages.
StorageResult<PropertyRows> decode_page(std::string_view payload, const EdgePropertyPage& entry,
                                        bool compressed) {
    const DecodedPropertyPage page = KORVEL_TRY(decode_page_compact(payload, entry, compressed));
    PropertyRows rows;
    rows.reserve(page.rows.size());
    for (size_t i = 0; i < page.rows.size(); ++i) rows.push_back(page.row(i));
    return rows;
}

}  // namespace EdgePropertyPages

// Appends one row, null or text, and cuts pages on the way. buffered_bytes_ counts value bytes
// only, without tags and lengths, so the row limit is what bounds a page of nulls.
StorageResult<void> EdgePropertyColumnWriter::push_property_row(std::optional<std::string_view> v) {
    const uint64_t n = v ? v->size() : 0;
    if (v) has_value_ = true;
    // Cuts before a value that would overfill the page. If the limit were 1000, with 700 buffered
    // a value of 400 would start a new page. An empty page takes a value of any size the later
    // checks allow, and the test at the end then closes it.
    if (page_rows_ != 0 && buffered_bytes_ + n > edge_props::kPageBytes) KORVEL_TRY(spool_property_page());
    if (row_total_ == UINT64_MAX) return err(inv("edge property row count exceeds u64"));
    if (n > UINT32_MAX) return err(inv("edge property '" + name_ + "' value exceeds u32 bytes"));
    buffered_bytes_ += n;  // below 2^20 + 2^32 after the cut above
    // The row goes straight into the page's decoded bytes, so a row costs no allocation.
    if (page_.empty()) page_.assign(4, '\0');
    if (v) {
        page_.push_back('\1');
        le::append_n(page_, n, 4);
        page_.append(*v);
    } else {
        page_.push_back('\0');
    }
    ++page_rows_;
    ++row_total_;
    if (page_rows_ >= edge_props::kPageRows || buffered_bytes_ >= edge_props::kPageBytes)
        KORVEL_TRY(spool_property_page());
    return {};
}

// Closes the current page: fills in its row count, compresses it if asked, appends it to the
// payload spool and adds its directory entry. With no rows buffered it does nothing, so the last
// call at the end is harmless after an exact cut.
StorageResult<void> EdgePropertyColumnWriter::spool_property_page() {
    if (page_rows_ == 0) return {};
    const uint64_t count = page_rows_;
    if (count > UINT32_MAX) return err(inv("edge property page row count exceeds u32"));
    if (row_total_ < count) return err(inv("edge property first-row underflow"));
    // Works because the two counters rise together. With 250 rows in total and 50 in the page, the
    // page starts at row 200.
    const uint64_t first_row = row_total_ - count;
    const uint64_t decoded_len = page_.size();
    // The same cap that check_layout applies, so a page that readers would refuse fails while it
    // is written.
    if (decoded_len > edge_props::kMaxDecodedPage)
        return err(inv(edges::property_page_text(name_, decoded_len)));
    // The first four bytes of the buffer were held free for the row count, known only now. It is
    // little-endian: 300 becomes 2C 01 00 00.
    for (int i = 0; i < 4; ++i) page_[i] = static_cast<char>(count >> (8 * i));
    const std::string& page = page_;
    std::string stored;
    if (compress_) {
        auto c = compress::zstd_compress(page, 3);
        if (!c) return err(inv("edge property '" + name_ + "' zstd finish: " + c.error().message));
        stored = std::move(*c);
    }
    // Without compression this view points into page_, so the buffer must stay untouched until the
    // checksum below has been taken.
    std::string_view bytes = compress_ ? std::string_view(stored) : std::string_view(page);
    const uint64_t offset = payload_.length();
    KORVEL_TRY(payload_.append(bytes));
    if (page_count_ == UINT32_MAX) return err(inv("edge property page count exceeds u32"));
    // Field order and widths must match what check_layout reads: 8, 4, 8, 8, 8 and 8 bytes, 44 in
    // all.
    std::string entry;
    le::append_n(entry, first_row, 8);
    le::append_n(entry, count, 4);
    le::append_n(entry, offset, 8);
    le::append_n(entry, bytes.size(), 8);
    le::append_n(entry, decoded_len, 8);
    le::append_n(entry, XXH3_64bits(bytes.data(), bytes.size()), 8);
    KORVEL_TRY(directory_.append(entry));
    ++page_count_;
    page_.clear();
    page_rows_ = 0;
    buffered_bytes_ = 0;
    return {};
}

// Sends the finished section to out in order: header, directory, payloads. It uses up the writer.
// A column in which no row had a value writes nothing and returns an empty optional; otherwise the
// result is the compression to record for the section.
StorageResult<std::optional<uint8_t>> EdgePropertyColumnWriter::write_property_section(
    const std::function<StorageResult<void>(std::string_view)>& out) && {
    if (!has_value_) return std::optional<uint8_t>();
    // The last, partly filled page must be closed before page_count_ goes into the header and into
    // the offset shift.
    KORVEL_TRY(spool_property_page());
    if (directory_.length() != uint64_t{page_count_} * edge_props::kEntryLen)
        return err(inv("edge property directory spool length mismatch"));
    std::string head;
    head.append(edge_props::kMagic);
    le::append_n(head, 1, 2);
    le::append_n(head, 0, 2);
    le::append_n(head, page_count_, 4);
    le::append_n(head, row_total_, 8);
    le::append_n(head, edge_props::kEntryLen, 4);
    le::append_n(head, 0, 4);
    KORVEL_TRY(out(head));
    // Payload offsets were counted from the first payload; the section starts with the directory.
    const uint64_t shift = edge_props::kHeaderLen + uint64_t{page_count_} * edge_props::kEntryLen;
    KORVEL_TRY(directory_.rewind());
    std::string entries;
    char entry[44];
    for (uint32_t i = 0; i < page_count_; ++i) {
        KORVEL_TRY(directory_.read_exact(entry, sizeof entry));
        // The payload offset sits at byte 12 of an entry, behind the 8-byte first row and the
        // 4-byte count. With two pages the 32-byte header and 88 directory bytes give a shift of
        // 120, so a spooled offset of 500 becomes 620.
        uint64_t off = le::load_n(entry + 12, 8);
        if (off > UINT64_MAX - shift) return err(inv("edge property page offset exceeds u64"));
        const size_t at = entries.size();
        entries.append(entry, sizeof entry);
        // This string has the same name as the namespace. The call below still resolves, because a
        // name in front of :: is looked up only among namespaces and types.
        std::string le;
        le::append_n(le, off + shift, 8);
        entries.replace(at + 12, 8, le);
        // Entries go out in batches to keep memory flat: 1490 of them, 65560 bytes, are the first
        // to reach the limit.
        if (entries.size() >= 65536) {
            KORVEL_TRY(out(entries));
            entries.clear();
        }
    }
    // Sends the remainder, which is empty if the last batch has just gone out, so out has to
    // accept an empty chunk.
    KORVEL_TRY(out(entries));
    KORVEL_TRY(payload_.rewind());
    std::string buf;
    while (true) {
        std::string_view chunk = KORVEL_TRY(payload_.read(buf, 65536));
        if (chunk.empty()) break;
        KORVEL_TRY(out(chunk));
    }
    return std::optional<uint8_t>(compress_ ? edges::kPagesZstd : edges::kPagesRaw);
}

// Collects the section in a spool of its own, so that its length and compression are known before
// it is copied elsewhere. The spool is handed back rewound, ready to be read from its start. It
// uses up the writer as well.
StorageResult<std::optional<PropertySection>> EdgePropertyColumnWriter::write_property_directory() && {
    PropertySection out;
    auto compression = KORVEL_TRY(std::move(*this).write_property_section(
        [&](std::string_view bytes) { return out.spool.append(bytes); }));
    if (!compression) return std::optional<PropertySection>();
    out.compression = *compression;
    out.length = out.spool.length();
    KORVEL_TRY(out.spool.rewind());
    return std::optional<PropertySection>(std::move(out));
}

}  // namespace korvel
