/*
 * Tests reading node tables by byte range: loading the Parquet footer, fetching ranges, checking
 * an object's HEAD, and opening a table to read its row groups. Most tests write a table with the
 * fixture, put it in a counting in-memory store through `Stored`, and read it back through a
 * source pinned by the range cache. The store's counter shows how many fetches an operation cost,
 * and damaged bytes show which error text comes back. The last test runs the same bytes through a
 * plain in-memory source and requires equal outcomes.
 */
#include "storage/sst/nodes/node_sst_range_reader.h"

#include <arrow/api.h>
#include <gtest/gtest.h>
#include <parquet/metadata.h>

#include <atomic>

#include "node_sst_fixture.h"
#include "storage/cache/range_source.h"
#include "storage/protocol/faulty_store.h"
#include "storage/read/node_table_access.h"
#include "storage/sst/nodes/parquet_access.h"
#include "storage/store/memory_store.h"

namespace korvel {
namespace {

using test::live;
using test::nid;
using test::prop;
using testing::FaultyStore;
using testing::StoreOp;
using K = DataType::Kind;

// A memory store that counts ranged reads and can answer HEADs for another key.
class CountingStore : public FaultyStore {
public:
    // The hook captures `this`, so the store must stay at one address; `Stored` holds it by
    // shared_ptr. The comparison adds 1 for a GetRange and 0 for any other operation.
    CountingStore() : FaultyStore(make_memory_store()) {
        before = [this](StoreOp op, const std::string&) { ranges += op == StoreOp::GetRange; };
    }
    StoreResult<ObjectMeta> head(const std::string& path) override {
        auto m = FaultyStore::head(path);
        // Failed HEADs pass through untouched, and an empty `head_location` leaves the real
        // location in place.
        if (m.ok() && !head_location.empty()) m->location = head_location;
        return m;
    }
    std::atomic<int> ranges{0};  // pages of one read are fetched on several threads
    std::string head_location;
};

struct Stored {
    // Reads are counted against a cache that earlier tests have not filled, so none of this
    // test's pages is evicted by another test's.
    Stored() { RangeCache::reset_process_cache_for_testing(); }
    std::shared_ptr<CountingStore> store = std::make_shared<CountingStore>();
    std::string key = "ns/sst/level0/t.parquet";
    uint64_t size = 0;
    void put(std::string_view bytes) {
        // ASSERT returns from put() alone, so after a failed write the test goes on with the old
        // `size`.
        ASSERT_TRUE(store->put(key, bytes, PutMode::overwrite()).ok());
        size = bytes.size();
    }
    // Makes a new HEAD on each call, so a reader created after another put() is pinned to the
    // newer object. With `meta` null the reader has to load the metadata itself.
    NodeSstRangeReader reader(ParquetMetadata meta = nullptr) {
        auto pinned = RangeCache::pinned_source(store, *store->head(key));
        EXPECT_TRUE(pinned.ok());
        return NodeSstRangeReader(std::make_shared<PinnedByteSource>(*pinned), size, std::move(meta));
    }
    // The ranged open as a snapshot does it: HEAD checked against `descriptor_size`, then pinned.
    StorageResult<NodeSstStream> open_limited(uint64_t descriptor_size, const LabelDef& label,
                                              const std::vector<std::string>& names) {
        auto source = KORVEL_TRY(node_tables::head_node_sst(store, key, descriptor_size));
        return NodeSstReader::open_limited(std::move(source), label, names);
    }
};

TEST(NodeSstRangeReader, MetadataLoadFailures) {
    Stored s;
    s.put("PAR1PAR");  // 7 bytes
    auto m = s.reader().get_metadata();
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error(), "file size of 7 is less than footer");
    // Seven bytes cannot hold the 8-byte Parquet tail (4 of length, 4 of magic), so the size alone
    // decides and nothing is fetched.
    EXPECT_EQ(s.store->ranges, 0);

    std::string body(100, 'x');
    uint32_t len = 1000;  // more metadata than the object holds
    body.append(reinterpret_cast<const char*>(&len), 4);
    body += "PAR1";
    s.put(body);
    m = s.reader().get_metadata();
    ASSERT_FALSE(m.ok());
    // The object is 100 + 4 + 4 = 108 bytes, while the claimed metadata plus tail needs 1000 + 8 =
    // 1008.
    EXPECT_EQ(m.error(), "file size of 108 is less than footer + metadata 1008");

    // The impossible length stays in place as the magic is damaged, so the test asks for a failure
    // without fixing which message wins.
    body.replace(body.size() - 4, 4, "XXXX");
    s.put(body);
    EXPECT_FALSE(s.reader().get_metadata().ok());
}

TEST(NodeSstRangeReader, SmallObjectNeedsOneFetchAndHandedMetadataNone) {
    Stored s;
    FinishedNodeSst f = test::write_table(test::label({}), {live(nid(1), 1, {})});
    // The single-fetch count below holds because the prefetch covers the whole object; a bigger
    // table would break that premise.
    ASSERT_LT(f.bytes.size(), NodeSstRangeReader::kMetadataPrefetch);
    s.put(f.bytes.view());
    NodeSstRangeReader r = s.reader();
    auto m = r.get_metadata();
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ((*m)->num_rows(), 1);
    EXPECT_EQ(s.store->ranges, 1);  // footer and metadata in the one suffix fetch

    s.store->ranges = 0;
    NodeSstRangeReader given = s.reader(*m);
    auto again = given.get_metadata();
    ASSERT_TRUE(again.ok());
    // Pointer equality shows that the handed metadata is returned itself, not parsed again into an
    // equal copy.
    EXPECT_EQ(again->get(), m->get());
    EXPECT_EQ(s.store->ranges, 0);
}

TEST(NodeSstRangeReader, LargeMetadataOutsideTheSuffixIsFetchedOnce) {
    // Many property columns make a footer larger than the fetched suffix would hold when the
    // object is big; here the object exceeds the prefetch so the suffix is a true suffix.
    std::vector<PropertyDef> props;
    PropertyMap values;
    for (int i = 0; i < 40; ++i) {
        props.push_back(prop("p" + std::to_string(i), DataType::of(K::Utf8)));
    }
    std::vector<NodeSstRow> rows;
    for (uint64_t i = 0; i < 4000; ++i) {
        PropertyMap m;
        // Since 7919 is larger than 40, no two cells share a value: row 1, column 2 holds "7921".
        // Repetition therefore cannot shrink the table much.
        for (int p = 0; p < 40; ++p) m["p" + std::to_string(p)] = Value::str(std::to_string(i * 7919 + p));
        rows.push_back(live(nid(i), 1, std::move(m)));
    }
    NodeSstWriterOptions o;
    // 4000 rows in groups of 50 give 80 row groups, and with 40 property columns that is 3200
    // column chunks for the footer to describe.
    o.max_row_group_rows = 50;  // many row groups: a large footer
    FinishedNodeSst f = test::write_table(test::label(props), rows, o);
    Stored s;
    s.put(f.bytes.view());
    auto m = s.reader().get_metadata();
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ((*m)->num_rows(), 4000);
    // One fetch for the suffix and at most one more for metadata that starts before it.
    EXPECT_LE(s.store->ranges, 2);
}

TEST(NodeSstRangeReader, ByteRangesComeBackInTheOrderAsked) {
    Stored s;
    s.put("0123456789");
    // Ranges are half-open, so {7, 9} yields "78". They are given unsorted to show that results
    // follow the request's positions, not the offsets.
    auto got = s.reader().get_byte_ranges({{7, 9}, {0, 3}, {4, 5}});
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->size(), 3u);
    EXPECT_EQ((*got)[0].view(), "78");
    EXPECT_EQ((*got)[1].view(), "012");
    EXPECT_EQ((*got)[2].view(), "4");
}

TEST(NodeSstRangeReader, HeadChecks) {
    Stored s;
    s.put("0123456789");
    auto off = node_tables::head_node_sst(s.store, s.key, 11);
    ASSERT_FALSE(off.ok());
    EXPECT_EQ(off.error().message(),
              "corrupted artefact at " + s.key + ": node SST object size 10 differs from descriptor size 11");
    // The size passed next is the true 10, which leaves the location as the sole mismatch.
    s.store->head_location = "ns/other";
    auto moved = node_tables::head_node_sst(s.store, s.key, 10);
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error().message(),
              "corrupted artefact at " + s.key + ": node SST HEAD returned metadata for unexpected location ns/other");
    // Both refusals came from the HEAD alone, before any content was read.
    EXPECT_EQ(s.store->ranges, 0);
    // A missing object keeps the store's own error kind instead of being reported as corruption.
    auto missing = node_tables::head_node_sst(s.store, "ns/none", 10);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is<storage_error::ObjectStore>());
}

TEST(NodeSstRangeReader, OpenLimitedReadsEveryRowGroupOnce) {
    LabelDef l = test::label({prop("a", DataType::of(K::Int64)), prop("b", DataType::of(K::Utf8))});
    std::vector<NodeSstRow> rows;
    for (uint64_t i = 0; i < 10; ++i)
        rows.push_back(live(nid(i), 1, {{"a", Value::i64(int64_t(i))}, {"b", Value::str("x")}}));
    NodeSstWriterOptions o;
    o.max_row_group_rows = 3;
    FinishedNodeSst f = test::write_table(l, rows, o);
    Stored s;
    s.put(f.bytes.view());

    auto stream = s.open_limited(s.size, l, {});
    ASSERT_TRUE(stream.ok()) << stream.error().message();
    int groups = 0;
    int64_t total = 0;
    while (true) {
        auto rg = NodeSstReader::read_row_group(*stream);
        ASSERT_TRUE(rg.ok()) << rg.error().message();
        // A null reader with an ok result marks the end of the table.
        if (!*rg) break;
        ++groups;
        std::shared_ptr<arrow::RecordBatch> b;
        // A failed ReadNext also ends this loop; it would show up as a short `total` below.
        while ((*rg)->ReadNext(&b).ok() && b) {
            total += b->num_rows();
            // No properties requested: only the fixed columns.
            EXPECT_EQ(b->schema()->field_names(),
                      (std::vector<std::string>{"node_id", "tombstone", "lsn", "__labels", "__schema_version"}));
        }
    }
    // Ten rows in groups of three make 3 + 3 + 3 + 1.
    EXPECT_EQ(groups, 4);
    EXPECT_EQ(total, 10);

    // A declaration the table does not follow.
    LabelDef swapped = test::label({prop("b", DataType::of(K::Utf8)), prop("a", DataType::of(K::Int64))});
    // Names and types are the same as in the table; the changed order is enough for refusal.
    auto bad = s.open_limited(s.size, swapped, {});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(),
              "corrupted artefact at " + s.key + ": node SST schema does not match the declared node schema");
    // One property declared since: the table stays readable.
    LabelDef grown = l;
    grown.properties.push_back(prop("c", DataType::of(K::Bool)));
    EXPECT_TRUE(s.open_limited(s.size, grown, {"c"}).ok());

    // The label is valid here, so the error comes from the size check made before the table is
    // opened.
    auto off = s.open_limited(s.size + 1, l, {});
    ASSERT_FALSE(off.ok());
    EXPECT_NE(off.error().message().find("differs from descriptor size"), std::string::npos);

    Stored tiny;
    tiny.put("PAR1PAR");
    // The size given matches the object, so the HEAD check passes and the metadata load fails, its
    // text wrapped with the operation and key.
    auto t = tiny.open_limited(7, l, {});
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), "invariant violation: parquet limited open async " + tiny.key +
                                       ": file size of 7 is less than footer");
}


// Everything a ranged open and its row-group reads give for `names`, or the first failure's
// text: the same string for two sources means they answer alike.
std::string ranged_outcome_unguarded(std::shared_ptr<const ByteSource> source, const LabelDef& label,
                                     const std::vector<std::string>& names) {
    auto stream = NodeSstReader::open_limited(std::move(source), label, names);
    if (!stream.ok()) return "open: " + stream.error().message();
    // The row count goes in first, and later failures are appended to the output so far, so two
    // sources must also agree on what was read before the failure.
    std::string out = std::to_string(stream->metadata->num_rows()) + " rows\n";
    while (true) {
        auto rg = NodeSstReader::read_row_group(*stream);
        if (!rg.ok()) return out + "row group: " + rg.error().message();
        if (!*rg) return out;
        auto batches = nodes::drain(**rg);
        if (!batches.ok()) return out + "read: " + batches.status().ToString();
        for (const auto& b : *batches) out += b->ToString();
    }
}

// The library throws from the accessors of some damaged footers; a snapshot's reads catch that
// the same way.
std::string ranged_outcome(std::shared_ptr<const ByteSource> source, const LabelDef& label,
                           const std::vector<std::string>& names) {
    try {
        return ranged_outcome_unguarded(std::move(source), label, names);
    } catch (const std::exception& e) {
        // Rows gathered before the throw are lost with the callee's string. The "read: " prefix
        // lets the refusal check below recognise this outcome.
        return std::string("read: thrown: ") + e.what();
    }
}

TEST(NodeSstRangeReader, PlainBytesAnswerAsThePinnedObjectDoes) {
    // The reader sees only a ByteSource: bytes held in memory (a test, a fuzz target) must read
    // as the pinned generation read through the range cache, rows and refusals alike.
    LabelDef l = test::label({prop("a", DataType::of(K::Int64)), prop("b", DataType::of(K::Utf8))});
    std::vector<NodeSstRow> rows;
    for (uint64_t i = 0; i < 20; ++i) {
        PropertyMap m{{"a", Value::i64(int64_t(i) * 3)}, {"b", Value::str("v" + std::to_string(i))}};
        if (i % 4 == 0) m["extra"] = Value::boolean(true);  // in the overflow column
        // Rows 3, 10 and 17 become tombstones and their property maps are dropped. None is a
        // multiple of 4, so the five rows with "extra" stay live.
        rows.push_back(i % 7 == 3 ? test::tombstone(nid(i), 2) : live(nid(i), 1, std::move(m), {0}));
    }
    NodeSstWriterOptions o;
    // Twenty rows in groups of six make 6 + 6 + 6 + 2.
    o.max_row_group_rows = 6;
    const std::string intact(test::write_table(l, rows, o).bytes.view());
    ASSERT_FALSE(intact.empty());

    std::string long_metadata(100, 'x');
    const uint32_t len = 1000;
    long_metadata.append(reinterpret_cast<const char*>(&len), 4);
    long_metadata += "PAR1";
    std::string bad_magic = intact;
    bad_magic.replace(bad_magic.size() - 4, 4, "XXXX");
    // Drops the 36 bytes from offset 4 to 39. The tail is untouched, so the footer is still found,
    // but its offsets now point 36 bytes too far.
    std::string shifted = intact.substr(0, 4) + intact.substr(40);  // offsets miss their pages
    std::string flipped = intact;
    // Starts past the leading magic and touches each fifth byte of the first third. XOR with a
    // nonzero value guarantees that a touched byte changes.
    for (size_t i = 8; i < flipped.size() / 3; i += 5) flipped[i] = static_cast<char>(flipped[i] ^ 0x5a);
    // Declares "a" as text where the table holds integers, and leaves out "b".
    LabelDef other = test::label({prop("a", DataType::of(K::Utf8))});

    // `label` is a borrowed pointer; `l` and `other` outlive the array.
    struct Case {
        const char* name;
        std::string bytes;
        const LabelDef* label;
        bool readable;
    } cases[] = {{"intact", intact, &l, true},          {"other declaration", intact, &other, false},
                 {"seven bytes", "PAR1PAR", &l, false}, {"metadata longer than the object", long_metadata, &l, false},
                 {"bad footer magic", bad_magic, &l, false}, {"shifted", shifted, &l, false},
                 {"flipped pages", flipped, &l, false}};
    for (const Case& c : cases) {
        // The key is the same in each case, so a fresh store and a reset cache keep one case's
        // bytes out of the next.
        Stored s;
        s.put(c.bytes);
        // The true size is passed, so damaged objects get through the HEAD check too and refusal
        // is left to the reader.
        auto pinned = node_tables::head_node_sst(s.store, s.key, s.size);
        ASSERT_TRUE(pinned.ok()) << pinned.error().message();
        // Takes the same location as the stored object, because error texts name it and are
        // compared literally.
        const auto plain = std::make_shared<BytesSource>(SharedBytes(c.bytes), s.key);
        // Asks for no properties, then a declared one, then a declared one along with "extra",
        // which the label lacks and the overflow column holds.
        for (const std::vector<std::string>& names : {std::vector<std::string>{}, {"a"}, {"b", "extra"}}) {
            const std::string from_pinned = ranged_outcome(*pinned, *c.label, names);
            EXPECT_EQ(from_pinned, ranged_outcome(plain, *c.label, names)) << c.name;
            if (c.readable) {
                EXPECT_EQ(from_pinned.find("open: "), std::string::npos) << c.name << ": " << from_pinned;
                EXPECT_TRUE(from_pinned.starts_with("20 rows")) << c.name;
                if (!names.empty() && names[0] == "b") {
                    // "v19" belongs to the last row, which is live (19 % 7 = 5), so finding it
                    // shows that reading reached the final row group.
                    EXPECT_NE(from_pinned.find("v19"), std::string::npos);
                }
            } else if (std::string_view(c.name) != "flipped pages") {
                // A flip may land on bytes no read checks; every other case is refused.
                const bool refused = from_pinned.starts_with("open: ") ||
                                     from_pinned.find("row group: ") != std::string::npos ||
                                     from_pinned.find("read: ") != std::string::npos;
                EXPECT_TRUE(refused) << c.name << ": " << from_pinned;
            }
        }
        // Compares the metadata directly, since the outcome strings carry nothing of it but the
        // row count.
        NodeSstRangeReader a(*pinned, s.size), b(plain, s.size);
        auto ma = a.get_metadata(), mb = b.get_metadata();
        // Must stop the test on a mismatch: the branches below read both results on the strength
        // of `ma` alone.
        ASSERT_EQ(ma.ok(), mb.ok()) << c.name;
        if (ma.ok()) {
            // Each reader parsed its own copy, so contents are compared, not pointers.
            EXPECT_TRUE((*ma)->Equals(**mb)) << c.name;
        } else {
            EXPECT_EQ(ma.error(), mb.error()) << c.name;
        }
    }
}
}  // namespace
}  // namespace korvel
