// The term under which a document's native-filter value travels through the version 4 sort:
// a zero byte and "filter:" (the reserved filter keyspace, which sorts before every token),
// then the lower-case hex of the encoded (property name, FilterValue) pair.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "storage/sst/search_delta/footer_records.h"

namespace korvel::text_v4 {

inline constexpr std::string_view kFilterKeyPrefix{"\0filter:", 8};

// Whether `term` lies in the reserved filter keyspace.
inline bool in_filter_keyspace(std::string_view term) { return term.starts_with(kFilterKeyPrefix); }

// The key of (property, value). Invariant "text v4 filter sort key encode failed: {}" past the
// 512 MiB wire limit.
StorageResult<std::string> filter_sort_key(std::string_view property, const search_delta::FilterValue& value);

struct DecodedFilterKey {
    std::string property;
    search_delta::FilterValue value;
};
// The pair of a key, which must be canonical (re-encoding gives the same key) with a non-empty
// property; each failure has its own Invariant message.
StorageResult<DecodedFilterKey> decode_filter_sort_key(std::string_view key);

}  // namespace korvel::text_v4
