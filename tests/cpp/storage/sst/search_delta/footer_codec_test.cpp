/*
 * Pins the byte layout of bindings, directories and filter values, and the message a decoder gives
 * for input that does not fit it. Two builders supply a filled binding and a default one;
 * encoded() turns a binding into bytes, and decode_exact() turns bytes back while demanding that
 * nothing is left over. The tests first fix sizes by arithmetic, then damage good bytes at known
 * offsets and compare the errors. Offsets and totals are written as plain numbers, so a change to
 * the order or width of a field has to be carried into them by hand.
 */
#include "storage/sst/search_delta/footer_codec.h"

#include <gtest/gtest.h>

#include "core/little_endian.h"

namespace korvel::search_delta::footer_codec {
namespace {

NodeId id_of(uint8_t b) {
    NodeId id;
    id.bytes.fill(b);
    return id;
}

// The figures agree with each other: a 160-byte header, three records of 48 bytes and one
// directory entry of 80 give length 384, and 2 live plus 1 suppress make the 3 records.
SearchVersionTableRef table_ref() {
    SearchVersionTableRef r;
    r.offset = 8;
    r.length = 160 + 48 * 3 + 80;
    r.record_count = 3;
    r.live_count = 2;
    r.suppress_count = 1;
    r.page_count = 1;
    r.first_node_id = id_of(0x11);
    r.last_node_id = id_of(0x22);
    r.min_lsn = 4;
    r.max_lsn = 9;
    r.semantic_xxh3 = 0x0123456789ABCDEFull;
    return r;
}

// A binding with every list and union filled.
SearchSegmentWireBinding full_binding() {
    SearchSegmentWireBinding b;
    b.generation_id.fill(0x7A);
    b.index_name = "docs_text";
    b.catalog_signature = "search-lsm-v1:" + std::string(64, 'c');
    SearchSegmentRef& s = b.segment;
    s.sst_id.fill(0x3C);
    s.role = SearchSegmentRole::Delta;
    s.format = SearchSegmentFormat::TextV4;
    s.payload = SearchPayloadMode::ShadowOnly;
    s.event_ranges = {{0, 4}, {9, 12}};
    s.min_lsn = 4;
    s.max_lsn = 9;
    s.mutation_count = 3;
    s.live_payload_count = 2;
    s.suppress_count = 1;
    s.content_xxh3 = 77;
    s.complete_filter_properties = {"kind", "tag\xC3\xA9"};
    s.stats = SearchSegmentStats::text(SearchStatValue::of_delta(-1), SearchStatValue::of_delta(40), 2);
    s.equal_lsn_conflict_count = 1;
    b.version_table = table_ref();
    return b;
}

// Strings and lists stay empty, which leaves each of them as a bare 8-byte length. That puts the
// later fields at fixed offsets, which the damage tests patch directly.
SearchSegmentWireBinding empty_binding() {
    SearchSegmentWireBinding b;
    b.version_table = table_ref();
    return b;
}

// With the largest possible budget the size limit cannot be what fails, so the result is
// dereferenced without a check.
std::string encoded(const SearchSegmentWireBinding& b) { return *encode_within(b, UINT64_MAX); }

// Decoding alone stops after the last field and would accept trailing bytes; finish() is what
// turns leftovers into an error. A failure in either step is returned to the caller with its own
// message.
CodecResult<SearchSegmentWireBinding> decode_exact(std::string_view bytes) {
    FooterReader r(bytes);
    auto b = KORVEL_TRY(decode_wire_binding(r));
    KORVEL_TRY(r.finish());
    return b;
}

TEST(FooterCodec, BindingRoundTripsAndSizesExactly) {
    for (const auto& b : {full_binding(), empty_binding()}) {
        const std::string bytes = encoded(b);
        // The same encode() runs against a sink that counts, so the announced size and the written
        // bytes come from one description of the layout.
        SizePass size(UINT64_MAX);
        encode(size, b);
        EXPECT_EQ(*size.total(), bytes.size());
        auto back = decode_exact(bytes);
        ASSERT_TRUE(back.ok()) << back.error().message;
        EXPECT_EQ(*back, b);

        // A budget of exactly the encoded length fits; one byte less does not.
        EXPECT_TRUE(encode_within(b, bytes.size()).ok());
        auto over = encode_within(b, bytes.size() - 1);
        ASSERT_FALSE(over.ok());
        EXPECT_EQ(over.error().message, "the size limit has been reached");
    }
    // 2 for the version, 24 for the generation id (an 8-byte length and 16 bytes), 8 + 8 for two
    // empty strings, then the segment's 24 + 12 + 8 + 48 + 8 + 4 + 8, and 100 for the table
    // reference.
    EXPECT_EQ(encoded(empty_binding()).size(), 254u);
    const std::string ranges_and_names = encoded(full_binding());
    // The segment's terms in order: its id, three 4-byte enum indexes, two ranges of 16 bytes
    // behind a count, six 8-byte numbers, the names "kind" (8 + 4) and the 5-byte one (8 + 5)
    // behind a count, 36 of statistics and the conflict count. The total is 430.
    EXPECT_EQ(ranges_and_names.size(), 2 + 24 + (8 + 9) + (8 + 78) +
                                           (24 + 12 + (8 + 32) + 48 + (8 + 12 + 13) + 36 + 8) + 100);
}

TEST(FooterCodec, WireFormsOfSharedRecords) {
    // Unknown statistics are the index alone; a Delta of -1 is index 1 and eight 0xFF bytes.
    EXPECT_EQ(*encode_within(SearchSegmentStats{}, 4), std::string(4, '\0'));
    EXPECT_EQ(*encode_within(SearchStatValue::of_delta(-1), 12), std::string("\x01\0\0\0", 4) + std::string(8, '\xFF'));
    // A 4-byte index for the vector form, then one statistic of 12 bytes: its own index and an
    // 8-byte number.
    EXPECT_EQ(encode_within(SearchSegmentStats::vector(SearchStatValue::of_absolute(5)), 100)->size(), 16u);
    // 4 for the index, two statistics of 12 bytes and an 8-byte count. Default statistics take the
    // same room as set ones.
    EXPECT_EQ(encode_within(SearchSegmentStats::text({}, {}, 0), 100)->size(), 36u);
    // Eight 8-byte numbers, two 16-byte node ids and a 4-byte page count.
    EXPECT_EQ(encode_within(table_ref(), 1000)->size(), 100u);
    EXPECT_EQ(encode_within(SearchBlockRef{}, 1000)->size(), 28u);
    EXPECT_EQ(encode_within(VectorPageRef{}, 1000)->size(), 88u);

    // Str and Bytes of the same bytes differ only in the kind index.
    const std::string str = *encode_within(FilterValue::of_str("abc"), 100);
    const std::string bytes = *encode_within(FilterValue::of_bytes("abc"), 100);
    ASSERT_EQ(str.size(), 15u);
    EXPECT_EQ(str.substr(4), bytes.substr(4));
    EXPECT_EQ(le::load_u32(str.data()), 3u);
    EXPECT_EQ(le::load_u32(bytes.data()), 4u);

    struct Case {
        FilterValue value;
        size_t size;
    };
    // The 4-byte kind index comes first, then 1 byte for a bool, 4 for a date, 8 for the other
    // numbers. An empty string still carries its 8-byte length, hence 12.
    for (const Case& c : {Case{FilterValue::of_bool(true), 5}, Case{FilterValue::of_i64(-3), 12},
                          Case{FilterValue::of_f64(2.5), 12}, Case{FilterValue::of_str(""), 12},
                          Case{FilterValue::of_date(-719162), 8}, Case{FilterValue::of_datetime(1), 12}}) {
        const std::string b = *encode_within(c.value, 100);
        EXPECT_EQ(b.size(), c.size);
        FooterReader r(b);
        EXPECT_EQ(*decode_filter_value(r), c.value);
        EXPECT_TRUE(r.finish().ok());
    }
    // Minus zero has the form of plus zero.
    EXPECT_EQ(FilterValue::of_f64(-0.0), FilterValue::of_f64(0.0));
}

TEST(FooterCodec, DirectoriesRoundTrip) {
    const SearchBlockRef block{4096, 100, 300, 0xDEADBEEF, 42};
    const std::vector<TextV4DictionaryBlockRef> dictionary = {{"apple", "banana", 3, block}, {"cherry", "zebra", 9, block}};
    const std::vector<FilterPropertyRef> filters = {
        {"kind", 7, {{FilterValue::of_str("a"), 3, FilterPostingKind::Sparse, block},
                     {FilterValue::of_str("b"), 4, FilterPostingKind::Dense, block}}},
        {"flag", 7, {{FilterValue::of_bool(false), 7, FilterPostingKind::Dense, block}}},
    };
    // Both directories go into one buffer, so the second decoder starts where the first one
    // stopped. A decoder that took a byte too many or too few would spoil the next result or
    // finish().
    std::string bytes = *encode_within(dictionary, 10000) + *encode_within(filters, 10000);
    FooterReader r(bytes);
    EXPECT_EQ(*decode_dictionary_directory(r), dictionary);
    EXPECT_EQ(*decode_filter_directory(r), filters);
    EXPECT_TRUE(r.finish().ok());
}

// Field offsets in the empty binding: version 0, generation 2, index name 26, signature 34,
// segment id 42, role 66, format 70, payload 74, ranges 78, ..., statistics 142.
std::string with_u32(std::string b, size_t at, uint32_t v) {
    le::store_u32(b.data() + at, v);
    return b;
}
std::string with_u64(std::string b, size_t at, uint64_t v) {
    le::store_u64(b.data() + at, v);
    return b;
}

TEST(FooterCodec, DecodeMessagesInCheckOrder) {
    const std::string good = encoded(empty_binding());
    ASSERT_EQ(good.size(), 254u);
    const std::string end = "unexpected end of input";
    struct Case {
        const char* name;
        std::string bytes;
        std::string want;
    };
    // The filled binding is needed here, because the empty one has no name byte to damage.
    std::string bad_utf8 = encoded(full_binding());
    bad_utf8[2 + 24 + 8] = '\xFF';  // first byte of the index name
    // Each case breaks one thing in otherwise good bytes, so the message tells which check fired.
    // A length is held against the remaining input before it is held against 16: 1000 gives the
    // end-of-input message, while 15, which the input can supply, reaches the UUID check.
    const std::vector<Case> cases = {
        {"empty", "", end},
        {"cut inside the version", good.substr(0, 1), end},
        {"uuid length 16 with 10 bytes left", good.substr(0, 2 + 8 + 10), end},
        {"uuid length 15", with_u64(good, 2, 15),
         "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
        {"uuid length past the input", with_u64(good, 2, 1000), end},
        {"string length past the input", with_u64(good, 26, UINT64_MAX), end},
        {"index name not UTF-8", bad_utf8, "string is not valid utf8"},
        {"role 2", with_u32(good, 66, 2), "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {"format 5", with_u32(good, 70, 5), "invalid value: integer `5`, expected variant index 0 <= i < 5"},
        {"payload 2", with_u32(good, 74, 2), "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        // The earlier field is judged first.
        {"role and format", with_u32(with_u32(good, 70, 9), 66, 7),
         "invalid value: integer `7`, expected variant index 0 <= i < 2"},
        {"statistics 3", with_u32(good, 142, 3), "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {"cut inside the table reference", good.substr(0, 253), end},
        {"one byte more", good + '\0', "Slice had bytes remaining after deserialization"},
    };
    for (const Case& c : cases) {
        auto r = decode_exact(c.bytes);
        ASSERT_FALSE(r.ok()) << c.name;
        // Just the start of the message is compared, so a message may carry more detail after the
        // expected text.
        EXPECT_EQ(r.error().message.substr(0, c.want.size()), c.want) << c.name << ": " << r.error().message;
    }

    // Filter value kinds and their bool byte.
    auto filter = [](std::string bytes) {
        FooterReader r(bytes);
        return decode_filter_value(r);
    };
    EXPECT_EQ(filter(std::string("\x07\0\0\0", 4)).error().message,
              "invalid value: integer `7`, expected variant index 0 <= i < 7");
    EXPECT_EQ(filter(std::string("\0\0\0\0\x02", 5)).error().message,
              "invalid u8 while decoding bool, expected 0 or 1, found 2");
    // Kind 3 is a string whose length says 5 while 3 bytes follow.
    EXPECT_EQ(filter(std::string("\x03\0\0\0\x05\0\0\0\0\0\0\0abc", 15)).error().message, "unexpected end of input");
    FilterValueRef posting;
    // The default value encodes as a Bool in 5 bytes and the cardinality takes 8, so the posting
    // kind sits at offset 13.
    std::string ref = *encode_within(posting, 100);
    le::store_u32(ref.data() + 5 + 8, 2);  // the posting kind after a Bool value and the cardinality
    FooterReader r(ref);
    EXPECT_EQ(decode_filter_value_ref(r).error().message,
              "invalid value: integer `2`, expected variant index 0 <= i < 2");
}

TEST(FooterCodec, ForgedListCountsEndWithoutLargeReservations) {
    // Each list announces far more elements than memory could hold and then ends; reserving
    // by the count alone would abort the process.
    const std::string huge = std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8);
    const std::string big = std::string("\0\0\0\0\0\x01\0\0", 8);  // 2^40
    for (const std::string& count : {huge, big}) {
        {
            FooterReader r(count);
            EXPECT_EQ(decode_dictionary_directory(r).error().message, "unexpected end of input");
        }
        {
            FooterReader r(count);
            EXPECT_EQ(decode_filter_directory(r).error().message, "unexpected end of input");
        }
        {
            FooterReader r(count);
            EXPECT_EQ(r.string_list().error().message, "unexpected end of input");
        }
        // The segment's event ranges, two of them present.
        std::string b = encoded(empty_binding()).substr(0, 78) + count + std::string(32, '\x01');
        EXPECT_EQ(decode_exact(b).error().message, "unexpected end of input");
    }
}

TEST(FooterCodec, FlipEveryByteOfABinding) {
    const SearchSegmentWireBinding original = full_binding();
    const std::string good = encoded(original);
    size_t accepted = 0;
    for (size_t i = 0; i < good.size(); ++i) {
        // The masks change the lowest bit, the highest bit and the whole byte, giving 3 x 430
        // damaged images.
        for (uint8_t mask : {0x01, 0x80, 0xFF}) {
            std::string bad = good;
            bad[i] = static_cast<char>(bad[i] ^ mask);
            auto r = decode_exact(bad);
            if (!r.ok()) continue;
            // An accepted image is another binding, and it encodes back to exactly these bytes.
            ++accepted;
            EXPECT_NE(*r, original) << i;
            // Equal bytes here mean the format has one image per value: a decoder that tolerated a
            // second spelling of a value would encode it back differently.
            EXPECT_EQ(encoded(*r), bad) << i;
        }
    }
    // Guards the two checks above, which would hold trivially if the decoder refused each damaged
    // image.
    EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace korvel::search_delta::footer_codec
