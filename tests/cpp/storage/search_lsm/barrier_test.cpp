/*
 * Builds barrier objects with the encoder and by hand, then checks which ones the decoder accepts
 * and the exact message for each refusal. Hand-built footers go through frame(), which adds a
 * matching length and CRC, so the damage reaches the footer decoder and is not stopped by the
 * framing checks. Version 2 footers carry the state as JSON, version 1 footers carry it in a fixed
 * binary layout. The last tests cover the encoder's size limit, the reach of the checksum and the
 * table descriptor of a barrier.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/hash.h"
#include "core/little_endian.h"
#include "search_lsm_fixtures.h"
#include "storage/search_lsm/barrier_decoder.h"
#include "storage/search_lsm/barrier_encoder.h"

namespace korvel {
namespace {

using namespace search_lsm_test;
using search_lsm::decode_barrier_object;
using search_lsm::encode_barrier_object;

// Magic, footer, trailer magic, footer length and CRC: a well-framed object around `footer`.
std::string frame(std::string_view footer) {
    // The framing costs 28 bytes: 8 of magic in front, then 8 of trailer magic, 8 of length and 4
    // of CRC behind the footer. The offsets used by the tests below follow from these widths.
    std::string out = "KORVSLB1";
    out.append(footer);
    out.append("SLBEND01");
    le::append_u64(out, footer.size());
    le::append_u32(out, crc32(footer));
    return out;
}

// The declared length is a parameter of its own so that a test can make it disagree with the JSON.
// The u16 version and u64 length put 10 bytes in front of the JSON.
std::string v2_footer(std::string_view json, uint64_t declared_len) {
    std::string f;
    le::append_u16(f, 2);
    le::append_u64(f, declared_len);
    f.append(json);
    return f;
}

// Success becomes the text "ok", so accepted and refused objects can be compared in the same way,
// and a wrongly accepted object shows up as a plain string mismatch.
std::string decode_outcome(std::string_view bytes) {
    auto r = decode_barrier_object(bytes);
    return r ? std::string("ok") : r.error().display();
}

std::string msg(const std::string& m) { return "search LSM compatibility barrier: " + m; }

SearchLsmState sample_state() { return valid_manifest().search_lsm[0]; }

// A version 1 footer for a state without segments and coverage, in the fixed layout.
std::string legacy_footer(const SearchLsmState& s) {
    std::string f;
    // Strings and UUIDs both carry a u64 length prefix, even though a UUID is always 16 bytes; the
    // decoder checks that prefix, as the "UUID length" case shows.
    auto str = [&](std::string_view v) {
        le::append_u64(f, v.size());
        f.append(v);
    };
    auto id = [&](const uuid::Bytes& b) {
        le::append_u64(f, 16);
        f.append(reinterpret_cast<const char*>(b.data()), 16);
    };
    le::append_u16(f, 1);
    str(s.index_name);
    le::append_u32(f, static_cast<uint32_t>(s.kind));
    str(s.catalog_signature);
    id(s.generation_id);
    le::append_u32(f, static_cast<uint32_t>(s.status));
    le::append_u64(f, s.next_event_seq);
    // An optional value is a one-byte tag, with the value following only when the tag is 1. An
    // absent value therefore shortens the footer and moves all later fields.
    f.push_back(s.base_frontier ? 1 : 0);
    if (s.base_frontier) le::append_u64(f, *s.base_frontier);
    le::append_u64(f, 0);  // segments
    le::append_u64(f, s.proven_empty_event_ranges.size());
    for (const auto& r : s.proven_empty_event_ranges) {
        le::append_u64(f, r.start);
        le::append_u64(f, r.end);
    }
    le::append_u64(f, 0);  // coverage
    f.push_back(s.compat_barrier_sst_id ? 1 : 0);
    if (s.compat_barrier_sst_id) id(*s.compat_barrier_sst_id);
    le::append_u64(f, s.equal_lsn_conflict_count);
    return f;
}

// The values here fix the byte offsets computed in LegacyFooters: a four-letter name, a
// three-letter signature, a present frontier and exactly one range. Changing the length or
// presence of one of them means redoing those offsets.
SearchLsmState legacy_state() {
    SearchLsmState s;
    s.index_name = "docs";
    s.kind = SearchIndexKind::Text;
    s.catalog_signature = "sig";
    s.generation_id = id_of(7);
    s.status = SearchLsmStatus::Active;
    s.next_event_seq = 9;
    s.base_frontier = 4;
    s.proven_empty_event_ranges = {{0, 9}};
    s.compat_barrier_sst_id = id_of(8);
    s.equal_lsn_conflict_count = 0;
    return s;
}

TEST(SearchLsmBarrier, RoundTripAndVerify) {
    const SearchLsmState s = sample_state();
    const std::string bytes = encode_barrier_object(s).value();
    const std::string json = s.to_json();
    // 38 is the 28 bytes of framing plus the 10 bytes of version and JSON length; the JSON itself
    // starts at 18, after the 8-byte magic and those 10 bytes.
    EXPECT_EQ(bytes.size(), json.size() + 38);
    EXPECT_EQ(bytes.substr(18, json.size()), json);
    EXPECT_EQ(decode_barrier_object(bytes).value(), s);
    EXPECT_TRUE(search_lsm::verify_barrier_footer(s, bytes));

    // The object still decodes, so this refusal comes from comparing the decoded state with the
    // one passed in.
    SearchLsmState other = s;
    other.next_event_seq += 1;
    auto verified = search_lsm::verify_barrier_footer(other, bytes);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().display(), msg("footer state does not match the manifest generation"));
    // A decode failure comes back unchanged.
    EXPECT_EQ(search_lsm::verify_barrier_footer(s, bytes.substr(1)).error().display(), msg("magic mismatch"));
}

// Several cases break two things at once, and the message shows which check comes first: framing
// size, magic, trailer magic, footer length, checksum, then version and content.
TEST(SearchLsmBarrier, DecodeMessagesInCheckOrder) {
    const std::string good = encode_barrier_object(sample_state()).value();
    const std::string json = sample_state().to_json();
    auto with_len = [](std::string b, uint64_t len) {
        // The length field starts 12 bytes from the end, ahead of the 4-byte CRC. The CRC does not
        // cover it, so a changed length has to be caught by the length checks.
        char* p = b.data() + b.size() - 12;
        std::string l;
        le::append_u64(l, len);
        std::copy(l.begin(), l.end(), p);
        return b;
    };
    // The XOR mask is not zero, so the chosen byte is certain to change.
    auto flip = [](std::string b, size_t at) {
        b[at] = static_cast<char>(b[at] ^ 0x5A);
        return b;
    };
    // Offset 20 lies in the JSON and breaks the checksum; the trailer magic occupies the bytes
    // from size - 20 to size - 13, so size - 15 breaks that too. The trailer must be reported
    // first.
    std::string crc_and_trailer_bad = flip(flip(good, 20), good.size() - 15);
    std::string extra = "KORVSLB1xyz" + good.substr(8);  // three bytes before the footer
    std::string v3;
    le::append_u16(v3, 3);
    v3 += "??";
    struct Case {
        std::string name;
        std::string bytes;
        std::string message;
    };
    // The true footer length is size - 28. A length of size - 19 would start the footer one byte
    // before the object, and size - 29 leaves one byte unclaimed after the magic. Footers holding
    // zero bytes are built with an explicit length, since a plain literal would end at the first
    // zero.
    const Case cases[] = {
        {"empty", "", "body is too short"},
        {"28 bytes", good.substr(0, 28), "body is too short"},
        {"magic", flip(good, 3), "magic mismatch"},
        {"magic before trailer", flip(flip(good, 0), good.size() - 20), "magic mismatch"},
        {"trailer magic", flip(good, good.size() - 13), "trailer magic mismatch"},
        {"trailer before checksum", crc_and_trailer_bad, "trailer magic mismatch"},
        {"zero length", with_len(good, 0), "footer length 0 is invalid"},
        {"length above 1 MiB", with_len(good, 1048577), "footer length 1048577 is invalid"},
        {"huge length", with_len(good, std::numeric_limits<uint64_t>::max()),
         "footer length 18446744073709551615 is invalid"},
        {"length past the start", with_len(good, good.size() - 19), "footer starts before the body"},
        {"three stray bytes", extra, "body contains unaccounted bytes outside its footer"},
        {"short length", with_len(good, good.size() - 29), "body contains unaccounted bytes outside its footer"},
        {"footer byte", flip(good, 30), "footer checksum mismatch"},
        {"checksum byte", flip(good, good.size() - 1), "footer checksum mismatch"},
        {"one-byte footer", frame("\x02"), "footer is too short to contain a version"},
        {"version 3", frame(v3), "footer version 3 is unsupported"},
        {"version 0", frame(std::string(12, '\0')), "footer version 0 is unsupported"},
        {"envelope cut short", frame(std::string("\x02\x00\x01", 3)), "V2 footer decode failed: unexpected end of footer"},
        {"JSON longer than declared", frame(v2_footer(json, json.size() - 1)),
         "V2 footer decode failed: Slice had bytes remaining after deserialization"},
        {"JSON shorter than declared", frame(v2_footer(json, json.size() + 1)),
         "V2 footer decode failed: unexpected end of footer"},
        {"forged JSON length", frame(v2_footer(json, std::numeric_limits<uint64_t>::max())),
         "V2 footer decode failed: unexpected end of footer"},
        {"legacy footer cut short", frame(std::string("\x01\x00\x05", 3)),
         "legacy footer decode failed: unexpected end of footer"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_outcome(c.bytes), msg(c.message)) << c.name;

    // The JSON reader's own message follows its prefix.
    const std::string bad_json = decode_outcome(frame(v2_footer(R"({"kind":"Text"})", 15)));
    EXPECT_TRUE(bad_json.starts_with(msg("V2 state JSON decode failed: unknown variant `Text`"))) << bad_json;
    EXPECT_EQ(decode_outcome(frame(v2_footer("{} \n", 4))), "ok") << "white space may follow the JSON";
    // Only white space may follow the JSON value, so the declared length may exceed the value but
    // other text after it is refused.
    EXPECT_NE(decode_outcome(frame(v2_footer("{} x", 4))), "ok");
}

TEST(SearchLsmBarrier, LegacyFooters) {
    const SearchLsmState s = legacy_state();
    EXPECT_EQ(decode_barrier_object(frame(legacy_footer(s))).value(), s);
    // The second round trip covers the other branch of each optional field and an empty range
    // list, where tags are 0 and no value follows.
    SearchLsmState plain = s;
    plain.base_frontier.reset();
    plain.compat_barrier_sst_id.reset();
    plain.proven_empty_event_ranges.clear();
    EXPECT_EQ(decode_barrier_object(frame(legacy_footer(plain))).value(), plain);

    // Offsets inside the footer of legacy_state(): name at 2, kind after it, ...
    const std::string f = legacy_footer(s);
    // With this state the offsets come to: kind 14, end of signature 29, status 53, frontier tag
    // 65, segment count 74, coverage count 106. Each sum adds the widths written by
    // legacy_footer(), including the 8-byte length prefixes.
    const size_t kind_at = 2 + 8 + 4;
    const size_t sig_end = kind_at + 4 + 8 + 3;
    const size_t status_at = sig_end + 24;
    const size_t frontier_tag_at = status_at + 4 + 8;
    const size_t segments_at = frontier_tag_at + 1 + 8;
    const size_t coverage_at = segments_at + 8 + 8 + 16;
    // The replacement has the same width as what it overwrites, so the rest of the footer keeps
    // its place. frame() computes the CRC afterwards, which lets the patched value get as far as
    // the field decoder.
    auto patched = [&](size_t at, std::string bytes) {
        std::string out = f;
        out.replace(at, bytes.size(), bytes);
        return out;
    };
    auto u64_bytes = [](uint64_t v) {
        std::string b;
        le::append_u64(b, v);
        return b;
    };
    // The footer stops after one segment's fields. The decoder must read through all of them
    // before it refuses the statistics; were a field here too short, the message would be
    // "unexpected end of footer" instead.
    std::string with_segment = f.substr(0, segments_at) + u64_bytes(1);
    with_segment.append(std::string("\x10\0\0\0\0\0\0\0", 8) + std::string(16, '\x33'));
    with_segment.append(std::string(12, '\0'));  // role, format, payload
    with_segment.append(u64_bytes(0));           // event ranges
    with_segment.append(std::string(48, '\0'));  // six counters
    with_segment.append(u64_bytes(0));           // filter properties
    std::string with_coverage = f.substr(0, coverage_at) + u64_bytes(1) + u64_bytes(16) + std::string(16, '\x44') +
                                u64_bytes(3) + u64_bytes(0);
    struct Case {
        std::string name;
        std::string footer;
        std::string message;
    };
    // Each message names the field that failed, so a case also proves that its offset hit the
    // intended field. The forged counts stand where the real count was, with nothing after them.
    const Case cases[] = {
        {"kind out of range", patched(kind_at, "\x02"), "invalid variant index 2 for index kind"},
        {"status out of range", patched(status_at, "\x07"), "invalid variant index 7 for status"},
        {"option tag", patched(frontier_tag_at, "\x02"), "invalid option tag 2"},
        {"UUID length", patched(sig_end, u64_bytes(15)), "UUID length 15 is not 16"},
        {"name not UTF-8", patched(2 + 8, "\xff"), "string is not valid UTF-8"},
        {"trailing byte", f + "x", "Slice had bytes remaining after deserialization"},
        {"a segment", with_segment, "segment statistics have no fixed-layout form"},
        {"a coverage entry", with_coverage, "coverage disposition has no fixed-layout form"},
        // Counts far beyond the bytes present fail on the missing bytes, reserving nothing large.
        {"forged segment count", f.substr(0, segments_at) + u64_bytes(uint64_t{1} << 62),
         "unexpected end of footer"},
        {"forged range count", f.substr(0, segments_at + 8) + u64_bytes(uint64_t{1} << 60),
         "unexpected end of footer"},
        {"forged coverage count", f.substr(0, coverage_at) + u64_bytes(std::numeric_limits<uint64_t>::max()),
         "unexpected end of footer"},
        {"forged string length", f.substr(0, 2) + u64_bytes(uint64_t{1} << 40), "unexpected end of footer"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_outcome(frame(c.footer)), msg("legacy footer decode failed: " + c.message)) << c.name;
    }
    // The last 8 bytes of with_segment are its filter property count. Replacing them with 2^61
    // must fail on the missing bytes, before the refusal of the statistics is reached.
    std::string filters = with_segment.substr(0, with_segment.size() - 8) + u64_bytes(uint64_t{1} << 61);
    EXPECT_EQ(decode_outcome(frame(filters)), msg("legacy footer decode failed: unexpected end of footer"));
}

TEST(SearchLsmBarrier, EveryFlippedByteIsRejected) {
    const std::string good = encode_barrier_object(sample_state()).value();
    // A CRC32 detects any change confined to one byte, which covers the footer. Bytes outside it
    // are caught by the two magics, the length checks or the comparison with the stored CRC. The
    // masks flip the lowest bit, the highest bit and all bits.
    for (size_t i = 0; i < good.size(); ++i) {
        for (uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
            std::string bad = good;
            bad[i] = static_cast<char>(bad[i] ^ mask);
            ASSERT_FALSE(decode_barrier_object(bad)) << "byte " << i << " mask " << int(mask);
        }
    }
    // Cut or extended objects fail as well.
    for (size_t n = 0; n < good.size(); ++n) ASSERT_FALSE(decode_barrier_object(good.substr(0, n))) << n;
    // The trailer is located from the end, so one appended byte shifts all of its fields.
    ASSERT_FALSE(decode_barrier_object(good + "x"));
}

TEST(SearchLsmBarrier, EncoderSizeLimit) {
    SearchLsmState s;
    const size_t base = s.to_json().size();
    // The limit applies to the footer, not to the JSON: 1048566 bytes of JSON plus 10 bytes of
    // version and length make exactly 1048576. The letter needs no JSON escape, so each one adds
    // one byte, and the framing brings the object to 1048604.
    s.index_name.assign(1048566 - base, 'n');
    ASSERT_EQ(s.to_json().size(), 1048566u);
    const auto fits = encode_barrier_object(s);
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->size(), 1048604u);
    EXPECT_EQ(decode_barrier_object(*fits).value(), s);

    // One more letter takes the footer to 1048577, which the encoder refuses. The decoder applies
    // the same bound, so it can read whatever the encoder produces at the limit.
    s.index_name.push_back('n');
    const auto over = encode_barrier_object(s);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().display(), msg("footer length 1048577 is outside 1..=1048576"));
}

TEST(SearchLsmBarrier, ChecksumCoversTheFooterOnly) {
    const SearchLsmState s = sample_state();
    const std::string a = encode_barrier_object(s).value();
    SearchLsmState t = s;
    t.next_event_seq = 3;  // one JSON digit
    const std::string b = encode_barrier_object(t).value();
    // Equal sizes mean the length fields agree as well, so the differing CRCs can only come from
    // the footer content.
    ASSERT_EQ(a.size(), b.size());
    EXPECT_NE(a.substr(a.size() - 4), b.substr(b.size() - 4));
    const uint32_t stored = le::load_u32(a.data() + a.size() - 4);
    // Skipping the 8-byte magic and taking size - 28 bytes selects the footer alone.
    EXPECT_EQ(stored, crc32(std::string_view(a).substr(8, a.size() - 28)));
}

TEST(SearchLsmBarrier, CanonicalDescriptor) {
    SearchLsmState text = sample_state();
    // The index name becomes the scope and the index kind selects the table kind; id, level, path
    // and size are taken from the arguments.
    const auto td = search_lsm::barrier_descriptor(text, id_of(9), 0, "sst/level0/a.slb", 123);
    EXPECT_EQ(td.kind, SstKind::TextIndex);
    EXPECT_EQ(td.scope, "docs");
    EXPECT_EQ(td.id, id_of(9));
    EXPECT_EQ(td.size_bytes, 123u);
    EXPECT_EQ(td.path, "sst/level0/a.slb");
    EXPECT_EQ(std::get<TextIndexStats>(td.kind_specific.value), TextIndexStats{});
    EXPECT_TRUE(search_lsm::is_search_lsm_barrier(td));

    SearchLsmState vec = text;
    vec.kind = SearchIndexKind::Vector;
    // 29 is the framing plus one byte, the smallest size the decoder does not call too short.
    const auto vd = search_lsm::barrier_descriptor(vec, id_of(9), 2, "sst/level2/a.slb", 29);
    EXPECT_EQ(vd.kind, SstKind::VectorGraph);
    EXPECT_EQ(vd.level, 2u);
    const auto& v = std::get<VectorGraphStats>(vd.kind_specific.value);
    // A vector barrier is described by a marker in the metric field together with zeroed
    // statistics, whereas a text barrier has default statistics.
    EXPECT_EQ(v.metric, "compat-barrier");
    EXPECT_EQ(v.alpha, 0.0f);
    EXPECT_EQ(v.point_count, 0u);
    EXPECT_TRUE(search_lsm::is_search_lsm_barrier(vd));

    const std::string bytes = encode_barrier_object(text).value();
    EXPECT_TRUE(search_lsm::is_search_lsm_barrier(
        search_lsm::barrier_descriptor(text, id_of(9), 0, "sst/level0/a.slb", bytes.size())));
}

}  // namespace
}  // namespace korvel
