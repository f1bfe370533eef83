/*
 * Pins down the JSON text of the manifest's descriptors, both what is accepted and the exact text
 * written back. Most cases are tables that pair an input with either its rewritten form or its
 * error message, so one string comparison covers success and failure. Reading is more lenient than
 * writing: several spellings are accepted, but each value has one written form.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "manifest_fixtures.h"

namespace korvel {
namespace {

using manifest_test::read;
using manifest_test::read_error;
using manifest_test::rewrite;
using manifest_test::write;


TEST(WalSegmentDescriptor, DigestIsLeftOutOnlyWhenAbsent) {
    struct Case { std::string text; std::string result; };
    // A null digest counts as absent, but 0 is a real digest and is kept. Fields may come in any
    // order and are written in a fixed one. A list is read by position and may leave out the
    // trailing digest, so three elements pass and two do not.
    const Case cases[] = {
        {R"({"seq":1,"path":"w/1.wal","last_lsn":5})", R"({"seq":1,"path":"w/1.wal","last_lsn":5})"},
        {R"({"seq":1,"path":"w/1.wal","last_lsn":5,"xxh3":null})", R"({"seq":1,"path":"w/1.wal","last_lsn":5})"},
        {R"({"seq":1,"path":"w/1.wal","last_lsn":5,"xxh3":0})", R"({"seq":1,"path":"w/1.wal","last_lsn":5,"xxh3":0})"},
        {R"({"xxh3":18446744073709551614,"last_lsn":5,"path":"w","seq":1})", R"({"seq":1,"path":"w","last_lsn":5,"xxh3":18446744073709551614})"},
        {R"([1,"w",5])", R"({"seq":1,"path":"w","last_lsn":5})"},
        {R"([1,"w"])", "invalid length 2, expected struct WalSegmentDescriptor with 4 elements"},
        {R"({"seq":1,"path":"w/1.wal"})", "missing field `last_lsn`"},
        {R"({"seq":1,"path":null,"last_lsn":5})", "invalid type: null, expected a string"},
        {R"({"seq":"1","path":"w","last_lsn":5})", "invalid type: string \"1\", expected u64"},
    };
    for (const auto& c : cases) EXPECT_EQ(rewrite<WalSegmentDescriptor>(c.text), c.result) << c.text;
}

// An id is a position, so repeated names must survive a round trip or later ids would shift.
// Looking up A gives its first position, 0, while id 2 still names A. Interning B finds 1, and the
// new name C takes the next free position, 3.
TEST(LabelDict, RepeatedNamesKeepTheirPositions) {
    auto dict = read<LabelDict>(R"(["A","B","A"])");
    ASSERT_TRUE(dict.ok());
    EXPECT_EQ(dict->size(), 3u);
    EXPECT_EQ(*dict->id_of("A"), 0u);
    EXPECT_EQ(*dict->id_of("B"), 1u);
    EXPECT_FALSE(dict->id_of("C").has_value());
    EXPECT_EQ(*dict->name_of(2), "A");
    EXPECT_EQ(dict->name_of(3), nullptr);
    EXPECT_EQ(write(*dict), R"(["A","B","A"])");
    EXPECT_EQ(dict->intern("B"), 1u);
    EXPECT_EQ(dict->intern("C"), 3u);
    EXPECT_EQ(*dict->id_of("C"), 3u);
    EXPECT_EQ(write(LabelDict{}), "[]");
    EXPECT_EQ(read_error<LabelDict>(R"(["A",1])"), "invalid type: integer `1`, expected a string");
    EXPECT_EQ(read_error<LabelDict>("null"), "invalid type: null, expected a sequence");
}

TEST(VectorIndexDescriptor, ReadingRules) {
    // Has no opening brace and ends right after the alpha key, so each case supplies the brace,
    // the value and the rest.
    const std::string base = R"("name":"i","label":"L","property":"p","dim":3,"metric":"cosine","r":32,"l_build":64,"alpha":)";
    struct Case { std::string text; std::string result; };
    // Quantization may be missing, a string, or an object with one null member, and is always
    // written as a string. Whole alphas gain a decimal point, so 1 becomes 1.0. Values are checked
    // as they are read, so a bad dim or metric is reported before the missing fields. 4294967296
    // is one more than a u32 holds.
    const Case cases[] = {
        {"{" + base + "1.2}", "{" + base + R"(1.2,"quantization":"none"})"},
        {"{" + base + R"(1,"quantization":"int8"})", "{" + base + R"(1.0,"quantization":"int8"})"},
        {"{" + base + R"(3,"quantization":{"int8":null}})", "{" + base + R"(3.0,"quantization":"int8"})"},
        {"{" + base + "1e-7}", "{" + base + R"(1e-7,"quantization":"none"})"},
        // The largest single-precision value: its shortest text lies just above it and must
        // narrow back to it, not to an infinity.
        {"{" + base + "3.4028235e+38}", "{" + base + R"(3.4028235e+38,"quantization":"none"})"},
        {"{" + base + "-1e-45}", "{" + base + R"(-1e-45,"quantization":"none"})"},
        {"{" + base + R"(1.2,"quantization":"INT8"})", "unknown variant `INT8`, expected `none` or `int8`"},
        {"{" + base + "null}", "invalid type: null, expected f32"},
        {R"({"metric":"Dot"})", "unknown variant `Dot`, expected one of `cosine`, `dot`, `euclidean`"},
        {R"({"dim":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"r":-1})", "invalid value: integer `-1`, expected usize"},
        {R"({"name":"i","label":"L","property":"p","dim":3,"metric":"dot","r":1,"l_build":1})", "missing field `alpha`"},
        {R"(["i","L","p",3,"euclidean",1,2,0.5])", R"({"name":"i","label":"L","property":"p","dim":3,"metric":"euclidean","r":1,"l_build":2,"alpha":0.5,"quantization":"none"})"},
        {R"(["i","L","p",3,"euclidean",1,2])", "invalid length 7, expected struct VectorIndexDescriptor with 9 elements"},
    };
    for (const auto& c : cases) EXPECT_EQ(rewrite<VectorIndexDescriptor>(c.text), c.result) << c.text;

    // A huge alpha narrows to infinity on reading; such a manifest is refused when written.
    auto huge = read<VectorIndexDescriptor>("{" + base + "1e300}");
    ASSERT_TRUE(huge.ok());
    EXPECT_TRUE(std::isinf(huge->alpha));
    Manifest m;
    m.vector_indexes.push_back(*huge);
    // JSON has no infinity, so one such index makes the whole manifest fail to write.
    EXPECT_FALSE(m.to_json().ok());
}

TEST(TextIndexDescriptor, TextsAndLists) {
    TextIndexDescriptor d{"q\"t\tx\x01\xc3\xa9/", "L", {}};
    const std::string text = write(d);
    EXPECT_EQ(text, "{\"name\":\"q\\\"t\\tx\\u0001\xc3\xa9/\",\"label\":\"L\",\"properties\":[]}");
    EXPECT_EQ(*read<TextIndexDescriptor>(text), d);
    EXPECT_EQ(read_error<TextIndexDescriptor>(R"({"name":"n","label":"L"})"), "missing field `properties`");
    // Whitespace around the value is ignored, an escaped é comes back as raw UTF-8, and the
    // properties keep their order instead of being sorted.
    EXPECT_EQ(rewrite<TextIndexDescriptor>(" {\"name\":\"n\\u00e9\\n\",\"label\":\"L\",\"properties\":[\"b\",\"a\"]}\n\t "),
              "{\"name\":\"n\xc3\xa9\\n\",\"label\":\"L\",\"properties\":[\"b\",\"a\"]}");
    EXPECT_EQ(read_error<TextIndexDescriptor>(R"({"name":"n","label":"L","properties":[]}})"), "trailing characters");
}

TEST(ManifestJson, UuidTextForms) {
    const std::string canonical = "\"01890a5d-ac96-774b-bcce-b302099a8057\"";
    struct Case { std::string text; std::string result; };
    // Upper case digits, no hyphens, braces around the hyphenated form and a lower case urn prefix
    // are all read and written in one form. Braces without hyphens, an upper case prefix and a
    // missing digit are refused.
    const Case cases[] = {
        {"\"01890A5D-AC96-774B-BCCE-B302099A8057\"", canonical},
        {"\"01890a5dac96774bbcceb302099a8057\"", canonical},
        {"\"{01890a5d-ac96-774b-bcce-b302099a8057}\"", canonical},
        {"\"urn:uuid:01890a5d-ac96-774b-bcce-b302099a8057\"", canonical},
        {"\"{01890a5dac96774bbcceb302099a8057}\"", "UUID parsing failed: "},
        {"\"URN:UUID:01890a5d-ac96-774b-bcce-b302099a8057\"", "UUID parsing failed: "},
        {"\"01890a5d-ac96-774b-bcce-b302099a805\"", "UUID parsing failed: "},
        {"17", "invalid type: integer `17`, expected a UUID string"},
    };
    for (const auto& c : cases) {
        json::Reader r(c.text);
        auto id = manifest_json::read_uuid(r);
        if (id) {
            std::string out;
            json::Writer w(out);
            manifest_json::write_uuid(w, *id);
            EXPECT_EQ(out, c.result) << c.text;
        } else {
            // Only the start of the message is compared, so the table can leave out the parser's
            // detail after the colon.
            EXPECT_EQ(id.error().message.substr(0, c.result.size()), c.result) << c.text;
        }
    }
}

}  // namespace
}  // namespace korvel
