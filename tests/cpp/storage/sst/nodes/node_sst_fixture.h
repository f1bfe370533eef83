// Shared helpers of the node-table tests: ids, rows and whole tables written through the writer.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/write_records.h"
#include "storage/sst/nodes/node_sst_writer.h"
#include "storage/store/byte_source.h"

namespace korvel::test {

// Writes `n` big-endian into bytes 8 to 15, so ids sharing `first` compare bytewise in the order
// of `n`: nid(258) ends in bytes 1, 2. A larger `first` outranks any `n`.
inline NodeId nid(uint64_t n, uint8_t first = 0) {
    NodeId id;
    id.bytes[0] = first;
    for (int i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
    return id;
}

inline NodeSstRow live(NodeId id, uint64_t lsn, PropertyMap props, std::vector<uint32_t> labels = {},
                       uint64_t version = 1) {
    // The aggregate takes version before labels, the reverse of the parameter order here.
    NodeWriteRecord rec{std::move(props), version, std::move(labels)};
    // The row carries the record as JSON text; a non-null pointer is what sets it apart from a
    // tombstone.
    return NodeSstRow{id, lsn, std::make_shared<const std::string>(rec.to_json())};
}

// The null record pointer marks the deletion; id and lsn are still stored.
inline NodeSstRow tombstone(NodeId id, uint64_t lsn) { return NodeSstRow{id, lsn, nullptr}; }

inline PropertyDef prop(std::string name, DataType type) { return PropertyDef{std::move(name), type, true, false, false}; }

// The label name is fixed, so two labels built here differ in their properties alone.
inline LabelDef label(std::vector<PropertyDef> props) { return LabelDef{"Person", std::move(props)}; }

// Writes `rows` as one table; fails the test on any error.
inline FinishedNodeSst write_table(const LabelDef& l, const std::vector<NodeSstRow>& rows,
                                   NodeSstWriterOptions options = {}, uint64_t batch_rows = 1024) {
    auto w = NodeSstWriter::create(l, options, batch_rows);
    EXPECT_TRUE(w.ok()) << (w.ok() ? "" : w.error().message());
    // gtest's ASSERT macros need a void function, so each EXPECT is followed by an explicit
    // return. The caller gets an empty table and keeps running.
    if (!w.ok()) return {};
    for (const NodeSstRow& r : rows) {
        auto pushed = (*w)->push_row(r);
        EXPECT_TRUE(pushed.ok()) << (pushed.ok() ? "" : pushed.error().message());
        if (!pushed.ok()) return {};
    }
    auto done = (*w)->finish();
    EXPECT_TRUE(done.ok()) << (done.ok() ? "" : done.error().message());
    return done.ok() ? std::move(*done) : FinishedNodeSst{};
}

// Bytes held in memory that count the range reads made of them.
class CountingBytesSource final : public ByteSource {
public:
    CountingBytesSource(SharedBytes bytes, std::string location) : inner_(std::move(bytes), std::move(location)) {}
    StorageResult<SharedBytes> read_range(uint64_t start, uint64_t end) const override {
        // Counted before the read, so a failed read counts as well.
        reads.fetch_add(1);
        return inner_.read_range(start, end);
    }
    uint64_t size() const override { return inner_.size(); }
    const std::string& location() const override { return inner_.location(); }
    // Mutable because read_range is const, and atomic so that concurrent reads are not lost from
    // the count.
    mutable std::atomic<int> reads{0};

private:
    BytesSource inner_;
};

}  // namespace korvel::test
