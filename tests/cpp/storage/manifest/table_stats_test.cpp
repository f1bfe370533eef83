/*
 * Pins down the JSON form of the table statistics types and their equality. Most tests walk a
 * table of cases whose second text is either the exact written form or the exact error message, so
 * one loop covers accepted and refused input alike. Scalars go through the local rewrite_scalar,
 * the larger types through the read, write and rewrite helpers of the fixtures. The histogram
 * builders near the top supply arrays of chosen length to two of the tests. The last test leaves
 * JSON aside and compares values built in memory.
 */
#include "storage/manifest/table_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "manifest_fixtures.h"

namespace korvel {
namespace {

using manifest_test::read;
using manifest_test::read_error;
using manifest_test::rewrite;
using manifest_test::write;

// Builds a JSON array of `n` numbers, `first` followed by zeros, so counts(3, "7") gives [7,0,0].
// `first` is pasted in as raw text, which lets a case place a number too large for the element
// type. With `n` at 0 the result is [] and `first` is dropped.
std::string counts(size_t n, std::string_view first = "0") {
    std::string s = "[";
    for (size_t i = 0; i < n; ++i) s += i == 0 ? std::string(first) : ",0";
    return s + "]";
}

// Only the length of `counts` varies here. The other two fields stay valid, so an error from this
// text can only concern the array.
std::string histogram(size_t n) {
    return R"({"counts":)" + counts(n) + R"(,"max_degree":1,"sum_degree":2})";
}

// Each value is checked in both directions: written as a field, then read back from the same text
// and compared. A NaN cannot stand in this table, because it would not equal itself after the trip
// back.
TEST(StatScalar, WrittenForms) {
    struct Case { std::optional<StatScalar> s; std::string text; };
    const Case cases[] = {
        {std::nullopt, "null"},
        {StatScalar::boolean(false), R"({"type":"Bool","value":false})"},
        {StatScalar::int32(std::numeric_limits<int32_t>::min()), R"({"type":"Int32","value":-2147483648})"},
        {StatScalar::int64(std::numeric_limits<int64_t>::min()), R"({"type":"Int64","value":-9223372036854775808})"},
        {StatScalar::float32(1.2f), R"({"type":"Float32","value":1.2})"},
        {StatScalar::float64(3.0), R"({"type":"Float64","value":3.0})"},
        {StatScalar::float64(1e16), R"({"type":"Float64","value":1e+16})"},
        {StatScalar::utf8("q\"\\\x01/\xc3\xa9"), "{\"type\":\"Utf8\",\"value\":\"q\\\"\\\\\\u0001/\xc3\xa9\"}"},
        {StatScalar::large_utf8("x"), R"({"type":"LargeUtf8","value":"x"})"},
        {StatScalar::binary(std::string("\x00\x0a\xff", 3)), R"({"type":"Binary","value":[0,10,255]})"},
        {StatScalar::binary(""), R"({"type":"Binary","value":[]})"},
        {StatScalar::date32(-1), R"({"type":"Date32","value":-1})"},
        {StatScalar::timestamp_micros(1700000000000000), R"({"type":"TimestampMicrosUtc","value":1700000000000000})"},
    };
    for (const auto& c : cases) {
        std::string out;
        json::Writer w(out);
        w.begin_object();
        // Writes key and value together, so it has to stand inside an open object. An absent
        // statistic is written as null rather than left out.
        write_stat_field(w, "min", c.s);
        w.end_object();
        EXPECT_EQ(out, R"({"min":)" + c.text + "}");
        // The reader gets the bare value, without the surrounding object and the "min" key.
        json::Reader r(c.text);
        auto back = read_optional_stat(r);
        // Must stop here on failure, since the next line dereferences the result.
        ASSERT_TRUE(back.ok()) << c.text << ": " << back.error().message;
        EXPECT_EQ(*back, c.s) << c.text;
    }
}

// Reads `text` as a StatScalar and gives its written form, or the error message.
std::string rewrite_scalar(std::string_view text) {
    json::Reader r(text);
    auto v = StatScalarJson::read(r);
    if (!v.ok()) return v.error().message;
    // An error from finish() is returned as text just like one from read, so a written form comes
    // back only when both steps succeed.
    if (auto done = r.finish(); !done.ok()) return done.error().message;
    std::string out;
    json::Writer w(out);
    StatScalarJson::write(w, *v);
    return out;
}

// The tag and the value may come in either order, other fields are skipped, and a two-element
// array works in place of the object. The tag may also be spelled as an object with a null inside,
// but it is always written back as a plain string with `type` first.
TEST(StatScalar, ReadingRules) {
    struct Case { std::string text; std::string result; };  // written form or error
    // The integer cases sit on the edge of the range: -2147483648 is accepted, while 2147483648,
    // one past the int32 maximum, is refused for both Int32 and Date32, whether the value follows
    // the type or precedes it. The float cases are not symmetric: 1e300 is too large for a Float32
    // yet reads without error and is written as null, whereas a null given as a Float64 value is
    // refused.
    const Case cases[] = {
        {R"({"value":5,"type":"Int32"})", R"({"type":"Int32","value":5})"},
        {R"({"value":-2147483648,"other":[1],"type":"Int32"})", R"({"type":"Int32","value":-2147483648})"},
        {R"({"type":"Int32","value":2147483648})", "invalid value: integer `2147483648`, expected i32"},
        {R"({"value":2147483648,"type":"Date32"})", "invalid value: integer `2147483648`, expected i32"},
        {R"({"type":"Float64","value":3})", R"({"type":"Float64","value":3.0})"},
        {R"({"type":"Float32","value":1e300})", R"({"type":"Float32","value":null})"},
        {R"({"type":"Float64","value":null})", "invalid type: null, expected f64"},
        {R"({"type":"Binary","value":[256]})", "invalid value: integer `256`, expected u8"},
        {R"({"type":{"Bool":null},"value":true})", R"({"type":"Bool","value":true})"},
        {R"(["Int64",7])", R"({"type":"Int64","value":7})"},
        {R"(["Int64"])", "invalid length 1, expected adjacently tagged enum StatScalar"},
        {R"({"type":"Int64"})", "missing field `value`"},
        {R"({"value":1})", "missing field `type`"},
        {R"({"type":"Int64","type":"Int64","value":1})", "duplicate field `type`"},
        {R"({"type":"Int64","value":1,"value":2})", "duplicate field `value`"},
        {R"({"type":"Json","value":1})",
         "unknown variant `Json`, expected one of `Bool`, `Int32`, `Int64`, `Float32`, `Float64`, "
         "`Utf8`, `LargeUtf8`, `Binary`, `Date32`, `TimestampMicrosUtc`"},
        {R"(7)", "invalid type: integer `7`, expected adjacently tagged enum StatScalar"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rewrite_scalar(c.text), c.result) << c.text;
    }
}

TEST(TableStats, PropertyStatisticsRules) {
    struct Case { std::string text; std::string result; };
    // In the object form `min`, `max` and `ndv_estimate` may be missing and are then written as
    // explicit nulls, while `name` and `null_count` are required. The array form has no such
    // leniency: four elements fail even though the fifth would be null. `ndv_estimate` is a list
    // of bytes, so 0 and 255 pass and -1 and 256 do not.
    const Case cases[] = {
        {R"({"name":"age","null_count":0})", R"({"name":"age","null_count":0,"min":null,"max":null,"ndv_estimate":null})"},
        {R"({"name":"age","null_count":0,"min":null,"max":null,"ndv_estimate":null})", R"({"name":"age","null_count":0,"min":null,"max":null,"ndv_estimate":null})"},
        {R"({"name":"age","null_count":0,"ndv_estimate":[0,255]})", R"({"name":"age","null_count":0,"min":null,"max":null,"ndv_estimate":[0,255]})"},
        {R"({"name":"age"})", "missing field `null_count`"},
        {R"({"null_count":0})", "missing field `name`"},
        {R"({"name":"age","null_count":0,"ndv_estimate":[256]})", "invalid value: integer `256`, expected u8"},
        {R"({"name":"age","null_count":0,"ndv_estimate":[-1]})", "invalid value: integer `-1`, expected u8"},
        {R"(["age",0,null,null,null])", R"({"name":"age","null_count":0,"min":null,"max":null,"ndv_estimate":null})"},
        {R"(["age",0,null,null])", "invalid length 4, expected struct PropertyColumnStats with 5 elements"},
        {R"({"name":"a","null_count":0,"name":"b"})", "duplicate field `name`"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rewrite<PropertyColumnStats>(c.text), c.result) << c.text;
    }
    // 4294967295 is the largest u32 and must survive the trip. The fields arrive with `property`
    // first and are written with `label_id` first, so output order does not depend on input order.
    auto per_label = read<PerLabelPropertyStat>(R"({"property":"p","label_id":4294967295,"null_count":1})");
    ASSERT_TRUE(per_label.ok()) << per_label.error().message;
    EXPECT_EQ(write(*per_label),
              R"({"label_id":4294967295,"property":"p","null_count":1,"min":null,"max":null,"ndv_estimate":null})");
    EXPECT_EQ(read_error<PerLabelPropertyStat>(R"({"label_id":4294967296,"property":"p","null_count":1})"),
              "invalid value: integer `4294967296`, expected u32");
    // The column statistics call this field `name`, the per-label ones `property`. A `name` given
    // here counts as an unknown field and is skipped, so the complaint is about the missing
    // `property`.
    EXPECT_EQ(read_error<PerLabelPropertyStat>(R"({"label_id":1,"name":"p","null_count":1})"),
              "missing field `property`");
}

TEST(TableStats, KindSpecificRules) {
    // This text is already in written form, so the Edges case can use it both in its input and in
    // its expected output.
    const std::string h64 = histogram(64);
    struct Case { std::string text; std::string result; };
    // The `kind` tag sits among the fields of its variant and may come after them. In the array
    // form the tag is not counted: ["TextIndex",10,200] has length 2, and one element too many
    // gives length 4 with a different message. Several VectorGraph cases leave out most fields and
    // still expect the range or type error, because a bad value is reported before missing fields
    // are looked for. An integer `alpha` of 1 is written as 1.0.
    const Case cases[] = {
        {R"({"tombstone_count":3,"kind":"Nodes"})", R"({"kind":"Nodes","tombstone_count":3})"},
        {R"({"kind":"Nodes"})", "missing field `tombstone_count`"},
        {R"({"tombstone_count":3})", "missing field `kind`"},
        {R"({"kind":"Nodes","kind":"Nodes","tombstone_count":3})", "duplicate field `kind`"},
        {R"({"kind":"Nodes","tombstone_count":3,"tombstone_count":4})", "duplicate field `tombstone_count`"},
        {R"({"kind":"Edges","key_count":1,"tombstone_count":0,"degree_histogram":)" + h64 + R"(,"dim":4})",
         R"({"kind":"Edges","key_count":1,"tombstone_count":0,"degree_histogram":)" + h64 + "}"},
        {R"({"kind":"Edges","key_count":1,"tombstone_count":0})", "missing field `degree_histogram`"},
        {R"({"kind":"Vector"})", "unknown variant `Vector`, expected one of `Nodes`, `Edges`, `VectorGraph`, `TextIndex`"},
        {R"({"kind":"edges"})", "unknown variant `edges`, expected one of `Nodes`, `Edges`, `VectorGraph`, `TextIndex`"},
        {R"({"kind":7})", "invalid type: integer `7`, expected variant identifier"},
        {R"(["TextIndex",10,200,5000])", R"({"kind":"TextIndex","doc_count":10,"term_count":200,"total_len":5000})"},
        {R"(["TextIndex",10,200])", "invalid length 2, expected struct variant KindSpecificStats::TextIndex with 3 elements"},
        {R"(["TextIndex",10,200,5000,1])", "invalid length 4, expected 3 elements in sequence"},
        {R"([])", "missing field `kind`"},
        {R"(null)", "invalid type: null, expected internally tagged enum KindSpecificStats"},
        {R"({"kind":"VectorGraph","dim":4294967295,"metric":"cosine","point_count":1,"r":2,"l_build":3,"alpha":1,"entry_medoid":0})",
         R"({"kind":"VectorGraph","dim":4294967295,"metric":"cosine","point_count":1,"r":2,"l_build":3,"alpha":1.0,"entry_medoid":0})"},
        {R"({"kind":"VectorGraph","dim":1,"metric":"dot","point_count":1,"r":2,"l_build":3,"alpha":1.2,"entry_medoid":9})",
         R"({"kind":"VectorGraph","dim":1,"metric":"dot","point_count":1,"r":2,"l_build":3,"alpha":1.2,"entry_medoid":9})"},
        {R"({"kind":"VectorGraph","dim":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"kind":"VectorGraph","dim":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"kind":"VectorGraph","entry_medoid":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"kind":"TextIndex","doc_count":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"kind":"VectorGraph","dim":1,"metric":5})", "invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rewrite<KindSpecificStats>(c.text), c.result) << c.text;
    }
}

TEST(TableStats, DegreeHistogramCounts) {
    struct Case { std::string text; std::string message; };
    // The case with 63 entries and 4294967296 in front breaks two rules at once, and the element
    // error wins, so elements are checked before the length of 64 is.
    const Case cases[] = {
        {histogram(64), "ok"},
        {histogram(63), "DegreeHistogram counts must have 64 entries, got 63"},
        {histogram(65), "DegreeHistogram counts must have 64 entries, got 65"},
        {R"({"counts":)" + counts(63, "4294967296") + R"(,"max_degree":1,"sum_degree":2})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"counts":)" + counts(64) + R"(,"max_degree":1})", "missing field `sum_degree`"},
        {"[" + counts(64) + ",1,2]", "ok"},
        {"[" + counts(64) + ",1]", "invalid length 2, expected struct DegreeHistogram with 3 elements"},
        {R"({"counts":null,"max_degree":1,"sum_degree":2})", "invalid type: null, expected a sequence"},
    };
    // For text that reads without error the helper gives "ok", which lets valid and refused inputs
    // share one table.
    for (const auto& c : cases) EXPECT_EQ(read_error<DegreeHistogram>(c.text), c.message) << c.text;
}

// Equality of statistics and descriptor lists is exact and ordered.
TEST(TableStats, EqualityRules) {
    const double nan = std::nan("");
    // Leaves everything but the name and `min` at fixed values, so two results can differ only in
    // those.
    auto col = [](std::string name, std::optional<StatScalar> min) {
        return PropertyColumnStats{std::move(name), 0, std::move(min), std::nullopt, std::nullopt};
    };
    // Starts as an Int64 zero and then has only `kind` and `f` overwritten, which makes the NaN
    // the sole reason for two copies to differ.
    StatScalar nan64 = StatScalar::int64(0);
    nan64.kind = StatScalar::Kind::Float64;
    nan64.f = nan;
    struct Case { const char* what; bool equal; bool actual; };
    // The kind takes part in equality: int32(5) and date32(5) hold the same number and still
    // differ. Floats follow IEEE comparison, so 0.0 equals -0.0 and NaN equals nothing. An absent
    // optional differs from a present one even when the present value is false or an empty string.
    const Case cases[] = {
        {"swapped order", false,
         std::vector{col("a", {}), col("b", {})} == std::vector{col("b", {}), col("a", {})}},
        {"same order", true, std::vector{col("a", {}), col("b", {})} == std::vector{col("a", {}), col("b", {})}},
        {"nan min", false, col("a", nan64) == col("a", nan64)},
        {"zero signs", true, col("a", StatScalar::float32(0.0f)) == col("a", StatScalar::float32(-0.0f))},
        {"f32 vs f64", false, col("a", StatScalar::float32(1.0f)) == col("a", StatScalar::float64(1.0))},
        {"int32 vs int64", false, col("a", StatScalar::int32(5)) == col("a", StatScalar::int64(5))},
        {"int32 vs date32", false, col("a", StatScalar::int32(5)) == col("a", StatScalar::date32(5))},
        {"utf8 vs large", false, col("a", StatScalar::utf8("x")) == col("a", StatScalar::large_utf8("x"))},
        {"absent vs present", false, col("a", std::nullopt) == col("a", StatScalar::boolean(false))},
        {"ndv absent vs empty", false,
         PropertyColumnStats{"a", 0, {}, {}, std::nullopt} == PropertyColumnStats{"a", 0, {}, {}, std::string()}},
        {"mixed_type_complete", false,
         EqualityIndexDescriptor{"p", "x", 1, 1, EqualityKeyEncoding::ScalarV1, true, SidecarFormat::PagedV1, std::nullopt, false} ==
             EqualityIndexDescriptor{"p", "x", 1, 1, EqualityKeyEncoding::ScalarV1, false, SidecarFormat::PagedV1, std::nullopt, false}},
        {"paged absent vs present", false,
         UniquePropertyIndexDescriptor{"p", "x", 1, 1, SidecarFormat::Legacy, std::nullopt, false} ==
             UniquePropertyIndexDescriptor{"p", "x", 1, 1, SidecarFormat::Legacy, PagedPropertyIndexDescriptor{"y", 0}, false}},
        {"nan alpha", false,
         KindSpecificStats{VectorGraphStats{1, "cosine", 1, 1, 1, std::numeric_limits<float>::quiet_NaN(), 0}} ==
             KindSpecificStats{VectorGraphStats{1, "cosine", 1, 1, 1, std::numeric_limits<float>::quiet_NaN(), 0}}},
        {"nodes vs text", false, KindSpecificStats{NodesStats{0}} == KindSpecificStats{TextIndexStats{}}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.equal) << c.what;

    // Two descriptors differing only in a NaN alpha of their statistics are not equal.
    SstDescriptor a = manifest_test::full_manifest().ssts[3];
    // std::get throws unless the fixture's fourth descriptor holds VectorGraphStats, so this test
    // depends on the order of that list.
    std::get<VectorGraphStats>(a.kind_specific.value).alpha = std::numeric_limits<float>::quiet_NaN();
    // Copied after the NaN is set, so the two agree in every field and only the NaN can make them
    // unequal.
    SstDescriptor b = a;
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace korvel
