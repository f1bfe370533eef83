/*
 * Checks the conversion of node rows, each an id and an LSN with a JSON payload or none, into an
 * Arrow batch for a node SST. The schema is built from the declared properties first and then
 * handed to `node_rows_to_batch`, which places declared properties in typed columns and the others
 * in `__overflow_json`. The tests cover the fixed layout, type conversions and their refusals, the
 * two ways of reading a payload, and which error is reported when several rows are bad. The last
 * ones cancel a conversion or refuse its allocations at successive points, and expect an error
 * instead of a partial batch.
 */
#include "storage/sst/nodes/node_rows.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "node_sst_fixture.h"
#include "storage/flush/check_counter.h"
#include "storage/sst/nodes/node_sst_schema.h"

namespace korvel {
namespace {

using test::live;
using test::nid;
using test::prop;
using K = DataType::Kind;

StorageResult<std::shared_ptr<arrow::RecordBatch>> convert(const std::vector<PropertyDef>& props,
                                                           const std::vector<NodeSstRow>& rows) {
    return flush::node_rows_to_batch(nodes::node_sst_schema(props), props, rows);
}

// Gives the cell as Arrow's scalar text. A missing column or a failed lookup also becomes text, so
// the comparison fails with a readable value.
std::string cell(const arrow::RecordBatch& b, const std::string& column, int64_t row = 0) {
    auto c = b.GetColumnByName(column);
    if (!c) return "<no column>";
    auto s = c->GetScalar(row);
    return s.ok() ? (*s)->ToString() : s.status().ToString();
}

// Column positions matter here: with no properties, field 4 is `__overflow_json`, and a declared
// property is put in before it, after `__labels`. That is why the second half looks for `prop_p`
// at the same index 4.
TEST(NodeSstSchema, LayoutAndTypeTable) {
    auto bare = nodes::node_sst_schema({});
    std::vector<std::string> names;
    for (auto& f : bare->fields()) names.push_back(f->name());
    EXPECT_EQ(names, (std::vector<std::string>{"node_id", "tombstone", "lsn", "__labels",
                                               "__overflow_json", "__schema_version"}));
    EXPECT_EQ(bare->metadata(), nullptr);
    EXPECT_TRUE(bare->field(3)->type()->Equals(arrow::list(arrow::field("item", arrow::uint32(), true))));
    EXPECT_FALSE(bare->field(3)->nullable());
    EXPECT_TRUE(bare->field(4)->nullable());
    EXPECT_FALSE(bare->field(5)->nullable());

    struct Case { DataType type; std::shared_ptr<arrow::DataType> arrow; };
    // Json shares `utf8` with Utf8, so the column type alone does not tell the two apart. An int8
    // vector of dimension 3 takes 4 + 3 = 7 bytes: a float in front, then one byte per component.
    std::vector<Case> cases = {
        {DataType::of(K::Bool), arrow::boolean()},
        {DataType::of(K::Int32), arrow::int32()},
        {DataType::of(K::Int64), arrow::int64()},
        {DataType::of(K::Float32), arrow::float32()},
        {DataType::of(K::Float64), arrow::float64()},
        {DataType::of(K::Utf8), arrow::utf8()},
        {DataType::of(K::LargeUtf8), arrow::large_utf8()},
        {DataType::of(K::Binary), arrow::binary()},
        {DataType::of(K::Date32), arrow::date32()},
        {DataType::of(K::TimestampMicrosUtc), arrow::timestamp(arrow::TimeUnit::MICRO, "UTC")},
        {DataType::float_vector(3), arrow::fixed_size_list(arrow::field("item", arrow::float32(), false), 3)},
        {DataType::int8_vector(3), arrow::fixed_size_binary(7)},
        {DataType::of(K::Json), arrow::utf8()},
    };
    for (const Case& c : cases) {
        PropertyDef p{"p", c.type, /*nullable=*/false, false, false};
        auto s = nodes::node_sst_schema({p});
        ASSERT_EQ(s->num_fields(), 7);
        EXPECT_EQ(s->field(4)->name(), "prop_p");
        EXPECT_TRUE(s->field(4)->type()->Equals(*c.arrow)) << s->field(4)->type()->ToString();
        // Tombstones, and records that lack the property, leave null cells in its column, so even
        // a property declared as required needs a nullable field.
        EXPECT_TRUE(s->field(4)->nullable()) << "declared non-nullable still gives a nullable column";
        EXPECT_EQ(s->field(4)->metadata(), nullptr);
    }
}

TEST(NodeSstSchema, ShortNodeId) {
    // The first four bytes appear as hex, followed by the UTF-8 ellipsis. The literal holds a zero
    // byte, so its length 4 is passed explicitly; otherwise the string would end after the second
    // byte.
    EXPECT_EQ(nodes::short_node_id(std::string("\x01\xab\x00\x7f", 4) + std::string(12, 'x')),
              "01ab007f\xE2\x80\xA6");
    EXPECT_EQ(nodes::short_node_id(std::string(16, '\0')), "00000000\xE2\x80\xA6");
}

TEST(NodeRowsToBatch, TombstoneAndEmptyRecordRows) {
    std::vector<PropertyDef> props = {prop("a", DataType::of(K::Int64)), prop("j", DataType::of(K::Json))};
    // Three ways to have no value: a tombstone, a record with no properties, and a record whose
    // properties are explicit nulls. The first two must still differ in the `tombstone` column.
    auto b = convert(props, {test::tombstone(nid(1), 7), live(nid(2), 8, {}, {3, 1, 3}, 5),
                             live(nid(3), 9, {{"a", Value::null()}, {"j", Value::null()}, {"z", Value::null()}})});
    ASSERT_TRUE(b.ok()) << b.error().message();
    const arrow::RecordBatch& r = **b;
    EXPECT_EQ(cell(r, "tombstone", 0), "true");
    EXPECT_EQ(cell(r, "lsn", 0), "7");
    // The label column does not admit nulls, so a tombstone gets an empty list that is valid,
    // while its property and overflow cells are null.
    EXPECT_EQ(cell(r, "__labels", 0), "list<item: uint32>[]");
    EXPECT_TRUE(r.GetColumnByName("__labels")->IsValid(0));
    EXPECT_TRUE(r.GetColumnByName("prop_a")->IsNull(0));
    EXPECT_TRUE(r.GetColumnByName("__overflow_json")->IsNull(0));
    EXPECT_EQ(cell(r, "__schema_version", 0), "0");
    // A record without properties: nulls everywhere, labels kept as recorded.
    EXPECT_EQ(cell(r, "tombstone", 1), "false");
    EXPECT_EQ(cell(r, "__labels", 1), "list<item: uint32>[3, 1, 3]");
    EXPECT_TRUE(r.GetColumnByName("__overflow_json")->IsNull(1));
    EXPECT_EQ(cell(r, "__schema_version", 1), "5");
    // Declared nulls are null cells (Json too); an undeclared null is kept in the overflow.
    EXPECT_TRUE(r.GetColumnByName("prop_a")->IsNull(2));
    EXPECT_TRUE(r.GetColumnByName("prop_j")->IsNull(2));
    EXPECT_EQ(cell(r, "__overflow_json", 2), R"({"z":null})");
}

TEST(NodeRowsToBatch, OverflowObjectOrderAndEscapes) {
    // The keys are given out of order and must come out sorted, with `b` before the longer `ba`.
    // The quote inside the last key has to be escaped for the object to stay valid JSON.
    auto b = convert({}, {live(nid(1), 1, {{"ba", Value::i64(3)}, {"b", Value::str("x")},
                                           {"a", Value::boolean(true)}, {"q\"", Value::f64(1.5)}})});
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(cell(**b, "__overflow_json"),
              R"({"a":true,"b":"x","ba":3,"q\"":1.5})");
}

TEST(NodeRowsToBatch, DeclaredTypeConversions) {
    struct Case {
        DataType type;
        Value value;
        std::string stored;  // the Arrow scalar's text, or the error message
        bool refused = false;
    };
    // Int32 takes 2147483647 and refuses one more; Float32 refuses 1e39, which is above its
    // largest finite value, but lets 1e-50 round to zero. An integer is not turned into a Float64,
    // nor 1.0 into an Int64, though Date32 and the timestamp accept plain integers as days and
    // microseconds: day -1 is 1969-12-31.
    std::vector<Case> cases = {
        {DataType::of(K::Bool), Value::boolean(true), "true"},
        {DataType::of(K::Int32), Value::i64(2147483647), "2147483647"},
        {DataType::of(K::Int32), Value::i64(2147483648LL), "property 'p' i64=2147483648 does not fit Int32", true},
        {DataType::of(K::Int64), Value::f64(1.0), "property 'p' value F64(1.0) does not match declared type Int64", true},
        {DataType::of(K::Float32), Value::f64(1e39),
         "property 'p' f64=1000000000000000000000000000000000000000 overflows Float32", true},
        {DataType::of(K::Float32), Value::f64(1e-50), "0"},
        {DataType::of(K::Float64), Value::i64(5), "property 'p' value I64(5) does not match declared type Float64", true},
        {DataType::of(K::Utf8), Value::str("é"), "é"},
        {DataType::of(K::LargeUtf8), Value::str("long"), "long"},
        {DataType::of(K::Utf8), Value::bytes("x"), "property 'p' value Bytes([120]) does not match declared type Utf8", true},
        {DataType::of(K::Date32), Value::date(19000), "2022-01-08"},
        {DataType::of(K::Date32), Value::i64(-1), "1969-12-31"},
        {DataType::of(K::Date32), Value::i64(1LL << 40), "property 'p' date i64=1099511627776 does not fit i32", true},
        {DataType::of(K::TimestampMicrosUtc), Value::date_time(1), "1970-01-01 00:00:00.000001Z"},
        {DataType::of(K::TimestampMicrosUtc), Value::i64(2), "1970-01-01 00:00:00.000002Z"},
        {DataType::float_vector(3), Value::vec({1, 2, 3}), "[1, 2, 3]"},
        {DataType::float_vector(3), Value::vec({1, 2, 3, 4}), "property 'p' float vector dim=4 != declared 3", true},
        {DataType::float_vector(3), Value::str("v"),
         "property 'p' value Str(\"v\") does not match declared type FloatVector", true},
        {DataType::int8_vector(3), Value::vec({1, 2}), "property 'p' vector dim=2 != declared int8 vector 3", true},
        {DataType::int8_vector(3), Value::vec_i8({1, 2}, 0.5f), "property 'p' int8 vector dim=2 != declared 3", true},
        {DataType::of(K::Json), Value::str("x"), "\"x\""},
        {DataType::of(K::Json), Value::list({Value::i64(3)}), "[3]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.debug() + " as " + std::string(c.type.name()));
        auto b = convert({prop("p", c.type)}, {live(nid(1), 1, {{"p", c.value}})});
        if (c.refused) {
            ASSERT_FALSE(b.ok());
            EXPECT_EQ(b.error().message(), "invariant violation: " + c.stored);
            continue;
        }
        ASSERT_TRUE(b.ok()) << b.error().message();
        std::string got = cell(**b, "prop_p");
        // A substring test, because Arrow puts the type in front of the values of a list scalar,
        // as in `list<item: uint32>[3, 1, 3]`.
        EXPECT_NE(got.find(c.stored), std::string::npos) << got;
        EXPECT_TRUE((*b)->GetColumnByName("__overflow_json")->IsNull(0));
    }
}

TEST(NodeRowsToBatch, Int8VectorBytes) {
    auto b = convert({prop("v", DataType::int8_vector(3))},
                     {live(nid(1), 1, {{"v", Value::vec({0, 0, 0})}}),
                      live(nid(2), 1, {{"v", Value::vec_i8({1, -2, 127}, 0.5f)}})});
    ASSERT_TRUE(b.ok());
    auto& col = static_cast<const arrow::FixedSizeBinaryArray&>(*(*b)->GetColumnByName("prop_v"));
    EXPECT_EQ(col.GetView(0), std::string_view(std::string(7, '\0')));
    float half = 0.5f;
    // The float is copied in the machine's own byte order. Then 1, -2 and 127 follow as the bytes
    // 01, fe and 7f, since -2 is 256 - 2 = 254 in two's complement.
    std::string want(reinterpret_cast<const char*>(&half), 4);
    want += std::string("\x01\xfe\x7f", 3);
    EXPECT_EQ(std::string(col.GetView(1)), want);
}

TEST(NodeRowsToBatch, BadPayloadKeepsTheDecodeError) {
    // Payloads are parsed during the conversion, so broken JSON is first noticed there, and its
    // error keeps the Json kind instead of turning into an invariant violation.
    NodeSstRow bad{nid(1), 1, std::make_shared<const std::string>("{not json")};
    auto b = convert({}, {bad});
    ASSERT_FALSE(b.ok());
    EXPECT_TRUE(b.error().is<storage_error::Json>()) << b.error().debug();
}

// Records are read directly when they have the writers' exact layout and by the general
// decoder otherwise. Both must give the same columns and the same errors: every payload here
// converts exactly as the same record does behind a leading space, which only the general decoder
// accepts, and a record the decoder refuses fails with the decoder's own error.
TEST(NodeRowsToBatch, EveryRecordLayoutConvertsLikeTheGeneralDecoder) {
    std::vector<PropertyDef> props = {prop("age", DataType::of(K::Int64)), prop("born", DataType::of(K::Date32)),
                                      prop("name", DataType::of(K::Utf8)), prop("score", DataType::of(K::Float64))};
    // Each level adds an object and an array inside the record and its `properties`, so 62 levels
    // open 2 + 124 = 126 brackets and 63 open 128. The two sit on either side of the nesting
    // limit: the first is expected to convert, the second to be refused.
    auto nested = [](int levels) {
        std::string v = "1";
        for (int i = 0; i < levels; ++i) v = R"({"$list":[)" + v + "]}";
        return R"({"properties":{"deep":)" + v + R"(},"schema_version":1,"labels":[]})";
    };
    const std::string canonical =
        R"({"properties":{"age":7,"born":{"$date":-3},"extra":[1.5,2],"name":"Ann","score":0.1},"schema_version":4,"labels":[2,0]})";
    // The other records vary a few traits: escapes, numbers at or past their limits, spaces, field
    // order, an unknown field, the array form, repeated names and absent fields. Duplicates such
    // as the two `age` entries must resolve the same way on both routes.
    const std::vector<std::string> payloads = {
        canonical,
        R"({"properties":{},"schema_version":0,"labels":[]})",
        R"({"properties":{"a":null,"age":null,"b":true,"c":false,"name":"x\"y","zz":"é"},"schema_version":1,"labels":[1]})",
        R"({"properties":{"age":18446744073709551615,"score":-0,"z":1e400},"schema_version":1,"labels":[]})",
        R"({ "properties": {"age": 7}, "schema_version": 4, "labels": [2, 0] } )",
        R"({"labels":[2,0],"schema_version":4,"properties":{"age":7}})",
        R"({"properties":{"age":7},"other":[{"x":1}],"schema_version":4,"labels":[2]})",
        R"([{"age":7,"name":"Ann"},4,[2,0]])",
        R"({"properties":{"name":"b","age":1,"age":2},"schema_version":1,"labels":[]})",
        R"({"properties":{"n\u0061me":"Ann"},"schema_version":1,"labels":[]})",
        R"({"properties":{"age":7}})",
        R"({"properties":{"age":-5,"born":{"$date":-2147483648},"x":999999999999999999,"y":1000000000000000000},"schema_version":18446744073709551615,"labels":[4294967295,0]})",
        nested(62),
        // Refused: a declared type mismatch, and JSON errors after one.
        R"({"properties":{"age":1.5},"schema_version":1,"labels":[]})",
        R"({"properties":{"age":1.5},"schema_version":1,"labels":[)",
        R"({"properties":{"age":1},"schema_version":1,"labels":[4294967296]})",
        R"({"properties":{"age":1},"schema_version":-1,"labels":[]})",
        R"({"properties":{"born":{"$date":2147483648}},"schema_version":1,"labels":[]})",
        R"({"properties":{"born":{"$date":1,"x":2}},"schema_version":1,"labels":[]})",
        R"({"properties":{"age":01},"schema_version":1,"labels":[]})",
        R"({"properties":{"age":1},"schema_version":1,"labels":[]}x)",
        R"({"properties":{"age":1},"properties":{},"schema_version":1,"labels":[]})",
        nested(63),
    };
    for (const std::string& payload : payloads) {
        SCOPED_TRACE(payload.substr(0, 120));
        auto direct = convert(props, {NodeSstRow{nid(1), 1, std::make_shared<const std::string>(payload)}});
        auto general = convert(props, {NodeSstRow{nid(1), 1, std::make_shared<const std::string>(" " + payload)}});
        ASSERT_EQ(direct.ok(), general.ok());
        // This decides which error is due. In the record with age 1.5 and a cut-off label list, a
        // reader going left to right meets the type mismatch first, yet the payload as a whole
        // does not decode, so the decoder's error has to win.
        if (auto decoded = NodeWriteRecord::from_json(payload); !decoded) {
            ASSERT_FALSE(direct.ok());
            EXPECT_EQ(direct.error().debug(), StorageError(decoded.error()).debug());
            continue;
        }
        if (!direct.ok()) {
            EXPECT_EQ(direct.error().debug(), general.error().debug());
            continue;
        }
        EXPECT_TRUE((*direct)->Equals(**general)) << (*direct)->ToString() << "\n" << (*general)->ToString();
    }
    // The canonical record reads its values, not just something equal to the other path's.
    auto b = convert(props, {NodeSstRow{nid(1), 1, std::make_shared<const std::string>(canonical)}});
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(cell(**b, "prop_age"), "7");
    EXPECT_EQ(cell(**b, "prop_born"), "1969-12-29");
    EXPECT_EQ(cell(**b, "prop_name"), "Ann");
    EXPECT_EQ(cell(**b, "prop_score"), "0.1");
    // The integer 2 beside 1.5 comes back as 2.0, so the overflow is written from decoded values
    // and is not a copy of the payload's text.
    EXPECT_EQ(cell(**b, "__overflow_json"), R"({"extra":[1.5,2.0]})");
    EXPECT_EQ(cell(**b, "__labels"), "list<item: uint32>[2, 0]");
    EXPECT_EQ(cell(**b, "__schema_version"), "4");
}

TEST(NodeRowsToBatch, LargeBatchesReportTheFirstFailingRow) {
    // Large batches decode their payloads on several threads; the row order still decides.
    std::vector<PropertyDef> props = {prop("i", DataType::of(K::Int32))};
    // `SIZE_MAX` lies beyond the 20000 rows and so means "no such row". Other arguments pick the
    // row with unfinished JSON and the row whose value, 1 << 40, is too large for Int32.
    auto rows_with = [](size_t bad_json_at, size_t too_big_at) {
        std::vector<NodeSstRow> rows;
        for (size_t r = 0; r < 20000; ++r) {
            if (r == bad_json_at)
                rows.push_back({nid(r), 1, std::make_shared<const std::string>("[")});
            else
                rows.push_back(live(nid(r), 1, {{"i", Value::i64(r == too_big_at ? (1LL << 40) : int64_t(r))}}));
        }
        return rows;
    };
    auto ok = convert(props, rows_with(SIZE_MAX, SIZE_MAX));
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ((*ok)->num_rows(), 20000);
    EXPECT_EQ(cell(**ok, "prop_i", 19999), "19999");
    // The JSON error at row 15000 comes before the range error at 19000. In the next call the
    // range error sits at row 100 and must win, even if another thread meets the broken JSON
    // sooner.
    auto json_first = convert(props, rows_with(15000, 19000));
    ASSERT_FALSE(json_first.ok());
    EXPECT_TRUE(json_first.error().is<storage_error::Json>());
    auto range_first = convert(props, rows_with(15000, 100));
    ASSERT_FALSE(range_first.ok());
    EXPECT_EQ(range_first.error().message(), "invariant violation: property 'i' i64=1099511627776 does not fit Int32");
}

TEST(NodeRowsToBatch, ALargeBatchChecksEveryFewThousandRowsOnEveryThreadAndACutFailsCancelled) {
    // Enough rows for the slices to run on the shared pool's threads: the caller's flag must
    // reach them, and a cut at any check fails the whole batch, leaving the rows for a rerun.
    std::vector<PropertyDef> props = {prop("i", DataType::of(K::Int64)), prop("s", DataType::of(K::Utf8))};
    std::vector<NodeSstRow> rows;
    for (size_t r = 0; r < 40000; ++r)
        rows.push_back(r % 13 == 5 ? test::tombstone(nid(r), r + 1)
                                   : live(nid(r), r + 1, {{"i", Value::i64(int64_t(r))},
                                                          {"s", Value::str("v" + std::to_string(r % 101))},
                                                          {"other", Value::boolean(r % 2 == 0)}}, {uint32_t(r % 3)}));
    // Each run gets a fresh token, so an earlier cut cannot leak into the next. With `cancel_at` 0
    // nothing is cancelled and the run only counts the checks; n cancels at the nth.
    auto counted = [&](uint64_t cancel_at) {
        CancelToken token;
        testing::CheckCounter counter(token, cancel_at);
        const query_deadline::CancelScope scope(token);
        auto batch = convert(props, rows);
        return std::make_pair(counter.checks(), std::move(batch));
    };
    auto [checks, whole] = counted(0);
    ASSERT_TRUE(whole.ok()) << whole.error().message();
    // One check at least per 4096 rows, whatever the slicing.
    EXPECT_GE(checks, rows.size() / 4096);
    // Uses the count of the uncut run to reach each check once. This works only while the number
    // of checks is the same from run to run, which the comparison of `again_checks` with `checks`
    // confirms.
    for (uint64_t at = 1; at <= checks; ++at) {
        SCOPED_TRACE("cancelled at check " + std::to_string(at));
        auto [_, cut] = counted(at);
        ASSERT_FALSE(cut.ok());
        EXPECT_TRUE(cut.error().is<storage_error::Cancelled>()) << cut.error().message();
    }
    auto [again_checks, again] = counted(0);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(again_checks, checks);
    // The rows are shared by the cut runs, so an equal batch shows that a cancelled conversion
    // left its input unchanged.
    EXPECT_TRUE((*again)->Equals(**whole));
    auto plain = convert(props, rows);  // no flag installed: never stops
    ASSERT_TRUE(plain.ok());
    EXPECT_TRUE((*plain)->Equals(**whole));
}

// Forwards to the system allocator until `budget` allocations have been made, then refuses.
class RefusingPool final : public arrow::MemoryPool {
public:
    explicit RefusingPool(int64_t budget) : budget_(budget) {}
    arrow::Status Allocate(int64_t size, int64_t alignment, uint8_t** out) override {
        // The counter is shared by `Allocate` and `Reallocate` and keeps falling below zero, so
        // after the first refusal later requests are refused as well. With a budget of 2, two
        // calls pass and the third fails.
        if (budget_-- <= 0) return arrow::Status::OutOfMemory("refused ", size, " bytes");
        return base_->Allocate(size, alignment, out);
    }
    arrow::Status Reallocate(int64_t old_size, int64_t new_size, int64_t alignment, uint8_t** ptr) override {
        // Returns before `ptr` is touched: the old block stays valid and still belongs to the
        // caller, who frees it later.
        if (budget_-- <= 0) return arrow::Status::OutOfMemory("refused ", new_size, " bytes");
        return base_->Reallocate(old_size, new_size, alignment, ptr);
    }
    void Free(uint8_t* buffer, int64_t size, int64_t alignment) override { base_->Free(buffer, size, alignment); }
    int64_t bytes_allocated() const override { return base_->bytes_allocated(); }
    int64_t total_bytes_allocated() const override { return base_->total_bytes_allocated(); }
    int64_t num_allocations() const override { return base_->num_allocations(); }
    std::string backend_name() const override { return "refusing"; }

private:
    arrow::MemoryPool* base_ = arrow::system_memory_pool();
    int64_t budget_;
};

// Each allocation in turn refused: the build fails naming the table and a column, never writes
// past a buffer it could not get.
TEST(NodeRowsToBatch, EveryRefusedAllocationFailsNamingTheTable) {
    const std::vector<PropertyDef> props{prop("name", DataType::of(K::Utf8)), prop("n", DataType::of(K::Int64)),
                                         prop("emb", DataType::float_vector(2))};
    std::vector<NodeSstRow> rows;
    for (uint64_t i = 1; i <= 40; ++i) {
        PropertyMap p{{"name", Value::str("n" + std::to_string(i))}, {"n", Value::i64(static_cast<int64_t>(i))},
                      {"extra", Value::i64(1)}, {"emb", Value::vec({1.0f, 2.0f})}};
        // Rows 7, 14, 21, 28 and 35 have no payload, which brings null cells into the columns; the
        // rest add `extra` to the overflow.
        rows.push_back(i % 7 == 0 ? NodeSstRow{nid(i), i, nullptr} : live(nid(i), i, std::move(p), {1, 2}));
    }
    const auto schema = nodes::node_sst_schema(props);
    bool built = false;
    // A budget of n lets n allocations pass and refuses the next, so counting up moves the refusal
    // through the build one allocation at a time. The first budget that suffices ends the loop;
    // 10000 only bounds it.
    for (int64_t budget = 0; budget < 10000 && !built; ++budget) {
        RefusingPool pool(budget);
        auto r = flush::node_rows_to_batch(schema, props, rows, "Doc", &pool);
        if (r.ok()) {
            built = true;
            EXPECT_EQ((*r)->num_rows(), 40);
            continue;
        }
        const std::string m = r.error().message();
        // `rfind` with position 0 is a prefix test; it stops at the backquote because the column's
        // name depends on which allocation was refused.
        EXPECT_EQ(m.rfind("invariant violation: node batch build of node table `Doc`, column `", 0), 0u) << m;
        EXPECT_NE(m.find("Out of memory: refused"), std::string::npos) << m;
    }
    EXPECT_TRUE(built);
    RefusingPool none(0);
    auto r = flush::node_rows_to_batch(schema, props, rows, "", &none);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("invariant violation: node batch build of the node table without a label", 0), 0u);
}

}  // namespace
}  // namespace korvel
