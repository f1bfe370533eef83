/*
 * Pins the JSON form of SstDescriptor and of the smaller descriptors around it, such as bloom
 * filters, property indexes, label indexes and node locators. One small node table exists twice,
 * as text from required_members and as a value from bare_node_table, and the two must be changed
 * together. The tests cut, extend or replace parts of that text so that each input breaks or bends
 * one rule, then compare the value or the full error message. Key bounds get a test of their own
 * that drives the JSON reader and writer directly.
 */
#include "storage/manifest/sst_descriptor.h"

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

// Sixteen bytes are 128 bits, which take 22 base64 symbols of 6 bits, and two padding signs bring
// the length to 24. The symbol A stands for six zero bits.
const std::string kZeroKey = std::string(22, 'A') + "==";

// The fifteen required members of a node table, in writing order, without braces.
std::string required_members(std::string_view created_at = "2026-01-02T03:04:05Z") {
    // Other tests depend on this layout. The id and kind come first, so cutting from scope onward
    // removes both, and kind_specific comes last, so it can be cut off the end. The property_stats
    // member is left out because it has a default.
    return R"("id":"01890a5d-ac96-774b-bcce-b302099a8057","kind":"Nodes","scope":"Person",)"
           R"("level":0,"path":"sst/level0/n.parquet","size_bytes":10,"row_count":2,"created_at":")" +
           std::string(created_at) + R"(","min_key":")" + kZeroKey + R"(","max_key":")" + kZeroKey +
           R"(","min_lsn":1,"max_lsn":2,"schema_version_min":0,"schema_version_max":0,)"
           R"("kind_specific":{"kind":"Nodes","tombstone_count":0})";
}

// The value that required_members describes. Kind, level, key bounds and schema versions are not
// set here, so the comparisons also rely on the defaults of SstDescriptor: Nodes, zero bounds and
// zero numbers.
SstDescriptor bare_node_table() {
    SstDescriptor d;
    d.id = *uuid::parse("01890a5d-ac96-774b-bcce-b302099a8057");
    d.scope = "Person";
    d.path = "sst/level0/n.parquet";
    d.size_bytes = 10;
    d.row_count = 2;
    d.created_at = Timestamp::from_civil(2026, 1, 2, 3, 4, 5);
    d.min_lsn = 1;
    d.max_lsn = 2;
    return d;
}

TEST(SstDescriptor, BareNodeTableTextAndDefaults) {
    // The writer puts out all 22 members even for a bare table: empty lists as [] and absent
    // optional objects as null.
    const SstDescriptor d = bare_node_table();
    const std::string text = write(d);
    EXPECT_EQ(text,
              R"({"id":"01890a5d-ac96-774b-bcce-b302099a8057","kind":"Nodes","scope":"Person",)"
              R"("level":0,"path":"sst/level0/n.parquet","size_bytes":10,"row_count":2,)"
              R"("created_at":"2026-01-02T03:04:05Z","min_key":"AAAAAAAAAAAAAAAAAAAAAA==",)"
              R"("max_key":"AAAAAAAAAAAAAAAAAAAAAA==","min_lsn":1,"max_lsn":2,"schema_version_min":0,)"
              R"("schema_version_max":0,"property_stats":[],"kind_specific":{"kind":"Nodes","tombstone_count":0},)"
              R"("bloom":null,"unique_property_indices":[],"equality_property_indices":[],)"
              R"("label_index":null,"node_locator":null,"per_label_property_stats":[]})");
    EXPECT_EQ(*read<SstDescriptor>(text), d);
    // The seven defaulted members may be left out, or given as null where they are optional.
    EXPECT_EQ(*read<SstDescriptor>("{" + required_members() + "}"), d);
    // Here property_pages and comment are unknown members and are skipped with their nested
    // values. The name property_pages has a meaning only inside a node locator, not at this level.
    EXPECT_EQ(*read<SstDescriptor>("{" + required_members() +
                                   R"(,"bloom":null,"label_index":null,"node_locator":null,"property_pages":{"x":1},"comment":{"a":[{}]}})"),
              d);
}

TEST(SstDescriptor, FullDescriptorsRoundTrip) {
    // The fixture descriptors fill in more than the bare table does, so optional parts are covered
    // in both directions.
    for (const auto& d : manifest_test::full_manifest().ssts) {
        const std::string text = write(d);
        auto back = read<SstDescriptor>(text);
        ASSERT_TRUE(back.ok()) << back.error().message;
        EXPECT_EQ(*back, d);
        // A second write must repeat the first one exactly, so reading and writing again never
        // drifts.
        EXPECT_EQ(write(*back), text);
    }
}

// Covers refusals first, then two edits of a valid text that need more than a table row.
TEST(SstDescriptor, ReadingRules) {
    const std::string req = required_members();
    struct Case { std::string text; std::string message; };
    // The lists may be absent but not null, unlike the optional objects. A repeated member is an
    // error even when both values are null. When several members are missing, the first in writing
    // order is named: without id and kind the message speaks of id. A bad value is reported at
    // once, so those rows need no other members. The position in the UUID message counts from 1,
    // and the g is the 36th and last character. A timestamp without an offset ends too early.
    const Case cases[] = {
        {"{" + req + R"(,"property_stats":null})", "invalid type: null, expected a sequence"},
        {"{" + req + R"(,"unique_property_indices":null})", "invalid type: null, expected a sequence"},
        {"{" + req + R"(,"path":"again"})", "duplicate field `path`"},
        {"{" + req + R"(,"bloom":null,"bloom":null})", "duplicate field `bloom`"},
        {R"({"scope":"x"})", "missing field `id`"},
        {"{" + req.substr(req.find("\"scope\"")) + "}", "missing field `id`"},
        {"{" + std::string(R"("id":"01890a5d-ac96-774b-bcce-b302099a8057","kind":"Nodes","level":0})"), "missing field `scope`"},
        {"{" + req.substr(0, req.find(",\"kind_specific\"")) + "}", "missing field `kind_specific`"},
        {R"({"kind":"nodes"})", "unknown variant `nodes`, expected one of `Nodes`, `EdgesFwd`, `EdgesInv`, `VectorGraph`, `TextIndex`"},
        {R"({"kind":"Edges"})", "unknown variant `Edges`, expected one of `Nodes`, `EdgesFwd`, `EdgesInv`, `VectorGraph`, `TextIndex`"},
        {R"({"id":"01890a5d-ac96-774b-bcce-b302099a805g"})", "UUID parsing failed: invalid character: found `g` at 36"},
        {R"({"level":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"created_at":"2026-01-02T03:04:05"})", "premature end of input"},
        {R"("descriptor")", "invalid type: string \"descriptor\", expected struct SstDescriptor"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error<SstDescriptor>(c.text), c.message) << c.text;

    // The kind also reads in the single-key object form.
    auto braced = read<SstDescriptor>("{" + req + "}");
    std::string with_object_kind = "{" + req + "}";
    // The length 7 covers Nodes with its two quotes. The search stops at the first match, which is
    // the outer kind, so the kind inside kind_specific stays a plain string.
    with_object_kind.replace(with_object_kind.find(R"("Nodes")"), 7, R"({"Nodes":null})");
    EXPECT_EQ(*read<SstDescriptor>(with_object_kind), *braced);
    // Without the created_at member at all.
    std::string no_time = "{" + req + "}";
    // The erased length comes from the whole member with its trailing comma, so the remaining text
    // is still valid JSON. The literal has to match the default argument of required_members.
    no_time.erase(no_time.find(R"("created_at")"), std::string(R"("created_at":"2026-01-02T03:04:05Z",)").size());
    EXPECT_EQ(read_error<SstDescriptor>(no_time), "missing field `created_at`");
}

TEST(SstDescriptor, LevelBoundsAndTimestampOffsets) {
    // Local time 05:04:05.0015 at offset +02:00 is 03:04:05.0015 in UTC. Only the instant is kept,
    // not the offset.
    std::string text = "{" + required_members("2026-01-02T05:04:05.0015+02:00") + "}";
    // The length 9 is that of "level":0 with its quotes. The new value is the largest u32.
    text.replace(text.find(R"("level":0)"), 9, R"("level":4294967295)");
    auto d = read<SstDescriptor>(text);
    ASSERT_TRUE(d.ok()) << d.error().message;
    EXPECT_EQ(d->level, 4294967295u);
    // The last argument is in nanoseconds: 0.0015 s is 1,500,000 ns.
    EXPECT_EQ(d->created_at, Timestamp::from_civil(2026, 1, 2, 3, 4, 5, 1'500'000));
    // The fraction is written with six digits, as .001500, while the whole-second time in the bare
    // table has no fraction at all.
    EXPECT_NE(write(*d).find(R"("created_at":"2026-01-02T03:04:05.001500Z")"), std::string::npos);
}

// In array form the members go by position, so a default can be used only from some point up to
// the end.
TEST(SstDescriptor, ArrayForm) {
    const SstDescriptor d = bare_node_table();
    // The sixteen values run up to kind_specific, the last required member. The empty
    // property_stats list has to be given here, although an object may omit it, because a required
    // member follows it.
    std::vector<std::string> values = {
        R"("01890a5d-ac96-774b-bcce-b302099a8057")", R"("Nodes")", R"("Person")", "0",
        R"("sst/level0/n.parquet")", "10", "2", R"("2026-01-02T03:04:05Z")", "\"" + kZeroKey + "\"",
        "\"" + kZeroKey + "\"", "1", "2", "0", "0", "[]", R"({"kind":"Nodes","tombstone_count":0})"};
    // Joins the first n values, so each test length is a true prefix of the same record.
    auto array_of = [&](size_t n) {
        std::string s = "[";
        for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + values[i];
        return s + "]";
    };
    // Sixteen values are enough, and the six members after them take their defaults. With fifteen,
    // kind_specific is missing and the error gives the number of values found.
    EXPECT_EQ(*read<SstDescriptor>(array_of(16)), d);
    EXPECT_EQ(read_error<SstDescriptor>(array_of(15)),
              "invalid length 15, expected struct SstDescriptor with 22 elements");
    EXPECT_EQ(read_error<SstDescriptor>(array_of(3)),
              "invalid length 3, expected struct SstDescriptor with 22 elements");
    // Takes off the closing bracket and adds the six defaulted members, which makes the full 22.
    // The last check adds one more value in the same way, and that one is refused.
    std::string full = array_of(16);
    full.pop_back();
    full += R"(,null,[],[],null,null,[]])";
    EXPECT_EQ(*read<SstDescriptor>(full), d);
    full.pop_back();
    EXPECT_EQ(read_error<SstDescriptor>(full + ",1]"), "trailing characters");
}

// A key bound must be strict padded base64 and decode to exactly 16 bytes. Decoding errors carry
// the "base64 decode:" prefix, and the size is checked only on text that decodes.
TEST(SstDescriptor, KeyBoundsInBase64) {
    struct Case { std::string text; std::string result; };  // hex of the key, or the error
    // For sixteen 0xff bytes, 21 symbols of / carry 126 one bits, and the last two become 110000,
    // the symbol w. The four spare bits must be zero, so B (000001) is refused as last symbol,
    // named by its character code 66. By length, 16 symbols give 12 bytes, 20 give 15, and 24 with
    // one padding sign give 17. A length of 21 leaves one symbol over, which cannot form a byte.
    const Case cases[] = {
        {kZeroKey, "00000000000000000000000000000000"},
        {std::string(21, '/') + "w==", "ffffffffffffffffffffffffffffffff"},
        {"AAECAwQFBgcICQoLDA0ODw==", "000102030405060708090a0b0c0d0e0f"},
        {std::string(22, 'A'), "base64 decode: Invalid padding"},
        {std::string(21, 'A') + "B==", "base64 decode: Invalid last symbol 66, offset 21."},
        {std::string(16, 'A'), "expected 16 bytes, got 12"},
        {"", "expected 16 bytes, got 0"},
        {"AAAA", "expected 16 bytes, got 3"},
        {std::string(20, 'A') + "AAA=", "expected 16 bytes, got 17"},
        {std::string(20, 'A'), "expected 16 bytes, got 15"},
        {std::string(21, 'A') + "*==", "base64 decode: Invalid symbol 42, offset 21."},
        {std::string(21, 'A'), "base64 decode: Invalid input length: 21"},
    };
    for (const auto& c : cases) {
        const std::string doc = "\"" + c.text + "\"";
        json::Reader r(doc);
        auto k = manifest_json::key_from_base64(r);
        std::string got;
        if (k) {
            static const char* hex = "0123456789abcdef";
            // The braces build a string of two characters, high half of the byte first. With
            // parentheses the two values would be taken as a count and a fill character.
            for (uint8_t b : k->bytes) got += std::string{hex[b >> 4], hex[b & 15]};
        } else {
            got = k.error().message;
        }
        EXPECT_EQ(got, c.result) << c.text;
    }
    // A number is refused before decoding starts, and the message asks for a base64 string instead
    // of a plain one.
    json::Reader not_string("16");
    EXPECT_EQ(manifest_json::key_from_base64(not_string).error().message,
              "invalid type: integer `16`, expected a base64 string");
    std::string out;
    json::Writer w(out);
    // The opposite direction: a key of 0xff bytes must give the same padded text that the table
    // above decodes.
    manifest_json::key_to_base64(w, manifest_test::key(0xff));
    EXPECT_EQ(out, "\"" + std::string(21, '/') + "w==\"");
}

// The record type changes from row to row, so each case carries a function that does the reading,
// plus a short name to show on failure.
TEST(SideObjects, ReadingRules) {
    struct Case { std::string what; std::function<std::string()> run; std::string result; };
    const std::string max = "18446744073709551615";
    // Sizes differ in width: a bloom size stops at u32, but an index size of 4294967296 is
    // accepted. Format and paged are read independently, so paged_v1 with paged null passes. Label
    // pairs stay as given, with label 3 twice and label_count 0 left alone. A pair that is too
    // short reports its length, one that is too long reports trailing characters. Braces around an
    // id without hyphens are refused, though braces around the hyphenated form are read elsewhere.
    const Case cases[] = {
        {"bloom digest", [&] { auto b = read<BloomDescriptor>(R"({"path":"p","size_bytes":356,"key_count":1,"bits_per_key":10,"block_count":10,"xxhash3_64":)" + max + "}");
                              // The digest is turned into decimal text because results are
                              // strings. It is the largest u64 and must not lose a digit.
                              return b ? std::to_string(b->xxhash3_64) : b.error().message; }, max},
        {"bloom size beyond u32", [] { return read_error<BloomDescriptor>(R"({"path":"p","size_bytes":4294967296,"key_count":1,"bits_per_key":10,"block_count":10,"xxhash3_64":1})"); },
         "invalid value: integer `4294967296`, expected u32"},
        {"bloom bits beyond u8", [] { return read_error<BloomDescriptor>(R"({"path":"p","size_bytes":1,"key_count":1,"bits_per_key":256,"block_count":10,"xxhash3_64":1})"); },
         "invalid value: integer `256`, expected u8"},
        {"bloom bits as float", [] { return read_error<BloomDescriptor>(R"({"path":"p","size_bytes":1,"key_count":1,"bits_per_key":10.0,"block_count":10,"xxhash3_64":1})"); },
         "invalid type: floating point `10.0`, expected u8"},
        {"bloom missing", [] { return read_error<BloomDescriptor>(R"({"path":"p","size_bytes":1,"key_count":1,"block_count":10,"xxhash3_64":1})"); },
         "missing field `bits_per_key`"},
        {"unique defaults", [] { return rewrite<UniquePropertyIndexDescriptor>(R"({"property":"e","path":"p","size_bytes":4294967296,"entry_count":2})"); },
         R"({"property":"e","path":"p","size_bytes":4294967296,"entry_count":2,"format":"legacy_v0","paged":null,"paged_build_unsupported":false})"},
        {"unique array", [] { return rewrite<UniquePropertyIndexDescriptor>(R"(["e","p",1,2,"paged_v1"])"); },
         R"({"property":"e","path":"p","size_bytes":1,"entry_count":2,"format":"paged_v1","paged":null,"paged_build_unsupported":false})"},
        {"equality defaults", [] { return rewrite<EqualityIndexDescriptor>(R"({"property":"e","path":"p","size_bytes":1,"distinct_values":2,"paged":{"path":"q","size_bytes":3}})"); },
         R"({"property":"e","path":"p","size_bytes":1,"distinct_values":2,"key_encoding":"string_v0","mixed_type_complete":false,"format":"legacy_v0","paged":{"path":"q","size_bytes":3},"paged_build_unsupported":false})"},
        {"equality missing", [] { return read_error<EqualityIndexDescriptor>(R"({"property":"e","path":"p","size_bytes":1})"); },
         "missing field `distinct_values`"},
        {"key encoding", [] { return read_error<EqualityIndexDescriptor>(R"({"key_encoding":"scalar_v2"})"); },
         "unknown variant `scalar_v2`, expected `string_v0` or `scalar_v1`"},
        {"format", [] { return read_error<UniquePropertyIndexDescriptor>(R"({"format":"paged_v2"})"); },
         "unknown variant `paged_v2`, expected `legacy_v0` or `paged_v1`"},
        {"paged missing size", [] { return read_error<EqualityIndexDescriptor>(R"({"paged":{"path":"q"}})"); },
         "missing field `size_bytes`"},
        {"label index defaults", [] { return rewrite<LabelIndexDescriptor>(R"({"path":"p","size_bytes":1,"label_count":0,"posting_count":0})"); },
         R"({"path":"p","size_bytes":1,"label_count":0,"posting_count":0,"format":"legacy_v0","per_label_counts":[]})"},
        {"label pairs kept", [] { return rewrite<LabelIndexDescriptor>(R"({"path":"p","size_bytes":1,"label_count":0,"posting_count":0,"per_label_counts":[[3,10],[3,5]]})"); },
         R"({"path":"p","size_bytes":1,"label_count":0,"posting_count":0,"format":"legacy_v0","per_label_counts":[[3,10],[3,5]]})"},
        {"label pair short", [] { return read_error<LabelIndexDescriptor>(R"({"per_label_counts":[[3]]})"); },
         "invalid length 1, expected a tuple of size 2"},
        {"label pair empty", [] { return read_error<LabelIndexDescriptor>(R"({"per_label_counts":[[]]})"); },
         "invalid length 0, expected a tuple of size 2"},
        {"label pair long", [] { return read_error<LabelIndexDescriptor>(R"({"per_label_counts":[[1,2,3]]})"); },
         "trailing characters"},
        {"label id range", [] { return read_error<LabelIndexDescriptor>(R"({"per_label_counts":[[4294967296,1]]})"); },
         "invalid value: integer `4294967296`, expected u32"},
        {"label pairs null", [] { return read_error<LabelIndexDescriptor>(R"({"per_label_counts":null})"); },
         "invalid type: null, expected a sequence"},
        {"locator pages null", [] { auto l = read<NodeLocatorDescriptor>(R"({"path":"p","size_bytes":1,"entry_count":2,"property_pages":null})");
                                    // Looks at the optional itself: null must leave it empty, not
                                    // holding a default page record. The next case expects the
                                    // same when the member is absent.
                                    return l ? std::string(l->property_pages ? "pages" : "none") : l.error().message; }, "none"},
        {"locator pages absent", [] { auto l = read<NodeLocatorDescriptor>(R"({"path":"p","size_bytes":1,"entry_count":2})");
                                      return l ? std::string(l->property_pages ? "pages" : "none") : l.error().message; }, "none"},
        {"pages missing digest", [] { return read_error<NodeLocatorDescriptor>(
            R"({"path":"p","size_bytes":1,"entry_count":2,"property_pages":{"id":"00000000-0000-0000-0000-000000000000","parent_sst_id":"00000000-0000-0000-0000-000000000000","path":"q","size_bytes":1,"format_version":1,"node_count":1,"cell_count":1,"property_count":1,"page_count":1}})"); },
         "missing field `content_xxh3`"},
        {"pages version range", [] { return read_error<NodePropertyPagesDescriptor>(R"({"format_version":65536})"); },
         "invalid value: integer `65536`, expected u16"},
        {"pages parent id", [] { return read_error<NodePropertyPagesDescriptor>(R"({"parent_sst_id":"{00000000000000000000000000000000}"})"); },
         "UUID parsing failed: invalid character: found `{` at 1"},
    };
    // The reading happens here, when run is called, so a failure is reported with the name of its
    // case.
    for (const auto& c : cases) EXPECT_EQ(c.run(), c.result) << c.what;
}

}  // namespace
}  // namespace korvel
