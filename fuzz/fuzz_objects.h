// What the fuzz targets over stored objects share: the input as a stored object read from memory,
// leading fields cut off the input, and the keys the leaves of a paged index hold.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "storage/sst/paged_index/paged_format.h"
#include "storage/sst/paged_index/paged_source.h"
#include "storage/store/byte_source.h"

namespace korvel::fuzz {

// The input as a stored object, read from memory: no store and no range cache, so every run
// reads the same way.
inline std::shared_ptr<const ByteSource> object_source(std::string_view bytes) {
    return std::make_shared<BytesSource>(SharedBytes(std::string(bytes)), "ns/obj");
}

// The node ids the corpus program writes its nodes under: n in the last 8 bytes, big-endian.
inline NodeId seed_node(uint64_t n) {
    NodeId id;
    for (int i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
    return id;
}

// Cuts fixed-size fields off the front of the input.
class Input {
public:
    explicit Input(std::string_view bytes) : rest_(bytes) {}
    bool take(void* out, size_t n) {
        if (rest_.size() < n) return false;
        std::memcpy(out, rest_.data(), n);
        rest_.remove_prefix(n);
        return true;
    }
    std::string_view rest() const { return rest_; }

private:
    std::string_view rest_;
};

// Up to `max` keys from the leaves of the paged index at `base` whose checksums hold, and two
// keys no index holds: what a reader would look up.
inline std::vector<std::string> leaf_keys(std::string_view object, uint64_t base, PagedIndexKind kind,
                                          size_t max = 64) {
    std::vector<std::string> keys = {std::string(16, '\0'), std::string(16, '\xff')};
    if (base > object.size() || object.size() - base < paged_index::kHeaderSize) return keys;
    auto header = PagedIndexHeader::decode(object.substr(base), kind);
    if (!header.ok()) return keys;
    for (uint32_t page = 0; page < header->page_count && keys.size() < max; ++page) {
        auto range = paged_index::page_byte_range(base, page);
        if (!range.ok() || range->end > object.size()) break;
        std::string_view bytes = object.substr(range->start, range->end - range->start);
        if (bytes[0] != static_cast<char>(paged_index::kLeafPage) || !paged_index::verify_page(bytes, header->v2).ok())
            continue;
        auto entries = paged_index::decode_leaf(bytes, kind, header->v2);
        if (!entries.ok()) continue;
        for (const auto& e : *entries) {
            if (keys.size() >= max) break;
            keys.emplace_back(e.key);
        }
    }
    return keys;
}

}  // namespace korvel::fuzz
