// Stand-in until the shared native-filter map lands in search_delta: property name to value,
// ordered bytewise, encoded as u64 count then (name, value) pairs.
#pragma once

#include <map>
#include <string>

#include "core/error.h"
#include "storage/sst/search_delta/footer_codec.h"

namespace korvel::text_v4 {

using NativeFilterMap = std::map<std::string, search_delta::FilterValue>;

inline void encode_filter_map(search_delta::footer_codec::SizePass& s, const NativeFilterMap& m) {
    s.count(m.size());
    for (const auto& [k, v] : m) {
        s.bytes(k);
        search_delta::footer_codec::encode(s, v);
    }
}
inline void encode_filter_map(search_delta::footer_codec::WritePass& s, const NativeFilterMap& m) {
    s.count(m.size());
    for (const auto& [k, v] : m) {
        s.bytes(k);
        search_delta::footer_codec::encode(s, v);
    }
}
inline StorageResult<void> check_filter_names(const NativeFilterMap& m) {
    for (const auto& [k, v] : m) {
        if (k.empty()) return err(StorageError::invariant("native-filter property name is empty"));
    }
    return {};
}

}  // namespace korvel::text_v4
