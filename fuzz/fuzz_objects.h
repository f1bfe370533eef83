// What the fuzz targets over stored objects share: the input as a stored object (a paged source
// over its bytes, or a pinned source over an in-memory store holding it), leading fields cut
// off the input, and the keys the leaves of a paged index hold.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "storage/cache/range_source.h"
#include "storage/sst/paged_index/paged_format.h"
#include "storage/sst/paged_index/paged_source.h"
#include "storage/store/memory_store.h"

namespace korvel::fuzz {

// Reads of an object whose bytes are in memory.
class BytesSource final : public PagedRangeSource {
public:
    explicit BytesSource(std::string_view bytes) : bytes_(bytes) {}
    StorageResult<SharedBytes> read_range(uint64_t start, uint64_t end) const override {
        if (start > end || end > bytes_.size()) return err(StorageError::invariant("fuzz source: out of range"));
        return SharedBytes(std::string(bytes_.substr(start, end - start)));
    }
    StorageResult<void> read_ranges(std::span<const ByteRange> ranges, std::span<SharedBytes> out) const override {
        for (size_t i = 0; i < ranges.size(); ++i) out[i] = KORVEL_TRY(read_range(ranges[i].start, ranges[i].end));
        return {};
    }

private:
    std::string_view bytes_;
};

// The bytes stored at `key` of a fresh in-memory store, pinned as a reader pins them; no range
// cache, so every run reads the same way.
inline std::optional<PinnedObjectRangeSource> pinned(std::string_view bytes, const std::string& key = "ns/obj") {
    StoreHandle store = make_memory_store();
    if (!store->put(key, bytes, PutMode::overwrite()).ok()) return std::nullopt;
    auto meta = store->head(key);
    if (!meta.ok()) return std::nullopt;
    auto identity = PinnedObjectRangeSource::require_identity(*meta);
    if (!identity) return std::nullopt;
    auto source = PinnedObjectRangeSource::create(store, *meta, *identity, nullptr);
    if (!source.ok()) return std::nullopt;
    return std::move(source).value();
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
