/*
 * Turns a (property, filter value) pair into a sortable text key and back. Encoding measures the
 * pair, writes it and spells it as hex behind the reserved prefix. Decoding checks the spelling
 * first, then parses the pair, and finally runs the encoder again to compare keys, so the two
 * functions must change together.
 */
#include "storage/sst/text/v4/filter_sort_key.h"
#include "storage/sst/text/v4/errors.h"

#include "core/hex.h"
#include "storage/sst/search_delta/footer_codec.h"
#include "storage/sst/text/v4/segment_format.h"

namespace korvel::text_v4 {
namespace {

constexpr std::string_view kLabel = "text v4 filter sort key";


}  // namespace

StorageResult<std::string> filter_sort_key(std::string_view property, const search_delta::FilterValue& value) {
    using namespace search_delta::footer_codec;
    // The sizing pass must make the same calls in the same order as the writing pass below, or the
    // reserved length and limit check would describe other bytes.
    SizePass size(kWireLimit);
    size.bytes(property);
    encode(size, value);
    auto total = size.total();
    if (!total) return err(invariant(std::string(kLabel) + " encode failed: " + total.error().message));
    std::string pair;
    pair.reserve(*total);
    WritePass write(pair);
    write.bytes(property);
    encode(write, value);
    if (pair.empty() || pair.size() > kWireLimit) return err(invariant(std::string(kLabel) + " exceeds its wire limit"));
    std::string key;
    // Each pair byte becomes two digits: a 10-byte pair gives a key of 8 + 20 = 28 bytes.
    key.reserve(kFilterKeyPrefix.size() + 2 * pair.size());
    key.append(kFilterKeyPrefix);
    for (char c : pair) hex::append_byte(key, static_cast<uint8_t>(c));
    return key;
}

StorageResult<DecodedFilterKey> decode_filter_sort_key(std::string_view key) {
    if (!in_filter_keyspace(key)) return err(invariant("text v4 filter sort key prefix is invalid"));
    const std::string_view digits = key.substr(kFilterKeyPrefix.size());
    if (digits.size() % 2 != 0) return err(invariant("text v4 filter sort key has odd hexadecimal length"));
    if (digits.empty()) return err(invariant(std::string(kLabel) + " length is invalid"));
    for (char c : digits) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return err(invariant("text v4 filter sort key is not lowercase hexadecimal"));
        }
    }
    if (digits.size() / 2 >= kWireLimit) return err(invariant(std::string(kLabel) + " length is invalid"));
    // Dereferencing without a test relies on the checks above: even length, lowercase hex digits
    // only.
    const std::string pair = *hex::decode(digits);
    search_delta::footer_codec::FooterReader reader(pair);
    auto decode_failed = [](const CodecError& e) {
        return err(invariant(std::string(kLabel) + " decode failed: " + e.message));
    };
    auto property = reader.string();
    if (!property) return decode_failed(property.error());
    auto value = search_delta::footer_codec::decode_filter_value(reader);
    if (!value) return decode_failed(value.error());
    // Bytes left over after the value are an error.
    if (auto end = reader.finish(); !end) return decode_failed(end.error());
    if (property->empty()) return err(invariant("text v4 filter sort key is not canonical"));
    // Without this comparison one pair could be accepted under two spellings and so sort as two
    // different keys.
    auto again = KORVEL_TRY(filter_sort_key(*property, *value));
    if (again != key) return err(invariant("text v4 filter sort key is not canonical"));
    return DecodedFilterKey{std::move(*property), std::move(*value)};
}

}  // namespace korvel::text_v4
