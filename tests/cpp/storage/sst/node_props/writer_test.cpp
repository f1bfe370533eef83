#include "storage/sst/node_props/writer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>

#include <functional>

#include "core/hash.h"
#include "npp_fixture.h"

namespace korvel::testing {
namespace {

NodePropertyLimits raw_pages() {
    NodePropertyLimits l;
    l.compress_pages = false;
    return l;
}

NodePropertyPagesWriter writer(const NodePropertyLimits& l = {}) {
    auto w = NodePropertyPagesWriter::create(l, test_uuid());
    EXPECT_TRUE(w.ok());
    return std::move(*w);
}

// The page-index entries of every property of an object, by name.
std::map<std::string, std::vector<NodePropertyPageIndexEntry>> page_index(const std::string& bytes,
                                                                          const NodePropertyLimits& l = {}) {
    auto p = open_bytes(bytes, l);
    EXPECT_TRUE(p.ok()) << p.error().message();
    std::map<std::string, std::vector<NodePropertyPageIndexEntry>> out;
    for (const auto& e : (*p)->catalog().entries) out[e.name] = *(*p)->read_page_index(e);
    return out;
}

TEST(NodePropertyPagesWriter, RowOrderAndNames) {
    const std::string pre = "precondition failed: ";
    struct Case {
        const char* what;
        std::vector<std::tuple<uint64_t, uint64_t, PropertyMap>> rows;
        std::string error;
    };
    const Case cases[] = {
        {"same NodeId twice", {{5, 0, {}}, {5, 1, {}}}, pre + "node property rows must be strictly NodeId-sorted"},
        {"smaller NodeId after a row without properties", {{5, 0, {}}, {4, 1, {{"a", Value::i64(1)}}}},
         pre + "node property rows must be strictly NodeId-sorted"},
        {"equal ordinals", {{1, 3, {}}, {2, 3, {}}}, pre + "node property ordinals must be strictly ascending"},
        {"smaller ordinal", {{1, 3, {}}, {2, 2, {}}}, pre + "node property ordinals must be strictly ascending"},
        {"name of 1024 bytes", {{1, 0, {{std::string(1024, 'n'), Value::i64(1)}}}}, ""},
        {"name of 1025 bytes", {{1, 0, {{std::string(1025, 'n'), Value::i64(1)}}}},
         pre + "node property name requires 1025 bytes; allowed range is 1..=1024"},
        {"empty name", {{1, 0, {{"", Value::i64(1)}}}},
         pre + "node property name requires 0 bytes; allowed range is 1..=1024"},
    };
    for (const Case& c : cases) {
        auto w = writer();
        std::optional<StorageError> failure;
        for (const auto& [id, ord, props] : c.rows) {
            auto r = w.push_row(nid(id), ord, props);
            if (!r) {
                failure = r.error();
                break;
            }
        }
        if (c.error.empty()) {
            EXPECT_FALSE(failure) << c.what;
        }
        else {
            ASSERT_TRUE(failure) << c.what;
            EXPECT_EQ(failure->message(), c.error) << c.what;
        }
    }
}

TEST(NodePropertyPagesWriter, RetainedSortBytesAndFanIn) {
    NodePropertyLimits l;
    l.sort_memory_bytes = 65536;  // budget 49152
    l.max_name_bytes = 65535;
    {
        auto w = writer(l);
        ASSERT_TRUE(w.push_row(nid(1), 0, {{std::string(24480, 'a'), Value::null()}}).ok());
        EXPECT_EQ(w.fan_in(), 2u);
        auto r = w.push_row(nid(2), 1, {{std::string(24481, 'a'), Value::null()}});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(),
                  "precondition failed: one node property cell requires 24577 retained sort bytes; the "
                  "two-way merge needs twice that within KORVEL_NODE_PROPERTY_SORT_MEMORY_BYTES=65536");
    }
    for (auto [retained, fan] : {std::pair<size_t, size_t>{97, 32}, {16384, 3}, {24576, 2}}) {
        auto w = writer(l);
        EXPECT_EQ(w.fan_in(), 32u);
        ASSERT_TRUE(w.push_row(nid(1), 0, {{std::string(retained - 96, 'a'), Value::i64(1)}}).ok());
        EXPECT_EQ(w.fan_in(), fan) << retained;
    }
    // Cells adding up to exactly the budget stay in memory; the next one spills them first.
    auto w = writer(l);
    const size_t name = 49152 / 4 - 96;  // four cells of 12288 retained bytes
    for (uint64_t i = 0; i < 4; ++i)
        ASSERT_TRUE(w.push_row(nid(i + 1), i, {{std::string(name, 'a'), Value::null()}}).ok());
    EXPECT_TRUE(w.run_levels().empty());
    EXPECT_EQ(w.peak_buffered_bytes(), 49152u);
    ASSERT_TRUE(w.push_row(nid(9), 9, {{std::string(name, 'a'), Value::null()}}).ok());
    EXPECT_EQ(w.run_levels(), std::vector<size_t>{1});
}

TEST(NodePropertyPagesWriter, GoldenSizes) {
    // No rows, and rows without properties: header and footer only.
    for (int rows : {0, 3}) {
        auto w = writer();
        for (int i = 0; i < rows; ++i) ASSERT_TRUE(w.push_row(nid(i + 1), i, {}).ok());
        auto built = std::move(w).finish();
        ASSERT_TRUE(built.ok()) << built.error().message();
        EXPECT_EQ(built->object_length, 272u);
        EXPECT_EQ(built->node_count, static_cast<uint64_t>(rows));
        std::vector<uint64_t> lengths;
        for (const auto& p : built->parts) lengths.push_back(p.length);
        EXPECT_EQ(lengths, (std::vector<uint64_t>{192, 0, 0, 0, 80}));
        const std::string bytes = object_bytes(*built);
        auto h = NodePropertyHeader::decode(bytes.substr(0, 192));
        ASSERT_TRUE(h.ok());
        EXPECT_EQ(h->catalog_crc32, 0u);
        EXPECT_EQ(h->payload_xxh3, xxh3_64(""));
        EXPECT_TRUE(open_bytes(bytes).ok());
    }
    // Null cells write nothing to the value spool.
    {
        auto w = writer();
        ASSERT_TRUE(w.push_row(nid(1), 0, {{"a", Value::null()}, {"b", Value::null()}}).ok());
        auto built = std::move(w).finish();
        ASSERT_TRUE(built.ok());
        EXPECT_EQ(built->value_bytes, 0u);
        EXPECT_EQ(built->cell_count, 2u);
    }
    // One Bool row: catalog entry 93, index 100, decoded page 50.
    auto one = build_object({{nid(1), {{"a", Value::boolean(true)}}}}, raw_pages());
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(one->size(), 515u);
    auto zipped = build_object({{nid(1), {{"a", Value::boolean(true)}}}}, NodePropertyLimits{});
    ASSERT_TRUE(zipped.ok());
    const auto pages = page_index(*zipped);
    EXPECT_EQ(zipped->size(), 465 + pages.at("a")[0].stored_length);
}

TEST(NodePropertyPagesWriter, PageCutting) {
    std::vector<Row> rows;
    for (uint64_t i = 0; i < 2100; ++i) {
        PropertyMap props{{"v", Value::bytes(std::string(995, static_cast<char>('a' + i % 26)))},
                          {"n", Value::null()}};
        if (i == 1500) props["v"] = Value::bytes(std::string(2 * 1048576, 'x'));  // larger than the target
        rows.push_back({nid(i + 1), props});
    }
    auto bytes = build_object(rows, {});
    ASSERT_TRUE(bytes.ok()) << bytes.error().message();
    const auto pages = page_index(*bytes);
    // 1000-byte values: 16 + 1016 x 1032 = 1048528 fits, the next row would not.
    const auto& v = pages.at("v");
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0].row_count, 1016u);
    EXPECT_EQ(v[0].decoded_length, 1048528u);
    EXPECT_EQ(v[1].row_count, 1500u - 1016u);  // flushed before the big value
    EXPECT_EQ(v[2].row_count, 1u);             // the big value alone
    EXPECT_EQ(v[3].row_count, 2100u - 1501u);
    // All-null property: pages of 16 + 32 x rows.
    for (const auto& e : pages.at("n")) EXPECT_EQ(e.decoded_length, 16 + 32 * e.row_count);
}

TEST(NodePropertyPagesWriter, CatalogOrderLimitsAndCompressionSwitch) {
    std::vector<Row> rows;
    for (uint64_t i = 0; i < 50; ++i)
        rows.push_back({nid(i + 1), {{"ab", Value::str(std::string(100, 'z'))}, {"a", Value::i64(i)}}});
    auto bytes = build_object(rows, raw_pages());
    ASSERT_TRUE(bytes.ok());
    auto p = open_bytes(*bytes);
    ASSERT_TRUE(p.ok());
    const auto& cat = (*p)->catalog().entries;
    ASSERT_EQ(cat.size(), 2u);
    EXPECT_EQ(cat[0].name, "a");
    EXPECT_EQ(cat[0].property_index, 0u);
    EXPECT_EQ(cat[1].name, "ab");
    EXPECT_EQ(cat[1].property_index, 1u);
    EXPECT_LT(cat[0].index_start, cat[1].index_start);
    for (const auto& [name, entries] : page_index(*bytes))
        for (const auto& e : entries) {
            EXPECT_EQ(e.compression, 0);
            EXPECT_EQ(e.stored_length, e.decoded_length);
        }
    // The repetitive strings compress, so the default build stores zstd frames.
    auto zipped = build_object(rows, {});
    ASSERT_TRUE(zipped.ok());
    EXPECT_EQ(page_index(*zipped).at("ab")[0].compression, 1);
    // A frame is kept only when it is shorter than its page.
    for (const auto& [name, entries] : page_index(*zipped))
        for (const auto& e : entries)
            EXPECT_TRUE(e.compression == 0 ? e.stored_length == e.decoded_length : e.stored_length < e.decoded_length);

    NodePropertyLimits two;
    two.max_properties = 2;
    auto three = build_object({{nid(1), {{"a", Value::i64(1)}, {"b", Value::i64(1)}, {"c", Value::i64(1)}}}}, two);
    ASSERT_FALSE(three.ok());
    EXPECT_EQ(three.error().message(),
              "precondition failed: node property catalog exceeds KORVEL_NODE_PROPERTY_MAX_PROPERTIES=2");
}

TEST(NodePropertyPagesWriter, DeterministicAndBoundToTheUuid) {
    NodePropertyLimits l;
    l.sort_memory_bytes = 65536;
    l.page_target_bytes = 4096;
    std::vector<Row> rows;
    for (uint64_t i = 0; i < 3000; ++i)
        rows.push_back({nid(i * 7 + 1), {{"x", Value::i64(static_cast<int64_t>(i))},
                                         {"s" + std::to_string(i % 5), Value::str(std::to_string(i * i))}}});
    auto a = build_object(rows, l, test_uuid(1));
    auto b = build_object(rows, l, test_uuid(1));
    auto c = build_object(rows, l, test_uuid(2));
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    EXPECT_EQ(*a, *b);
    // Another parent: same payload section, different page digests.
    auto ha = NodePropertyHeader::decode(a->substr(0, 192));
    auto hc = NodePropertyHeader::decode(c->substr(0, 192));
    EXPECT_EQ(a->substr(ha->payload_offset, ha->payload_length), c->substr(hc->payload_offset, hc->payload_length));
    EXPECT_EQ(ha->payload_xxh3, hc->payload_xxh3);
    EXPECT_NE(ha->index_xxh3, hc->index_xxh3);
    EXPECT_NE(ha->catalog_xxh3, hc->catalog_xxh3);
}

TEST(NodePropertyPagesWriter, SpillingNeverChangesTheObject) {
    // The same rows built with every name's pages made as its rows arrive, with some names so
    // and the others sorted, with one spilled run per name that later spills extend, and with
    // more names than one merge takes (runs of all names, merged): the bytes must not differ.
    auto rows_with = [](size_t names) {
        std::vector<Row> rows;
        for (uint64_t i = 0; i < 4000; ++i) {
            PropertyMap props{{"x", Value::i64(static_cast<int64_t>(i))}};
            props["n" + std::to_string(i % names)] = Value::str(std::string(i % 23, 'v') + std::to_string(i));
            if (i % 9 == 0) props["z"] = Value::null();
            if (i == 2500) props["big"] = Value::bytes(std::string(9000, 'b'));  // larger than a page
            rows.push_back({nid(i * 3 + 1), props});
        }
        return rows;
    };
    struct Case {
        const char* what;
        size_t names;
        uint64_t sort_memory;
        std::vector<size_t> levels;  // after the last row; empty: nothing spilled
        size_t direct;               // names whose pages were made as their rows arrived
    };
    const Case cases[] = {
        {"in memory", 4, 1 << 24, {}, 7},
        // Room for two pages: n0 and x (the first row's names), the rest sorted and spilled.
        {"two names direct", 4, 256384, {5}, 2},
        {"a run per name", 4, 65536, {7}, 0},  // x, z, big, n0..n3
        // A spill whose names would reach the fan-in is one run of them all, as is every later one.
        {"more names than a merge takes", 40, 65536, {16}, 0},
    };
    for (const Case& c : cases) {
        const auto rows = rows_with(c.names);
        NodePropertyLimits in_memory;
        in_memory.sort_memory_bytes = 1 << 24;
        in_memory.page_target_bytes = 4096;
        auto expected = build_object(rows, in_memory);
        ASSERT_TRUE(expected.ok()) << expected.error().message();

        NodePropertyLimits l = in_memory;
        l.sort_memory_bytes = c.sort_memory;
        // Row by row, then in batches whose direct names are built side by side (700 rows hold
        // more cells than the writer builds on its own thread; a batch of all rows too).
        for (size_t batch : {size_t{1}, size_t{700}, rows.size()}) {
            auto w = writer(l);
            for (size_t i = 0; i < rows.size(); i += batch) {
                std::vector<NodePropertyRowRef> refs;
                for (size_t k = i; k < std::min(rows.size(), i + batch); ++k)
                    refs.push_back(NodePropertyRowRef{rows[k].id, k, &rows[k].props});
                ASSERT_TRUE(w.push_rows(refs).ok()) << c.what;
            }
            EXPECT_EQ(w.run_levels(), c.levels) << c.what;
            EXPECT_EQ(w.direct_name_count(), c.direct) << c.what;
            auto built = std::move(w).finish();
            ASSERT_TRUE(built.ok()) << c.what << ": " << built.error().message();
            EXPECT_EQ(object_bytes(*built), *expected) << c.what << ", batches of " << batch;
        }
        EXPECT_TRUE(open_bytes(*expected, l).ok()) << c.what;
    }
}

TEST(NodePropertyPagesWriter, BatchesReportTheFirstErrorInRowOrder) {
    // A batch is checked row by row before its pages are built side by side: the error is the
    // one the same rows pushed one at a time give, at the same row.
    NodePropertyLimits l;
    l.max_value_bytes = 4096;
    l.max_name_bytes = 8;
    auto rows_with = [](size_t bad_row, PropertyMap bad) {
        std::vector<Row> rows;
        for (uint64_t i = 0; i < 2000; ++i) {
            PropertyMap props{{"a", Value::i64(static_cast<int64_t>(i))}, {"b", Value::str(std::to_string(i))},
                              {"c", Value::f64(0.5 * static_cast<double>(i))}};
            if (i == bad_row)
                for (auto& [name, value] : bad) props.insert_or_assign(name, value);
            rows.push_back({nid(i + 1), props});
        }
        return rows;
    };
    struct Case {
        const char* what;
        std::vector<Row> rows;
        const char* message;  // the start of the expected error
    };
    const Case cases[] = {
        {"value too large in a direct name", rows_with(1500, {{"b", Value::str(std::string(5000, 'x'))}}),
         "precondition failed: encoded node property value exceeds 4096 bytes"},
        {"name too long, after a good name on the same row",
         rows_with(1700, {{"bb", Value::i64(1)}, {"much-too-long", Value::i64(1)}}),
         "precondition failed: node property name requires 13 bytes"},
        {"rows out of order", [&] {
             auto r = rows_with(0, {});
             r[1200].id = nid(5);
             return r;
         }(),
         "precondition failed: node property rows must be strictly NodeId-sorted"},
    };
    for (const Case& c : cases) {
        auto one_by_one = build_object(c.rows, l);
        ASSERT_FALSE(one_by_one.ok()) << c.what;
        EXPECT_EQ(one_by_one.error().message().rfind(c.message, 0), 0u) << c.what << ": " << one_by_one.error().message();
        auto w = writer(l);
        std::vector<NodePropertyRowRef> refs;
        for (size_t k = 0; k < c.rows.size(); ++k) refs.push_back(NodePropertyRowRef{c.rows[k].id, k, &c.rows[k].props});
        auto batched = w.push_rows(refs);
        ASSERT_FALSE(batched.ok()) << c.what;
        EXPECT_EQ(batched.error().message(), one_by_one.error().message()) << c.what;
    }
}

TEST(NodePropertyPagesWriter, LargeBatchesTakeRepeatedRowsAsRowsOneByOne) {
    // After a first batch has placed the names, a large batch whose rows repeat them is checked
    // and measured in runs side by side. Rows that do not repeat them, faults inside a run, at
    // its edges and between batches must come out as the same rows pushed one at a time give:
    // the same object, or the same first error.
    NodePropertyLimits l;
    l.max_value_bytes = 4096;
    l.max_name_bytes = 8;
    l.page_target_bytes = 16384;
    const size_t first_batch = 10, total = 5000;
    auto rows_with = [&](const std::function<void(std::vector<Row>&)>& change) {
        std::vector<Row> rows;
        for (uint64_t i = 0; i < total; ++i) {
            PropertyMap props{{"a", Value::i64(static_cast<int64_t>(i))}, {"b", Value::str(std::to_string(i * 7))},
                              {"c", Value::f64(0.5 * static_cast<double>(i))}};
            rows.push_back({nid(i * 2 + 1), props});
        }
        change(rows);
        return rows;
    };
    const size_t run_edge = first_batch + 1024;  // the first row of the batch's second run
    struct Case {
        const char* what;
        std::vector<Row> rows;
        const char* message;  // the start of the expected error; empty: none
        NodePropertyLimits limits;
    };
    NodePropertyLimits sorted_names = l;
    sorted_names.sort_memory_bytes = 65536;  // no room for a direct build: every name is sorted
    const Case cases[] = {
        {"every row repeats", rows_with([](auto&) {}), "", l},
        {"nulls, a missing name and a new one", rows_with([&](auto& r) {
             r[100].props["b"] = Value::null();
             r[run_edge].props.erase("a");
             r[2000].props["d"] = Value::list({Value::i64(1)});
             r[2001].props.erase("c");
             // As many names as the rows around it, not the same: the run after it repeats theirs.
             r[first_batch + 2047].props.erase("c");
             r[first_batch + 2047].props["e"] = Value::i64(9);
             r[total - 1].props["c"] = Value::null();
         }),
         "", l},
        {"names sorted, not built directly", rows_with([](auto&) {}), "", sorted_names},
        {"value too large inside a run", rows_with([](auto& r) { r[1500].props["b"] = Value::str(std::string(5000, 'x')); }),
         "precondition failed: encoded node property value exceeds 4096 bytes", l},
        {"name too long inside a run", rows_with([](auto& r) { r[3001].props["toolongname"] = Value::i64(1); }),
         "precondition failed: node property name requires 11 bytes", l},
        {"out of order inside a run", rows_with([](auto& r) { r[1500].id = nid(5); }),
         "precondition failed: node property rows must be strictly NodeId-sorted", l},
        {"out of order at a run's first row", rows_with([&](auto& r) { r[run_edge].id = r[run_edge - 1].id; }),
         "precondition failed: node property rows must be strictly NodeId-sorted", l},
        {"out of order at a run's last row", rows_with([&](auto& r) { r[run_edge - 1].id = r[run_edge - 2].id; }),
         "precondition failed: node property rows must be strictly NodeId-sorted", l},
        {"out of order between the batches", rows_with([&](auto& r) { r[first_batch].id = nid(1); }),
         "precondition failed: node property rows must be strictly NodeId-sorted", l},
    };
    for (const Case& c : cases) {
        auto one_by_one = build_object(c.rows, c.limits);
        auto w = writer(c.limits);
        std::vector<NodePropertyRowRef> refs;
        for (size_t k = 0; k < c.rows.size(); ++k) refs.push_back(NodePropertyRowRef{c.rows[k].id, k, &c.rows[k].props});
        StorageResult<void> pushed = w.push_rows({refs.begin(), refs.begin() + first_batch});
        if (pushed.ok()) pushed = w.push_rows({refs.begin() + first_batch, refs.end()});
        if (*c.message) {
            ASSERT_FALSE(one_by_one.ok()) << c.what;
            EXPECT_EQ(one_by_one.error().message().rfind(c.message, 0), 0u) << c.what << ": " << one_by_one.error().message();
            ASSERT_FALSE(pushed.ok()) << c.what;
            EXPECT_EQ(pushed.error().message(), one_by_one.error().message()) << c.what;
            continue;
        }
        ASSERT_TRUE(one_by_one.ok()) << c.what << ": " << one_by_one.error().message();
        ASSERT_TRUE(pushed.ok()) << c.what << ": " << pushed.error().message();
        EXPECT_EQ(w.node_count(), total) << c.what;
        auto built = std::move(w).finish();
        ASSERT_TRUE(built.ok()) << c.what << ": " << built.error().message();
        EXPECT_EQ(object_bytes(*built), *one_by_one) << c.what;
    }
}

TEST(NodePropertyPagesWriter, ScratchRecordsAreChecked) {
    NodePropertyCell cell;
    cell.name = "name";
    cell.node_id = nid(3);
    cell.ordinal = 7;
    cell.value_offset = 10;
    cell.value_length = 4;
    cell.value_crc32 = 99;
    cell.flags = 1;
    std::string good;
    property_pages::encode_scratch_record(cell, good);
    auto read_back = [](const std::string& bytes) {
        NodePropertyRun run{*property_pages::SpoolBuffer::create(), 1};
        EXPECT_TRUE(run.file.append(bytes).ok());
        run.file.rewind();
        return property_pages::read_scratch_record(run);
    };
    auto ok = read_back(good);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ((*ok)->name, "name");
    EXPECT_EQ((*ok)->ordinal, 7u);
    auto with_len = [&](uint32_t n) {
        std::string b = good;
        std::string len;
        npp::put_le(len, n, 4);
        b.replace(0, 4, len);
        return b;
    };
    std::string flipped = good;
    flipped[53] ^= 1;
    const std::string flags = corrupted("node property scratch record flags invalid");
    EXPECT_EQ(read_back(with_len(0)).error().message(), flags);
    EXPECT_EQ(read_back(with_len(70000)).error().message(), flags);
    EXPECT_EQ(read_back(flipped).error().message(), corrupted("node property scratch record CRC mismatch"));
}

}  // namespace
}  // namespace korvel::testing

namespace korvel::testing {
namespace {

TEST(NodePropertyPagesWriter, PartsUploadAsOneObject) {
    auto w = writer();
    for (uint64_t i = 0; i < 100; ++i)
        ASSERT_TRUE(w.push_row(nid(i + 1), i, {{"a", Value::i64(static_cast<int64_t>(i))}}).ok());
    auto built = std::move(w).finish();
    ASSERT_TRUE(built.ok());
    const uint64_t length = built->object_length;
    StoreHandle store = make_memory_store();
    ASSERT_TRUE(SpooledObject::upload(std::move(*built).into_spooled_object(), *store, "sst/level0/u-nodes.npp").ok());
    auto meta = store->head("sst/level0/u-nodes.npp");
    ASSERT_TRUE(meta.ok());
    EXPECT_EQ(meta->size, length);
    auto pages = NodePropertyPages::open(std::make_shared<PinnedByteSource>(*RangeCache::pinned_source(store, *meta)), test_uuid(), {});
    ASSERT_TRUE(pages.ok()) << pages.error().message();
    auto r = (*pages)->read_properties({nid(50)}, {"a"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r->cell(0, "a"), NodePropertySlot::of(Value::i64(49)));
}

TEST(NodePropertyPagesWriter, CatalogCeiling) {
    NodePropertyLimits l;
    l.max_catalog_bytes = 100;  // one entry with a short name fits, two do not
    auto one = build_object({{nid(1), {{"a", Value::i64(1)}}}}, l);
    EXPECT_TRUE(one.ok());
    auto two = build_object({{nid(1), {{"a", Value::i64(1)}, {"b", Value::i64(1)}}}}, l);
    ASSERT_FALSE(two.ok());
    EXPECT_EQ(two.error().message(),
              "precondition failed: node property catalog requires at least 186 bytes, above "
              "KORVEL_NODE_PROPERTY_MAX_CATALOG_BYTES=100");
}

TEST(NodePropertyPagesWriter, ARowOfManyNamesKeepsFewFilesOpen) {
    // The sort spills every few hundred cells; one row's thousands of names once got a run file
    // each, so a node with many properties ran out of file handles.
    NodePropertyLimits l;
    l.sort_memory_bytes = 65536;
    PropertyMap props;
    for (int i = 0; i < 3000; ++i) props.emplace("p" + std::to_string(10000 + i), Value::i64(i));
    size_t open_now = 0;
    for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) ++open_now;
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit low = before;
    low.rlim_cur = open_now + 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    auto built = build_object({{nid(1), props}}, l);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
    ASSERT_TRUE(built.ok()) << built.error().message();
    auto p = open_bytes(*built, l);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ((*p)->catalog().entries.size(), 3000u);
}

}  // namespace
}  // namespace korvel::testing
