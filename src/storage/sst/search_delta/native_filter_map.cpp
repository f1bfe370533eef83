/*
 * Builds a row's native-filter values and encodes them. One walk drives both the size pass and the
 * write pass, so the measured length and the written bytes follow the same field order.
 */
#include "storage/sst/search_delta/native_filter_map.h"

#include "storage/sst/search_delta/filter_value_order.h"
#include "storage/sst/search_delta/footer_codec.h"

namespace korvel::search_delta {

namespace {

template <class Sink>
void walk(Sink& s, const NativeFilterMap& map) {
    // The count comes before the entries, and the map's ascending order makes equal maps encode
    // alike whatever order they were filled in.
    s.count(map.entries.size());
    for (const auto& [name, value] : map.entries) {
        s.bytes(name);
        footer_codec::encode(s, value);
    }
}

}  // namespace

CodecResult<uint64_t> NativeFilterMap::serialized_size(uint64_t limit) const {
    footer_codec::SizePass size(limit);
    walk(size, *this);
    return size.total();
}

void NativeFilterMap::serialize(std::string& out) const {
    footer_codec::WritePass write(out);
    walk(write, *this);
}

StorageResult<void> NativeFilterMap::check_names() const {
    for (const auto& entry : entries)
        if (entry.first.empty()) return err(StorageError::invariant("native-filter property name is empty"));
    return {};
}

NativeFilterMap collect_native_filter_values(std::span<const std::string> properties, const PropertyMap& row) {
    NativeFilterMap out;
    for (const std::string& name : properties) {
        const auto it = row.find(name);
        if (it == row.end()) continue;
        // A name listed twice in properties assigns the same row's value again, leaving one entry.
        if (auto value = filter_value_from(it->second)) out.entries.insert_or_assign(name, std::move(*value));
    }
    return out;
}

}  // namespace korvel::search_delta
