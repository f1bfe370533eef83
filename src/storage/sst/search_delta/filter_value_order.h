// The order of native-filter values and the byte keys that sort the same way. A filter
// directory lists its values in this order and lookups binary-search it; the external sorters of
// both segment builders sort the keys bytewise, so key order and value order must agree exactly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/value.h"
#include "storage/sst/search_delta/footer_records.h"

namespace korvel::search_delta {

// Negative, zero or positive. Kind first; then Bool false before true, I64 and DateTime as
// signed numbers, F64 as its unsigned bit pattern (so -1.0 sorts after +1.0; only equality
// lookups rely on it), Str and Bytes bytewise with a prefix first, Date as a signed day number.
int compare_filter_values(const FilterValue& a, const FilterValue& b);
inline bool filter_value_less(const FilterValue& a, const FilterValue& b) { return compare_filter_values(a, b) < 0; }

// The filter value a property value stands for: Bool, I64, finite F64 (-0.0 as +0.0), Str,
// Bytes, Date and DateTime; none for Null, NaN or infinite F64, lists, maps and vectors.
std::optional<FilterValue> filter_value_from(const Value& v);

// The kind byte, then: Bool one byte; I64 and DateTime 8 bytes big-endian with the sign bit
// flipped; F64 the bit pattern big-endian; Str and Bytes their raw bytes; Date 4 bytes
// big-endian with the sign bit flipped. Bytewise key order is compare_filter_values' order.
std::string ordered_filter_key(const FilterValue& v);
void append_ordered_filter_key(const FilterValue& v, std::string& out);

// Why a key does not decode; each format words its own message.
struct OrderedKeyError {
    enum class Fault : uint8_t { Empty, InvalidEncoding, StrNotUtf8 };
    Fault fault = Fault::Empty;
    std::string detail;  // StrNotUtf8: the UTF-8 error text
};
// The value of a key made by ordered_filter_key. A Bool byte above 1, a fixed-width payload of
// another length or an unknown kind byte is InvalidEncoding.
Result<FilterValue, OrderedKeyError> decode_ordered_filter_key(std::string_view key);

}  // namespace korvel::search_delta
