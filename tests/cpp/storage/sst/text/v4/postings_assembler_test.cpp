/*
 * Feeds hand-written sort records through build_from_records and checks what comes out: the filter
 * directory, the term dictionary with its postings, and the exact text of each refusal. A stream
 * carries filter members under a reserved key prefix, followed by terms, where a term's df records
 * precede its occurrences. The df comes either from summed derived events or, in a reconciled
 * build, from one explicit value. The tests cover the filter key encoding, the choice between
 * sparse and dense member lists, block splitting, df bounds and malformed streams.
 */
#include "storage/sst/text/v4/postings_assembler.h"

#include <gtest/gtest.h>

#include "storage/sst/search_delta/search_delta_constants.h"
#include "storage/sst/search_delta/version_table_format.h"
#include "storage/sst/text/v4/filter_sort_key.h"
#include "text_v4_test_util.h"

namespace korvel::text_v4 {
namespace {

using testing::BuildParams;
using testing::build_from_records;

using testing::invariant;
using testing::precondition;

// Dereferences the result unchecked, so it suits only values that are known to encode.
std::string key(std::string_view property, const FilterValue& v) { return *filter_sort_key(property, v); }

// Makes one record per ordinal under a single key and keeps the caller's order, so the ordinals
// must be passed in ascending for a valid stream.
std::vector<SortRecord> members(std::string_view property, const FilterValue& v, std::vector<uint64_t> ordinals) {
    std::vector<SortRecord> out;
    for (uint64_t o : ordinals) out.push_back(SortRecord::filter_member(key(property, v), o));
    return out;
}

TEST(TextV4FilterSortKey, EncodingAndCanonicalDecode) {
    // The explicit length 8 is needed because the prefix begins with a NUL byte, which would
    // otherwise end the literal at once. In the hexadecimal part the property length is written
    // least significant byte first, so 1 appears as 01 followed by seven zero bytes.
    const std::string k = key("a", FilterValue::of_bool(true));
    // u64 length 1, "a", u32 variant 0, one byte 1.
    EXPECT_EQ(k, std::string("\0filter:", 8) + "010000000000000061" + "00000000" + "01");
    auto back = *decode_filter_sort_key(k);
    EXPECT_EQ(back.property, "a");
    EXPECT_EQ(back.value, FilterValue::of_bool(true));
    struct Case {
        std::string key;
        std::string error;
    };
    const std::string prefix("\0filter:", 8);
    // The last key has the full field layout, with a zero-length property, variant 0 and the byte
    // 1, and is still refused. Decoding therefore asks for more than fields that can be parsed.
    const Case cases[] = {
        {"filter:00", invariant("text v4 filter sort key prefix is invalid")},
        {prefix + "0", invariant("text v4 filter sort key has odd hexadecimal length")},
        {prefix, invariant("text v4 filter sort key length is invalid")},
        {prefix + "0A", invariant("text v4 filter sort key is not lowercase hexadecimal")},
        {k + "00", invariant("text v4 filter sort key decode failed: Slice had bytes remaining after deserialization")},
        {prefix + "0000000000000000" + "00000000" + "01", invariant("text v4 filter sort key is not canonical")},
    };
    for (const Case& c : cases) EXPECT_EQ(decode_filter_sort_key(c.key).error().message(), c.error) << c.key;
}

// A member list is stored in whichever form is smaller, and a tie goes to the bitmap. Ten small
// ordinals take 10 bytes as a list, against 125 for a bitmap over 1000 documents, so they stay
// sparse.
TEST(TextV4PostingsAssembler, SparseTurnsDenseAtTheBitmapSize) {
    std::vector<uint64_t> ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    auto small = *build_from_records(members("p", FilterValue::of_i64(1), ten), BuildParams([](BuildParams& p) { p.doc_count = 1000; p.advertised = {"p"}; }));
    ASSERT_EQ(small.assembly->filter_directory.size(), 1u);
    EXPECT_FALSE(small.assembly->filter_directory[0].dense);
    EXPECT_EQ(small.assembly->filter_directory[0].length, 10u);

    // A bitmap over 64 documents takes 8 bytes. Seven members need 7 bytes as a list and stay
    // sparse, while eight members need 8 bytes either way and turn dense.
    for (size_t n : {7, 8}) {
        std::vector<uint64_t> ordinals(ten.begin(), ten.begin() + n);
        auto b = *build_from_records(members("p", FilterValue::of_i64(1), ordinals), BuildParams([](BuildParams& p) { p.doc_count = 64; p.advertised = {"p"}; }));
        const auto& ref = b.assembly->filter_directory[0];
        EXPECT_EQ(ref.dense, n == 8) << n;
        EXPECT_EQ(ref.length, n == 8 ? 8u : n) << n;
        // Cardinality counts members, not bytes, and must not depend on the form chosen. The same
        // goes for the ordinals read back below.
        EXPECT_EQ(b.filters.directory[0].values[0].cardinality, n);
        EXPECT_EQ(b.filter_members["p"].begin()->second, ordinals);
    }
}

// The events for "gone" sum to -1 + 1 = 0 and it has no occurrences, so it leaves no entry. "only"
// keeps its entry through a df of 1, although no document here contains it.
TEST(TextV4PostingsAssembler, TermsDfAndBlocks) {
    std::vector<SortRecord> records = {
        SortRecord::derived_df("gone", 0, -1), SortRecord::derived_df("gone", 1, 1),
        SortRecord::derived_df("only", 0, 1),
        SortRecord::derived_df("t", 0, 1), SortRecord::derived_df("t", 1, 1), SortRecord::derived_df("t", 2, 1),
    };
    for (uint64_t d = 0; d < 3; ++d) {
        // Positions 0 and 2 in the same document must merge into one posting with two positions.
        // The last argument is the document's token count and has to agree between them.
        records.push_back(SortRecord::occurrence("t", d, 0, 3));
        records.push_back(SortRecord::occurrence("t", d, 2, 3));
    }
    auto b = *build_from_records(records, BuildParams([](BuildParams& p) { p.doc_count = 3; p.posting_block_cardinality = 2; }));
    EXPECT_FALSE(b.terms.contains("gone"));
    EXPECT_EQ(std::get<0>(b.terms.at("only")), 1);
    EXPECT_EQ(std::get<1>(b.terms.at("only")), 0u);
    // df is the sum of the events and live is the number of documents with postings. They agree
    // for this term but are separate values, as "only" shows with 1 and 0.
    const auto& [df, live, postings] = b.terms.at("t");
    EXPECT_EQ(df, 3);
    EXPECT_EQ(live, 3u);
    ASSERT_EQ(postings.size(), 3u);
    EXPECT_EQ(postings[2], (Posting{2, 3, {0, 2}}));
    // Three postings at two per block give a full block and one holding the remainder. "only" has
    // no postings and adds no block.
    EXPECT_EQ(b.assembly->posting_block_count, 2u);  // a block closes after two postings
    EXPECT_EQ(b.assembly->term_count, 2u);
}

TEST(TextV4PostingsAssembler, EmptyStream) {
    auto b = *build_from_records({}, BuildParams([](BuildParams& p) { p.doc_count = 0; p.advertised = {"unused"}; }));
    EXPECT_EQ(b.assembly->postings_start, b.assembly->postings_end);
    EXPECT_EQ(b.assembly->posting_block_count, 0u);
    // With no postings written, the digest is that of the region label alone, and it still has to
    // be present.
    EXPECT_EQ(b.assembly->postings_digest, search_delta::xxh3_nonzero(search_delta::kPostingsRegionLabel));
    EXPECT_TRUE(b.dictionary.sparse_dictionary.empty());
    // An advertised property gets a directory entry even when no record mentions it, so a reader
    // can tell a property without values from one that was not indexed.
    ASSERT_EQ(b.filters.directory.size(), 1u);
    EXPECT_EQ(b.filters.directory[0].property, "unused");
    EXPECT_TRUE(b.filters.directory[0].values.empty());
}

// The explicit df is signed and may be negative, but it must stay within [-2, 3]. The lower end
// equals 3 - 5, the three documents holding the term less the five mutations. The values -3 and 4
// lie one step outside.
TEST(TextV4PostingsAssembler, ReconciledDfBounds) {
    for (int64_t x : {-3, -2, 0, 3, 4}) {
        std::vector<SortRecord> records = {SortRecord::explicit_df("t", x)};
        for (uint64_t d = 0; d < 3; ++d) records.push_back(SortRecord::occurrence("t", d, 0, 1));
        auto b = build_from_records(records, BuildParams([](BuildParams& p) { p.doc_count = 3; p.mutation_count = 5; p.reconciled = true; }));
        EXPECT_EQ(b.ok(), x >= -2 && x <= 3) << x;
        if (!b.ok()) {
            EXPECT_EQ(b.error().message(), precondition("text v4 reconciled df " + std::to_string(x) +
                                                        " for term t leaves feasible [-2, 3] bounds"));
        }
    }
}

// Breaks one stream rule per case and compares the whole message, so rewording an error means
// updating it here. The two df cases mirror each other: a reconciled build refuses derived events,
// and a derived build refuses an explicit df.
TEST(TextV4PostingsAssembler, StreamRefusals) {
    const std::string k = key("p", FilterValue::of_str("v"));
    struct Case {
        const char* name;
        std::vector<SortRecord> records;
        BuildParams params;
        std::string error;
    };
    // In the first case, valid ordinals for five documents run from 0 to 4. Ordinal 5 is out of
    // range, yet it is reported with the same message as ordinals that fail to increase.
    const Case cases[] = {
        {"ordinal past N", {SortRecord::filter_member(k, 5)}, BuildParams([](BuildParams& p) { p.doc_count = 5; p.advertised = {"p"}; }),
         invariant("text v4 filter ordinals are not strictly increasing")},
        {"term in the filter keyspace", {SortRecord::derived_df(std::string("\0filter:x", 9), 0, 1)}, BuildParams([](BuildParams& p) { p.doc_count = 1; }),
         invariant("text v4 term collides with the reserved filter keyspace")},
        {"filter member after terms", {SortRecord::derived_df("a", 0, 1), SortRecord::filter_member("b", 0)},
         BuildParams([](BuildParams& p) { p.doc_count = 1; }), invariant("text v4 filter record appears outside the filter keyspace")},
        {"not sorted", {SortRecord::derived_df("b", 0, 1), SortRecord::derived_df("a", 0, 1)}, BuildParams([](BuildParams& p) { p.doc_count = 1; }),
         invariant("final text v4 run is not strictly sorted")},
        {"df after occurrences", {SortRecord::occurrence("a", 0, 0, 1), SortRecord::derived_df("a", 0, 1)},
         BuildParams([](BuildParams& p) { p.doc_count = 1; }), invariant("final text v4 run is not strictly sorted")},
        {"derived df in a reconciled build", {SortRecord::derived_df("a", 0, 1)},
         BuildParams([](BuildParams& p) { p.doc_count = 1; p.reconciled = true; }), invariant("text v4 reconciled run contains derived df events")},
        {"explicit df in a derived build", {SortRecord::explicit_df("a", 1)}, BuildParams([](BuildParams& p) { p.doc_count = 1; }),
         invariant("text v4 derived run contains explicit reconciled df")},
        {"no authenticated df", {SortRecord::occurrence("a", 0, 0, 1)}, BuildParams([](BuildParams& p) { p.doc_count = 1; p.reconciled = true; }),
         precondition("text v4 reconciled postings for term a have no authenticated df")},
        {"token count differs", {SortRecord::occurrence("a", 0, 0, 2), SortRecord::occurrence("a", 0, 1, 3)},
         BuildParams([](BuildParams& p) { p.doc_count = 1; }), invariant("text v4 occurrence document metadata is inconsistent")},
        {"unadvertised property", members("p", FilterValue::of_i64(1), {0}), BuildParams([](BuildParams& p) { p.doc_count = 1; }),
         invariant("text v4 filter spool contains unadvertised property p")},
    };
    for (const Case& c : cases) {
        auto b = build_from_records(c.records, c.params);
        // Has to stop the test here, because the next line reads the error and a successful build
        // has none.
        ASSERT_FALSE(b.ok()) << c.name;
        EXPECT_EQ(b.error().message(), c.error) << c.name;
    }
    // One document where a term occurs past the block workspace (4096 bytes: 44 + 4 * 1013).
    std::vector<SortRecord> many;
    // At 4 bytes per position, 1100 positions need 44 + 4400 = 4444 bytes, which is over the 4096
    // available. The token count of 1100 covers positions 0 to 1099.
    for (uint32_t p = 0; p < 1100; ++p) many.push_back(SortRecord::occurrence("a", 0, p, 1100));
    EXPECT_EQ(build_from_records(many, BuildParams([](BuildParams& p) { p.doc_count = 1; p.budget = 262144 / 8; })).error().message(),
              precondition("one text v4 posting exceeds the 4096-byte block workspace"));
}

// Too many distinct values do not fail the build. The property is left out of the directory and
// named in dropped_filter_properties, while the other property keeps its values.
TEST(TextV4PostingsAssembler, TooManyValuesDropTheirProperty) {
    std::vector<SortRecord> records;
    for (int64_t v = 0; v < 4097; ++v) records.push_back(SortRecord::filter_member(key("a", FilterValue::of_i64(v)), 0));
    records.push_back(SortRecord::filter_member(key("b", FilterValue::of_bool(true)), 0));
    // The loop appends values in numeric order, which need not be the byte order of their encoded
    // keys, and a run that is not strictly sorted is refused.
    std::sort(records.begin(), records.end());
    auto b = *build_from_records(records, BuildParams([](BuildParams& p) { p.doc_count = 1; p.budget = 64 << 20; p.advertised = {"a", "b"}; }));
    EXPECT_EQ(b.assembly->dropped_filter_properties, std::vector<std::string>{"a"});
    ASSERT_EQ(b.filters.directory.size(), 1u);
    EXPECT_EQ(b.filters.directory[0].property, "b");
    EXPECT_EQ(b.filters.directory[0].values.size(), 1u);
}

}  // namespace
}  // namespace korvel::text_v4
