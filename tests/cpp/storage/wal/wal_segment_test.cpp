#include "storage/wal/wal_segment.h"

#include <gtest/gtest.h>

#include "core/hash.h"
#include "storage/manifest/manifest.h"
#include "storage/protocol/namespace_fixture.h"
#include "storage/protocol/segment_successor.h"

namespace korvel {
namespace {

using testing::NamespaceTest;
using testing::StoreOp;

class WalSegments : public NamespaceTest {};

std::string seqs_of(const std::vector<wal::ListedSegment>& listed) {
    std::string out;
    for (const auto& s : listed) out += (out.empty() ? "" : ",") + std::to_string(s.seq);
    return out;
}

TEST_P(WalSegments, ListingParsesNamesAndSkipsOthers) {
    EXPECT_EQ(seqs_of(wal::list_segments(ns).value()), "");  // empty prefix lists nothing
    for (const char* name : {"0000000000000003.wal", "0000000000000001.wal", "notes.txt",
                             "0000000000000002.wal", "1.wal", "00000000000000FF.wal", "+a.wal",
                             "sub/0000000000000004.wal", "x.WAL"}) {
        write(std::string("acme/wal/") + name, "body");
    }
    write("acme/walrus/0000000000000009.wal", "not under the wal prefix");
    auto listed = wal::list_segments(ns);
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    EXPECT_EQ(seqs_of(*listed), "1,1,2,3,4,10,255");
    // Equal seqs keep the listing order; keys are reported as the store gives them.
    EXPECT_EQ((*listed)[0].key, "acme/wal/0000000000000001.wal");
    EXPECT_EQ((*listed)[1].key, "acme/wal/1.wal");
}

TEST_P(WalSegments, BadSegmentNamesAreCorrupted) {
    for (const char* name : {".wal", "-1.wal", "xyz.wal", "10000000000000000.wal", "+.wal"}) {
        SetUp();
        std::string key = std::string("acme/wal/") + name;
        write(key, "body");
        auto listed = wal::list_segments(ns);
        ASSERT_FALSE(listed.ok()) << name;
        EXPECT_EQ(listed.error().message(), "corrupted artefact at " + key + ": WAL filename '" +
                                                name + "' is not a 16-hex-digit seq");
    }
}

TEST_P(WalSegments, WriteReadAndCreateOnly) {
    WalSegment seg{7, {WalRecord::owned(41, "a"), WalRecord::owned(42, "bc")}};
    auto key = wal::write_segment(ns, seg);
    ASSERT_TRUE(key.ok()) << key.error().message();
    EXPECT_EQ(*key, "acme/wal/0000000000000007.wal");
    const std::string stored = read(*key);
    EXPECT_EQ(stored, *WalFrame::encode(seg.records));

    WalSegment rival{7, {WalRecord::owned(99, "other")}};
    auto again = wal::write_segment(ns, rival);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(),
              "precondition failed: WAL segment 7 already exists; another writer raced ahead");
    EXPECT_EQ(read(*key), stored);

    auto records = wal::read_segment(ns, 7);
    ASSERT_TRUE(records.ok()) << records.error().message();
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ((*records)[1].lsn, 42u);
    EXPECT_EQ((*records)[1].payload, "bc");
}

TEST_P(WalSegments, ReadFailures) {
    auto missing = wal::read_segment(ns, 3);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is_store(ObjectStoreError::Kind::NotFound));

    std::string body = *WalFrame::encode({WalRecord::owned(1, "x")});
    body[20] ^= 1;
    write("acme/wal/0000000000000003.wal", body);
    auto damaged = wal::read_segment(ns, 3);
    ASSERT_FALSE(damaged.ok());
    auto* c = damaged.error().get_if<storage_error::Corrupted>();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->path, "wal#3");
    EXPECT_TRUE(c->detail.starts_with("footer crc mismatch: declared 0x"));
}

TEST_P(WalSegments, StoreFailuresAreObjectStoreErrors) {
    faulty->fail(StoreOp::List, "acme/wal");
    auto listed = wal::list_segments(ns);
    ASSERT_FALSE(listed.ok());
    EXPECT_TRUE(listed.error().is<storage_error::ObjectStore>());

    faulty->fail(StoreOp::Put, ".wal");
    auto written = wal::write_segment(ns, WalSegment{1, {}});
    ASSERT_FALSE(written.ok());
    EXPECT_TRUE(written.error().is_store(ObjectStoreError::Kind::Generic));
}

TEST_P(WalSegments, SuccessorRecordsTheStoredBody) {
    Manifest base;
    base.version = 4;
    base.epoch = 2;
    base.wal_segments.push_back(WalSegmentDescriptor{1, ns.paths.wal_segment_path(1), 3, 77});
    LabelDict labels(std::vector<std::string>{"Person", "City"});
    const uuid::Bytes writer = uuid::new_v7();
    WalSegment seg{2, {WalRecord::owned(4, "four"), WalRecord::owned(5, "five")}};

    Manifest next =
        manifest::after_segment(ns.paths, base, writer, labels, seg.records, seg.seq, 5);
    EXPECT_EQ(next.version, 5u);
    EXPECT_EQ(next.epoch, 2u);
    EXPECT_EQ(next.writer_id, writer);
    EXPECT_TRUE(next.label_dict == labels);
    ASSERT_EQ(next.wal_segments.size(), 2u);
    EXPECT_TRUE(next.wal_segments[0] == base.wal_segments[0]);
    const auto& added = next.wal_segments[1];
    EXPECT_EQ(added.seq, 2u);
    EXPECT_EQ(added.path, "acme/wal/0000000000000002.wal");
    EXPECT_EQ(added.last_lsn, 5u);

    auto key = wal::write_segment(ns, seg);
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(*key, added.path);
    EXPECT_EQ(added.xxh3, xxh3_64(read(*key)));
}

INSTANTIATE_TEST_SUITE_P(Stores, WalSegments, ::testing::ValuesIn(testing::backends()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvel
