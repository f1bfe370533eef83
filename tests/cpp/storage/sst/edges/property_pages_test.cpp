/*
 * Checks how a property column is cut into pages, how damaged pages and directories are refused,
 * and how the spool behind the column writer treats its files. Rows go through the writer into a
 * spooled section, which is read back as one string; the layout check turns its directory into
 * page entries, and those entries drive the decoding of the payloads. The refusal tests edit such
 * a section in memory and compare the exact error detail.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <xxhash.h>

#include <filesystem>
#include <map>

#include "core/compress.h"
#include "storage/spool/scoped_env.h"
#include "storage/sst/edges/edge_format.h"
#include "storage/sst/edges/property_pages.h"

namespace korvel {
namespace {

// Joins the chunks in order. It works on a finished spool and also on one that has just been
// appended to, as the spool test does after truncate().
std::string read_spool(EdgeSpool& s) {
    std::string out;
    EXPECT_TRUE(s.for_each_chunk([&](std::string_view c) -> StorageResult<void> {
                     out.append(c);
                     return {};
                 }).ok());
    return out;
}

// Writes the rows into one column and returns its section bytes (empty when there is none).
std::string column(const std::vector<std::optional<std::string>>& rows, bool compress, uint8_t* codec = nullptr) {
    EdgePropertyColumnWriter w("p", compress);
    for (const auto& r : rows) EXPECT_TRUE(w.push_property_row(r).ok());
    auto section = std::move(w).write_property_directory();
    EXPECT_TRUE(section.ok());
    // A column whose rows are all null has no section. That is returned as an empty string, and
    // `codec` is then left as the caller set it.
    if (!section->has_value()) return {};
    if (codec) *codec = (*section)->compression;
    EXPECT_EQ((*section)->length, (*section)->spool.length());
    return read_spool((*section)->spool);
}

// Strips the error down to its detail text. An error of another type comes back with a prefix, so
// the comparison in the test fails and prints what happened.
std::string corrupt_detail(const StorageError& e) {
    const auto* c = e.get_if<storage_error::Corrupted>();
    return c ? c->detail : "not corrupted: " + e.message();
}

PropertyLayout layout_of(const std::string& section) {
    auto l = EdgePropertyPages::check_layout(section, section.size());
    EXPECT_TRUE(l.ok()) << (l.ok() ? "" : l.error().message());
    return *l;
}

TEST(EdgePropertyPages, PageCuts) {
    struct Case {
        std::string name;
        std::vector<std::optional<std::string>> rows;
        std::vector<uint32_t> page_rows;
    };
    std::vector<std::optional<std::string>> tens(1025, std::string(10, 'x'));
    // Two of these rows together are more than one page takes, so each gets a page of its own. The
    // 2 MB case shows that a row is never split, however large.
    std::vector<std::optional<std::string>> big(3, std::string(600000, 'y'));
    std::vector<std::optional<std::string>> nulls(5000);
    // 5000 rows are four pages of 1024 and one of 904. Row 4321 falls in the fifth page, at index
    // 225, so the first four hold nothing but nulls and must still be written, or row numbers
    // would shift.
    nulls[4321] = "v";
    Case cases[] = {
        {"1024 rows then one", tens, {1024, 1}},
        {"600,000-byte rows", big, {1, 1, 1}},
        {"one 2 MB row", {std::string(2000000, 'z')}, {1}},
        {"nulls and one value", nulls, {1024, 1024, 1024, 1024, 904}},
    };
    for (const Case& c : cases) {
        for (bool compress : {false, true}) {
            uint8_t codec = 0;
            std::string section = column(c.rows, compress, &codec);
            EXPECT_EQ(codec, compress ? edges::kPagesZstd : edges::kPagesRaw);
            PropertyLayout l = layout_of(section);
            std::vector<uint32_t> counts;
            uint64_t first = 0;
            PropertyRows all;
            for (const EdgePropertyPage& p : l.pages) {
                counts.push_back(p.row_count);
                // Pages have to cover the rows without gap or overlap, so each starts at the sum
                // of the counts before it.
                EXPECT_EQ(p.first_row, first);
                first += p.row_count;
                if (!compress) {
                    EXPECT_EQ(p.payload_length, p.decoded_length);
                }
                auto rows = EdgePropertyPages::decode_page(section.substr(p.payload_offset, p.payload_length), p, compress);
                ASSERT_TRUE(rows.ok()) << rows.error().message();
                for (auto& r : *rows) all.push_back(std::move(r));
            }
            EXPECT_EQ(counts, c.page_rows) << c.name;
            EXPECT_EQ(all, c.rows) << c.name;
            if (c.name == "one 2 MB row") {
                // Nine bytes of row framing come before the text: 2,000,000 + 9.
                EXPECT_EQ(l.pages[0].decoded_length, 2000009u);
            }
        }
    }
    // With no value anywhere the writer produces no section, unlike the case above where a single
    // value keeps all five pages.
    EXPECT_EQ(column(std::vector<std::optional<std::string>>(5000), true), "");
}

TEST(EdgePropertyPages, LayoutAndPageRefusals) {
    const std::string good = column({std::string("a"), std::nullopt, std::string("bc")}, false);
    const PropertyLayout l = layout_of(good);
    const EdgePropertyPage& p = l.pages[0];
    const std::string payload = good.substr(p.payload_offset, p.payload_length);
    // Recomputes lengths and checksum for the edited body. Without that each edit would stop at
    // the checksum, and the row checks behind it would not be reached.
    auto page_error = [&](std::string body) {
        EdgePropertyPage e = p;
        e.payload_length = e.decoded_length = body.size();
        e.checksum = XXH3_64bits(body.data(), body.size());
        return corrupt_detail(EdgePropertyPages::decode_page(body, e, false).error());
    };
    std::string tag2 = payload;
    // Byte 4 of the payload is the tag of the first row, and byte 9, changed further down, is the
    // first byte of its text.
    tag2[4] = '\x02';
    EXPECT_EQ(page_error(tag2), "edge property row has unknown tag 2");
    EXPECT_EQ(page_error(payload + "x"), "edge property page has trailing bytes");
    std::string bad_utf8 = payload;
    bad_utf8[9] = '\xFF';
    EXPECT_EQ(page_error(bad_utf8), "edge property row is not utf-8: invalid utf-8 sequence of 1 bytes from index 0");
    EXPECT_EQ(page_error(payload.substr(0, 3)), "edge property page row header truncated");
    std::string flipped = payload;
    flipped[5] ^= 1;
    // Decoded with the unchanged entry, so here the checksum is what refuses the page.
    EXPECT_EQ(corrupt_detail(EdgePropertyPages::decode_page(flipped, p, false).error()),
              "edge property page checksum mismatch");

    // Directory edits: a page starting one row late; a byte of gap between payloads.
    const std::string two = column(std::vector<std::optional<std::string>>(1500, std::string("v")), false);
    // Changes one number in the directory, which has a 32-byte header and 44-byte entries. Within
    // an entry the first row is at 0 (8 bytes), the row count at 8 (4 bytes) and the payload
    // offset at 12 (8 bytes). The first row of entry 1 is thus at 32 + 44 = 76, and a delta of 1
    // turns 1024 into 1025.
    auto edited = [&](size_t entry, size_t field, int64_t delta) {
        std::string s = two;
        const size_t at = 32 + 44 * entry + field;
        // A negative delta wraps in unsigned arithmetic; keeping only the field's low bytes still
        // gives the right result, such as 1024 - 1 = 1023.
        uint64_t v = le::load_n(s.data() + at, field == 8 ? 4 : 8) + delta;
        // The string shares its name with the namespace, but a name before `::` is looked up
        // without regard to variables, so the next line still calls the namespace function.
        std::string le;
        le::append_n(le, v, field == 8 ? 4 : 8);
        s.replace(at, le.size(), le);
        return corrupt_detail(EdgePropertyPages::check_layout(s, s.size()).error());
    };
    EXPECT_EQ(edited(1, 0, 1), "edge property pages do not cover rows contiguously");
    EXPECT_EQ(edited(1, 12, 1), "edge property page payloads are not contiguous");
    EXPECT_EQ(edited(0, 8, 0 - 1), "edge property pages do not cover rows contiguously");
    std::string header = two;
    header[8] = '\x02';
    EXPECT_EQ(corrupt_detail(EdgePropertyPages::decode_directory(header, header.size()).error()),
              "unsupported edge property-page version 2");
    // The bytes are all there, but the section is declared as 40 long, while two entries end at 32
    // + 2 * 44 = 120.
    EXPECT_EQ(corrupt_detail(EdgePropertyPages::decode_directory(two, 40).error()),
              "edge property-page directory exceeds its section");
}

TEST(EdgeSpool, FilesAppearOnFirstByteAndVanishOnDrop) {
    // The process id keeps test runs that happen at the same time out of each other's directory,
    // which must be empty at the end.
    const std::string dir = std::filesystem::temp_directory_path() / ("edge-spool-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        testing::ScopedEnv env(std::map<std::string, std::optional<std::string>>{{"KORVEL_SPOOL_DIR", dir}});
        EdgeSpool never;
        EXPECT_FALSE(never.has_file());
        ASSERT_TRUE(never.append("").ok());
        EXPECT_FALSE(never.has_file());
        EXPECT_EQ(never.length(), 0u);
        // Rewinding creates the file even though nothing was written; an empty append does not.
        ASSERT_TRUE(never.rewind().ok());
        EXPECT_TRUE(never.has_file());
        ASSERT_TRUE(never.finish().ok());

        EdgeSpool s;
        std::string big(200000, 'q');
        ASSERT_TRUE(s.append("abc").ok());
        ASSERT_TRUE(s.append(big).ok());
        ASSERT_TRUE(s.finish().ok());
        EXPECT_EQ(read_spool(s), "abc" + big);
        // Truncating a finished spool empties it and makes it writable again, so the next read
        // returns only the new byte.
        ASSERT_TRUE(s.truncate().ok());
        EXPECT_EQ(s.length(), 0u);
        ASSERT_TRUE(s.append("z").ok());
        EXPECT_EQ(read_spool(s), "z");

        auto enc = spool::zstd_writer_new(EdgeSpool());
        ASSERT_TRUE(enc.ok());
        ASSERT_TRUE(enc->write(big).ok());
        auto done = enc->finish();
        ASSERT_TRUE(done.ok());
        // The limit of 1,048,576 bytes leaves room for the 200,000 expected.
        EXPECT_EQ(*compress::zstd_decompress(read_spool(*done), 1 << 20), big);
        auto again = enc->write("x");
        ASSERT_FALSE(again.ok());
        EXPECT_EQ(again.error().message().find("encoder is finished") != std::string::npos, true);
    }
    // Spool files are anonymous: nothing is left in the directory.
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    std::filesystem::remove_all(dir);
    testing::ScopedEnv empty(std::map<std::string, std::optional<std::string>>{{"KORVEL_SPOOL_DIR", ""}});
    EdgeSpool tmp;
    EXPECT_TRUE(tmp.append("x").ok());
}

}  // namespace
}  // namespace korvel
