/*
 * Pins the JSON form of the search index records, from single statistics up to a whole
 * SearchLsmState. Tables run each text through rewrite, which reads it and writes it again, and
 * compare either the result or the error message. The records differ in strictness:
 * SearchIndexBuildState needs its four members, while SearchSegmentRef, SearchEventRange and
 * SearchLsmState fill in defaults and accept "{}". SearchSegmentStats and CoverageDisposition are
 * chosen by a kind member, which decides what else is read and written. The last two tests add
 * round trips of the fixture states and the equality rules.
 */
#include <gtest/gtest.h>

#include <limits>

#include "manifest_fixtures.h"
#include "storage/manifest/search_index_build_state.h"
#include "storage/manifest/search_lsm_state.h"
#include "storage/manifest/search_segment.h"

namespace korvel {
namespace {

using manifest_test::read;
using manifest_test::read_error;
using manifest_test::rewrite;
using manifest_test::write;


// Nothing has a default here, and each of the four members is left out once to show it. Empty
// strings and a zero LSN are valid values, not missing ones.
TEST(SearchIndexBuildState, ReadingRules) {
    // The LSN is 2^64 - 1, the largest u64. It must come back digit for digit, which a detour
    // through a double would not allow.
    const std::string written =
        R"({"kind":"TextIndex","name":"docs","catalog_signature":"s","max_node_lsn":18446744073709551615})";
    struct Case { std::string text; std::string result; };
    // Members may come in any order and unknown ones are skipped, but the output has one fixed
    // order. Several error rows hold a single member: the bad value is reported when it is met,
    // before the check for missing members could complain. Kind names must match exactly, so both
    // "text" and "textindex" are refused.
    const Case cases[] = {
        {written, written},
        {R"({"name":"docs","catalog_signature":"s","max_node_lsn":18446744073709551615,"x":[{"a":[]}],"kind":"TextIndex"})", written},
        {R"(["TextIndex","docs","s",18446744073709551615])", written},
        {R"(["TextIndex","docs","s"])", "invalid length 3, expected struct SearchIndexBuildState with 4 elements"},
        {R"(["TextIndex","docs","s",1,2])", "trailing characters"},
        {R"({"kind":"VectorGraph","name":"","catalog_signature":"","max_node_lsn":0})",
         R"({"kind":"VectorGraph","name":"","catalog_signature":"","max_node_lsn":0})"},
        {R"({"kind":"TextIndex","name":"d","catalog_signature":"s"})", "missing field `max_node_lsn`"},
        {R"({"name":"d","catalog_signature":"s","max_node_lsn":1})", "missing field `kind`"},
        {R"({"kind":"TextIndex","catalog_signature":"s","max_node_lsn":1})", "missing field `name`"},
        {R"({"kind":"TextIndex","name":"d","max_node_lsn":1})", "missing field `catalog_signature`"},
        {R"({"kind":"text"})", "unknown variant `text`, expected one of `Nodes`, `EdgesFwd`, `EdgesInv`, `VectorGraph`, `TextIndex`"},
        {R"({"kind":"textindex"})", "unknown variant `textindex`, expected one of `Nodes`, `EdgesFwd`, `EdgesInv`, `VectorGraph`, `TextIndex`"},
        {R"({"max_node_lsn":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"name":"a","name":"b"})", "duplicate field `name`"},
        {R"({"name":5})", "invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(rewrite<SearchIndexBuildState>(c.text), c.result) << c.text;
}

// The statistics are flat: kind sits beside the counters it governs. Text owns doc_count,
// total_len and term_df_violation_count, vector owns live_count, and unknown owns none.
TEST(SearchSegmentStats, ReadingRules) {
    struct Case { std::string text; std::string result; };
    // Members that do not belong to the kind are dropped unchecked, so doc_count 3 passes under
    // unknown but fails under text. The kind may also come last. A counter is an object with
    // exactly one key: absolute takes a u64 and delta an i64, so 9223372036854775808 (2^63) is
    // fine as absolute and too large as delta. In array form the kind comes first and is not
    // counted, which is why ["vector",{"absolute":1},2] reports length 2 against an expected 1.
    const Case cases[] = {
        {R"({"kind":"text"})", R"({"kind":"text","doc_count":{"absolute":0},"total_len":{"absolute":0},"term_df_violation_count":0})"},
        {R"({"live_count":{"delta":-3},"kind":"vector"})", R"({"kind":"vector","live_count":{"delta":-3}})"},
        {R"({"kind":"vector"})", R"({"kind":"vector","live_count":{"absolute":0}})"},
        {R"({"kind":"text","live_count":{"absolute":5}})", R"({"kind":"text","doc_count":{"absolute":0},"total_len":{"absolute":0},"term_df_violation_count":0})"},
        {R"({"kind":"unknown","doc_count":3})", R"({"kind":"unknown"})"},
        {R"({"kind":"Text"})", "unknown variant `Text`, expected one of `unknown`, `vector`, `text`"},
        {R"({"kind":"vector","kind":"vector"})", "duplicate field `kind`"},
        {R"({"kind":"text","doc_count":{"absolute":1},"doc_count":{"absolute":1}})", "duplicate field `doc_count`"},
        {R"({"kind":"text","doc_count":{"absolute":1,"delta":2}})", "invalid value: map, expected map with a single key"},
        {R"({"kind":"text","doc_count":{}})", "invalid value: map, expected map with a single key"},
        {R"({"kind":"text","doc_count":{"delta":9223372036854775808}})", "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"kind":"text","doc_count":{"absolute":9223372036854775808}})", R"({"kind":"text","doc_count":{"absolute":9223372036854775808},"total_len":{"absolute":0},"term_df_violation_count":0})"},
        {R"({"kind":"text","doc_count":{"absolute":-1}})", "invalid value: integer `-1`, expected u64"},
        {R"({"kind":"text","doc_count":{"relative":1}})", "unknown variant `relative`, expected `absolute` or `delta`"},
        {R"({"kind":"text","doc_count":"absolute"})", "invalid type: unit variant, expected newtype variant"},
        {R"({"kind":"text","doc_count":3})", "invalid type: integer `3`, expected string or map"},
        {R"({"kind":"text","term_df_violation_count":-2})", "invalid value: integer `-2`, expected u64"},
        {R"({})", "missing field `kind`"},
        {R"([])", "missing field `kind`"},
        {R"("text")", "invalid type: string \"text\", expected internally tagged enum SearchSegmentStats"},
        {R"(["text",{"delta":1}])", R"({"kind":"text","doc_count":{"delta":1},"total_len":{"absolute":0},"term_df_violation_count":0})"},
        {R"(["vector",{"absolute":1},2])", "invalid length 2, expected 1 elements in sequence"},
        {R"(["unknown",1])", "invalid length 1, expected 0 elements in sequence"},
    };
    for (const auto& c : cases) EXPECT_EQ(rewrite<SearchSegmentStats>(c.text), c.result) << c.text;
}

// Uses the same flat layout as the statistics, but the payload members have no defaults:
// proven_empty needs both of its members and logical_rewrite needs its digest.
TEST(CoverageDisposition, ReadingRules) {
    struct Case { std::string text; std::string result; };
    // The classifier version is a u16, so 65535 passes and 70000 fails, while the digests use the
    // full u64 range. A digest of 1.0 is refused although its value is whole, since a number with
    // a fraction part is not taken as an integer. Array lengths again leave out the kind:
    // ["proven_empty",3] has length 1 and ["logical_rewrite"] has length 0. The node_count given
    // with segment is ignored and not written back.
    const Case cases[] = {
        {R"({"kind":"segment","node_count":7})", R"({"kind":"segment"})"},
        {R"({"kind":"unknown"})", R"({"kind":"unknown"})"},
        {R"({"before_after_digest":9,"classifier_version":65535,"kind":"proven_empty"})",
         R"({"kind":"proven_empty","classifier_version":65535,"before_after_digest":9})"},
        {R"({"kind":"proven_empty","classifier_version":1})", "missing field `before_after_digest`"},
        {R"({"kind":"proven_empty"})", "missing field `classifier_version`"},
        {R"({"kind":"proven_empty","classifier_version":70000,"before_after_digest":9})", "invalid value: integer `70000`, expected u16"},
        {R"({"kind":"logical_rewrite","input_coverage_digest":18446744073709551615})",
         R"({"kind":"logical_rewrite","input_coverage_digest":18446744073709551615})"},
        {R"({"kind":"logical_rewrite"})", "missing field `input_coverage_digest`"},
        {R"({"kind":"logical_rewrite","input_coverage_digest":1.0})", "invalid type: floating point `1.0`, expected u64"},
        {R"({"kind":"Segment"})", "unknown variant `Segment`, expected one of `unknown`, `segment`, `proven_empty`, `logical_rewrite`"},
        {R"(["proven_empty",3,4])", R"({"kind":"proven_empty","classifier_version":3,"before_after_digest":4})"},
        {R"(["proven_empty",3])", "invalid length 1, expected struct variant CoverageDisposition::ProvenEmpty with 2 elements"},
        {R"(["logical_rewrite"])", "invalid length 0, expected struct variant CoverageDisposition::LogicalRewrite with 1 element"},
        {R"(["segment",1])", "invalid length 1, expected 0 elements in sequence"},
        {R"({})", "missing field `kind`"},
        {R"(null)", "invalid type: null, expected internally tagged enum CoverageDisposition"},
    };
    for (const auto& c : cases) EXPECT_EQ(rewrite<CoverageDisposition>(c.text), c.result) << c.text;
}

// Each member has a default, so "{}" and "[]" both give the same full record.
TEST(SearchSegmentRef, DefaultsAndRules) {
    // Serves as a complete expected text and also as a source of tails: a case writes the members
    // it changes by hand and appends the rest, cut out from the next member onward. Changing a
    // default here therefore changes several expectations at once.
    const std::string defaults =
        R"({"sst_id":"00000000-0000-0000-0000-000000000000","role":"delta","format":"unknown",)"
        R"("payload":"complete","event_ranges":[],"min_lsn":0,"max_lsn":0,"mutation_count":0,)"
        R"("live_payload_count":0,"suppress_count":0,"content_xxh3":0,"complete_filter_properties":[],)"
        R"("stats":{"kind":"unknown"},"equal_lsn_conflict_count":0})";
    struct Case { std::string text; std::string result; };
    // The id reads as 32 plain digits in either case, with hyphens inside braces, or after a
    // lower-case urn:uuid: prefix, and it is written in lower case with hyphens. An upper-case
    // prefix is refused. Null does not stand for an absent member, as min_lsn and event_ranges
    // show. Stats may be left out altogether, but once present they need their kind.
    const Case cases[] = {
        {"{}", defaults},
        {"[]", defaults},
        {defaults, defaults},
        {R"({"sst_id":"01890A5DAC96774BBCCEB302099A8057","role":{"base":null}})",
         R"({"sst_id":"01890a5d-ac96-774b-bcce-b302099a8057","role":"base")" + defaults.substr(defaults.find(R"(,"format")"))},
        {R"({"sst_id":"{01890a5d-ac96-774b-bcce-b302099a8057}"})",
         R"({"sst_id":"01890a5d-ac96-774b-bcce-b302099a8057")" + defaults.substr(defaults.find(R"(,"role")"))},
        {R"({"sst_id":"urn:uuid:01890a5d-ac96-774b-bcce-b302099a8057"})",
         R"({"sst_id":"01890a5d-ac96-774b-bcce-b302099a8057")" + defaults.substr(defaults.find(R"(,"role")"))},
        {R"({"sst_id":"URN:UUID:01890a5d-ac96-774b-bcce-b302099a8057"})", "UUID parsing failed: invalid character: found `U` at 1"},
        {R"({"format":"Text_v4"})", "unknown variant `Text_v4`, expected one of `unknown`, `vector_v5_base`, `vector_v6`, `text_v3_base`, `text_v4`"},
        {R"({"format":"text"})", "unknown variant `text`, expected one of `unknown`, `vector_v5_base`, `vector_v6`, `text_v3_base`, `text_v4`"},
        {R"({"payload":"shadow"})", "unknown variant `shadow`, expected `complete` or `shadow_only`"},
        {R"({"role":"Base"})", "unknown variant `Base`, expected `base` or `delta`"},
        {R"({"min_lsn":null})", "invalid type: null, expected u64"},
        {R"({"event_ranges":null})", "invalid type: null, expected a sequence"},
        {R"({"complete_filter_properties":["a",1]})", "invalid type: integer `1`, expected a string"},
        {R"({"min_lsn":1,"min_lsn":1})", "duplicate field `min_lsn`"},
        {R"({"stats":{"doc_count":{"absolute":1}}})", "missing field `kind`"},
    };
    for (const auto& c : cases) EXPECT_EQ(rewrite<SearchSegmentRef>(c.text), c.result) << c.text;

    // Read into the struct instead of being rewritten, so that the list itself can be checked: it
    // keeps order and the repeated "b", and is neither sorted nor reduced to a set.
    auto props = read<SearchSegmentRef>(R"({"complete_filter_properties":["b","a","b"]})");
    ASSERT_TRUE(props.ok());
    EXPECT_EQ(props->complete_filter_properties, (std::vector<std::string>{"b", "a", "b"}));
    // The default role must hold in the value as well as in the written text.
    EXPECT_EQ(props->role, SearchSegmentRole::Delta);
}

// Start and end default to 0 independently, in object and array form alike. Reading does not
// compare them, so [3] yields start 3 with end 0.
TEST(SearchEventRange, Forms) {
    struct Case { std::string text; std::string result; };
    const Case cases[] = {
        {R"({"start":3})", R"({"start":3,"end":0})"},
        {R"([3,4])", R"({"start":3,"end":4})"},
        {R"([3])", R"({"start":3,"end":0})"},
        {R"([3,4,5])", "trailing characters"},
        {R"({"end":1,"end":2})", "duplicate field `end`"},
    };
    for (const auto& c : cases) EXPECT_EQ(rewrite<SearchEventRange>(c.text), c.result) << c.text;
}

TEST(SearchLsmState, DefaultsOptionalsAndRoundTrip) {
    // The two optional members, base_frontier and compat_barrier_sst_id, are written as null when
    // empty, not left out.
    const std::string defaults =
        R"({"index_name":"","kind":"vector","catalog_signature":"",)"
        R"("generation_id":"00000000-0000-0000-0000-000000000000","status":"building",)"
        R"("next_event_seq":0,"base_frontier":null,"segments":[],"proven_empty_event_ranges":[],)"
        R"("coverage":[],"compat_barrier_sst_id":null,"equal_lsn_conflict_count":0})";
    EXPECT_EQ(rewrite<SearchLsmState>("{}"), defaults);
    // A short array fills the leading members by position and leaves the rest at their defaults,
    // so the tail is cut from the default text starting at generation_id.
    EXPECT_EQ(rewrite<SearchLsmState>(R"(["i","text","sig"])"),
              R"({"index_name":"i","kind":"text","catalog_signature":"sig")" + defaults.substr(defaults.find(R"(,"generation_id")")));
    // The record has twelve members. The first twelve values fill them and the thirteenth is what
    // fails.
    EXPECT_EQ(rewrite<SearchLsmState>(R"(["i","text","sig","00000000-0000-0000-0000-000000000000","building",0,null,[],[],[],null,0,1])"),
              "trailing characters");
    // The spelling shadow_only belongs to the payload of a segment and is not a status here.
    EXPECT_EQ(rewrite<SearchLsmState>(R"({"status":"shadow_only"})"),
              "unknown variant `shadow_only`, expected `building` or `active`");
    // A plain variant may also be given as an object whose one key maps to null. The next two
    // checks mark its limits: the value must be null, and a second key is not allowed.
    EXPECT_EQ(rewrite<SearchLsmState>(R"({"status":{"active":null}})"),
              R"({"index_name":"","kind":"vector","catalog_signature":"","generation_id":"00000000-0000-0000-0000-000000000000","status":"active")" +
                  defaults.substr(defaults.find(R"(,"next_event_seq")")));
    EXPECT_EQ(rewrite<SearchLsmState>(R"({"status":{"active":1}})"), "invalid type: integer `1`, expected unit variant");
    EXPECT_EQ(rewrite<SearchLsmState>(R"({"status":{"active":null,"building":null}})"), "trailing characters");
    EXPECT_EQ(rewrite<SearchLsmState>(R"({"kind":"Vector"})"), "unknown variant `Vector`, expected `vector` or `text`");

    // base_frontier: null and absent are both none; 0 is present and stays 0.
    auto absent = read<SearchLsmState>("{}");
    auto null_frontier = read<SearchLsmState>(R"({"base_frontier":null})");
    auto zero = read<SearchLsmState>(R"({"base_frontier":0})");
    // Compares whole records, so the null member must leave no trace that sets it apart from an
    // absent one.
    EXPECT_EQ(*absent, *null_frontier);
    EXPECT_NE(*absent, *zero);
    // The comma is part of the search text, so the number has to end after the single digit 0.
    EXPECT_NE(write(*zero).find(R"("base_frontier":0,)"), std::string::npos);

    // A coverage entry without a disposition reads as unknown and is written with one.
    auto cov = read<SearchCoverage>(R"({"node_sst_max_lsn":4})");
    ASSERT_TRUE(cov.ok());
    EXPECT_EQ(write(*cov),
              R"({"node_sst_id":"00000000-0000-0000-0000-000000000000","node_sst_max_lsn":4,"event_ranges":[],"disposition":{"kind":"unknown"}})");

    // Goes through the complete fixture states, which hold more than the small texts above. The
    // search_lsm member is reached directly from the call result, so the range stays alive for the
    // loop even if full_manifest returns by value.
    for (const auto& s : manifest_test::full_manifest().search_lsm) {
        const std::string text = s.to_json();
        // The member function and the generic writer must agree byte for byte.
        EXPECT_EQ(text, write(s));
        // Blank space before and after the document is allowed, while other text after a value is
        // refused elsewhere as trailing characters.
        auto back = SearchLsmState::from_json(" " + text + "\n");
        ASSERT_TRUE(back.ok()) << back.error().message;
        EXPECT_EQ(*back, s);
        // Writing the value that was read must give the same bytes again, which catches a reader
        // that changes something the equality operator overlooks.
        EXPECT_EQ(write(*back), text);
    }
}

// Equality of tagged records follows their kind: members the kind does not own take no part.
TEST(SearchRecords, Equality) {
    SearchSegmentRef a;
    a.stats = SearchSegmentStats::text(SearchStatValue::of_absolute(1), SearchStatValue::of_absolute(2), 0);
    SearchSegmentRef b = a;
    EXPECT_EQ(a, b);
    b.stats.live_count = SearchStatValue::of_delta(5);  // not a field of the text variant
    // The changed live_count has no effect, in line with the text form, which drops that member
    // for text statistics as well.
    EXPECT_EQ(a, b);
    // Same number, other form: absolute 1 became delta 1, and that alone must make the segments
    // differ.
    b.stats.doc_count = SearchStatValue::of_delta(1);
    EXPECT_NE(a, b);
    // Even zero keeps its form, so a delta of 0 is not the same as a count of 0.
    EXPECT_NE(SearchStatValue::of_absolute(0), SearchStatValue::of_delta(0));
    EXPECT_EQ(CoverageDisposition::segment(), CoverageDisposition::segment());
    EXPECT_NE(CoverageDisposition::proven_empty(1, 2), CoverageDisposition::proven_empty(1, 3));
    // A payload of zero does not make the value equal to a default one, because the kind is
    // compared too.
    EXPECT_NE(CoverageDisposition::logical_rewrite(0), CoverageDisposition{});
}

}  // namespace
}  // namespace korvel
