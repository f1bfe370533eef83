/*
 * Gives filter values a total order and a byte key that sorts the same way under plain bytewise
 * comparison. A key is the kind byte followed by a body: fixed-width big-endian for numbers, the
 * raw bytes for texts and byte strings. The comparison and the key writer must agree case by case,
 * and the decoder must undo exactly what the writer does, so a change to one kind touches all
 * three. Stored property values enter through a conversion that yields none for what cannot be a
 * filter value.
 */
#include "storage/sst/search_delta/filter_value_order.h"

#include <cmath>

#include "core/utf8.h"

namespace korvel::search_delta {

namespace {

using Kind = FilterValue::Kind;

// Compares instead of subtracting, because a difference of two int64_t values can overflow.
template <class T>
int three_way(T a, T b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Highest byte first, so that bytewise order equals numeric order. With `bytes` 4 only the low 32
// bits are written.
void put_be(std::string& out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Holds at most 8 bytes; callers check the body's length before calling.
uint64_t get_be(std::string_view b) {
    uint64_t v = 0;
    for (char c : b) v = (v << 8) | static_cast<unsigned char>(c);
    return v;
}

constexpr uint64_t kSign64 = 1ull << 63;
constexpr uint32_t kSign32 = 1u << 31;

}  // namespace

int compare_filter_values(const FilterValue& a, const FilterValue& b) {
    // Kinds rank by their numeric value, which is also the first byte of the key, so both orders
    // group values alike.
    if (a.kind != b.kind) return three_way(static_cast<uint8_t>(a.kind), static_cast<uint8_t>(b.kind));
    switch (a.kind) {
        case Kind::Bool:
        case Kind::I64:
        case Kind::DateTime: return three_way(a.word, b.word);
        case Kind::Date: return three_way(static_cast<int32_t>(a.word), static_cast<int32_t>(b.word));
        // The word is compared unsigned, matching the key, which stores it without flipping the
        // sign bit. The numeric order therefore has to be in the word already.
        case Kind::F64: return three_way(static_cast<uint64_t>(a.word), static_cast<uint64_t>(b.word));
        case Kind::Str:
        case Kind::Bytes: {
            const int c = a.bytes.compare(b.bytes);  // char_traits<char> compares as unsigned bytes
            return c < 0 ? -1 : (c > 0 ? 1 : 0);
        }
    }
    return 0;
}

std::optional<FilterValue> filter_value_from(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Bool: return FilterValue::of_bool(*v.get_if<bool>());
        case Value::Kind::I64: return FilterValue::of_i64(*v.get_if<int64_t>());
        case Value::Kind::F64: {
            const double d = *v.get_if<double>();
            // NaN and the infinities have no filter value.
            if (!std::isfinite(d)) return std::nullopt;
            return FilterValue::of_f64(d);
        }
        case Value::Kind::Str: return FilterValue::of_str(*v.get_if<std::string>());
        case Value::Kind::Bytes: return FilterValue::of_bytes(v.get_if<ByteString>()->bytes);
        case Value::Kind::Date: return FilterValue::of_date(v.get_if<DateDays>()->days);
        case Value::Kind::DateTime: return FilterValue::of_datetime(v.get_if<DateTimeMicros>()->micros);
        default: return std::nullopt;
    }
}

// Appends without clearing `out`, so a caller can put a prefix in front.
void append_ordered_filter_key(const FilterValue& v, std::string& out) {
    out.push_back(static_cast<char>(v.kind));
    switch (v.kind) {
        case Kind::Bool: out.push_back(v.word != 0 ? 1 : 0); break;
        case Kind::I64:
        // Flipping the sign bit moves negative numbers below positive ones in unsigned order: -1
        // becomes 7F FF .. FF, 0 becomes 80 00 .. 00 and 1 becomes 80 00 .. 01.
        case Kind::DateTime: put_be(out, static_cast<uint64_t>(v.word) ^ kSign64, 8); break;
        case Kind::F64: put_be(out, static_cast<uint64_t>(v.word), 8); break;
        case Kind::Str:
        // No length or terminator is written, so the body runs to the end of the key and nothing
        // may follow it. A prefix sorts first: "ab" before "abc".
        case Kind::Bytes: out.append(v.bytes); break;
        case Kind::Date: put_be(out, static_cast<uint32_t>(static_cast<int32_t>(v.word)) ^ kSign32, 4); break;
    }
}

std::string ordered_filter_key(const FilterValue& v) {
    std::string out;
    append_ordered_filter_key(v, out);
    return out;
}

Result<FilterValue, OrderedKeyError> decode_ordered_filter_key(std::string_view key) {
    using Fault = OrderedKeyError::Fault;
    if (key.empty()) return err(OrderedKeyError{Fault::Empty, {}});
    const auto kind_byte = static_cast<uint8_t>(key[0]);
    const std::string_view body = key.substr(1);
    const auto invalid = [] { return err(OrderedKeyError{Fault::InvalidEncoding, {}}); };
    // Must precede the cast, so that the switch sees only kind numbers in range.
    if (kind_byte >= FilterValue::kKinds) return invalid();
    switch (static_cast<Kind>(kind_byte)) {
        case Kind::Bool:
            // Only 0 and 1 are accepted, keeping one key for each value.
            if (body.size() != 1 || static_cast<uint8_t>(body[0]) > 1) return invalid();
            return FilterValue::of_bool(body[0] == 1);
        case Kind::I64:
        case Kind::DateTime:
            if (body.size() != 8) return invalid();
            // The same XOR undoes the flip. The kind comes from the key byte because I64 and
            // DateTime share this layout.
            return FilterValue{static_cast<Kind>(kind_byte), static_cast<int64_t>(get_be(body) ^ kSign64), {}};
        case Kind::F64:
            if (body.size() != 8) return invalid();
            return FilterValue{Kind::F64, static_cast<int64_t>(get_be(body)), {}};
        case Kind::Str:
            if (auto fault = utf8::error_text(body)) return err(OrderedKeyError{Fault::StrNotUtf8, *fault});
            return FilterValue::of_str(std::string(body));
        case Kind::Bytes: return FilterValue::of_bytes(std::string(body));
        case Kind::Date:
            // Dates have a 4-byte body, with the flip at bit 31: day -1 is stored as 7F FF FF FF.
            if (body.size() != 4) return invalid();
            return FilterValue::of_date(static_cast<int32_t>(static_cast<uint32_t>(get_be(body)) ^ kSign32));
    }
    return invalid();
}

}  // namespace korvel::search_delta
