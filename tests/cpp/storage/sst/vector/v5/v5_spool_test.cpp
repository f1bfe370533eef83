/*
 * Exercises the spool that carries vector rows through a temporary file: SpoolWriter checks and
 * appends rows, and read_spool_header and read_spool_row take them back. Valid rows go in through
 * push_all, which turns the outcome into text so that a table of cases can state its result as a
 * string. The damage test bypasses the writer and assembles file bytes from header, record_of and
 * payload_of. Reading is sequential: the header first, then rows in file order until an empty
 * optional marks the end.
 */
#include <bit>
#include <cstring>
#include <functional>

#include "core/hash.h"
#include "core/little_endian.h"
#include "storage/sst/vector/v5/v5_fixture.h"

namespace korvel::sst::vector::v5_test {
namespace {

using v5_external::RowFilters;
using v5_external::SpoolFile;
using v5_external::SpoolWriter;

// One row to push. test_id turns the number into a node id, and the cases rely on larger numbers
// giving larger ids.
struct Push {
    uint64_t id;
    std::vector<float> vec;
    RowFilters filters;
};

// Pushes in order; the text of the first failure, or "ok".
std::string push_all(SpoolWriter& w, const std::vector<Push>& pushes) {
    for (const Push& p : pushes) {
        auto r = w.push_row(test_id(p.id), p.vec, p.filters);
        if (!r) return error_text(r.error());
    }
    return "ok";
}

TEST(VectorV5Spool, PushChecksInOrder) {
    testing::TempDir dir;
    // One byte above and exactly at the name limit of 16 MiB.
    const std::string big_name(16777217, 'n');
    const std::string max_name(16777216, 'n');
    struct Case {
        const char* name;
        std::vector<Push> pushes;
        std::string message;
    };
    // The value limit applies to the stored key, which includes a two-byte type prefix: "s:" plus
    // 16,777,214 characters is exactly 16 MiB and passes, one more character fails. Negative zero
    // and 3.4028235e38, the largest finite float, count as finite.
    const std::vector<Case> cases = {
        {"one component", {{1, {0.5f}, {}}}, "ok"},
        {"same id", {{1, {1.0f}, {}}, {1, {1.0f}, {}}}, "vector v5 external winner stream must be strictly NodeId ascending"},
        {"smaller id", {{2, {1.0f}, {}}, {1, {1.0f}, {}}}, "vector v5 external winner stream must be strictly NodeId ascending"},
        {"empty vector", {{1, {}, {}}}, "vector v5 external rows cannot have dimension zero"},
        {"nan", {{1, {1.0f, NAN}, {}}}, "vector v5 external row contains a non-finite component"},
        {"infinity", {{1, {INFINITY}, {}}}, "vector v5 external row contains a non-finite component"},
        {"-0 and max", {{1, {-0.0f, 3.4028235e38f}, {}}}, "ok"},
        {"dimension", {{1, {1.0f, 2.0f}, {}}, {2, {1.0f, 2.0f, 3.0f}, {}}},
         "vector v5 external row dimension 3 != first row dimension 2"},
        {"integer filter", {{1, {1.0f}, {{"n", Value::i64(3)}}}}, "vector v5 native filter `n` must be String, Bool, or Null"},
        {"float filter", {{1, {1.0f}, {{"f", Value::f64(3)}}}}, "vector v5 native filter `f` must be String, Bool, or Null"},
        {"list filter", {{1, {1.0f}, {{"l", Value::list({})}}}}, "vector v5 native filter `l` must be String, Bool, or Null"},
        {"null bool string", {{1, {1.0f}, {{"a", Value()}, {"b", Value::boolean(true)}, {"c", Value::str("")}}}}, "ok"},
        {"name of 16 MiB", {{1, {1.0f}, {{max_name, Value()}}}}, "ok"},
        {"name of 16 MiB + 1", {{1, {1.0f}, {{big_name, Value()}}}}, "vector v5 filter property is too large"},
        {"key of 16 MiB", {{1, {1.0f}, {{"v", Value::str(std::string(16777214, 'v'))}}}}, "ok"},
        {"key of 16 MiB + 1", {{1, {1.0f}, {{"v", Value::str(std::string(16777215, 'v'))}}}}, "vector v5 filter value is too large"},
    };
    for (const Case& c : cases) {
        // Order and dimension are judged against earlier rows, so a case needs its own writer;
        // with a shared one, a second row with id 1 would fail as not ascending.
        auto w = SpoolWriter::create(spool_settings(dir.path()));
        ASSERT_TRUE(w.ok());
        EXPECT_EQ(push_all(*w, c.pushes), c.message) << c.name;
    }
    // 65536 filters pass, 65537 fail.
    for (uint64_t count : {65536u, 65537u}) {
        RowFilters many;
        // Seven-digit names keep the keys distinct, so the map really holds count entries. Null
        // values count toward the limit even though no pair is stored for them.
        for (uint64_t i = 0; i < count; ++i) many[std::to_string(1000000 + i)] = Value();
        auto w = SpoolWriter::create(spool_settings(dir.path()));
        ASSERT_TRUE(w.ok());
        EXPECT_EQ(push_all(*w, {{1, {1.0f}, many}}), count == 65536 ? "ok" : "vector v5 row has too many filters");
    }
}

TEST(VectorV5Spool, BudgetCountsRowAndNewSchemaNames) {
    testing::TempDir dir;
    // Dimension 1 and "ab" = "s:" + t bytes: L = 20 + 4 + 8 + 2 + 2 + t, need = L + 8 + (2 + 72).
    for (uint64_t extra : {0u, 1u}) {
        auto w = SpoolWriter::create(spool_settings(dir.path(), 65536));
        ASSERT_TRUE(w.ok());
        // With extra 0 the text has 65,418 bytes, so L is 65,454 and the need is 65,454 + 8 + 74 =
        // 65,536, exactly the budget. One more byte needs 65,537.
        const std::string text(65536 - 118 + extra, 'x');
        const std::string msg = push_all(*w, {{1, {1.0f}, {{"ab", Value::str(text)}}}});
        if (extra == 0) {
            EXPECT_EQ(msg, "ok");
            EXPECT_EQ(w->rows(), 1u);
            EXPECT_EQ(w->schema_bytes(), 74u);
            // The peak leaves out the 8 bytes of length and checksum: 65,454 of payload plus 74 of
            // schema is 65,528.
            EXPECT_EQ(w->peak_bytes(), 65536u - 8);
            // A name already in the schema costs nothing more.
            EXPECT_EQ(push_all(*w, {{2, {1.0f}, {{"ab", Value::str(text)}}}}), "ok");
        } else {
            EXPECT_EQ(msg, "vector v5 spool row + filter schema requires 65537 bytes, above the configured memory budget 65536");
            // A refused row must leave neither a count nor its new filter name behind.
            EXPECT_EQ(w->rows(), 0u);
            EXPECT_TRUE(w->filter_schema().empty());
        }
    }
}

TEST(VectorV5Spool, RowsReadBackAsWritten) {
    testing::TempDir dir;
    auto w = SpoolWriter::create(spool_settings(dir.path()));
    ASSERT_TRUE(w.ok());
    ASSERT_EQ(push_all(*w, {{1, {1.0f, -0.0f}, {{"a", Value::boolean(false)}, {"n", Value()}, {"s", Value::str("")}}},
                            {2, {2.0f, 3.0f}, {{"b", Value::boolean(true)}}}}),
              "ok");
    EXPECT_EQ(w->rows(), 2u);
    // "n" enters the schema although its only value is null and no pair is written for it.
    EXPECT_EQ(w->filter_schema(), (std::set<std::string, std::less<>>{"a", "b", "n", "s"}));
    // 12 + (20 + 8 + 2 pairs: 8+1+3, 8+1+2) + 8 + (20 + 8 + 8+1+3) + 8
    const uint64_t row1 = 28 + 12 + 11, row2 = 28 + 12;
    // The 12-byte header is the magic (8) and the dimension (4); a record adds 4 bytes of length
    // and 4 of CRC to its payload. The sum is 12 + 51 + 8 + 40 + 8 = 119.
    EXPECT_EQ(w->spool_bytes(), 12 + row1 + 8 + row2 + 8);
    // Counts the framing as well, 51 + 8 = 59, which is the same measure the reader's limit
    // argument uses.
    EXPECT_EQ(w->largest_row(), row1 + 8);
    // No offset is passed to the read calls; they continue where the previous one stopped, so the
    // header has to be consumed before the first row.
    ASSERT_TRUE(v5_external::read_spool_header(w->file(), 2).ok());
    auto r1 = v5_external::read_spool_row(w->file(), 2, 1 << 20);
    ASSERT_TRUE(r1.ok() && r1->has_value());
    EXPECT_EQ((*r1)->node_id, test_id(1));
    // Compared as bits, because -0.0f == 0.0f would hold even if the sign had been lost.
    EXPECT_EQ(std::bit_cast<uint32_t>((*r1)->vector[1]), std::bit_cast<uint32_t>(-0.0f));
    EXPECT_EQ((*r1)->filters, (std::vector<std::pair<std::string, std::string>>{{"a", "b:0"}, {"s", "s:"}}));
    EXPECT_EQ((*r1)->payload.size(), row1);
    auto r2 = v5_external::read_spool_row(w->file(), 2, 1 << 20);
    ASSERT_TRUE(r2.ok() && r2->has_value());
    EXPECT_EQ((*r2)->filters, (std::vector<std::pair<std::string, std::string>>{{"b", "b:1"}}));
    // Running out of data between two records is a success without a row; running out inside a
    // record is an error.
    auto end = v5_external::read_spool_row(w->file(), 2, 1 << 20);
    ASSERT_TRUE(end.ok());
    EXPECT_FALSE(end->has_value());
}

// A payload of one row of dimension 2 with the given pairs, and its record.
std::string payload_of(std::vector<float> vec, std::vector<std::pair<std::string, std::string>> pairs,
                       int32_t claimed_pairs = -1) {
    // The layout is 16 bytes of id, 4 per component and 4 for the pair count, so dimension 2
    // without pairs takes 28 bytes.
    std::string p(test_id(1).as_bytes());
    for (float x : vec) le::append_u32(p, std::bit_cast<uint32_t>(x));
    // A negative claim writes the real count; another value is written as given, so that count and
    // pairs can disagree.
    le::append_u32(p, claimed_pairs < 0 ? static_cast<uint32_t>(pairs.size()) : static_cast<uint32_t>(claimed_pairs));
    for (const auto& [n, v] : pairs) {
        le::append_u32(p, static_cast<uint32_t>(n.size()));
        p += n;
        le::append_u32(p, static_cast<uint32_t>(v.size()));
        p += v;
    }
    return p;
}
std::string record_of(const std::string& payload) {
    std::string r;
    le::append_u32(r, static_cast<uint32_t>(payload.size()));
    r += payload;
    // The checksum covers the payload only, not the length before it.
    le::append_u32(r, crc32(payload));
    return r;
}
std::string header(uint32_t dim = 2, std::string_view magic = "KV5SPL01") {
    std::string h(magic);
    le::append_u32(h, dim);
    return h;
}

TEST(VectorV5Spool, ReaderRefusesDamage) {
    testing::TempDir dir;
    // The payload is 28 + (4 + 1) + (4 + 3) = 40 bytes and the whole record 48.
    const std::string good = record_of(payload_of({1.0f, 2.0f}, {{"p", "s:v"}}));
    std::string flipped = good;
    // Bytes 0 to 3 are the length and 4 to 19 the id, so this changes the id and leaves the length
    // valid: only the checksum can notice.
    flipped[10] ^= 0x01;
    std::string bad_crc = good;
    bad_crc.back() ^= 0x01;
    struct Case {
        const char* name;
        std::string file;
        uint64_t limit;
        std::string message;
    };
    // record_of computes a matching CRC, so a malformed payload gets past the checksum to the
    // check under test. The limit includes framing: 48 admits the good record and 47 refuses it,
    // while the message names the 40 payload bytes.
    const std::vector<Case> cases = {
        {"header only", header(), 1 << 20, "end"},
        {"good", header() + good, 1 << 20, "row"},
        {"header short", header().substr(0, 11), 1 << 20, "vector v5 spool header is truncated: failed to fill whole buffer"},
        {"magic", header(2, "KV5SPL02"), 1 << 20, "vector v5 spool magic mismatch"},
        {"dimension", header(3), 1 << 20, "vector v5 spool dimension 3 != expected 2"},
        {"length cut", header() + good.substr(0, 2), 1 << 20, "vector v5 spool row length is truncated (2/4 bytes)"},
        {"payload cut", header() + good.substr(0, 10), 1 << 20, "vector v5 spool row payload is truncated: failed to fill whole buffer"},
        {"crc cut", header() + good.substr(0, good.size() - 1), 1 << 20, "vector v5 spool CRC is truncated: failed to fill whole buffer"},
        {"length below 20 + 4d", header() + record_of(std::string(27, 'x')), 1 << 20, "vector v5 spool row length 27 is invalid for dim 2"},
        {"length over limit", header() + good, good.size() - 1, "vector v5 spool row length " + std::to_string(good.size() - 8) + " is invalid for dim 2"},
        {"length at limit", header() + good, good.size(), "row"},
        {"flipped payload", header() + flipped, 1 << 20, "vector v5 spool row checksum mismatch"},
        {"flipped crc", header() + bad_crc, 1 << 20, "vector v5 spool row checksum mismatch"},
        {"non-finite", header() + record_of(payload_of({1.0f, NAN}, {})), 1 << 20, "vector v5 spool contains a non-finite component"},
        {"filter count", header() + record_of(payload_of({1.0f, 2.0f}, {}, 65537)), 1 << 20, "vector v5 spool filter count is invalid"},
        {"pairs missing", header() + record_of(payload_of({1.0f, 2.0f}, {}, 1)), 1 << 20, "vector v5 spool filter property length is truncated"},
        {"value missing", header() + record_of(payload_of({1.0f, 2.0f}, {}, 0) + std::string(1, '\0')), 1 << 20, "vector v5 spool row has trailing bytes"},
        {"not utf-8", header() + record_of(payload_of({1.0f, 2.0f}, {{"p", "\xff"}})), 1 << 20, "vector v5 spool filter value is not UTF-8: "},
    };
    for (const Case& c : cases) {
        auto f = SpoolFile::create(dir.path());
        ASSERT_TRUE(f.ok());
        ASSERT_TRUE(f->write(c.file).ok());
        std::string got;
        auto h = v5_external::read_spool_header(*f, 2);
        if (!h) {
            got = error_text(h.error());
        } else {
            auto r = v5_external::read_spool_row(*f, 2, c.limit);
            got = !r ? error_text(r.error()) : (r->has_value() ? "row" : "end");
        }
        // Only the start of this message is compared; the detail after the colon is left open.
        if (std::string_view(c.name) == "not utf-8") {
            EXPECT_EQ(got.rfind(c.message, 0), 0u) << got;
        } else {
            EXPECT_EQ(got, c.message) << c.name;
        }
    }
}

}  // namespace
}  // namespace korvel::sst::vector::v5_test
