/*
 * Builds what a vector index keeps for a node, checks it, and fingerprints it. A wrong dimension
 * or a non-finite component means no payload during extraction but an error during validation. The
 * fingerprint covers the vector and the filter map in one encoding, whose size is bounded before
 * its buffer is reserved.
 */
#include "storage/sst/vector/v6/v6_payload.h"

#include <algorithm>
#include <cmath>

#include "core/little_endian.h"
#include "core/xxh3_stream.h"
#include "storage/sst/search_delta/search_delta_constants.h"

namespace korvel::vector::v6_external {

namespace {

constexpr uint64_t kMaxPayloadBytes = 536870912;
constexpr std::string_view kFingerprintSubject = "vector payload fingerprint";

// Float vectors are copied as they are and int8 codes are scaled, so code -3 with scale 0.5 gives
// -1.5. Any other kind of value gives nothing, which the caller treats as a node without a vector.
std::optional<std::vector<float>> components_of(const Value& v) {
    if (const auto* f = v.get_if<std::vector<float>>()) return *f;
    if (const auto* q = v.get_if<Int8Vector>()) {
        std::vector<float> out(q->codes.size());
        for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(q->codes[i]) * q->scale;
        return out;
    }
    return std::nullopt;
}

}  // namespace

std::optional<VectorV6Payload> extract_vector_payload(const VectorIndexDescriptor& descriptor,
                                                      std::span<const std::string> complete_filter_properties,
                                                      bool label_present, const PropertyMap& properties) {
    if (!label_present) return std::nullopt;
    const auto it = properties.find(descriptor.property);
    if (it == properties.end()) return std::nullopt;
    auto vector = components_of(it->second);
    if (!vector || vector->size() != descriptor.dim) return std::nullopt;
    // Checked after scaling, so an int8 vector whose scale is NaN is dropped here as well.
    if (!std::all_of(vector->begin(), vector->end(), [](float x) { return std::isfinite(x); })) return std::nullopt;
    // Negative zero compares equal to 0.0f, so a mix of both still counts as all zero. The other
    // metrics keep such a vector.
    if (descriptor.metric == Metric::Cosine && std::all_of(vector->begin(), vector->end(), [](float x) { return x == 0.0f; }))
        return std::nullopt;
    VectorV6Payload out;
    out.vector = std::move(*vector);
    out.filters = search_delta::collect_native_filter_values(complete_filter_properties, properties);
    return out;
}

StorageResult<uint64_t> payload_fingerprint(const VectorV6Payload& payload) {
    KORVEL_TRY(payload.filters.check_names());
    const std::string subject(kFingerprintSubject);
    // 8 + 4n cannot pass the limit unnoticed: n is a vector's length in memory.
    const uint64_t head = 8 + 4 * static_cast<uint64_t>(payload.vector.size());
    if (head > kMaxPayloadBytes)
        return err(StorageError::invariant(subject + " encode failed: the size limit has been reached"));
    // The map may use only what the vector leaves: three components make head 20, so 536870892
    // bytes remain. The check above keeps this subtraction from wrapping.
    auto map_size = payload.filters.serialized_size(kMaxPayloadBytes - head);
    if (!map_size.ok()) return err(StorageError::invariant(subject + " encode failed: " + map_size.error().message));
    std::string encoded;
    encoded.reserve(static_cast<size_t>(head + *map_size));
    le::append_u64(encoded, payload.vector.size());
    // The exact bits are encoded, so 0.0 and -0.0 give different encodings although the payloads
    // compare equal.
    for (float x : payload.vector) le::append_u32(encoded, std::bit_cast<uint32_t>(x));
    payload.filters.serialize(encoded);
    if (encoded.empty() || encoded.size() > kMaxPayloadBytes)
        return err(StorageError::invariant(subject + " exceeds its wire limit"));
    Xxh3Stream h;
    // The label is hashed ahead of the encoding but is not part of it, so it does not count toward
    // the size limit. Changing the label or the order changes the fingerprints.
    h.update(search_delta::kVectorPayloadFingerprintLabel);
    h.update(encoded);
    const uint64_t digest = h.digest();
    return digest == 0 ? 1 : digest;
}

StorageResult<void> validate_payload(const VectorV6Payload& payload, const VectorIndexDescriptor& descriptor,
                                     std::span<const std::string> complete_filter_properties) {
    if (payload.vector.size() != descriptor.dim)
        return err(StorageError::invariant("vector v6 payload dimension " + std::to_string(payload.vector.size()) +
                                           " != declared " + std::to_string(descriptor.dim)));
    if (!std::all_of(payload.vector.begin(), payload.vector.end(), [](float x) { return std::isfinite(x); }))
        return err(StorageError::invariant("vector v6 payload contains a non-finite component"));
    KORVEL_TRY(payload.filters.check_names());
    // The binary search relies on the list being sorted; in an unsorted one a listed name could be
    // missed and the payload refused. An empty filter map passes.
    for (const auto& entry : payload.filters.entries)
        if (!std::binary_search(complete_filter_properties.begin(), complete_filter_properties.end(), entry.first))
            return err(StorageError::invariant("vector v6 payload contains an unadvertised native-filter property"));
    return {};
}

}  // namespace korvel::vector::v6_external
