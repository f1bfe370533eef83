/*
 * Runs listing, writing and reading of WAL segments against each store backend, and checks the
 * bodies that are built record by record. The store tests use the handles of the shared fixture
 * and make the store fail through `faulty`; the SegmentBody test needs no store. Writing puts an
 * object under a key derived from the seq and refuses a taken key, and reading decodes that object
 * again. WalFrame::encode is the reference throughout: stored and spooled bytes must equal its
 * output.
 */
#include "storage/wal/wal_segment.h"

#include <gtest/gtest.h>

#include "core/hash.h"
#include "storage/wal/wal_frame.h"
#include "storage/manifest/manifest.h"
#include "storage/protocol/namespace_fixture.h"
#include "storage/protocol/segment_successor.h"

namespace korvel {
namespace {

using testing::NamespaceTest;
using testing::StoreOp;

// Adds nothing to the shared fixture but a suite name of its own, under which the tests are
// instantiated for each backend at the end.
class WalSegments : public NamespaceTest {};

// Joins the seqs with commas in listing order, so one comparison checks values, order and count.
// An empty listing gives an empty string.
std::string seqs_of(const std::vector<wal::ListedSegment>& listed) {
    std::string out;
    for (const auto& s : listed) out += (out.empty() ? "" : ",") + std::to_string(s.seq);
    return out;
}

TEST_P(WalSegments, ListingParsesNamesAndSkipsOthers) {
    EXPECT_EQ(seqs_of(wal::list_segments(ns).value()), "");  // empty prefix lists nothing
    // The stem is read as hex of any length up to 16 digits, so FF is 255 and +a is 10. Only the
    // last path component counts, which lets the file under sub/ in. A different suffix, including
    // upper-case .WAL, is skipped without an error.
    for (const char* name : {"0000000000000003.wal", "0000000000000001.wal", "notes.txt",
                             "0000000000000002.wal", "1.wal", "00000000000000FF.wal", "+a.wal",
                             "sub/0000000000000004.wal", "x.WAL"}) {
        write(std::string("acme/wal/") + name, "body");
    }
    write("acme/walrus/0000000000000009.wal", "not under the wal prefix");
    auto listed = wal::list_segments(ns);
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    // Order is by number, not by key: as text, "1.wal" would come after "0000000000000003.wal",
    // yet it stands second here.
    EXPECT_EQ(seqs_of(*listed), "1,1,2,3,4,10,255");
    // Equal seqs keep the listing order; keys are reported as the store gives them.
    EXPECT_EQ((*listed)[0].key, "acme/wal/0000000000000001.wal");
    EXPECT_EQ((*listed)[1].key, "acme/wal/1.wal");
}

TEST_P(WalSegments, BadSegmentNamesAreCorrupted) {
    // An empty stem, a minus sign, letters outside hex, a lone plus and a 17-digit number, which
    // is 2^64 and overflows the seq. With the .wal suffix a bad stem is an error, not a file to
    // skip.
    for (const char* name : {".wal", "-1.wal", "xyz.wal", "10000000000000000.wal", "+.wal"}) {
        // One bad name fails the whole listing, so a file left from the previous round could be
        // the one the error names.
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

    // Same seq with other records: the refusal depends on the key being taken, not on what the
    // body holds.
    WalSegment rival{7, {WalRecord::owned(99, "other")}};
    auto again = wal::write_segment(ns, rival);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(),
              "precondition failed: WAL segment 7 already exists; another writer raced ahead");
    // The refused write must leave the first writer's bytes as they were.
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
    // Offset 20 is the first byte of the record's length field. The footer CRC is checked before
    // that length is used, so the failure shows up there.
    body[20] ^= 1;
    write("acme/wal/0000000000000003.wal", body);
    auto damaged = wal::read_segment(ns, 3);
    ASSERT_FALSE(damaged.ok());
    auto* c = damaged.error().get_if<storage_error::Corrupted>();
    ASSERT_NE(c, nullptr);
    // Decoding knows only the seq, so the path is "wal#3" and not the key of the object.
    EXPECT_EQ(c->path, "wal#3");
    EXPECT_TRUE(c->detail.starts_with("footer crc mismatch: declared 0x"));
}

TEST_P(WalSegments, StoreFailuresAreObjectStoreErrors) {
    faulty->fail(StoreOp::List, "acme/wal");
    auto listed = wal::list_segments(ns);
    ASSERT_FALSE(listed.ok());
    EXPECT_TRUE(listed.error().is<storage_error::ObjectStore>());

    // The rule matches part of the key, here the suffix. The error must stay a generic store
    // failure and not turn into the "already exists" refusal.
    faulty->fail(StoreOp::Put, ".wal");
    auto written = wal::write_segment(ns, WalSegment{1, {}});
    ASSERT_FALSE(written.ok());
    EXPECT_TRUE(written.error().is_store(ObjectStoreError::Kind::Generic));
}

// The successor manifest is built before the segment is written, so its path and digest are
// predictions. The write at the end shows that both match what is stored.
TEST_P(WalSegments, SuccessorRecordsTheStoredBody) {
    Manifest base;
    base.version = 4;
    base.epoch = 2;
    base.wal_segments.push_back(WalSegmentDescriptor{1, ns.paths.wal_segment_path(1), 3, 77});
    LabelDict labels(std::vector<std::string>{"Person", "City"});
    const uuid::Bytes writer = uuid::new_v7();
    WalSegment seg{2, {WalRecord::owned(4, "four"), WalRecord::owned(5, "five")}};

    // The last argument is the batch's last LSN, which ends up in the new descriptor. Version goes
    // from 4 to 5, epoch stays at 2, and the older descriptor is carried over unchanged.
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

// A body of `records` built as a commit builds it, spooled when above `spool_above` bytes.
SegmentBody body_of(const std::vector<WalRecord>& records, uint64_t spool_above) {
    // The builder is told the record count, the first LSN and the payload total before it gets any
    // record, so the sum has to come first.
    uint64_t payload = 0;
    for (const auto& r : records) payload += r.payload.size();
    auto frame = WalFrameBuilder::for_body(static_cast<uint32_t>(records.size()),
                                           records.empty() ? 0 : records.front().lsn, payload, spool_above);
    EXPECT_TRUE(frame.ok()) << frame.error().message();
    // The size is declared before the callback runs, so the callback must append exactly that many
    // bytes.
    for (const auto& r : records) frame->add(r.lsn, r.payload.size(), [&](std::string& out) { out.append(r.payload); });
    // Finishing consumes the builder, hence the move; no record can be added after it.
    auto body = std::move(*frame).finish_body();
    EXPECT_TRUE(body.ok()) << body.error().message();
    return std::move(body).value();
}

// LSNs run upward from 100 and payloads are all alike, so two calls with the same arguments give
// equal bodies.
std::vector<WalRecord> filled_records(size_t count, size_t bytes, char fill) {
    std::vector<WalRecord> out;
    for (size_t i = 0; i < count; ++i) out.push_back(WalRecord::owned(100 + i, std::string(bytes, fill)));
    return out;
}

// Spooled or not, a body is the frame of its records: the same bytes, length and digest.
TEST(SegmentBody, SpooledBodiesAreTheFrameBytes) {
    std::vector<WalRecord> mixed = filled_records(3, 10, 'a');
    mixed.push_back(WalRecord::owned(200, std::string(3 << 20, 'b')));  // larger than a piece
    mixed.push_back(WalRecord::owned(201, ""));
    const struct {
        const char* name;
        std::vector<WalRecord> records;
    } cases[] = {
        {"no records", {}},
        {"a few small records", filled_records(3, 5, 'x')},
        {"records across many pieces", filled_records(3000, 1000, 'y')},
        {"one record larger than a piece", mixed},
    };
    for (const auto& c : cases) {
        const std::string encoded = *WalFrame::encode(c.records);
        // UINT64_MAX keeps a body in memory and 0 spools each one. Even the case without records
        // is spooled, because its frame is still 28 bytes long. bytes() is empty for a spooled
        // body, which tells the two forms apart.
        const SegmentBody in_memory = body_of(c.records, UINT64_MAX);
        const SegmentBody spooled = body_of(c.records, 0);
        ASSERT_TRUE(in_memory.bytes()) << c.name;
        EXPECT_EQ(*in_memory.bytes(), encoded) << c.name;
        EXPECT_FALSE(spooled.bytes()) << c.name;
        EXPECT_EQ(spooled.size(), encoded.size()) << c.name;
        EXPECT_EQ(spooled.read(0, UINT64_MAX).value(), encoded) << c.name;
        // A read past the end is cut short: 10 bytes asked for at 3 before the end give 3.
        EXPECT_EQ(spooled.read(encoded.size() - 3, 10).value(), encoded.substr(encoded.size() - 3)) << c.name;
        EXPECT_EQ(spooled.xxh3(), xxh3_64(encoded)) << c.name;
        EXPECT_EQ(in_memory.xxh3(), xxh3_64(encoded)) << c.name;
        // Compared in both directions, because either side may be the one held in a file.
        EXPECT_TRUE(spooled.same_as(in_memory).value()) << c.name;
        EXPECT_TRUE(in_memory.same_as(spooled).value()) << c.name;
        auto decoded = WalFrame::decode(1, std::make_shared<const std::string>(spooled.read(0, UINT64_MAX).value()));
        ASSERT_TRUE(decoded.ok()) << c.name << ": " << decoded.error().message();
        EXPECT_EQ(decoded->size(), c.records.size()) << c.name;
    }
    // One payload byte apart: different bodies, whichever way each is held.
    auto other = filled_records(3000, 1000, 'y');
    // Only the last byte of one payload changes, and the length stays at 1000. The sizes are
    // equal, so only the content can tell the bodies apart.
    other[1234] = WalRecord::owned(other[1234].lsn, std::string(999, 'y') + "z");
    const SegmentBody a = body_of(filled_records(3000, 1000, 'y'), 0);
    EXPECT_FALSE(a.same_as(body_of(other, 0)).value());
    EXPECT_FALSE(a.same_as(body_of(other, UINT64_MAX)).value());
}

// A spooled body is stored whole, never over another object, through a store that takes files
// in place (a local directory links the spool file) and through one that uploads them in parts.
TEST_P(WalSegments, SpooledBodiesAreStoredCreateOnly) {
    const auto records = filled_records(6, 1 << 20, 'q');  // past one upload part
    const std::string encoded = *WalFrame::encode(records);
    const SegmentBody body = body_of(records, 0);
    ASSERT_FALSE(body.bytes());
    // The two handles write different seqs, since the second write under one seq would be refused.
    for (const auto& [where, seq] : {std::pair{ns, uint64_t{7}}, std::pair{plain, uint64_t{8}}}) {
        auto key = wal::write_segment_body(where, seq, body);
        ASSERT_TRUE(key.ok()) << seq << ": " << key.error().message();
        EXPECT_EQ(read(*key), encoded) << seq;
        EXPECT_TRUE(body.stored_at(*where.store, *key).value()) << seq;
        // Read through `ns` for both seqs, so what was written through `plain` must be visible
        // there too.
        auto back = wal::read_segment(ns, seq);
        ASSERT_TRUE(back.ok()) << seq << ": " << back.error().message();
        EXPECT_EQ(back->size(), records.size()) << seq;
    }
    // The body stays readable once stored (a local store may have linked its file).
    EXPECT_EQ(body.read(0, UINT64_MAX).value(), encoded);

    // Equal in size to the stored body, so a check of the length alone would take the two for the
    // same.
    auto rival = filled_records(6, 1 << 20, 'r');
    const SegmentBody other = body_of(rival, 0);
    auto taken = wal::write_segment_body(ns, 7, other);
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().message(),
              "precondition failed: WAL segment 7 already exists; another writer raced ahead");
    EXPECT_EQ(read("acme/wal/0000000000000007.wal"), encoded);
    EXPECT_FALSE(other.stored_at(*ns.store, "acme/wal/0000000000000007.wal").value());
    EXPECT_FALSE(body_of(filled_records(6, 1000, 'q'), 0).stored_at(*ns.store, "acme/wal/0000000000000007.wal").value());
    // A missing object is an error, not `false`, so a caller can tell "not there" from "there with
    // other bytes".
    auto missing = body.stored_at(*ns.store, "acme/wal/0000000000000009.wal");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is_store(ObjectStoreError::Kind::NotFound));

    // An upload that fails leaves no object behind.
    faulty->fail(StoreOp::Multipart, "0000000000000009.wal");
    auto failed = wal::write_segment_body(ns, 9, body);
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().is<storage_error::ObjectStore>()) << failed.error().message();
    EXPECT_FALSE(exists("acme/wal/0000000000000009.wal"));
}

// Runs each WalSegments test once for each backend and puts the backend's name into the test name.
INSTANTIATE_TEST_SUITE_P(Stores, WalSegments, ::testing::ValuesIn(testing::backends()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvel
