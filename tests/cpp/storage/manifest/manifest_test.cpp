/*
 * Checks how a manifest and the pointer to it are turned into JSON and back: the exact bytes
 * written, the exact messages for refused input, and the refusal to write what could not be read
 * again. Case tables pair an input with its expected text or message, and a loop runs them. The
 * kept-text tests pass one WalListText or SstListText through a sequence of lists and compare each
 * result with a plain to_json() of the same manifest, so the order of their steps matters. Several
 * tests index into full_manifest() by position and depend on its layout.
 */
#include "storage/manifest/manifest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "manifest_fixtures.h"

namespace korvel {
namespace {

using manifest_test::full_manifest;
using manifest_test::read_error;

// What a default-constructed Manifest must produce, byte for byte, so key order counts. Empty
// lists are written out and not omitted.
constexpr std::string_view kEmptyManifest =
    R"({"version":0,"epoch":0,"writer_id":"00000000-0000-0000-0000-000000000000",)"
    R"("created_at":"1970-01-01T00:00:00Z","schema":{"version":0,"labels":{},"edge_types":{},)"
    R"("constraints":[]},"ssts":[],"wal_segments":[],"label_dict":[],"vector_indexes":[],)"
    R"("text_indexes":[],"search_index_builds":[],"search_lsm":[]})";

// The five root keys a reader insists on. The schema's constraints and the seven root lists are
// left out and must read as empty.
constexpr std::string_view kRequiredOnly =
    R"({"version":0,"epoch":0,"writer_id":"00000000-0000-0000-0000-000000000000",)"
    R"("created_at":"1970-01-01T00:00:00Z","schema":{"version":0,"labels":{},"edge_types":{}}})";

TEST(ManifestPointer, WritesThreeKeysInOrderAndReadsBack) {
    struct Case { ManifestPointer p; std::string text; };
    // An absent body_blake3 leaves its key out altogether instead of writing null. The third case
    // uses the largest 64-bit version, which a detour through double would round.
    const Case cases[] = {
        {{0, 0, "", std::nullopt}, R"({"version":0,"epoch":0,"manifest_path":""})"},
        {{1, 0, "k", "ab01"}, R"({"version":1,"epoch":0,"manifest_path":"k","body_blake3":"ab01"})"},
        {{std::numeric_limits<uint64_t>::max(), 3, "t/a/manifest/v00000000000000ff.json", std::nullopt},
         R"({"version":18446744073709551615,"epoch":3,"manifest_path":"t/a/manifest/v00000000000000ff.json"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.p.to_json(), c.text);
        auto back = ManifestPointer::from_json(c.text);
        ASSERT_TRUE(back.ok()) << back.error().message;
        EXPECT_EQ(*back, c.p);
    }
}

TEST(ManifestPointer, RefusesMissingNullAndDuplicateKeys) {
    struct Case { std::string text; std::string message; };
    // Accepted and refused inputs share the table, as read_error gives "ok" for a success. An
    // object may list its keys in any order and carry unknown ones. In array form values go by
    // position: three are enough because the fourth is optional, yet the message for two still
    // speaks of 4 elements. Null does not count as missing; it is a type error.
    const Case cases[] = {
        {R"({"version":1,"epoch":2})", "missing field `manifest_path`"},
        {R"({"epoch":2,"manifest_path":"x"})", "missing field `version`"},
        {R"({"version":1,"epoch":null,"manifest_path":"x"})", "invalid type: null, expected u64"},
        {R"({"version":1,"version":1,"epoch":2,"manifest_path":"x"})", "duplicate field `version`"},
        {R"([1,2])", "invalid length 2, expected struct ManifestPointer with 4 elements"},
        {R"([1,2,"x"])", "ok"},
        {R"([1,2,"x","ab"])", "ok"},
        {R"({"version":1,"epoch":2,"manifest_path":"x","body_blake3":1})",
         "invalid type: integer `1`, expected a string"},
        {R"( {"manifest_path":"x","epoch":2,"version":1,"extra":[{"a":[]}]} )", "ok"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_error<ManifestPointer>(c.text), c.message) << c.text;
    }
}

// Ties kEmptyManifest to the default-constructed value in both directions, which lets the
// defaulting test below use that constant as its expected output.
TEST(Manifest, EmptyManifestWritesEveryKey) {
    Manifest m;
    auto text = m.to_json();
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, kEmptyManifest);
    auto back = Manifest::from_json(*text);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, m);
}

TEST(Manifest, FullManifestRoundTripsByteExact) {
    const Manifest m = full_manifest();
    auto text = m.to_json();
    ASSERT_TRUE(text.ok()) << text.error().message;
    auto back = Manifest::from_json(*text);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, m);
    auto again = back->to_json();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *text);
    // Compact: nothing between tokens.
    EXPECT_EQ(text->find('\n'), std::string::npos);
    // This also searches inside string values, so no text in full_manifest() may contain a colon
    // followed by a space.
    EXPECT_EQ(text->find(": "), std::string::npos);
    // A copy is deep and equal; changing it leaves the original alone.
    Manifest copy = m;
    // Needs a first table whose first statistic is named c0 in the fixture. A copy that shared its
    // tables with the original would change m as well, and the next two checks would fail.
    copy.ssts[0].property_stats[0].name = "changed";
    EXPECT_NE(copy, m);
    EXPECT_EQ(m.ssts[0].property_stats[0].name, "c0");
}

TEST(Manifest, DefaultedKeysAndTheArrayForm) {
    // Three spellings of the same default manifest. The array stops after the fifth value, so the
    // remaining seven fields take their defaults. The last text gives the id without hyphens,
    // which is accepted and comes out hyphenated when written again.
    const std::string defaulted_reads[] = {
        std::string(kRequiredOnly),
        // The first five values in array form.
        R"([0,0,"00000000-0000-0000-0000-000000000000","1970-01-01T00:00:00Z",{"version":0,"labels":{},"edge_types":{}}])",
        // An unknown root key is skipped.
        R"({"version":0,"epoch":0,"writer_id":"00000000000000000000000000000000","created_at":"1970-01-01T00:00:00Z","schema":{"version":0,"labels":{},"edge_types":{}},"future":{"a":[1,{"b":null}]}})",
    };
    for (const auto& text : defaulted_reads) {
        auto m = Manifest::from_json(text);
        ASSERT_TRUE(m.ok()) << text << ": " << m.error().message;
        EXPECT_EQ(*m, Manifest{}) << text;
        EXPECT_EQ(*m->to_json(), kEmptyManifest);
    }
}

TEST(Manifest, ReadingRules) {
    const std::string schema = R"({"version":0,"labels":{},"edge_types":{}})";
    // The start of an object body without its brace, lacking epoch and created_at, so that each
    // case can add those two in its own way, wrongly or not at all.
    const std::string head = R"("version":0,"writer_id":"00000000-0000-0000-0000-000000000000","schema":)" + schema;
    struct Case { std::string text; std::string message; };
    // The integer -1 is of the right type with a bad value, whereas 18446744073709551616, one
    // above the 64-bit maximum, is already taken as a floating point number and fails as a type.
    // In array form four values are too few, since the schema in fifth place is required. Thirteen
    // are one more than the record has, and that is reported as trailing characters.
    const Case cases[] = {
        {"{" + head + R"(,"epoch":0})", "missing field `created_at`"},
        {"{" + head + R"(,"epoch":0,"epoch":0,"created_at":"1970-01-01T00:00:00Z"})", "duplicate field `epoch`"},
        {"{" + head + R"(,"epoch":0,"created_at":"1970-01-01T00:00:00Z","ssts":null})", "invalid type: null, expected a sequence"},
        {"{" + head + R"(,"epoch":0,"created_at":"1970-01-01T00:00:00Z","label_dict":null})", "invalid type: null, expected a sequence"},
        {"{" + head + R"(,"epoch":-1,"created_at":"1970-01-01T00:00:00Z"})", "invalid value: integer `-1`, expected u64"},
        {"{" + head + R"(,"epoch":18446744073709551616,"created_at":"1970-01-01T00:00:00Z"})", "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        {"{" + head + R"(,"epoch":0,"created_at":"1970-01-01T00:00:00Z"} x)", "trailing characters"},
        {"{" + head + R"(,"epoch":0,"created_at":"1970-01-01T00:00:00Z","future":[1,})", "expected value"},
        {R"([0,0,"00000000-0000-0000-0000-000000000000","1970-01-01T00:00:00Z"])", "invalid length 4, expected struct Manifest with 12 elements"},
        {R"([0,0,"00000000-0000-0000-0000-000000000000","1970-01-01T00:00:00Z",)" + schema + ",[],[],[],[],[],[],[],[]]", "trailing characters"},
        {R"("manifest")", "invalid type: string \"manifest\", expected struct Manifest"},
    };
    for (const auto& c : cases) {
        auto m = Manifest::from_json(c.text);
        ASSERT_FALSE(m.ok()) << c.text;
        EXPECT_EQ(m.error().message, c.message) << c.text;
        // The error has to carry a position even where no single token is at fault, as with a
        // missing field.
        EXPECT_GT(m.error().line, 0u);
    }
}

TEST(Manifest, VersionsUseTheWholeU64Range) {
    Manifest m;
    // The maximum and the number below it both round to 2^64 as doubles, so this pair would expose
    // a conversion through floating point on either side.
    m.version = std::numeric_limits<uint64_t>::max();
    m.epoch = std::numeric_limits<uint64_t>::max() - 1;
    auto text = *m.to_json();
    EXPECT_NE(text.find(R"("version":18446744073709551615,"epoch":18446744073709551614)"),
              std::string::npos);
    EXPECT_EQ(*Manifest::from_json(text), m);
}

// A manifest that was written must read back: whatever its reader would refuse (non-finite
// floats, reserved property names, texts that are not UTF-8) is refused before writing.
// A writer keeps the text of its last segment list; every later list, however it relates to the
// last one, must give the very bytes of a plain write.
TEST(Manifest, KeptSegmentListTextGivesThePlainBytes) {
    // Odd numbers get a value in the optional last member and even ones none: segment 3 has 21
    // there, segment 4 nothing. Both written forms thus occur within one list.
    auto seg = [](uint64_t seq) {
        return WalSegmentDescriptor{seq, "ns/wal/" + std::to_string(seq) + ".wal", seq * 10,
                                    seq % 2 ? std::optional<uint64_t>(seq * 7) : std::nullopt};
    };
    auto list = [&](std::initializer_list<uint64_t> seqs) {
        std::vector<WalSegmentDescriptor> out;
        for (uint64_t s : seqs) out.push_back(seg(s));
        return out;
    };
    // Differs from {4, 5, 6} only in last_lsn of the middle segment. Number and path are the same,
    // so a comparison of those alone would wrongly reuse the old text.
    auto changed_lsn = list({4, 5, 6});
    changed_lsn[1].last_lsn = 99;
    // Here only the path of the last segment differs, with its sequence number unchanged.
    auto changed_path = list({4, 5, 6});
    changed_path[2].path = "ns/wal/other.wal";
    struct Step { const char* what; std::vector<WalSegmentDescriptor> segments; };
    // Each step is encoded against the text kept from the one before, so moving or removing a step
    // changes what the next one tests. For instance, {3, 4} counts as flushed at the front only
    // because {1, 2, 3, 4} precedes it.
    const std::vector<Step> steps = {
        {"empty", {}},
        {"first", list({1})},
        {"appended", list({1, 2})},
        {"same", list({1, 2})},
        {"two appended", list({1, 2, 3, 4})},
        {"front flushed", list({3, 4})},
        {"appended after flush", list({3, 4, 5})},
        {"all flushed", {}},
        {"new after empty", list({4, 5, 6})},
        {"middle changed", changed_lsn},
        {"last path changed", changed_path},
        {"shortened at the end", list({4})},
    };
    WalListText kept;
    Manifest m = full_manifest();
    for (const auto& step : steps) {
        m.wal_segments = step.segments;
        auto plain = m.to_json();
        auto reused = m.to_json(kept);
        ASSERT_TRUE(plain.ok() && reused.ok()) << step.what;
        EXPECT_EQ(*reused, *plain) << step.what;
        // Equal bytes only show that both writes agree; reading them back shows that they describe
        // the step's segments.
        auto back = Manifest::from_json(*reused);
        ASSERT_TRUE(back.ok()) << step.what;
        EXPECT_EQ(back->wal_segments, step.segments) << step.what;
    }
    // The kept text never lets an unreadable path through.
    m.wal_segments = list({7});
    // The two bytes are an overlong encoding of a slash, which UTF-8 forbids. The kept text still
    // comes from a sound list at this point, so the new segment must be checked in its own right.
    m.wal_segments.mutable_at(0).path += "\xc0\xaf";
    auto refused = m.to_json(kept);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message.find("not valid UTF-8"), std::string::npos);
}

// The lists a writer encodes are usually successors sharing storage with the kept one: grown
// one segment at a time, forked from one base (a retried commit), edited, flushed.
TEST(Manifest, KeptTextFollowsListsSharingStorage) {
    auto seg = [](uint64_t seq) {
        return WalSegmentDescriptor{seq, "ns/wal/" + std::to_string(seq) + ".wal", seq, seq};
    };
    WalListText kept;
    Manifest m = full_manifest();
    // Copies the list into the one manifest and writes it both ways. kept outlives the calls, so
    // each call is tested against the list of the previous one.
    auto check = [&](const WalSegmentList& segments, const std::string& what) {
        m.wal_segments = segments;
        auto plain = m.to_json();
        auto reused = m.to_json(kept);
        ASSERT_TRUE(plain.ok() && reused.ok()) << what;
        EXPECT_EQ(*reused, *plain) << what;
    };
    WalSegmentList grown;
    // Every length from 1 to 40 is written once, each list being the previous one plus a segment.
    for (uint64_t s = 1; s <= 40; ++s) {
        grown.push_back(seg(s));
        check(grown, "grown to " + std::to_string(s));
    }
    // Both successors have 41 segments and agree in the first 40; only the last differs, 100
    // against 200. Neither length nor shared storage is therefore enough to tell them apart, and
    // going back to first must not bring up the text of second.
    WalSegmentList first = grown, second = grown;
    first.push_back(seg(100));
    second.push_back(seg(200));
    check(first, "first successor");
    check(second, "second successor of the same base");
    check(first, "first successor again");
    WalSegmentList edited = first;
    // Changes the fourth segment while the list may still share storage with first. The checks
    // after it go from the edited path back to the original one.
    edited.mutable_at(3).path = "ns/wal/edited.wal";
    check(edited, "edited after sharing");
    check(first, "the unedited original");
    // After an empty list the next append starts from nothing, so none of the 41 earlier segments
    // may reappear.
    first.clear();
    check(first, "flushed");
    first.push_back(seg(300));
    check(first, "appended after flush");
}

// A writer keeps the table list's text from body to body: every list it is handed next must give
// the bytes a plain write gives, whether descriptors stayed, moved, changed in place or repeat.
TEST(Manifest, KeptTableListTextGivesThePlainBytes) {
    const Manifest base = full_manifest();
    // This helper and the two after it take the descriptor by value, so the tables in base stay as
    // they are. It gives a table with the same content under another id.
    auto with_id = [](SstDescriptor d, uint8_t b) {
        d.id.fill(b);
        return d;
    };
    auto float_min = [](SstDescriptor d, double v) {
        // Relies on the fifth statistic of the table having a minimum, as t[0] does in the
        // fixture.
        d.property_stats[4].min->f = v;
        return d;
    };
    auto alpha = [](SstDescriptor d, float v) {
        // std::get throws unless the table holds vector graph statistics, so this is used on t[3]
        // alone.
        std::get<VectorGraphStats>(d.kind_specific.value).alpha = v;
        return d;
    };
    const auto& t = base.ssts;
    // Same id as t[1] with one row more, which is how the steps below express a change in place.
    SstDescriptor grown = t[1];
    grown.row_count += 1;
    struct Step { const char* what; std::vector<SstDescriptor> ssts; };
    // The zero steps change nothing but a sign bit, and == sees no change there, for the double
    // bound and the float alpha alike. The step with one id twice shows that an id does not
    // identify a text: t[1], its changed form and t[1] again must each get their own.
    const Step steps[] = {
        {"first list", t},
        {"unchanged", t},
        {"table added at the end", {t[0], t[1], t[2], t[3], with_id(t[0], 0x42)}},
        {"table removed from the middle", {t[0], t[2], t[3], with_id(t[0], 0x42)}},
        {"reordered", {with_id(t[0], 0x42), t[3], t[0], t[2]}},
        {"changed in place, same id", {with_id(t[0], 0x42), t[3], t[0], grown}},
        {"float bound 0.0", {float_min(t[0], 0.0), t[3]}},
        {"float bound -0.0", {float_min(t[0], -0.0), t[3]}},
        {"float bound 0.0 again", {float_min(t[0], 0.0), t[3]}},
        {"alpha -0.0", {float_min(t[0], 0.0), alpha(t[3], -0.0f)}},
        {"alpha 0.0", {float_min(t[0], 0.0), alpha(t[3], 0.0f)}},
        {"one id twice, the second changed", {t[1], grown, t[1]}},
        {"emptied", {}},
        {"one table after empty", {t[2]}},
    };
    WalListText kept_segments;
    SstListText kept;
    Manifest m = base;
    for (const auto& step : steps) {
        m.ssts = step.ssts;
        auto plain = m.to_json();
        auto reused = m.to_json(kept_segments, &kept);
        ASSERT_TRUE(plain.ok() && reused.ok()) << step.what;
        EXPECT_EQ(*reused, *plain) << step.what;
        auto back = Manifest::from_json(*reused);
        ASSERT_TRUE(back.ok()) << step.what;
        EXPECT_EQ(back->ssts, step.ssts) << step.what;
    }
    // A table whose text is not readable is refused, and the one after it, readable, is not.
    m.ssts = {t[0], t[1]};
    ASSERT_TRUE(m.to_json(kept_segments, &kept).ok());
    // Only the second table is spoilt; the first is unchanged since the successful write just
    // before.
    m.ssts[1].scope += "\xc0\xaf";
    auto refused = m.to_json(kept_segments, &kept);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message.find("not valid UTF-8"), std::string::npos);
    // A refused write must leave the kept text usable, so the same object is taken on to the
    // repaired list and has to give the plain bytes again.
    m.ssts[1] = t[1];
    auto again = m.to_json(kept_segments, &kept);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *m.to_json());
}

TEST(Manifest, UnreadableContentIsRefusedBeforeWriting) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // spoil makes one change to a fresh full manifest, and names is a part of the message that
    // must point to it.
    struct Case { const char* what; std::function<void(Manifest&)> spoil; std::string names; };
    // The text cases cover different ways to break UTF-8: a byte that can never occur, a lead byte
    // without its continuation, an encoded surrogate and an overlong form. They sit in a map key,
    // a statistic, a property list and a path, so each of those places has to be checked.
    const Case cases[] = {
        {"index alpha", [&](Manifest& m) { m.vector_indexes[0].alpha = nan; }, "non-finite alpha (NaN) in vector index `emb`"},
        {"stats alpha", [&](Manifest& m) { std::get<VectorGraphStats>(m.ssts[3].kind_specific.value).alpha = -inf; }, "non-finite alpha (-inf)"},
        {"float min", [&](Manifest& m) { m.ssts[0].property_stats[4].min->f = std::nan(""); }, "non-finite Float64 minimum"},
        {"float32 max", [&](Manifest& m) { m.ssts[0].property_stats[3].max->f = inf; }, "non-finite Float32 maximum"},
        {"per-label", [&](Manifest& m) {
             m.ssts[0].per_label_property_stats[0].max = StatScalar{};
             // Set by hand because StatScalar::float64() gives no value for an infinity, so the
             // factory could not produce this state.
             m.ssts[0].per_label_property_stats[0].max->kind = StatScalar::Kind::Float64;
             m.ssts[0].per_label_property_stats[0].max->f = inf; }, "label 0"},
        {"int32 beyond 32 bits", [&](Manifest& m) {
             m.ssts[0].per_label_property_stats[0].min = StatScalar::date32(0);
             // 2^31 is 2147483648, one more than the largest 32-bit signed value. It is written
             // straight into the wide member, past the narrower argument of date32().
             m.ssts[0].per_label_property_stats[0].min->i = int64_t{1} << 31; },
         "Date32 minimum (2147483648) beyond 32 bits in statistics of"},
        {"reserved label property", [&](Manifest& m) {
             m.schema.labels.begin()->second.properties.push_back(PropertyDef{"lsn", DataType{}}); },
         "property `lsn` of label `Doc`: schema error: property name 'lsn' collides with an engine-managed column"},
        {"empty edge property", [&](Manifest& m) {
             m.schema.edge_types.begin()->second.properties.push_back(PropertyDef{"", DataType{}}); },
         "property `` of edge type `CITES`: schema error: property name must be non-empty"},
        {"label name", [&](Manifest& m) { m.schema.labels.emplace("\xff", LabelDef{"x", {}}); }, "not valid UTF-8"},
        {"utf8 statistic", [&](Manifest& m) { m.ssts[0].property_stats[0].min = StatScalar::utf8("ab\xc3"); }, "not valid UTF-8"},
        {"surrogate", [&](Manifest& m) { m.text_indexes[0].properties.push_back("\xed\xa0\x80"); }, "not valid UTF-8"},
        {"wal path", [&](Manifest& m) { m.wal_segments.mutable_at(0).path += "\xc0\xaf"; }, "not valid UTF-8"},
    };
    for (const auto& c : cases) {
        // A new manifest for each case, so that one spoilt value cannot hide the next.
        Manifest m = full_manifest();
        c.spoil(m);
        auto text = m.to_json();
        ASSERT_FALSE(text.ok()) << c.what;
        EXPECT_NE(text.error().message.find(c.names), std::string::npos)
            << c.what << ": " << text.error().message;
        // rfind with position 0 can match only at the very start, which makes this a prefix test.
        EXPECT_EQ(text.error().message.rfind("cannot write manifest: ", 0), 0u);
        // Written regardless, the body would not read back.
        EXPECT_FALSE(Manifest::from_json(manifest_json::write_document(m)).ok()) << c.what;
        // Nor do the texts a writer kept from a sound body let it through.
        WalListText kept_segments;
        SstListText kept_ssts;
        // Fills both kept texts from the unspoilt manifest first, so that the next write has sound
        // text at hand that it must not use for the spoilt part.
        ASSERT_TRUE(full_manifest().to_json(kept_segments, &kept_ssts).ok()) << c.what;
        auto kept_text = m.to_json(kept_segments, &kept_ssts);
        ASSERT_FALSE(kept_text.ok()) << c.what;
        // The message has to be the same with and without kept text, so a caller sees no
        // difference between the two ways of writing.
        EXPECT_EQ(kept_text.error().message, text.error().message) << c.what;
    }
    // The builders refuse the same values up front, and float bounds skip them.
    EXPECT_EQ(VectorIndexDescriptor::make("i", "L", "p", 3, Metric::Cosine, 1, 1, nan, Quantization::None)
                  .error().message(),
              "schema error: vector index alpha must be a finite number, got NaN");
    EXPECT_FALSE(KindSpecificStats::vector_graph(VectorGraphStats{1, "dot", 0, 1, 1, inf, 0}).ok());
    // The scalar factories answer a non-finite value with an empty optional and not an error, so
    // the bound is simply absent.
    EXPECT_FALSE(StatScalar::float64(std::nan("")).has_value());
    EXPECT_FALSE(StatScalar::float32(-inf).has_value());
    // Negative zero is finite and must be kept as a bound.
    EXPECT_TRUE(StatScalar::float32(-0.0f).has_value());
}

}  // namespace
}  // namespace korvel
