// The native-filter values of one search payload (a vector or a text document): property name
// to filter value, names ascending bytewise. Payload fingerprints hash its encoding, so the
// encoding is stored for good: u64 entry count, then per entry the name (u64 length, bytes)
// and the filter value (u32 kind, payload) in the footer codec's form.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "core/binary_codec.h"
#include "core/error.h"
#include "core/value.h"
#include "storage/sst/search_delta/footer_records.h"

namespace korvel::search_delta {

struct NativeFilterMap {
    std::map<std::string, FilterValue, std::less<>> entries;

    // Same names and, per name, the same kind and payload (I64 1 is not DateTime 1).
    friend bool operator==(const NativeFilterMap&, const NativeFilterMap&) = default;

    // The encoded length, or the codec's size-limit error when it passes `limit`.
    CodecResult<uint64_t> serialized_size(uint64_t limit) const;
    // Appends the encoding.
    void serialize(std::string& out) const;
    // Invariant "native-filter property name is empty" for the first empty name.
    StorageResult<void> check_names() const;
};

// The filter values of a row: for each of `properties` that the row holds with a value that
// has a filter form. Never fails; other values add nothing.
NativeFilterMap collect_native_filter_values(std::span<const std::string> properties, const PropertyMap& row);

}  // namespace korvel::search_delta
