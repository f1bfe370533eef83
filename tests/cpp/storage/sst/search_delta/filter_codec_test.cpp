/*
 * Checks the byte formats behind filter lookups, from values to keys to row lists. Filter values
 * must sort the same way by direct comparison and by encoded key, and malformed keys must fail
 * with a specific fault. Varints are tested next because sparse postings are built from them.
 * Posting tests then add ordinals to an encoder, which settles on a sparse or dense form, and
 * decode the payload using the cardinality, kind and row count kept outside it. A seeded random
 * round trip ties the two halves together.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <numeric>
#include <random>
#include <set>

#include "storage/sst/search_delta/filter_posting.h"
#include "storage/sst/search_delta/filter_value_order.h"
#include "soak.h"

namespace korvel::search_delta {
namespace {

using Kind = FilterValue::Kind;

std::string hex(std::string_view b) {
    static const char* d = "0123456789ABCDEF";
    std::string out;
    // The loop variable is unsigned so that bytes from 0x80 up give a valid digit index; a signed
    // char would shift to a negative one.
    for (unsigned char c : b) {
        if (!out.empty()) out += ' ';
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Every value below in ascending filter-value order: both the comparison and the byte keys
// must reproduce it.
std::vector<FilterValue> ascending_values() {
    // The position in this list is the expected rank, so a new value must go in its sorted place
    // and must not equal another. The lone NUL byte needs an explicit length, since a plain
    // literal would end before it.
    return {
        FilterValue::of_bool(false), FilterValue::of_bool(true),
        FilterValue::of_i64(INT64_MIN), FilterValue::of_i64(-1), FilterValue::of_i64(0), FilterValue::of_i64(5),
        FilterValue::of_i64(INT64_MAX),
        // Bit patterns, unsigned: +0, +1.0, +inf-adjacent, then the negatives.
        FilterValue::of_f64(0.0), FilterValue::of_f64(1.0), FilterValue::of_f64(1e300), FilterValue::of_f64(-1.0),
        FilterValue::of_f64(-2.0),
        FilterValue::of_str(""), FilterValue::of_str("a"), FilterValue::of_str("ab"), FilterValue::of_str("b"),
        FilterValue::of_str("\xc3\xa9"),
        FilterValue::of_bytes(""), FilterValue::of_bytes(std::string("\0", 1)), FilterValue::of_bytes("\x7f"),
        FilterValue::of_bytes("\xff"),
        FilterValue::of_date(INT32_MIN), FilterValue::of_date(-1), FilterValue::of_date(0), FilterValue::of_date(INT32_MAX),
        FilterValue::of_datetime(-5), FilterValue::of_datetime(7),
    };
}

TEST(FilterValueOrder, CompareAndOrderedKeysAgreeOnEveryPair) {
    const auto values = ascending_values();
    for (size_t i = 0; i < values.size(); ++i) {
        for (size_t j = 0; j < values.size(); ++j) {
            // The expected result comes from the positions alone: an earlier value is smaller, and
            // only a value paired with itself is equal.
            const int expect = i < j ? -1 : (i > j ? 1 : 0);
            EXPECT_EQ(compare_filter_values(values[i], values[j]), expect) << i << " " << j;
            const int key = ordered_filter_key(values[i]).compare(ordered_filter_key(values[j]));
            // String comparison promises only a sign, so the result is reduced to -1, 0 or 1
            // first. It compares bytes as unsigned, which is what the key encoding relies on.
            EXPECT_EQ(key < 0 ? -1 : (key > 0 ? 1 : 0), expect) << i << " " << j;
        }
        // The key must also be reversible, so that a value can be recovered from it without other
        // data.
        auto back = decode_ordered_filter_key(ordered_filter_key(values[i]));
        ASSERT_TRUE(back.ok()) << i;
        EXPECT_EQ(*back, values[i]) << i;
    }
}

TEST(FilterValueOrder, FixedCases) {
    // An I64 sorts before any F64, whatever the numbers.
    EXPECT_LT(compare_filter_values(FilterValue::of_i64(5), FilterValue::of_f64(1.0)), 0);
    // Minus zero is plus zero.
    EXPECT_EQ(FilterValue::of_f64(-0.0), FilterValue::of_f64(0.0));
    // The sign bit of -0.0 must be gone from the stored word. Otherwise the two zeros would have
    // different keys and an equality lookup for one would miss the other.
    EXPECT_EQ(FilterValue::of_f64(-0.0).word, 0);
    EXPECT_EQ(*filter_value_from(Value::f64(-0.0)), FilterValue::of_f64(0.0));
    // -1.0 after +1.0 (kept as stored: only equality lookups use it).
    EXPECT_GT(compare_filter_values(FilterValue::of_f64(-1.0), FilterValue::of_f64(1.0)), 0);
    // One type byte is followed by the number in big-endian order with its sign bit flipped. So 5
    // begins with 80, while -1 as a date turns from FF FF FF FF into 7F FF FF FF and sorts below
    // zero.
    EXPECT_EQ(hex(ordered_filter_key(FilterValue::of_i64(5))), "01 80 00 00 00 00 00 00 05");
    EXPECT_EQ(hex(ordered_filter_key(FilterValue::of_date(-1))), "05 7F FF FF FF");
    // Text follows its type byte raw, with no length or terminator, so the end of the key is the
    // end of the string.
    EXPECT_EQ(hex(ordered_filter_key(FilterValue::of_str("hi"))), "03 68 69");
}

TEST(FilterValueOrder, ValuesWithAndWithoutAFilterForm) {
    EXPECT_EQ(*filter_value_from(Value::boolean(true)), FilterValue::of_bool(true));
    EXPECT_EQ(*filter_value_from(Value::i64(-3)), FilterValue::of_i64(-3));
    EXPECT_EQ(*filter_value_from(Value::str("x")), FilterValue::of_str("x"));
    EXPECT_EQ(*filter_value_from(Value::bytes("y")), FilterValue::of_bytes("y"));
    EXPECT_EQ(*filter_value_from(Value::date(3)), FilterValue::of_date(3));
    EXPECT_EQ(*filter_value_from(Value::date_time(4)), FilterValue::of_datetime(4));
    // Null, NaN, both infinities and the list, map and vector values have no filter form. Callers
    // get an empty optional and must handle it before dereferencing.
    for (const Value& v : {Value::null(), Value::f64(std::nan("")), Value::f64(INFINITY), Value::f64(-INFINITY),
                           Value::list({Value::i64(1)}), Value::map({}), Value::vec({1.0f}),
                           Value::vec_i8({1}, 1.0f)})
        EXPECT_FALSE(filter_value_from(v).has_value()) << v.debug();
}

TEST(FilterValueOrder, MalformedKeys) {
    using Fault = OrderedKeyError::Fault;
    // Explicit lengths keep the NUL bytes in the keys. The cases cover an unknown type byte, a
    // payload value out of range, and payloads that are too short or too long, such as three bytes
    // for a four-byte date.
    const struct {
        std::string key;
        Fault fault;
    } cases[] = {
        {"", Fault::Empty},
        {std::string("\x07", 1), Fault::InvalidEncoding},
        {std::string("\x00\x02", 2), Fault::InvalidEncoding},
        {std::string("\x00", 1), Fault::InvalidEncoding},
        {std::string("\x01\x00", 2), Fault::InvalidEncoding},
        {std::string("\x02", 1) + std::string(9, 'a'), Fault::InvalidEncoding},
        {std::string("\x05\x00\x00\x00", 4), Fault::InvalidEncoding},
        {std::string("\x03\xff", 2), Fault::StrNotUtf8},
    };
    for (const auto& c : cases) {
        auto r = decode_ordered_filter_key(c.key);
        ASSERT_FALSE(r.ok()) << hex(c.key);
        EXPECT_EQ(r.error().fault, c.fault) << hex(c.key);
    }
    // The UTF-8 fault also has to carry a description, not just its code.
    EXPECT_FALSE(decode_ordered_filter_key(std::string("\x03\xff", 2)).error().detail.empty());
}

// Each byte holds seven bits, lowest group first, and its high bit says that more follow. C4 01 is
// 68 + 1 * 128 = 196. Nine bytes supply 63 bits, so a tenth may add only bit 63: 01 is accepted,
// 02 overflows, 81 asks for an eleventh byte, and a final 00 is a needless longer form.
TEST(FilterVarint, Cases) {
    const struct {
        std::string bytes;
        bool ok;
        uint64_t value;
        VarintFault fault;
    } cases[] = {
        {std::string("\x00", 1), true, 0, {}},
        {"\x7f", true, 127, {}},
        {"\xc4\x01", true, 196, {}},
        {std::string("\x80\x00", 2), false, 0, VarintFault::NotCanonical},
        {std::string("\xff\x00", 2), false, 0, VarintFault::NotCanonical},
        {"", false, 0, VarintFault::Truncated},
        {"\x80", false, 0, VarintFault::Truncated},
        {std::string(9, '\xff') + "\x01", true, UINT64_MAX, {}},
        {std::string(9, '\x80') + "\x01", true, 1ull << 63, {}},
        {std::string(9, '\xff') + "\x02", false, 0, VarintFault::Overflows},
        {std::string(9, '\xff') + "\x81", false, 0, VarintFault::TooLong},
        {std::string(9, '\x80') + std::string("\x00", 1), false, 0, VarintFault::NotCanonical},
    };
    for (const auto& c : cases) {
        size_t pos = 0;
        auto r = decode_varint(c.bytes, pos);
        ASSERT_EQ(r.ok(), c.ok) << hex(c.bytes);
        if (c.ok) {
            EXPECT_EQ(*r, c.value) << hex(c.bytes);
            // The position must land just after the varint, because sparse postings read several
            // in a row from one buffer.
            EXPECT_EQ(pos, c.bytes.size());
            std::string again;
            append_varint(again, c.value);
            // Encoding the value again must give the same bytes, which holds only because longer
            // spellings of a number are refused.
            EXPECT_EQ(again, c.bytes);
            EXPECT_EQ(varint_length(c.value), c.bytes.size());
        } else {
            EXPECT_EQ(r.error(), c.fault) << hex(c.bytes);
        }
    }
}

// Ordinals must be strictly increasing and below the row count. A refused one is reported as a
// test failure, but the encoder is still returned.
FilterPostingEncoder encode_posting(uint64_t rows, const std::vector<uint64_t>& ordinals) {
    FilterPostingEncoder enc(rows);
    for (uint64_t o : ordinals) EXPECT_TRUE(enc.add(o).ok()) << o;
    return enc;
}

TEST(FilterPosting, SparseAndDenseForms) {
    // Rows 3, 4 and 200 of 1,000: four sparse bytes, far below the 128-byte bitmap.
    auto sparse = encode_posting(1000, {3, 4, 200});
    EXPECT_EQ(sparse.kind(), FilterPostingKind::Sparse);
    // The first ordinal is written as is and the rest as gaps: 3, then 4 - 3 = 1, then 200 - 4 =
    // 196, which takes the two bytes C4 01.
    EXPECT_EQ(hex(sparse.payload()), "03 01 C4 01");
    EXPECT_EQ(sparse.cardinality(), 3u);

    // R = 64: an 8-byte bitmap; R = 65: 16 bytes with bits 65.. zero.
    EXPECT_EQ(dense_bitmap_bytes(0), 0u);
    // Bitmaps are sized in whole 64-bit words, so a single row past 64 costs another eight bytes.
    EXPECT_EQ(dense_bitmap_bytes(64), 8u);
    EXPECT_EQ(dense_bitmap_bytes(65), 16u);
    std::vector<uint64_t> all64(64), all65(65);
    std::iota(all64.begin(), all64.end(), 0);
    std::iota(all65.begin(), all65.end(), 0);
    auto d64 = encode_posting(64, all64);
    EXPECT_EQ(d64.kind(), FilterPostingKind::Dense);
    EXPECT_EQ(d64.payload(), std::string(8, '\xff'));
    auto d65 = encode_posting(65, all65);
    EXPECT_EQ(d65.kind(), FilterPostingKind::Dense);
    // Bits run from the lowest of each byte, so row 64 is bit 0 of byte 8 and gives 01.
    EXPECT_EQ(d65.payload(), std::string(8, '\xff') + std::string("\x01\0\0\0\0\0\0\0", 8));

    // Every row of 1,000: sparse up to 127 ordinals, dense at the 128th.
    FilterPostingEncoder every(1000);
    // Each ordinal here costs one byte, a 0 and then gaps of 1. After i = 126 the sparse form has
    // 127 bytes and is smaller; at i = 127 it reaches 128, equal to the bitmap, and a tie goes to
    // dense.
    for (uint64_t i = 0; i < 1000; ++i) {
        ASSERT_TRUE(every.add(i).ok());
        EXPECT_EQ(every.kind(), i < 127 ? FilterPostingKind::Sparse : FilterPostingKind::Dense) << i;
    }
    EXPECT_EQ(every.payload().size(), 128u);
    auto decoded = decode_filter_posting(every.payload(), 1000, FilterPostingKind::Dense, 1000);
    ASSERT_TRUE(decoded.ok());
    // The 128-byte bitmap has 1,024 bits, so rows 1,000 to 1,023 exist only as padding and must
    // read as absent.
    for (uint64_t i = 0; i < 1024; ++i) EXPECT_EQ(decoded->contains(i), i < 1000) << i;
}

TEST(FilterPosting, EncoderRefusals) {
    using Fault = FilterPostingEncoder::Fault;
    // Each fault gets its own encoder, so no check depends on the state after a refusal. Ten rows
    // allow ordinals 0 to 9, and zero rows allow none.
    FilterPostingEncoder enc(10);
    ASSERT_TRUE(enc.add(3).ok());
    EXPECT_EQ(enc.add(3).error(), Fault::NotIncreasing);
    FilterPostingEncoder past(10);
    EXPECT_EQ(past.add(10).error(), Fault::LeavesRows);
    FilterPostingEncoder none(0);
    EXPECT_EQ(none.add(0).error(), Fault::LeavesRows);
}

TEST(FilterPosting, DecodeFaults) {
    using F = PostingError::Fault;
    const auto dense = FilterPostingKind::Dense;
    const auto sparse = FilterPostingKind::Sparse;
    std::string bit70(16, '\0');
    // Bit 70 is bit 6 of byte 8. Seventy rows need a 16-byte bitmap, so the length is right and
    // the count is right; only the row limit can reject it.
    bit70[70 / 8] = static_cast<char>(1 << (70 % 8));
    bit70[0] = 0;  // popcount 1 == cardinality 1, yet bit 70 is outside 70 rows
    // In sparse form the cardinality says how many varints to read: too few is a Truncated varint,
    // and leftover bytes are a fault of their own. A gap of 0 repeats an ordinal. In the last case
    // two values of 2^63 add up to 2^64; the row count is the maximum so that the first one passes
    // and the sum is what fails.
    const struct {
        std::string raw;
        uint64_t cardinality;
        FilterPostingKind kind;
        uint64_t rows;
        F fault;
        VarintFault varint;
    } cases[] = {
        {std::string(8, '\0'), 0, dense, 65, F::DenseLength, {}},
        {bit70, 1, dense, 70, F::DenseCardinality, {}},
        {std::string(16, '\0'), 1, dense, 70, F::DenseCardinality, {}},
        {"", 1, dense, 0, F::DenseCardinality, {}},
        {std::string("\x03\x00", 2), 2, sparse, 10, F::Duplicate, {}},
        {"\x0a", 1, sparse, 10, F::LeavesRows, {}},
        {"\x03\x01", 1, sparse, 10, F::TrailingBytes, {}},
        {"\x01", 0, sparse, 10, F::TrailingBytes, {}},
        {std::string("\x80\x00", 2), 1, sparse, 10, F::Varint, VarintFault::NotCanonical},
        {"\x03", 2, sparse, 10, F::Varint, VarintFault::Truncated},
        {std::string(9, '\x80') + "\x01" + std::string(9, '\x80') + "\x01", 2, sparse, UINT64_MAX, F::Overflow, {}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        auto r = decode_filter_posting(c.raw, c.cardinality, c.kind, c.rows);
        ASSERT_FALSE(r.ok()) << i;
        EXPECT_EQ(r.error().fault, c.fault) << i;
        // The nested varint fault has meaning only when the outer fault is Varint, so the other
        // cases leave it unchecked.
        if (c.fault == F::Varint) {
            EXPECT_EQ(r.error().varint, c.varint) << i;
        }
    }
    // An empty posting of no rows is the one valid zero-row form.
    EXPECT_TRUE(decode_filter_posting("", 0, dense, 0).ok());
    // With a cardinality of 0 there are no varints to read, so an empty sparse payload is valid
    // for any of these row counts, here 10.
    EXPECT_TRUE(decode_filter_posting("", 0, sparse, 10).ok());
}

// Random ordinal sets round-trip through the encoder and decoder, whichever form they take.
TEST(FilterPosting, RandomRoundTrip) {
    const uint64_t seed = korvel::testing::test_seed();
    // A failure prints the seed, which is needed to replay the same rounds.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 300; ++round) {
        const uint64_t rows = 1 + rng() % 700;
        // The density is drawn anew for each round, so some sets are thin enough to stay sparse
        // and others full enough to turn dense.
        const double density = std::uniform_real_distribution<double>(0, 1)(rng);
        std::vector<uint64_t> ordinals;
        for (uint64_t i = 0; i < rows; ++i)
            if (std::uniform_real_distribution<double>(0, 1)(rng) < density) ordinals.push_back(i);
        if (ordinals.empty()) continue;
        auto enc = encode_posting(rows, ordinals);
        std::string sparse;
        // The sparse bytes are rebuilt here without the encoder. Their size is not just the number
        // of ordinals, as a gap of 128 or more takes two bytes.
        for (size_t i = 0; i < ordinals.size(); ++i) append_varint(sparse, i == 0 ? ordinals[0] : ordinals[i] - ordinals[i - 1]);
        // The size rule decides the form, with ties going to dense. For 65 rows the bitmap takes
        // 16 bytes, so 15 one-byte gaps stay sparse and 16 become dense.
        const bool want_dense = sparse.size() >= dense_bitmap_bytes(rows);
        ASSERT_EQ(enc.kind(), want_dense ? FilterPostingKind::Dense : FilterPostingKind::Sparse);
        if (!want_dense) {
            ASSERT_EQ(enc.payload(), sparse);
        }
        auto dec = decode_filter_posting(enc.payload(), ordinals.size(), enc.kind(), rows);
        ASSERT_TRUE(dec.ok());
        const std::set<uint64_t> want(ordinals.begin(), ordinals.end());
        // Probing 64 rows past the end covers the padding bits of the last word and at least one
        // position beyond the bitmap itself; all must read as absent.
        for (uint64_t i = 0; i < rows + 64; ++i) ASSERT_EQ(dec->contains(i), want.count(i) == 1) << i;
    }
}

}  // namespace
}  // namespace korvel::search_delta
