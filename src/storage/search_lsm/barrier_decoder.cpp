/*
 * Decodes a barrier object into a SearchLsmState and can compare the result with an expected
 * state. The framing checks locate the footer and prove its length and checksum, then the footer's
 * leading version picks a reader: fixed-layout fields for version 1, length-prefixed JSON for
 * version 2. Both readers receive the footer with its version still in front and must consume it
 * to the last byte. Inner readers fail with plain strings, which the outer functions prefix and
 * wrap as SearchLsmBarrierError.
 */
#include "storage/search_lsm/barrier_decoder.h"

#include <algorithm>
#include <optional>

#include "core/byte_cursor.h"
#include "core/hash.h"
#include "core/utf8.h"
#include "storage/search_lsm/barrier_format.h"

namespace korvel::search_lsm {

namespace {

using barrier::kEnvelopeHeaderBytes;

SearchLsmBarrierError barrier_error(std::string message) { return SearchLsmBarrierError{std::move(message)}; }

constexpr std::string_view kEndOfInput = "unexpected end of footer";
constexpr std::string_view kTrailingBytes = "Slice had bytes remaining after deserialization";
// No list is reserved beyond this many bytes from a count read in the object; longer lists grow
// as their elements are actually read.
constexpr uint64_t kMaxReserveBytes = 1 << 20;

// The fixed-layout reader of version 1 footers. Each read fails with a message; the first
// failure ends the decode.
class LegacyReader {
public:
    explicit LegacyReader(std::string_view footer) : cur_(footer) {}

    Result<uint16_t, std::string> u16() { return need(cur_.u16()); }
    Result<uint32_t, std::string> u32() { return need(cur_.u32()); }
    Result<uint64_t, std::string> u64() { return need(cur_.u64()); }

    Result<std::string, std::string> string() {
        // A string is stored as a u64 byte length followed by that many bytes. The result is an
        // owned copy, so the decoded state does not point into the footer.
        const uint64_t len = KORVEL_TRY(u64());
        std::string_view bytes = KORVEL_TRY(need(cur_.take(len)));
        if (!utf8::is_valid(bytes)) return err(std::string("string is not valid UTF-8"));
        return std::string(bytes);
    }

    Result<uuid::Bytes, std::string> uuid() {
        const uint64_t len = KORVEL_TRY(u64());
        // The length prefix is stored even though only 16 is accepted, so a UUID takes 24 bytes in
        // the footer.
        if (len != 16) return err("UUID length " + std::to_string(len) + " is not 16");
        std::string_view bytes = KORVEL_TRY(need(cur_.take(16)));
        uuid::Bytes out{};
        std::copy(bytes.begin(), bytes.end(), out.begin());
        return out;
    }

    // A u32 variant index below `count`.
    template <class E>
    Result<E, std::string> enumeration(std::string_view what, uint32_t count) {
        const uint32_t idx = KORVEL_TRY(u32());
        // The cast below is meaningful only for indexes that name an enumerator, so `count` has to
        // agree with the enum at each call. With a count of 2, indexes 0 and 1 pass and 2 is
        // refused.
        if (idx >= count) {
            return err("invalid variant index " + std::to_string(idx) + " for " + std::string(what));
        }
        return static_cast<E>(idx);
    }

    // The tag byte of an optional value: false when absent.
    Result<bool, std::string> option_tag() {
        const uint8_t tag = KORVEL_TRY(need(cur_.u8()));
        if (tag > 1) return err("invalid option tag " + std::to_string(tag));
        return tag == 1;
    }

    // A list count, and the number of elements worth reserving for elements of at least
    // `min_element_bytes` each: never more than the bytes left could hold, nor past the cap.
    Result<std::pair<uint64_t, size_t>, std::string> count(uint64_t min_element_bytes) {
        const uint64_t n = KORVEL_TRY(u64());
        // `min_element_bytes` must not be zero. For 16-byte elements the cap is 1048576 / 16 =
        // 65536; with 40 bytes left, a claimed count of one million reserves min(1000000, 40 / 16)
        // = 2. Dividing rather than multiplying the count keeps a huge value from overflowing.
        const uint64_t fit = std::min(cur_.remaining() / min_element_bytes, kMaxReserveBytes / min_element_bytes);
        return std::pair<uint64_t, size_t>{n, static_cast<size_t>(std::min(n, fit))};
    }

    Result<std::vector<SearchEventRange>, std::string> ranges() {
        // A range is two u64 values, hence 16 bytes. The loop runs to the stored count, not the
        // reserve, so a count larger than the data ends in a failed read instead of a shortened
        // list.
        auto [n, reserve] = KORVEL_TRY(count(16));
        std::vector<SearchEventRange> out;
        out.reserve(reserve);
        for (uint64_t i = 0; i < n; ++i) {
            SearchEventRange r;
            r.start = KORVEL_TRY(u64());
            r.end = KORVEL_TRY(u64());
            out.push_back(r);
        }
        return out;
    }

    bool at_end() const { return cur_.at_end(); }

private:
    template <class T>
    static Result<T, std::string> need(std::optional<T> v) {
        // Turns a read the cursor could not satisfy into the one end-of-footer message shared by
        // the readers above.
        if (!v) return err(std::string(kEndOfInput));
        return *v;
    }

    ByteCursor cur_;
};

// The tagged records have no fixed layout here: a version 1 footer decodes only while its
// segment and coverage lists are empty.
Result<SearchSegmentRef, std::string> read_legacy_segment(LegacyReader& in) {
    SearchSegmentRef seg;
    seg.sst_id = KORVEL_TRY(in.uuid());
    seg.role = KORVEL_TRY(in.enumeration<SearchSegmentRole>("segment role", 2));
    seg.format = KORVEL_TRY(in.enumeration<SearchSegmentFormat>("segment format", 5));
    seg.payload = KORVEL_TRY(in.enumeration<SearchPayloadMode>("payload mode", 2));
    seg.event_ranges = KORVEL_TRY(in.ranges());
    // The order of this list is the order of the fields in the footer. All six are u64, so
    // swapping two entries would still decode but put values in the wrong fields.
    for (uint64_t* field : {&seg.min_lsn, &seg.max_lsn, &seg.mutation_count, &seg.live_payload_count,
                            &seg.suppress_count, &seg.content_xxh3}) {
        *field = KORVEL_TRY(in.u64());
    }
    // Each string carries at least its 8-byte length, which makes 8 the smallest element size.
    auto [n, reserve] = KORVEL_TRY(in.count(8));
    seg.complete_filter_properties.reserve(reserve);
    for (uint64_t i = 0; i < n; ++i) seg.complete_filter_properties.push_back(KORVEL_TRY(in.string()));
    // Reached only after the earlier fields were read, so a truncated or invalid one reports its
    // own error first. No path returns a segment.
    return err(std::string("segment statistics have no fixed-layout form"));
}

Result<SearchCoverage, std::string> read_legacy_coverage(LegacyReader& in) {
    SearchCoverage cov;
    cov.node_sst_id = KORVEL_TRY(in.uuid());
    cov.node_sst_max_lsn = KORVEL_TRY(in.u64());
    cov.event_ranges = KORVEL_TRY(in.ranges());
    return err(std::string("coverage disposition has no fixed-layout form"));
}

// Reads the fields in stored order, with no names or offsets to resynchronise on, so every read
// depends on the ones before it having consumed the right number of bytes.
Result<SearchLsmState, std::string> read_legacy_state(std::string_view footer) {
    LegacyReader in(footer);
    (void)KORVEL_TRY(in.u16());  // the version, already known to be 1
    SearchLsmState s;
    s.index_name = KORVEL_TRY(in.string());
    s.kind = KORVEL_TRY(in.enumeration<SearchIndexKind>("index kind", 2));
    s.catalog_signature = KORVEL_TRY(in.string());
    s.generation_id = KORVEL_TRY(in.uuid());
    s.status = KORVEL_TRY(in.enumeration<SearchLsmStatus>("status", 2));
    s.next_event_seq = KORVEL_TRY(in.u64());
    // Tag 0 is followed by no value and leaves the field as constructed; tag 1 is followed by a
    // u64.
    if (KORVEL_TRY(in.option_tag())) s.base_frontier = KORVEL_TRY(in.u64());
    {
        auto [n, reserve] = KORVEL_TRY(in.count(1));
        (void)reserve;
        // The first segment already fails at its statistics, so nothing is reserved.
        for (uint64_t i = 0; i < n; ++i) s.segments.push_back(KORVEL_TRY(read_legacy_segment(in)));
    }
    s.proven_empty_event_ranges = KORVEL_TRY(in.ranges());
    {
        auto [n, reserve] = KORVEL_TRY(in.count(1));
        (void)reserve;
        // With a count of 0 the loop is skipped and decoding continues; any larger count ends in
        // an error on the first element.
        for (uint64_t i = 0; i < n; ++i) s.coverage.push_back(KORVEL_TRY(read_legacy_coverage(in)));
    }
    if (KORVEL_TRY(in.option_tag())) s.compat_barrier_sst_id = KORVEL_TRY(in.uuid());
    s.equal_lsn_conflict_count = KORVEL_TRY(in.u64());
    if (!in.at_end()) return err(std::string(kTrailingBytes));
    return s;
}

}  // namespace

// Does not check the version itself: the two bytes are skipped, so the caller must have
// established that it is 1.
Result<SearchLsmState, SearchLsmBarrierError> decode_legacy_state(std::string_view footer) {
    auto state = read_legacy_state(footer);
    if (!state) return err(barrier_error("legacy footer decode failed: " + state.error()));
    return std::move(state).value();
}

Result<SearchLsmState, SearchLsmBarrierError> decode_v2_state_envelope(std::string_view footer) {
    ByteCursor cur(footer);
    const auto version = cur.u16();
    const auto n = cur.u64();
    std::optional<std::string_view> json;
    if (version && n) json = cur.take(*n);
    // A missing version, a missing length and a JSON body shorter than declared all end here. For
    // a declared length of 100 the footer must be 2 + 8 + 100 = 110 bytes: 109 fails here, 111 at
    // the next check.
    if (!json) return err(barrier_error("V2 footer decode failed: " + std::string(kEndOfInput)));
    if (!cur.at_end()) return err(barrier_error("V2 footer decode failed: " + std::string(kTrailingBytes)));
    auto state = SearchLsmState::from_json(*json);
    if (!state) return err(barrier_error("V2 state JSON decode failed: " + state.error().display()));
    return std::move(state).value();
}

Result<SearchLsmState, SearchLsmBarrierError> decode_barrier_object(std::string_view bytes) {
    const uint64_t n = bytes.size();
    // Must come first: the subtractions from `n` below are unsigned and would wrap on a shorter
    // body. Equality is refused too, since it leaves no room for a footer.
    if (n <= barrier::kFramingBytes) return err(barrier_error("body is too short"));
    if (bytes.substr(0, 8) != barrier::kMagic) return err(barrier_error("magic mismatch"));
    if (bytes.substr(n - barrier::kTrailerBytes, 8) != barrier::kTrailerMagic) {
        return err(barrier_error("trailer magic mismatch"));
    }
    const uint64_t len = le::load_u64(bytes.data() + n - 12);
    // A huge declared length is refused before any footer byte is looked at.
    if (len == 0 || len > barrier::kMaxFooterBytes) {
        return err(barrier_error("footer length " + std::to_string(len) + " is invalid"));
    }
    if (len > n - barrier::kTrailerBytes) return err(barrier_error("footer starts before the body"));
    // Requires the magic, footer and trailer to fill the object exactly, which also keeps the
    // footer slice within bounds. The previous check bounds `len` by the object size, so this sum
    // cannot wrap.
    if (n != len + barrier::kFramingBytes) {
        return err(barrier_error("body contains unaccounted bytes outside its footer"));
    }
    const std::string_view footer = bytes.substr(8, len);
    // The checksum covers the footer alone, including its version, so neither is interpreted until
    // it matches.
    if (le::load_u32(bytes.data() + n - 4) != crc32(footer)) return err(barrier_error("footer checksum mismatch"));
    // A one-byte footer passes the zero-length check above, but loading the version reads two
    // bytes.
    if (len < 2) return err(barrier_error("footer is too short to contain a version"));
    const uint16_t version = le::load_u16(footer.data());
    if (version == barrier::kLegacyFooterVersion) return decode_legacy_state(footer);
    if (version == barrier::kFooterVersion) return decode_v2_state_envelope(footer);
    return err(barrier_error("footer version " + std::to_string(version) + " is unsupported"));
}

Result<void, SearchLsmBarrierError> verify_barrier_footer(const SearchLsmState& state, std::string_view bytes) {
    const SearchLsmState decoded = KORVEL_TRY(decode_barrier_object(bytes));
    // Compares decoded states, not bytes, so the footer version and the JSON's spelling do not
    // matter as long as the fields come out equal.
    if (!(decoded == state)) return err(barrier_error("footer state does not match the manifest generation"));
    return {};
}

}  // namespace korvel::search_lsm
