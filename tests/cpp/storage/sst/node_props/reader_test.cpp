/*
 * Opens node property objects built in memory and checks what the reader accepts, refuses, returns
 * and fetches. The damage tests take an object apart into header, catalog, index and payload,
 * change one piece and mostly seal it again with fresh checksums, so that the fault reaches the
 * check under test. Faults in the page index or the payload pass open and surface on a later read.
 * The request tests compare results and read counts with hand-worked numbers. The fixture tests
 * push random rows through a spilling writer, keep the same rows as a model and compare pages and
 * projections with it.
 */
#include "storage/sst/node_props/reader.h"

#include <gtest/gtest.h>

#include <random>

#include "core/hash.h"
#include "npp_fixture.h"

namespace korvel::testing {
namespace {

// Sections of an object, re-sealed after a test changed them: section checksums, header and
// footer are recomputed, so only the deliberate fault remains.
struct Sections {
    NodePropertyHeader header;
    std::string catalog, index, payload;

    // Cuts a whole object at the offsets its own header records. The decode result is dereferenced
    // unchecked, so the bytes must begin with a valid 192-byte header.
    static Sections of(const std::string& bytes) {
        Sections s;
        s.header = *NodePropertyHeader::decode(bytes.substr(0, 192));
        const auto& h = s.header;
        s.catalog = bytes.substr(h.catalog_offset, h.catalog_length);
        s.index = bytes.substr(h.index_offset, h.index_length);
        s.payload = bytes.substr(h.payload_offset, h.payload_length);
        return s;
    }
    // Lays the sections end to end and derives lengths, offsets and checksums from their current
    // bytes, while counts such as property_count and cell_count stay as the test left them. With
    // entries "a" and "b" the catalog takes 2 x (92 + 1) = 186 bytes, so the index starts at 192 +
    // 186 = 378.
    std::string seal() const {
        NodePropertyHeader h = header;
        h.catalog_length = catalog.size();
        h.index_offset = 192 + catalog.size();
        h.index_length = index.size();
        h.payload_offset = h.index_offset + index.size();
        h.payload_length = payload.size();
        h.footer_offset = h.payload_offset + payload.size();
        h.catalog_crc32 = crc32(catalog);
        h.index_crc32 = crc32(index);
        h.payload_crc32 = crc32(payload);
        h.catalog_xxh3 = xxh3_64(catalog);
        h.index_xxh3 = xxh3_64(index);
        h.payload_xxh3 = xxh3_64(payload);
        // The header is encoded once its checksums are set, because the footer is bound to these
        // exact bytes and to the total length, its own 80 bytes included. A field of h changed
        // after this step would not reach the output.
        const std::string head = h.encode();
        const auto f = NodePropertyFooter::binding(h, head, h.footer_offset + 80);
        return head + catalog + index + payload + f.encode();
    }
};

// Dereferences the decode result, so a test must call it while the catalog and the header counts
// are still valid, then edit the returned copy and write it back.
std::vector<NodePropertyCatalogEntry> catalog_entries(const Sections& s) {
    return NodePropertyCatalog::decode(s.catalog, s.header, 1024)->entries;
}
// Joins the entries as given, without sorting or checking them, which lets a test write a catalog
// that the reader has to refuse.
std::string encode_catalog(const std::vector<NodePropertyCatalogEntry>& entries) {
    std::string out;
    for (const auto& e : entries) e.encode(out);
    return out;
}

// Five rows of "a" take 16 + 5 x (32 + 9) = 221 bytes and a sixth would make 262, above the
// 256-byte target, so the 40 rows fill eight pages. Without compression the stored and decoded
// lengths are equal, which the page index faults build on.
std::string small_object(NodePropertyLimits l = {}) {
    std::vector<Row> rows;
    for (uint64_t i = 0; i < 40; ++i)
        rows.push_back({nid(10 * (i + 1)), {{"a", Value::i64(static_cast<int64_t>(i))}, {"b", Value::str("x")}}});
    l.page_target_bytes = 256;
    l.compress_pages = false;
    return *build_object(rows, l);
}

// Success becomes the word "opened", so one string comparison covers both outcomes.
std::string open_error(const std::string& bytes, const NodePropertyLimits& l = {}) {
    auto p = open_bytes(bytes, l);
    return p.ok() ? std::string("opened") : p.error().message();
}

TEST(NodePropertyPagesOpen, RefusesDamagedObjects) {
    const std::string good = small_object();
    ASSERT_EQ(open_error(good), "opened");
    // The header's 192 bytes and the footer's 80 make 272, the length of an object with empty
    // sections; this is one byte less.
    EXPECT_EQ(open_error(std::string(271, '\0')), corrupted("node property object has 271 bytes, below 272"));
    {
        // The bytes are intact here. They were built under the fixture's default UUID, and only
        // the expected UUID passed to open differs.
        auto p = open_bytes(good, {}, test_uuid(7));
        EXPECT_EQ(p.error().message(),
                  corrupted("node property UUID a5a5a5a5-a5a5-a5a5-a5a5-a5a5a5a5a5a5 does not match expected "
                            "07070707-0707-0707-0707-070707070707"));
    }
    const Sections base = Sections::of(good);
    struct Case {
        const char* what;
        std::function<void(Sections&)> change;
        std::string detail;
    };
    // Each change leaves an inconsistency that seal does not repair. The catalog holds "a" then
    // "b", so naming the second "a" makes a duplicate and naming the first "c" puts it after "b";
    // the names stay one byte long, so the catalog keeps its length. The count of 70000 is refused
    // by the ceiling although two entries are present.
    const Case cases[] = {
        {"no cells but properties", [](Sections& s) { s.header.cell_count = 0; },
         "non-empty node property object has an empty required section"},
        {"cells without properties", [](Sections& s) { s.header.property_count = 0; },
         "node property empty/non-empty section accounting disagrees"},
        {"equal names",
         [](Sections& s) { auto e = catalog_entries(s); e[1].name = "a"; s.catalog = encode_catalog(e); },
         "node property catalog order, identity, or range is invalid"},
        {"descending names",
         [](Sections& s) { auto e = catalog_entries(s); e[0].name = "c"; s.catalog = encode_catalog(e); },
         "node property catalog order, identity, or range is invalid"},
        {"property index not its position",
         [](Sections& s) { auto e = catalog_entries(s); e[1].property_index = 5; s.catalog = encode_catalog(e); },
         "node property catalog order, identity, or range is invalid"},
        {"a spare catalog byte", [](Sections& s) { s.catalog += 'x'; },
         "node property catalog totals or trailing bytes are invalid"},
        {"reserved catalog bytes", [](Sections& s) { s.catalog[2] = 1; }, "node property catalog reserved bytes invalid"},
        {"too many properties for the limit", [](Sections& s) { s.header.property_count = 70000; },
         "node property count 70000 exceeds configured ceiling 65536"},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case keeps the faults from adding up.
        Sections s = base;
        c.change(s);
        EXPECT_EQ(open_error(s.seal()), corrupted(c.detail)) << c.what;
    }
    // A footer of another object does not bind.
    Sections changed = base;
    // The node count changes the header but no section length, so both objects have the same size
    // and the swapped footer fails on its binding, not on a length.
    changed.header.node_count += 1;
    const std::string foreign = changed.seal();
    EXPECT_EQ(open_error(good.substr(0, good.size() - 80) + foreign.substr(foreign.size() - 80)),
              corrupted("node property footer does not bind the header and object"));
    // A damaged catalog byte behind a valid header.
    std::string cat = good;
    // Entry "a" takes 93 bytes, so catalog byte 95 is offset 2 of entry "b", a reserved byte. The
    // expected message is still the checksum one: the catalog checksum has to be compared before
    // the entries are parsed.
    cat[192 + 95] ^= 1;
    EXPECT_EQ(open_error(cat), corrupted("node property catalog checksum mismatch"));
}

TEST(NodePropertyPagesOpen, PageIndexFaults) {
    const Sections base = Sections::of(small_object());
    // Each case damages the index of "a" and re-seals its catalog checksums, so the read of the
    // page index reaches the entry checks.
    struct Case {
        const char* what;
        std::function<void(std::vector<NodePropertyPageIndexEntry>&)> change;
        std::string detail;
    };
    // The gap case moves the page start by 1 and shortens both lengths by 1, so the page ends
    // where it did and stored still equals decoded; what remains wrong is the hole before it. In
    // the last case the entry itself passes, and 40 + 1 rows fail against the catalog's total.
    const Case cases[] = {
        {"row count 0", [](auto& e) { e[0].row_count = 0; }, "node property page index entry 0 is invalid"},
        {"raw page with stored != decoded", [](auto& e) { e[1].compression = 0; e[1].stored_length += 1; },
         "node property page index entry 1 is invalid"},
        {"payload gap", [](auto& e) { e[1].payload_offset += 1; e[1].stored_length -= 1; e[1].decoded_length -= 1; },
         "node property page ranges overlap or payload is not contiguous"},
        {"catalog rows disagree", [](auto& e) { e[0].row_count += 1; }, "node property 'a' index has 41 rows, catalog says 40"},
    };
    for (const Case& c : cases) {
        Sections s = base;
        auto cat = catalog_entries(s);
        const auto& a = cat[0];
        std::vector<NodePropertyPageIndexEntry> entries;
        // index_start counts from the start of the index section, and an entry is 100 bytes, so
        // entry i begins at index_start + 100 * i.
        for (uint32_t i = 0; i < a.page_count; ++i)
            entries.push_back(*property_pages::page_index_flags(s.index.substr(a.index_start + 100 * i, 100)));
        // Two of the cases edit e[1], which needs a second page to exist.
        ASSERT_GE(entries.size(), 2u);
        c.change(entries);
        std::string bytes;
        for (const auto& e : entries) e.encode(bytes);
        // The entries encode to the size they had, so the index of "b" stays where its catalog
        // entry points.
        s.index.replace(a.index_start, bytes.size(), bytes);
        // A property's index checksums live in its catalog entry, and seal recomputes just those
        // of whole sections. They must be set before the catalog is encoded, or the read would
        // stop at a checksum mismatch.
        cat[0].index_crc32 = crc32(bytes);
        cat[0].index_xxh3 = xxh3_64(bytes);
        s.catalog = encode_catalog(cat);
        auto p = open_bytes(s.seal());
        ASSERT_TRUE(p.ok()) << c.what << ": " << p.error().message();
        auto r = (*p)->read_properties({nid(10)}, {"a"});
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().message(), corrupted(c.detail)) << c.what;
    }
}

TEST(NodePropertyPagesRead, FlippedPayloadByteIsACorruptedPage) {
    const std::string good = small_object();
    const auto h = *NodePropertyHeader::decode(good.substr(0, 192));
    std::string bad = good;
    // This byte lies in the first page of "a", the page that holds nid(10), so the read below has
    // to meet it. Nothing is sealed again: the recorded checksums still describe the original
    // bytes.
    bad[h.payload_offset + 3] ^= 0x10;
    auto p = open_bytes(bad);
    ASSERT_TRUE(p.ok());  // payload is verified page by page, when read
    auto r = (*p)->read_properties({nid(10)}, {"a"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "corrupted artefact at <node-property-pages>: node property payload page checksum mismatch");
    // A scrub is given names and no ids, and must find the same damage without a row request.
    EXPECT_FALSE((*p)->scrub_projection({"a"}).ok());
}

TEST(NodePropertyPagesRead, RequestShapes) {
    std::vector<Row> rows = {
        {nid(1), {{"p", Value::i64(1)}, {"q", Value::null()}}},
        {nid(2), {{"p", Value::i64(2)}}},
        {nid(3), {}},
        {nid(4), {{"q", Value::str("four")}}},
    };
    auto bytes = build_object(rows, {});
    ASSERT_TRUE(bytes.ok());
    auto so = store_object(*bytes);
    auto pages = *NodePropertyPages::open(std::make_shared<PinnedByteSource>(so->source), test_uuid(), {});
    // Opening has already read from the store, so later counts are compared with this baseline.
    const size_t opened_reads = so->store->reads().size();

    // Empty batch or projection: nothing is read.
    auto empty = pages->read_properties({}, {"p"});
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->rows.empty());
    auto none = pages->read_properties({nid(1), nid(2)}, {});
    ASSERT_TRUE(none.ok());
    ASSERT_EQ(none->rows.size(), 2u);
    EXPECT_TRUE(none->rows[0].cells.empty());
    // nid(1) is in the object, but with no projected property no page is read and its ordinal
    // stays empty.
    EXPECT_FALSE(none->rows[0].ordinal);
    EXPECT_EQ(so->store->reads().size(), opened_reads);

    // Unset, null and value; duplicates; names the catalog lacks; ids no page holds.
    auto r = pages->read_properties({nid(4), nid(1), nid(9), nid(1)}, {"q", "p", "zz", "p"});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->names, (std::vector<std::string>{"p", "q", "zz"}));
    using S = NodePropertySlot;
    EXPECT_EQ(*r->cell(0, "q"), S::of(Value::str("four")));
    EXPECT_TRUE(r->cell(0, "p")->is_unset());
    EXPECT_EQ(*r->cell(1, "p"), S::of(Value::i64(1)));
    EXPECT_EQ(*r->cell(1, "q"), S::null());
    EXPECT_TRUE(r->cell(1, "zz")->is_unset());
    // An id found in no page still gets a row, without an ordinal, so positions keep matching the
    // request.
    EXPECT_FALSE(r->rows[2].ordinal);
    EXPECT_TRUE(r->cell(2, "p")->is_unset());
    EXPECT_EQ(r->rows[1].cells, r->rows[3].cells);
    EXPECT_EQ(r->rows[1].ordinal, std::optional<uint64_t>(0));
    EXPECT_EQ(r->rows[0].ordinal, std::optional<uint64_t>(3));
    // A name outside the request gives a null pointer, unlike "zz", which was requested and gives
    // an unset cell.
    EXPECT_EQ(r->cell(0, "nope"), nullptr);
    // The repeated id and the repeated "p" cost no extra page.
    EXPECT_EQ(r->pages_read, 2u);
    EXPECT_EQ(r->range_reads_delta, 4u);  // two page indexes, two pages
}

TEST(NodePropertyPagesRead, RequestLimits) {
    NodePropertyLimits l;
    l.max_query_rows = 3;
    l.max_properties = 2;
    l.max_name_bytes = 4;
    // One row takes 16 + 32 + 9 = 57 bytes and two take 98, so a 64-byte target cuts a page per
    // row.
    l.page_target_bytes = 64;
    std::vector<Row> rows;
    for (uint64_t i = 0; i < 4; ++i) rows.push_back({nid(i + 1), {{"abcd", Value::i64(1)}, {"b", Value::i64(2)}}});
    auto bytes = build_object(rows, l);
    ASSERT_TRUE(bytes.ok()) << bytes.error().message();
    l.max_index_query_bytes = 400;
    auto pages = *open_bytes(*bytes, l);
    const std::string pre = "precondition failed: ";
    // Three rows and two names sit exactly at their limits. The two page indexes take 800 bytes
    // together, so success under a ceiling of 400 shows that the ceiling applies to each property
    // separately.
    EXPECT_TRUE(pages->read_properties({nid(1), nid(2), nid(3)}, {"abcd", "b"}).ok());
    EXPECT_EQ(pages->read_properties({nid(1), nid(2), nid(3), nid(4)}, {"b"}).error().message(),
              pre + "node property batch has 4 rows, above KORVEL_NODE_PROPERTY_MAX_QUERY_ROWS=3");
    // Names are counted before duplicates are dropped, so "b" three times is 3 names.
    EXPECT_EQ(pages->read_properties({nid(1)}, {"b", "b", "b"}).error().message(),
              pre + "node property projection has 3 names, above 2");
    EXPECT_EQ(pages->read_properties({nid(1)}, {""}).error().message(),
              pre + "node property projection name has invalid 0-byte length");
    EXPECT_EQ(pages->read_properties({nid(1)}, {"abcde"}).error().message(),
              pre + "node property projection name has invalid 5-byte length");
    // Four one-row pages need 400 index bytes: refused before any read of them.
    ASSERT_EQ(pages->catalog().entries[0].page_count, 4u);
    l.max_index_query_bytes = 399;
    auto narrow = *open_bytes(*bytes, l);
    EXPECT_EQ(narrow->read_properties({nid(1)}, {"abcd"}).error().message(),
              pre + "property 'abcd' needs 400 page-index bytes, above KORVEL_NODE_PROPERTY_MAX_INDEX_QUERY_BYTES=399");
}

TEST(NodePropertyPagesRead, PagesAreFetchedInGroups) {
    NodePropertyLimits l;
    l.page_target_bytes = 64;  // one row a page
    l.compress_pages = false;
    std::vector<Row> rows;
    std::vector<NodeId> ids;
    for (uint64_t i = 0; i < 17; ++i) {
        rows.push_back({nid(i + 1), {{"p", Value::i64(static_cast<int64_t>(i))}}});
        ids.push_back(nid(i + 1));
    }
    auto bytes = build_object(rows, l);
    auto so = store_object(*bytes);
    auto pages = *NodePropertyPages::open(std::make_shared<PinnedByteSource>(so->source), test_uuid(), l);
    so->store->clear();
    auto r = pages->read_properties(ids, {"p"});
    ASSERT_TRUE(r.ok());
    // Grouping bounds how many pages are fetched together, not the number of reads: each page is a
    // range read of its own, which gives 1 + 17 below.
    EXPECT_EQ(r->pages_read, 17u);
    EXPECT_EQ(r->range_reads_delta, 18u);  // the page index, then 16 + 1 pages
    EXPECT_EQ(r->probe_bytes, 17u * (16 + 32 + 9));
    // Groups by stored bytes: a ceiling of two pages per group.
    NodePropertyLimits narrow = l;
    // Two 57-byte pages make 114 bytes and fit, a third would make 171. The 17 pages therefore
    // form eight pairs and one group with a single page, the half-open range {16, 17}.
    narrow.max_page_bytes = 2 * 57;
    narrow.max_value_bytes = 57;
    auto pages2 = *open_bytes(*bytes, narrow);
    auto groups = property_pages::page_groups(*pages2->read_page_index(pages2->catalog().entries[0]), narrow.max_page_bytes);
    EXPECT_EQ(groups.size(), 9u);
    EXPECT_EQ(groups.back(), (std::pair<size_t, size_t>{16, 17}));
    // A name the catalog lacks is no error in a scrub; it adds neither pages nor reads.
    auto scrub = pages->scrub_projection({"p", "missing"});
    ASSERT_TRUE(scrub.ok());
    EXPECT_EQ(scrub->pages, 17u);
    EXPECT_EQ(scrub->range_reads_delta, 18u);
    auto nothing = pages->scrub_projection({"missing"});
    EXPECT_EQ(nothing->pages, 0u);
    EXPECT_EQ(nothing->bytes, 0u);
}

// A model row: its properties as pushed.
Value random_value(std::mt19937_64& rng, int depth) {
    switch (rng() % (depth < 3 ? 9 : 6)) {
        case 0: return Value::i64(static_cast<int64_t>(rng()));
        // The compiler may choose which of the two arguments draws first, so values can differ
        // between builds with the same seed. The tests compare with the model and not with fixed
        // values.
        case 1: return Value::str(std::string(rng() % 40, static_cast<char>('a' + rng() % 26)));
        case 2: return Value::f64(static_cast<double>(rng() % 1000) / 7);
        case 3: return Value::boolean(rng() % 2);
        case 4: {
            std::vector<float> v(rng() % 8);
            for (auto& f : v) f = static_cast<float>(rng() % 100) / 3;
            return Value::vec(v);
        }
        case 5: return Value::date(static_cast<int32_t>(rng() % 40000));
        case 6: {
            ValueList l;
            for (size_t i = rng() % 4; i > 0; --i) l.push_back(rng() % 5 ? random_value(rng, depth + 1) : Value::null());
            return Value::list(l);
        }
        case 7: {
            PropertyMap m;
            // Keys run from k0 to k8 and can repeat; a later draw then replaces the earlier one
            // and the map ends up smaller than the count drawn.
            for (size_t i = rng() % 4; i > 0; --i) m["k" + std::to_string(rng() % 9)] = random_value(rng, depth + 1);
            return Value::map(m);
        }
        default: return Value::vec_i8({static_cast<int8_t>(rng()), 3}, 0.5f);
    }
}

class NodePropertyRoundTrip : public ::testing::Test {
protected:
    // Runs before each test of the fixture, which therefore builds its own object from the same
    // seed. Ids rise by 3 from 7, strictly ascending as the writer requires, and the ordinal
    // equals the position in ids_ and model_, which the tests use to find the expected row.
    void SetUp() override {
        std::mt19937_64 rng(42);
        limits_.sort_memory_bytes = 65536;  // forces spills and merges
        limits_.page_target_bytes = 8192;
        auto w = *NodePropertyPagesWriter::create(limits_, test_uuid());
        for (uint64_t i = 0; i < 10000; ++i) {
            PropertyMap props;
            for (const auto& name : names_) {
                // Of ten outcomes three leave the property out, one stores a null and six store a
                // value, so unset and null both occur and must stay distinct.
                const uint64_t dice = rng() % 10;
                if (dice < 3) continue;
                props[name] = dice == 3 ? Value::null() : random_value(rng, 0);
            }
            ids_.push_back(nid(i * 3 + 7));
            model_.push_back(props);
            ASSERT_TRUE(w.push_row(ids_.back(), i, props).ok());
        }
        // Must be read before finish, which takes the writer by move.
        spilled_ = !w.run_levels().empty();
        auto built = std::move(w).finish();
        ASSERT_TRUE(built.ok()) << built.error().message();
        bytes_ = object_bytes(*built);
    }
    NodePropertyLimits limits_;
    std::vector<std::string> names_ = {"age", "bio", "embedding", "m", "nested", "tags", "zeta"};
    std::vector<NodeId> ids_;
    std::vector<PropertyMap> model_;
    bool spilled_ = false;
    std::string bytes_;
};

TEST_F(NodePropertyRoundTrip, EveryPageDecodesToThePushedValues) {
    // Guards the setup: without a spill the test would no longer cover merged runs.
    EXPECT_TRUE(spilled_);
    auto pages = open_bytes(bytes_, limits_);
    ASSERT_TRUE(pages.ok()) << pages.error().message();
    auto scrub = (*pages)->scrub_projection(names_);
    ASSERT_TRUE(scrub.ok()) << scrub.error().message();
    // The projection names each property that was pushed, so the scrub must visit as many pages as
    // the header counts.
    EXPECT_EQ(scrub->pages, (*pages)->header().page_count);
    for (const auto& entry : (*pages)->catalog().entries) {
        auto index = (*pages)->read_page_index(entry);
        ASSERT_TRUE(index.ok());
        // Every row of every page, in order, against the model.
        size_t row = 0;
        // Page cells carry no entry for a row that lacks the property. The cursor skips such model
        // rows, so a dropped, repeated or reordered cell shows up as a wrong id or ordinal at the
        // next comparison.
        for (const auto& e : *index) {
            auto got = (*pages)->fetch_page_group(&e, 1);
            auto cells = property_pages::decode_payload_page((*got)[0], e, test_uuid(), limits_);
            ASSERT_TRUE(cells.ok()) << cells.error().message();
            for (const auto& c : *cells) {
                while (row < model_.size() && !model_[row].count(entry.name)) ++row;
                ASSERT_LT(row, model_.size());
                EXPECT_EQ(c.node_id, ids_[row]);
                EXPECT_EQ(c.ordinal, row);
                const Value& want = model_[row].at(entry.name);
                EXPECT_EQ(c.slot, want.is_null() ? NodePropertySlot::null() : NodePropertySlot::of(want));
                ++row;
            }
        }
    }
}

TEST_F(NodePropertyRoundTrip, RandomProjectionsFetchOnlyTheirPages) {
    auto so = store_object(bytes_);
    auto pages = *NodePropertyPages::open(std::make_shared<PinnedByteSource>(so->source), test_uuid(), limits_);
    std::map<std::string, std::vector<NodePropertyPageIndexEntry>> index;
    // These index reads happen before the store's log is cleared, so they do not count as reads of
    // a round.
    for (const auto& e : pages->catalog().entries) index[e.name] = *pages->read_page_index(e);
    const auto& h = pages->header();
    std::mt19937_64 rng(7);
    for (int round = 0; round < 40; ++round) {
        std::vector<size_t> rows;
        // Odd rounds ask for 1 to 5 rows and even ones for 1 to 300, drawn with repetition, so
        // batches can be sparse, dense, unsorted and contain duplicates.
        for (size_t n = 1 + rng() % (round % 2 ? 5 : 300); n > 0; --n) rows.push_back(rng() % ids_.size());
        std::vector<std::string> names;
        for (const auto& n : names_)
            if (rng() % 2) names.push_back(n);
        if (rng() % 3 == 0) names.push_back("absent");
        std::vector<NodeId> ids;
        for (size_t r : rows) ids.push_back(ids_[r]);
        so->store->clear();
        auto out = pages->read_properties(ids, names);
        ASSERT_TRUE(out.ok()) << out.error().message();
        for (size_t i = 0; i < rows.size(); ++i)
            for (const auto& name : names) {
                auto it = model_[rows[i]].find(name);
                const NodePropertySlot want = it == model_[rows[i]].end() ? NodePropertySlot{}
                                              : it->second.is_null()       ? NodePropertySlot::null()
                                                                           : NodePropertySlot::of(it->second);
                ASSERT_EQ(*out->cell(i, name), want) << name << " row " << rows[i];
            }
        // Payload reads: exactly the pages whose range holds a requested id, nothing else.
        std::set<std::pair<uint64_t, uint64_t>> expected, fetched;
        std::set<std::string> distinct(names.begin(), names.end());
        for (const auto& name : distinct) {
            if (!index.count(name)) continue;
            for (const auto& e : index[name])
                for (const auto& id : ids)
                    if (!(id < e.first_node_id) && !(e.last_node_id < id)) {
                        expected.insert({h.payload_offset + e.payload_offset, e.stored_length});
                        break;
                    }
        }
        // Reads below payload_offset are page indexes and are left out. Start and length must both
        // match, so joining neighbouring pages into one larger read would fail here even with
        // correct values.
        for (const auto& r : so->store->reads())
            if (r.start >= h.payload_offset) fetched.insert({r.start, r.end - r.start});
        EXPECT_EQ(fetched, expected);
        EXPECT_EQ(out->pages_read, expected.size());
    }
}

}  // namespace
}  // namespace korvel::testing
