// Shared helpers of the node property pages tests: node ids, building an object from rows,
// and opening object bytes through a store whose ranged reads are recorded.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storage/cache/range_source.h"
#include "storage/protocol/faulty_store.h"
#include "storage/sst/node_props/reader.h"
#include "storage/sst/node_props/writer.h"
#include "storage/store/memory_store.h"

namespace korvel::testing {

inline NodeId nid(uint64_t n) {
    NodeId id;
    for (int i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
    return id;
}

inline npp::Uuid test_uuid(uint8_t fill = 0xA5) {
    npp::Uuid u;
    u.fill(fill);
    return u;
}

// The concatenated parts of a built object.
inline std::string object_bytes(const NodePropertyPagesBuilt& built) {
    std::string all;
    for (const auto& p : built.parts) {
        std::string part(p.length, '\0');
        EXPECT_EQ(::pread(p.file.get(), part.data(), part.size(), 0), static_cast<ssize_t>(part.size()));
        all += part;
    }
    return all;
}

struct Row {
    NodeId id;
    PropertyMap props;
};

// Writes `rows` (ordinals 0..n-1) into one object.
inline StorageResult<std::string> build_object(const std::vector<Row>& rows, const NodePropertyLimits& limits,
                                               const npp::Uuid& uuid = test_uuid()) {
    auto w = KORVEL_TRY(NodePropertyPagesWriter::create(limits, uuid));
    for (size_t i = 0; i < rows.size(); ++i) KORVEL_TRY(w.push_row(rows[i].id, i, rows[i].props));
    auto built = KORVEL_TRY(std::move(w).finish());
    return object_bytes(built);
}

// A store that records the range of every ranged read (reads may run concurrently).
class RecordingStore : public FaultyStore {
public:
    using FaultyStore::FaultyStore;
    StoreResult<std::string> get_range(const std::string& path, ByteRange range) override {
        {
            std::lock_guard<std::mutex> lock(mu_);
            reads_.push_back(range);
        }
        return FaultyStore::get_range(path, range);
    }
    std::vector<ByteRange> reads() const {
        std::lock_guard<std::mutex> lock(mu_);
        return reads_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mu_);
        reads_.clear();
    }

private:
    mutable std::mutex mu_;
    std::vector<ByteRange> reads_;
};

// Object bytes in a memory store behind a recording store. With `counting` the source bypasses
// the range cache, so the store sees exactly the ranges the reader asks for.
struct StoredObject {
    std::shared_ptr<RecordingStore> store;
    PinnedObjectRangeSource source;
};

inline std::unique_ptr<StoredObject> store_object(const std::string& bytes, bool counting = true) {
    auto so = std::make_unique<StoredObject>();
    so->store = std::make_shared<RecordingStore>(make_memory_store());
    EXPECT_TRUE(so->store->put("sst/level0/x-nodes.npp", bytes, PutMode::create()).ok());
    auto meta = so->store->head("sst/level0/x-nodes.npp");
    EXPECT_TRUE(meta.ok());
    auto src = RangeCache::pinned_source(so->store, *meta);
    EXPECT_TRUE(src.ok());
    so->source = *src;
    if (counting) so->source.cache = nullptr;
    return so;
}

// The object read from its bytes in memory, with no store or range cache below the reader.
inline StorageResult<std::shared_ptr<const NodePropertyPages>> open_bytes(
    const std::string& bytes, const NodePropertyLimits& limits = {}, const npp::Uuid& uuid = test_uuid()) {
    return NodePropertyPages::open(std::make_shared<BytesSource>(SharedBytes(bytes), "sst/level0/x-nodes.npp"), uuid,
                                   limits);
}

inline std::string error_text(const StorageError& e) { return e.message(); }

inline std::string corrupted(const std::string& detail) {
    return "corrupted artefact at <node-property-pages>: " + detail;
}

}  // namespace korvel::testing
