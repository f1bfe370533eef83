// Shared fixtures of the paged-index tests: sources over bytes held in memory (with fault
// hooks), a real pinned source over the in-memory store, and small builders.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "storage/read/pinned_paged_source.h"
#include "storage/sst/paged_index/paged_builder.h"
#include "storage/sst/paged_index/paged_source.h"
#include "storage/store/memory_store.h"

namespace korvel::paged_test {

// Serves ranges of a byte string; counts calls; `drop_last` leaves the last buffer unfilled.
class ProbedBytesSource : public PagedRangeSource {
public:
    explicit ProbedBytesSource(std::string bytes) : bytes_(std::move(bytes)) {}
    StorageResult<SharedBytes> read_range(uint64_t start, uint64_t end) const override {
        ++calls;
        if (start > end || end > bytes_.size()) return err(StorageError::invariant("test source: out of range"));
        return SharedBytes(bytes_.substr(start, end - start));
    }
    StorageResult<void> read_ranges(std::span<const ByteRange> ranges, std::span<SharedBytes> out) const override {
        ++batches;
        const size_t filled = drop_last && !ranges.empty() ? ranges.size() - 1 : ranges.size();
        for (size_t i = 0; i < filled; ++i) out[i] = KORVEL_TRY(read_range(ranges[i].start, ranges[i].end));
        return {};
    }
    SourceMemos* memos() const override { return kept.get(); }
    uint64_t size() const override { return bytes_.size(); }
    const std::string& location() const override { return location_; }
    std::string& bytes() { return bytes_; }
    std::shared_ptr<SourceMemos> kept;  // none: nothing is kept between lookups
    mutable int calls = 0;    // ranges read
    mutable int batches = 0;  // read_ranges requests
    bool drop_last = false;

private:
    std::string bytes_;
    std::string location_ = "test source";
};

// Stores `bytes` under `key` in a fresh memory store and pins it, as readers do.
inline PinnedPagedRangeSource pinned_source(const std::string& bytes, const std::string& key = "obj") {
    StoreHandle store = make_memory_store();
    EXPECT_TRUE(store->put(key, bytes, PutMode::create()).ok());
    auto meta = store->head(key);
    EXPECT_TRUE(meta.ok());
    auto pinned = RangeCache::pinned_source(store, *meta);
    EXPECT_TRUE(pinned.ok());
    return PinnedPagedRangeSource(*pinned);
}

// Builds an index of `kind` from an ordered map, in memory or spooled, and returns its bytes.
inline std::string build(PagedIndexKind kind, const std::map<std::string, std::string>& entries,
                         bool spooled) {
    PagedIndexBuilder b = spooled ? PagedIndexBuilder::spooled(kind) : PagedIndexBuilder::in_memory(kind);
    for (const auto& [k, v] : entries) {
        auto r = paged_kind_is_external(kind) ? b.push_external(k, v) : b.push_inline(k, v);
        EXPECT_TRUE(r.ok() && *r) << (r.ok() ? "oversize" : r.error().message());
    }
    auto parts = spooled ? std::move(b).finish_spooled_parts() : std::move(b).finish_parts();
    EXPECT_TRUE(parts.ok()) << parts.error().message();
    auto bytes = parts->read_all();
    EXPECT_TRUE(bytes.ok());
    EXPECT_EQ(bytes->size(), parts->total_len);
    return *bytes;
}

// The message of a failed result ("" when it succeeded).
template <class R>
std::string message_of(const R& r) {
    return r.ok() ? std::string() : r.error().message();
}

inline std::string invariant(std::string_view m) { return StorageError::invariant(m).message(); }

inline std::string node_key(uint64_t n) {
    std::string k(16, '\0');
    for (int i = 0; i < 8; ++i) k[15 - i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    return k;
}

}  // namespace korvel::paged_test
