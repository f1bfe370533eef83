/*
 * Checks how a Parquet file is split into row groups and footer, and how the footer is then
 * parsed. A small valid file is built in memory, then cut, extended or overwritten, and each
 * damaged form must come back as an error result; most cases also pin the exact message. The
 * undamaged file goes through the same calls, so a refusal can be put down to the damage.
 */
#include "storage/sst/nodes/parquet_footer.h"

#include <gtest/gtest.h>

#include "node_sst_fixture.h"

namespace korvel {
namespace {

using test::live;
using test::nid;

// A small table of two row groups: its footer is the input the cases below damage.
std::string small_file() {
    // Three rows at a limit of two per group give groups of two rows and one row, which is why a
    // later test expects two entries.
    NodeSstWriterOptions o;
    o.max_row_group_rows = 2;
    std::vector<NodeSstRow> rows = {live(nid(1), 1, {{"a", Value::i64(1)}}), test::tombstone(nid(2), 2),
                                    live(nid(3), 3, {{"b", Value::str("x")}})};
    return std::string(test::write_table(test::label({}), rows, o, 2).bytes.view());
}

// An input and the error it is refused with.
struct Refusal {
    const char* name;
    std::string input;
    const char* error;
};

std::string error_of(const StorageResult<std::vector<std::string>>& r) { return r ? "" : r.error().message(); }

TEST(ParquetFooter, SplitRefusesWhatIsNotAWholeFile) {
    const std::string file = small_file();
    std::string long_footer = file;
    // The last four bytes are the magic and the four before them a little-endian length, so size -
    // 5 is its top byte. Setting it to 0x7f claims over two billion bytes while both magics stay
    // intact.
    long_footer[long_footer.size() - 5] = '\x7f';  // the footer length's high byte
    const Refusal cases[] = {
        {"empty", "", "not a whole Parquet file"},
        {"magic alone", "PAR1PAR1", "not a whole Parquet file"},
        {"no closing magic", file.substr(0, file.size() - 1), "not a whole Parquet file"},
        {"no opening magic", "PAR2" + file.substr(4), "not a whole Parquet file"},
        {"footer longer than the file", long_footer, "footer longer than the file"},
    };
    for (const auto& c : cases) {
        auto r = nodes::split_parquet_file(c.input);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().message(), std::string("invariant violation: parquet footer: ") + c.error) << c.name;
    }
    auto parts = nodes::split_parquet_file(file);
    ASSERT_TRUE(parts.ok());
    // Comparing pointers shows that the row groups are a view into the input just past the 4-byte
    // magic, not a copy, so the file string must outlive the parts.
    EXPECT_EQ(parts->row_groups.data(), file.data() + 4);
    EXPECT_EQ(nodes::kParquetMagic.size() + parts->row_groups.size() + nodes::parquet_file_tail(parts->footer).size(),
              file.size());
}

TEST(ParquetFooter, DamagedFootersAreRefusedNotRead) {
    const std::string file = small_file();
    auto parts = nodes::split_parquet_file(file);
    ASSERT_TRUE(parts.ok());
    const std::string footer(parts->footer);
    auto whole = nodes::moved_row_groups(footer, 0, 0);
    ASSERT_TRUE(whole.ok()) << error_of(whole);
    EXPECT_EQ(whole->size(), 2u);

    // Every cut short footer fails, and so does one with bytes after it.
    for (size_t len = 0; len < footer.size(); ++len) {
        // The loop runs from the empty footer to one byte short of the full one.
        EXPECT_FALSE(nodes::moved_row_groups(footer.substr(0, len), 0, 0).ok()) << len;
        // The row groups passed here come from the intact footer, leaving the cut footer as the
        // sole damage.
        EXPECT_FALSE(nodes::footer_with_row_groups(footer.substr(0, len), 3, *whole).ok()) << len;
    }
    EXPECT_EQ(error_of(nodes::moved_row_groups(footer + "x", 0, 0)),
              "invariant violation: parquet footer: bytes after the file metadata");
    // Each input is a tiny hand-made footer. In 0x1d the low four bits are the type, 13, as the
    // message says. Explicit lengths keep the closing zero byte, which a plain C string would
    // drop.
    const Refusal cases[] = {
        {"unknown type", "\x1d", "unknown type 13"},
        {"list longer than the footer", std::string("\x19\xfc\x7f", 3), "list longer than the footer"},
        {"varint without end", std::string("\x16\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 12), "varint too long"},
        {"row groups of another type", std::string("\x46\x02\x00", 3), "row groups are not a list"},
        {"no row groups", std::string("\x15\x02\x00", 3), "no row groups"},
        {"nested too deep", std::string(40, '\x1c'), "nested too deep"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(nodes::moved_row_groups(c.input, 0, 0)), std::string("invariant violation: parquet footer: ") + c.error)
            << c.name;
}

}  // namespace
}  // namespace korvel
