/*
 * Checks a reader that fetches an edge table piece by piece through ranged reads against one that
 * is given the entire byte string. Tables are built in memory from rows, put into a memory store
 * behind a wrapper that counts range requests, and opened through the optional range and page
 * caches. Agreement on random tables comes first; the later tests pin down what is cached, how
 * damage is confined to a page, how many reads a key probe costs, and which inputs are refused and
 * with what text. Read counts are compared only after a baseline or reset, since opening may read
 * too.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "core/uuid.h"
#include "storage/manifest/manifest.h"
#include "storage/cache/range_source.h"
#include "storage/protocol/faulty_store.h"
#include "storage/read/edge_reader_cache.h"
#include "storage/spool/scoped_env.h"
#include "storage/sst/edges/edge_test_util.h"
#include "storage/sst/edges/paged_reader.h"
#include "storage/store/memory_store.h"

namespace korvel {
namespace {

using edges_test::id_of;
using edges_test::row;
using edges_test::seq;

// One object in a memory store behind a store that counts ranged reads.
struct Stored {
    std::shared_ptr<testing::FaultyStore> store;
    std::string key;
    int range_reads = 0;

    explicit Stored(const std::string& bytes, std::string name = "table.edges") {
        store = std::make_shared<testing::FaultyStore>(make_memory_store());
        // The hook captures `this`, so a Stored has to stay where it was constructed: a copy would
        // share the store and its reads would still be counted in the first object. Only GetRange
        // counts, so the put below and the head in open() leave range_reads alone.
        store->before = [this](testing::StoreOp op, const std::string&) {
            if (op == testing::StoreOp::GetRange) ++range_reads;
        };
        key = "ns/sst/level0/" + name;
        EXPECT_TRUE(store->put(key, bytes, PutMode{}).ok());
    }
    // `cached`: through the process-wide range cache; otherwise every read reaches the store,
    // so range_reads counts the reader's own reads.
    // `pages`: the cache set the reader keeps verified and decoded pages in, if any.
    StorageResult<std::shared_ptr<const PagedEdgeReader>> open(bool cached = true,
                                                                std::shared_ptr<SstCache> pages = nullptr) {
        auto meta = store->head(key);
        if (!meta) return err(StorageError(meta.error()));
        auto src = KORVEL_TRY(RangeCache::pinned_source(store, *meta));
        if (!cached) src.cache = nullptr;
        // Pages are filed under the object key, which is how the page-cache test below finds them
        // again and how a prune can drop them by namespace.
        return PagedEdgeReader::open(std::make_shared<PinnedByteSource>(std::move(src)), SstEdgePieces::of(std::move(pages), key));
    }
};

// Builds the file name form that carries the table's UUID: 32 hex digits without dashes, then the
// edge type. The dashes have to go, because path_uuid() does not recognise a dashed UUID, and a
// path without a recognised UUID is opened without the binding check.
std::string uuid_name(const edges::Key16& id) {
    std::string s = uuid::to_string(id);
    std::erase(s, '-');
    return s + "-KNOWS.edges";
}

struct Written {
    std::string bytes;
    edges::Key16 uuid{};
    std::vector<EdgeWriteRow> rows;
};

Written write(EdgeSstWriterConfig cfg, std::vector<EdgeWriteRow> rows) {
    Written w;
    // Copied first, because the loop below moves each row into the writer; tests later compare
    // reads with these rows in push order.
    w.rows = rows;
    EdgeSstWriter writer(std::move(cfg));
    // Taken before finish(), which consumes the writer.
    w.uuid = writer.object_uuid();
    for (auto& r : rows) EXPECT_TRUE(writer.push_key(std::move(r)).ok());
    auto out = std::move(writer).finish();
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().message());
    w.bytes = *std::move(*out).read_all();
    return w;
}

// The edge type matches the suffix that uuid_name() appends. Everything not set here keeps the
// writer's defaults, so tests that depend on the fence index set its fields themselves.
EdgeSstWriterConfig config(std::vector<std::string> props = {}) {
    EdgeSstWriterConfig c;
    c.edge_type = "KNOWS";
    c.property_names = std::move(props);
    return c;
}

// Generates rows in table order: keys rise with k, and the set both sorts the partners of a key
// and drops duplicate draws, so the loop runs until the wanted degree of distinct partners is
// reached. The degree is at least 1, so no key is without edges.
std::vector<EdgeWriteRow> random_rows(std::mt19937_64& rng, uint64_t keys, uint64_t max_degree, size_t props) {
    std::vector<EdgeWriteRow> rows;
    for (uint64_t k = 0; k < keys; ++k) {
        const uint64_t degree = 1 + rng() % max_degree;
        // Either close partners (split blocks) or random ones (dense blocks).
        const bool near = rng() % 2;
        std::set<NodeId> partners;
        while (partners.size() < degree) partners.insert(near ? id_of(rng() % 1000, rng()) : id_of(rng(), rng()));
        for (const NodeId& p : partners) {
            EdgeWriteRow r = row(seq(k * 3 + rng() % 3), p, 1 + rng() % 1000, rng() % 4 == 0);
            // All rows of one k need the same key, so the offset drawn above is discarded: k = 2
            // gives seq(6) for each of its partners. Keys are three apart, which leaves gaps
            // between them.
            r.key = seq(k * 3);
            for (size_t i = 0; i < props; ++i)
                r.values.push_back(rng() % 3 ? std::optional<std::string>(std::to_string(rng() % 100000)) : std::nullopt);
            // About one row in five gets an overflow value; the others stay null in the
            // `__overflow_json` column.
            if (rng() % 5 == 0) r.overflow = "{\"o\":" + std::to_string(rng() % 10) + "}";
            rows.push_back(std::move(r));
        }
    }
    return rows;
}

// The cases vary key count, degree and fence settings: 300 keys are run both far below
// fence_min_keys (65536) and above it (10), and 70000 keys pass the larger threshold. The fixed
// seed keeps failures repeatable.
TEST(PagedEdgeReader, AgreesWithWholeReaderOnRandomTables) {
    std::mt19937_64 rng(11);
    struct Case {
        uint64_t keys, max_degree, fence_min_keys;
        uint32_t stride;
    } cases[] = {{1, 1, 65536, 256}, {300, 40, 65536, 256}, {300, 40, 10, 4}, {5000, 3, 65536, 256},
                 {2000, 70, 100, 64}, {70000, 2, 65536, 256}};
    for (const Case& c : cases) {
        auto cfg = config({"a", "b"});
        cfg.fence_min_keys = c.fence_min_keys;
        cfg.fence_stride = c.stride;
        Written w = write(cfg, random_rows(rng, c.keys, c.max_degree, 2));
        auto whole = EdgeSstReader::open(SharedBytes(w.bytes));
        ASSERT_TRUE(whole.ok()) << whole.error().message();
        // Small pages make dense probes and windows cross page boundaries often.
        for (uint32_t page_size : {65536u, 4096u}) {
            // The writer's output is used as it is for 65536-byte pages and rewritten for 4096.
            // Both hold the same rows, so a single whole-table reader serves as the reference for
            // the two sizes.
            Stored st(page_size == 65536 ? w.bytes : edges_test::repage(w.bytes, page_size), uuid_name(w.uuid));
            auto scan = *(*whole)->scan_edges();
            // Without a page cache, and with one read twice (the second pass from the cache); with
            // small pages also from the plain bytes, with no store or range cache below.
            auto pages = SstCache::create(0, 0, 0, 1 << 20, 0, 64 << 20, 0, 0, 0);
            for (int pass = 0; pass < (page_size == 4096 ? 4 : 3); ++pass) {
                // Pass 0 has no page cache, passes 1 and 2 share `pages`, and pass 3 reads from
                // memory. The reader is opened anew each time, so what pass 2 finds warm comes
                // from the cache and not from reader state.
                auto paged = pass == 3 ? PagedEdgeReader::open(std::make_shared<BytesSource>(
                                             SharedBytes(edges_test::repage(w.bytes, page_size)), st.key))
                                       : st.open(true, pass == 0 ? nullptr : pages);
                ASSERT_TRUE(paged.ok()) << paged.error().message();
                ASSERT_TRUE((*paged)->ranged());
                // Every key's rows, every edge's point lookup, and a miss per key.
                for (size_t i = 0; i < scan.size(); i += 1 + scan.size() / 3000) {
                    // The step keeps big tables affordable: below 3000 edges each one is visited,
                    // while 105,000 edges give a step of 36. The index i is still the position in
                    // the full scan.
                    const EdgeScanRow& e = scan[i];
                    auto a = (*whole)->read_edge_rows(e.key);
                    auto b = (*paged)->read_edge_metadata(e.key);
                    ASSERT_TRUE(a.ok() && b.ok());
                    ASSERT_TRUE(*a == *b) << "key ordinal case " << c.keys << " pass " << pass;
                    auto pt = (*paged)->point_lookup(e.key, e.partner);
                    ASSERT_TRUE(pt.ok()) << pt.error().message();
                    ASSERT_TRUE(pt->has_value());
                    EXPECT_EQ((*pt)->lsn, e.lsn);
                    EXPECT_EQ((*pt)->tombstone, e.tombstone);
                    // Positions count edges over the whole table, not within a key, so they equal
                    // the scan index.
                    EXPECT_EQ((*pt)->edge_position, i);
                    // Generated partners have a random 64-bit second part, so the all-zero id is
                    // practically never among them and must come back as an empty result, not an
                    // error.
                    auto miss = (*paged)->point_lookup(e.key, id_of(0, 0));
                    ASSERT_TRUE(miss.ok());
                    EXPECT_FALSE(miss->has_value());
                    // Bit 40 lifts the number far above the largest key, 3 * 69999 = 209997. Only
                    // success is checked here, not the returned value.
                    auto absent = (*paged)->read_edge_metadata(seq(e.key.bytes[15] | 1ull << 40));
                    ASSERT_TRUE(absent.ok());
                }
                for (const char* name : {"a", "b", "__overflow_json", "missing"}) {
                    auto col = EdgePropertyPages::decode_stream(**whole, name);
                    ASSERT_TRUE(col.ok());
                    const uint64_t n = scan.size();
                    // The ranges are the full column, a middle slice, the last row, an empty range
                    // at the end, and rows 1023-1024, which straddle the cut between the first two
                    // 1024-row property pages. The min() clamps that last range for short tables,
                    // where it shrinks or becomes empty.
                    for (auto [s, e] : {std::pair<uint64_t, uint64_t>{0, n}, {n / 3, n / 2}, {n - 1, n}, {n, n},
                                        {std::min<uint64_t>(n, 1023), std::min<uint64_t>(n, 1025)}}) {
                        auto rows = (*paged)->read_property_rows(name, s, e);
                        ASSERT_TRUE(rows.ok()) << rows.error().message();
                        // Both readers must agree on whether a column exists at all; an absent one
                        // is an empty optional, not an error.
                        ASSERT_EQ(rows->has_value(), col->has_value()) << name;
                        if (!col->has_value()) continue;
                        EXPECT_EQ(**rows, PropertyRows((*col)->begin() + s, (*col)->begin() + e)) << name << " pass " << pass;
                    }
                }
            }
        }
    }
}

TEST(PagedEdgeReader, PageCacheServesWarmReadsAndIsPrunedWithItsObject) {
    std::vector<EdgeWriteRow> rows;
    for (uint64_t k = 0; k < 3000; ++k) {
        EdgeWriteRow r = row(seq(k), seq(k + 1), k + 1);
        r.overflow = "{\"w\":" + std::to_string(k) + "}";
        rows.push_back(std::move(r));
    }
    Written w = write(config(), rows);
    Stored st(w.bytes, uuid_name(w.uuid));
    auto pages = SstCache::create(0, 0, 0, 1 << 20, 0, 64 << 20, 0, 0, 0);
    // Uncached range reads: every fetch reaches the store and is counted.
    auto paged = st.open(false, pages);
    ASSERT_TRUE(paged.ok()) << paged.error().message();
    // Goes through both kinds of pages: the key's metadata gives the position of its first edge,
    // and that position selects the row in the overflow column. With one edge per key, key 2000 is
    // row 2000.
    auto read = [&](uint64_t key) {
        auto meta = (*paged)->read_edge_metadata(seq(key));
        EXPECT_TRUE(meta.ok() && meta->has_value());
        auto props = (*paged)->read_property_rows("__overflow_json", (*meta)->first_edge, (*meta)->first_edge + 1);
        EXPECT_TRUE(props.ok() && props->has_value());
        return props->value_or(PropertyRows{}).at(0);
    };
    // Opening has already read from the store, so the count starts here.
    const int before = st.range_reads;
    EXPECT_EQ(read(2000), "{\"w\":2000}");
    const int cold = st.range_reads - before;
    EXPECT_GT(cold, 0);
    EXPECT_EQ(read(2000), "{\"w\":2000}");
    EXPECT_EQ(read(2001), "{\"w\":2001}");  // same pages
    EXPECT_EQ(st.range_reads - before, cold);
    // The object leaves the manifest of its namespace: its pieces go.
    const uint64_t decoded_position = 3ull << 56;
    // Counts decoded entries by trying each byte offset of the object, as the page's offset is not
    // known here. The tag sits in the top byte, far above any offset of this small object, so
    // or-ing the two cannot collide.
    auto held = [&] {
        size_t n = 0;
        for (uint64_t offset = 0; offset < w.bytes.size(); ++offset)
            n += pages->contains_key({CachePathKind::EdgeStream, st.key, decoded_position | offset});
        return n;
    };
    EXPECT_EQ(held(), 1u);  // the decoded property page of rows 1024-2047
    pages->prune_to_manifest("ns", Manifest{});
    EXPECT_EQ(held(), 0u);
    // The open reader outlives the prune: it fetches the dropped pages from the store again, which
    // is why the count passes the cold one.
    EXPECT_EQ(read(2000), "{\"w\":2000}");
    EXPECT_GT(st.range_reads - before, cold);
}

TEST(PagedEdgeReader, PageWindowsAreVerifiedPageByPage) {
    std::vector<EdgeWriteRow> rows;
    for (uint64_t k = 0; k < 1300; ++k) rows.push_back(row(seq(k), seq(k), k + 1));
    Written w = write(config(), rows);
    std::string bytes = edges_test::repage(w.bytes, 4096);
    auto whole = EdgeSstReader::open(SharedBytes(bytes));
    ASSERT_TRUE(whole.ok()) << whole.error().message();
    // 1300 rows of 8 bytes make 10,400 bytes, cut into pages at 4096 and 8192, so page 2 is the
    // short last one. The entry is looked up while the bytes are still intact.
    const EdgeSectionEntry lsn = *(*whole)->footer().find(edges::kPerEdgeLsn);  // 10,400 bytes
    bytes[lsn.offset + 8192 + 100] ^= 1;  // page 2
    Stored st(bytes, uuid_name(w.uuid));
    auto paged = st.open();
    ASSERT_TRUE(paged.ok()) << paged.error().message();
    // Bytes 4090-4099 cross from page 0 into page 1; both are intact, so the damage in page 2 must
    // not matter.
    EXPECT_TRUE((*paged)->read_section_pages(lsn, 4090, 4100).ok());
    // Each window touches page 2, but the last two miss the flipped byte at 8292. They fail all
    // the same, because the hash covers a page as a whole.
    for (auto [a, b] : {std::pair<uint64_t, uint64_t>{8000, 10000}, {8192, 8193}, {10399, 10400}}) {
        auto r = (*paged)->read_section_pages(lsn, a, b);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "corrupted artefact at " + st.key + ": section '' kind 0x0004 page 2 xxhash mismatch");
    }
    // One byte past the end. The window also covers the damaged page, so the message shows that
    // the bounds are checked before the page hash.
    auto outside = (*paged)->read_section_pages(lsn, 5, 10401);
    ASSERT_FALSE(outside.ok());
    EXPECT_EQ(outside.error().message(),
              "corrupted artefact at " + st.key + ": relative section range [5, 10401) outside '' length 10400");
    // The good window still reads after the failures, and the view holds exactly the 10 bytes
    // asked for, not the two pages behind them.
    auto got = (*paged)->read_section_pages(lsn, 4090, 4100);
    EXPECT_EQ(got->view(), std::string_view(bytes).substr(lsn.offset + 4090, 10));
}

TEST(PagedEdgeReader, LargeTableRoundTripAndFlippedPage) {
    std::vector<EdgeWriteRow> rows;
    for (uint64_t k = 0; k < 65537; ++k) rows.push_back(row(seq(k), id_of(k, k), k + 1, k % 9 == 0));
    // One key with 1025 edges follows 65537 keys with a single edge. Its number leaves a gap after
    // 65536, and the multiples of 7919 keep its partners ascending.
    for (uint64_t j = 0; j < 1025; ++j) rows.push_back(row(seq(70000), id_of(0, j * 7919), 5));
    Written w = write(config(), rows);
    auto whole = EdgeSstReader::open(SharedBytes(w.bytes));
    ASSERT_TRUE(whole.ok());
    {
        Stored st(w.bytes, uuid_name(w.uuid));
        auto paged = st.open();
        ASSERT_TRUE(paged.ok()) << paged.error().message();
        ASSERT_TRUE((*paged)->fence().has_value());
        uint64_t pos = 0;
        for (const EdgeWriteRow& r : rows) {
            auto pt = (*paged)->point_lookup(r.key, r.partner);
            ASSERT_TRUE(pt.ok() && pt->has_value()) << pos;
            // A tombstoned edge is returned with its flag set; it is not reported as a miss.
            ASSERT_EQ(**pt, (EdgePointRow{r.lsn, pos, r.tombstone}));
            ++pos;
        }
        auto high = (*paged)->read_edge_metadata(seq(70000));
        ASSERT_TRUE(high.ok() && high->has_value());
        EXPECT_TRUE(*high == *(*whole)->read_edge_rows(seq(70000)));
    }
    // Flip one byte in page 1 of the LSN section: only reads touching that page fail.
    const EdgeSectionEntry* lsn = (*whole)->footer().find(edges::kPerEdgeLsn);
    std::string bad = w.bytes;
    // Entries are 8 bytes, so offset 65536 starts the entry of edge 65536 / 8 = 8192, the first
    // one in page 1.
    bad[lsn->offset + 65536 + 5] ^= 0x40;  // LSN of edge 8192
    Stored st(bad, uuid_name(w.uuid));
    auto paged = st.open();
    ASSERT_TRUE(paged.ok()) << paged.error().message();
    auto ok = (*paged)->point_lookup(seq(100), id_of(100, 100));
    ASSERT_TRUE(ok.ok() && ok->has_value());
    // Tried twice so that a page that failed its hash is not accepted from a cache the second
    // time.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto fail = (*paged)->point_lookup(seq(8192), id_of(8192, 8192));
        ASSERT_FALSE(fail.ok());
        EXPECT_EQ(fail.error().message(), "corrupted artefact at " + st.key +
                                              ": section '' kind 0x0004 page 1 xxhash mismatch");
    }
    // Edge 20000 has its LSN at byte 160,000, in page 2, so reads beyond the damaged page work as
    // well.
    auto later = (*paged)->point_lookup(seq(20000), id_of(20000, 20000));
    EXPECT_TRUE(later.ok() && later->has_value());
}

// Bounds the cost of finding a key by bisection over ids in the store. 100,000 keys lie between
// 2^16 and 2^17, hence at most 17 steps. The reader is opened without the range cache, which would
// otherwise hide reads from the counter.
TEST(PagedEdgeReader, KeyProbeWithoutIndexTakesAtMost17Reads) {
    std::vector<EdgeWriteRow> rows;
    for (uint64_t k = 0; k < 100000; ++k) rows.push_back(row(seq(k), seq(1), 1));
    auto cfg = config();
    cfg.fence_min_keys = 1000000;  // no fence index; key ids (1.6 MB) are not preloaded
    Written w = write(cfg, rows);
    Stored st(w.bytes);
    auto paged = st.open(false);
    ASSERT_TRUE(paged.ok()) << paged.error().message();
    ASSERT_FALSE((*paged)->fence().has_value());
    ASSERT_FALSE((*paged)->holds_key_ids());
    for (uint64_t k : {0ull, 1ull, 49999ull, 50000ull, 77777ull, 99999ull}) {
        st.range_reads = 0;
        auto loc = (*paged)->probe_key(seq(k));
        ASSERT_TRUE(loc.ok() && loc->has_value()) << k;
        EXPECT_EQ((*loc)->first_edge, k);
        // The probe's bisection, then the offsets and ordinal pairs.
        EXPECT_LE(st.range_reads, 17 + 2) << k;
        // The first midpoint of [0, 100000) is 50000, so this key is hit by the first read.
        if (k == 50000) {
            EXPECT_EQ(st.range_reads, 1 + 2);
        }
    }
    st.range_reads = 0;
    auto above = (*paged)->probe_key(seq(100000));
    ASSERT_TRUE(above.ok());
    EXPECT_FALSE(above->has_value());
    // A key above the last one is turned away with no read at all, so the upper bound must already
    // be known from opening.
    EXPECT_EQ(st.range_reads, 0);
}

TEST(PagedEdgeReader, OpenRefusals) {
    Written w = write(config(), {row(seq(1), seq(2), 3)});
    struct Case {
        std::string name;
        std::string bytes;
        std::string message;
    };
    std::string footer_too_long = w.bytes;
    // Claim a footer one byte longer than the object.
    const uint64_t len_pos = footer_too_long.size() - 12;
    // The length is a 4-byte field that starts 12 bytes before the end of the object; only it is
    // overwritten, so the rest of the table stays valid.
    const uint32_t bogus = static_cast<uint32_t>(footer_too_long.size() + 1);
    std::memcpy(footer_too_long.data() + len_pos, &bogus, 4);
    // The object must be larger than the footer it claims, 16777217 bytes, or the object-size
    // check would answer instead of the fixed limit. The first 64 and last 20 bytes come from a
    // real table, so only the length is at fault.
    std::string defensive = std::string(16777300, '\0');
    std::memcpy(defensive.data(), w.bytes.data(), 64);
    std::memcpy(defensive.data() + defensive.size() - 20, w.bytes.data() + w.bytes.size() - 20, 20);
    const uint32_t big = 16777217;
    std::memcpy(defensive.data() + defensive.size() - 12, &big, 4);
    Case cases[] = {
        {"t1", w.bytes.substr(0, 83), "edge SST too small: 83 bytes"},
        {"t2", footer_too_long, "footer_len " + std::to_string(bogus) + " exceeds object size " +
                                    std::to_string(w.bytes.size())},
        {"t3", defensive, "footer_len 16777217 exceeds defensive limit 16777216"},
    };
    for (const Case& c : cases) {
        Stored st(c.bytes, c.name);
        auto r = st.open();
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().message(), "corrupted artefact at " + st.key + ": " + c.message);
        // The size is known from the head request, so a too small object is refused before any
        // range is read.
        if (c.name == "t1") {
            EXPECT_EQ(st.range_reads, 0);
        }
        // The same bytes read from memory are refused alike.
        auto plain = PagedEdgeReader::open(std::make_shared<BytesSource>(SharedBytes(c.bytes), st.key));
        ASSERT_FALSE(plain.ok()) << c.name;
        EXPECT_EQ(plain.error().message(), r.error().message());
    }
}

// A UUID in the path must equal the one written into the table. A path without one has nothing to
// compare and opens; a fresh UUID in the name is refused.
TEST(PagedEdgeReader, BindingUuidIsComparedWithThePath) {
    Written w = write(config(), {row(seq(1), seq(2), 3)});
    Stored good(w.bytes, uuid_name(w.uuid));
    EXPECT_TRUE(good.open().ok());
    Stored no_uuid(w.bytes, "plain.edges");
    EXPECT_TRUE(no_uuid.open().ok());
    Stored other(w.bytes, uuid_name(uuid::new_v7()));
    auto r = other.open();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "corrupted artefact at " + other.key + ": edge SST binding UUID does not match immutable object path");
}

// Key 1 has partners far apart (dense block), key 2 has close ones (split block). Two 16-byte ids
// need 32 bytes decoded, above the cap of 16. Reading a key's rows decodes the block and is
// refused; a point lookup is refused only for the split block, since a dense one can be probed
// without decoding it.
TEST(PagedEdgeReader, DecodeCapRefusesWholeBlocksButNotDenseProbes) {
    std::vector<EdgeWriteRow> rows = {row(seq(1), id_of(1ull << 60, 1), 1), row(seq(1), id_of(1ull << 61, 2), 2),
                                      row(seq(2), id_of(1, 1), 1), row(seq(2), id_of(1, 2), 2)};
    Written w = write(config(), rows);
    Stored st(w.bytes);
    auto paged = st.open();
    ASSERT_TRUE(paged.ok());
    // Set after the reader was opened, so the cap has to be looked up when a block is read.
    testing::ScopedEnv env(std::map<std::string, std::optional<std::string>>{{"KORVEL_EDGE_DECODE_MAX_BYTES", "16"}});
    const std::string cap_msg =
        "invariant violation: decoded partner block requires 32 bytes, above KORVEL_EDGE_DECODE_MAX_BYTES=16; use "
        "paged expansion";
    auto meta = (*paged)->read_edge_metadata(seq(1));
    ASSERT_FALSE(meta.ok());
    EXPECT_EQ(meta.error().message(), cap_msg);
    auto dense = (*paged)->point_lookup(seq(1), id_of(1ull << 61, 2));
    ASSERT_TRUE(dense.ok() && dense->has_value());
    auto split = (*paged)->point_lookup(seq(2), id_of(1, 2));
    ASSERT_FALSE(split.ok());
    EXPECT_EQ(split.error().message(), cap_msg);
}

// The UUID is the first 32 hex digits of the last path component, followed by its end or by a
// dash. A 33rd digit, dashes inside the UUID or a non-hex letter give no result.
TEST(PagedEdgeReader, PathUuid) {
    const std::string hex32 = "0192f0c1a2b34c5d8e9fa0b1c2d3e4f5";
    struct Case {
        std::string location;
        bool found;
    } cases[] = {{"ns/sst/level0/" + hex32 + "-KNOWS.edges", true}, {hex32, true}, {"a/" + hex32, true},
                 {"", false}, {"a/b/table.edges", false}, {"a/" + hex32 + "0-x", false},
                 {"a/0192f0c1-a2b3-4c5d-8e9f-a0b1c2d3e4f5", false}, {"a/" + std::string(32, 'g'), false}};
    for (const Case& c : cases) EXPECT_EQ(edges::path_uuid(c.location).has_value(), c.found) << c.location;
}

}  // namespace
}  // namespace korvel
