// Random tables written through the writer and read back whole, through ranged reads and by
// ordinals, always equal to the rows written.
#include <arrow/api.h>
#include <gtest/gtest.h>
#include <parquet/metadata.h>

#include <random>

#include "node_sst_fixture.h"
#include "storage/sst/nodes/node_batch_decode.h"
#include "storage/sst/nodes/node_sst_range_reader.h"
#include "storage/sst/nodes/parquet_access.h"

namespace korvel {
namespace {

using test::prop;
using K = DataType::Kind;

// A label id in a row is an index into this list, so generated ids must stay below 4.
const std::vector<std::string> kDictionary = {"A", "B", "C", "D"};

// What was written and what must be read back, index for index. A tombstone keeps an empty entry
// in `expected`, so that an index is also the row's ordinal in the file.
struct Model {
    std::vector<NodeSstRow> rows;
    std::vector<std::optional<ProjectedNodeRow>> expected;  // per row; none for tombstones
};

// Draws random rows from one engine. The values depend on the order of the draws, so adding or
// moving a draw changes each later row for the same seed.
class Generator {
public:
    explicit Generator(uint64_t seed) : rng_(seed) {}

    // Gives 0 to n - 1, so n must be at least 1.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    bool chance(int percent) { return pick(100) < percent; }
    // Joins up to five parts, possibly none. Quotes and backslashes need escaping where a value is
    // stored as JSON, and the two- and three-byte UTF-8 characters would show a cut or count made
    // in the wrong unit.
    std::string text() {
        static const std::vector<std::string> parts = {"a", "b", "z", "\xc3\xa9", "\"", "\\", " ", "\xe2\x82\xac"};
        std::string s;
        for (int i = pick(6); i > 0; --i) s += parts[static_cast<size_t>(pick(int(parts.size())))];
        return s;
    }
    int64_t int64() { return std::uniform_int_distribution<int64_t>(INT64_MIN, INT64_MAX)(rng_); }
    float real32() { return std::uniform_real_distribution<float>(-1e6f, 1e6f)(rng_); }

    // A value of the declared type, as stored and as read back.
    std::pair<Value, Value> declared(const DataType& t) {
        // Pairs differ only for dates and timestamps, which may be given as plain integers. Other
        // kinds return the same value twice.
        switch (t.kind) {
            case K::Bool: { Value v = Value::boolean(chance(50)); return {v, v}; }
            // The default range of this distribution starts at 0, so negative Int32 values are not
            // drawn here.
            case K::Int32: { Value v = Value::i64(std::uniform_int_distribution<int32_t>()(rng_)); return {v, v}; }
            case K::Int64: { Value v = Value::i64(int64()); return {v, v}; }
            // Each float is exactly representable as a double, so storing it as Float32 and
            // widening it again gives the same number and can be compared for equality.
            case K::Float32: { Value v = Value::f64(double(real32())); return {v, v}; }
            case K::Float64: { Value v = Value::f64(std::uniform_real_distribution<double>(-1e300, 1e300)(rng_)); return {v, v}; }
            case K::Utf8:
            case K::LargeUtf8: { Value v = Value::str(text()); return {v, v}; }
            case K::Binary: {
                std::string b;
                // Up to four bytes of any value, zero bytes and invalid UTF-8 included, so a
                // binary value cannot be handled as terminated text.
                for (int i = pick(5); i > 0; --i) b.push_back(static_cast<char>(pick(256)));
                Value v = Value::bytes(b);
                return {v, v};
            }
            case K::Date32: {
                int32_t d = std::uniform_int_distribution<int32_t>(-100000, 100000)(rng_);
                // An integer written to a date column must read back as a date: the type comes
                // from the declaration, not from the value given.
                return chance(50) ? std::pair{Value::date(d), Value::date(d)} : std::pair{Value::i64(d), Value::date(d)};
            }
            case K::TimestampMicrosUtc: {
                int64_t m = int64();
                return chance(50) ? std::pair{Value::date_time(m), Value::date_time(m)}
                                  : std::pair{Value::i64(m), Value::date_time(m)};
            }
            case K::FloatVector: {
                std::vector<float> v(t.dim);
                for (float& x : v) x = real32();
                return {Value::vec(v), Value::vec(v)};
            }
            case K::Int8Vector: {
                std::vector<int8_t> codes(t.dim);
                // The codes run from -127 to 127; -128 does not occur.
                for (int8_t& c : codes) c = static_cast<int8_t>(pick(255) - 127);
                Value v = Value::vec_i8(codes, real32());
                return {v, v};
            }
            case K::Json: {
                Value v = chance(50) ? Value::list({Value::i64(int64()), Value::str(text())})
                                     : Value::map({{"k", Value::boolean(chance(50))}});
                return {v, v};
            }
        }
        return {Value::null(), Value::null()};
    }

    // Values for names outside the declaration. Null is among them, and unlike a declared null it
    // is expected back as an explicit null, because the overflow keeps the name.
    Value undeclared() {
        switch (pick(5)) {
            case 0: return Value::i64(int64());
            case 1: return Value::str(text());
            case 2: return Value::boolean(chance(50));
            case 3: return Value::f64(double(real32()));
            default: return Value::null();
        }
    }

    Model model(const std::vector<PropertyDef>& props, int n) {
        Model m;
        NodeId id;
        for (int r = 0; r < n; ++r) {
            // Ascending ids with random gaps.
            for (int carry = 1 + pick(1000), i = 15; i >= 0 && carry; --i) {
                // Adds to the id as a 16-byte big-endian number. With a last byte of 240 and a
                // step of 500 the sum is 740: 228 stays and 2 is carried to the byte before. The
                // step is at least 1, so the ids rise strictly, as the writer demands.
                int s = id.bytes[i] + carry;
                id.bytes[i] = static_cast<uint8_t>(s & 0xFF);
                carry = s >> 8;
            }
            // LSNs are drawn freely and are not in row order, so nothing may assume that they rise
            // with the id.
            uint64_t lsn = 1 + static_cast<uint64_t>(pick(1 << 20));
            if (chance(10)) {
                m.rows.push_back(test::tombstone(id, lsn));
                m.expected.emplace_back();
                continue;
            }
            PropertyMap stored;
            ProjectedNodeRow want;
            want.node_id = id;
            want.lsn = lsn;
            want.schema_version = static_cast<uint64_t>(pick(5));
            for (const PropertyDef& p : props) {
                // A property left out entirely and one stored as null take different ways in, yet
                // neither appears in the expected row.
                if (chance(30)) continue;
                if (chance(15)) {
                    stored[p.name] = Value::null();  // a declared null reads back as absent
                    continue;
                }
                auto [in, out] = declared(p.data_type);
                stored[p.name] = in;
                want.properties[p.name] = out;
            }
            for (int i = pick(3); i > 0; --i) {
                // Only four names exist, so a name may be drawn twice. The later value then
                // replaces the earlier one in both maps and they stay in step.
                std::string name = "u" + std::to_string(pick(4));
                Value v = undeclared();
                stored[name] = v;
                want.properties[name] = v;
            }
            std::vector<uint32_t> labels;
            for (int i = pick(4); i > 0; --i) {
                // Ids may repeat within a row and come in any order; the expected row holds their
                // names.
                uint32_t l = static_cast<uint32_t>(pick(4));
                labels.push_back(l);
                want.labels.insert(kDictionary[l]);
            }
            m.rows.push_back(test::live(id, lsn, stored, labels, want.schema_version));
            m.expected.push_back(std::move(want));
        }
        return m;
    }

private:
    std::mt19937_64 rng_;
};

// The rows a reader should return, in file order and without tombstones. Given ordinals must be
// sorted, because they are searched by bisection; repeats in them do no harm, as each model row is
// visited once.
std::vector<ProjectedNodeRow> live_rows(const Model& m, const std::vector<uint64_t>* ordinals = nullptr) {
    std::vector<ProjectedNodeRow> out;
    for (size_t i = 0; i < m.expected.size(); ++i) {
        if (ordinals && !std::binary_search(ordinals->begin(), ordinals->end(), i)) continue;
        if (m.expected[i]) out.push_back(*m.expected[i]);
    }
    return out;
}

std::string show(const ProjectedNodeRow& r) {
    std::string s = r.node_id.to_string() + " lsn " + std::to_string(r.lsn) + " v" + std::to_string(r.schema_version);
    for (const auto& l : r.labels) s += " :" + l;
    append_debug(s, r.properties);
    return s;
}

// Compares the common length even when the counts differ, and stops at the first unequal row. One
// missing row would otherwise report each row after it.
void expect_rows(const std::vector<ProjectedNodeRow>& got, const std::vector<ProjectedNodeRow>& want) {
    EXPECT_EQ(got.size(), want.size());
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i)
        if (!(got[i] == want[i])) {
            ADD_FAILURE() << "row " << i << "\n got  " << show(got[i]) << "\n want " << show(want[i]);
            return;
        }
}

// decode_node_batch appends, so rows of several batches gather in `out` in order. A failed batch
// is reported and the rest are still decoded.
std::vector<ProjectedNodeRow> decode_all(const RecordBatches& batches, const NodeBatchScan& scan) {
    std::vector<ProjectedNodeRow> out;
    for (const auto& b : batches) {
        auto r = nodes::decode_node_batch(*b, scan, out);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    }
    return out;
}

TEST(NodeSstRoundTrip, RandomTablesReadBackEqual) {
    const std::vector<PropertyDef> props = {
        prop("b", DataType::of(K::Bool)),       prop("i", DataType::of(K::Int32)),
        prop("l", DataType::of(K::Int64)),      prop("f", DataType::of(K::Float32)),
        prop("d", DataType::of(K::Float64)),    prop("s", DataType::of(K::Utf8)),
        prop("ls", DataType::of(K::LargeUtf8)), prop("bin", DataType::of(K::Binary)),
        prop("day", DataType::of(K::Date32)),   prop("ts", DataType::of(K::TimestampMicrosUtc)),
        prop("fv", DataType::float_vector(3)),  prop("qv", DataType::int8_vector(4)),
        prop("j", DataType::of(K::Json))};
    for (uint64_t seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        // Seed modulo 3 columns are cut from the end: seeds 1 and 4 write without j, 2 and 5
        // without qv and j, 3 and 6 with the full list. A cut in the middle would not be a leading
        // run and could not be opened.
        Generator g(seed);
        // Later seeds drop declared properties from the tail: tables of an older declaration.
        std::vector<PropertyDef> written(props.begin(), props.end() - static_cast<long>(seed % 3));
        Model m = g.model(written, 200 + g.pick(1500));
        NodeSstWriterOptions o;
        // Groups of 50 to 449 rows and batches of 1 to 300 are drawn independently, so batches may
        // end inside a group and groups inside a batch.
        o.max_row_group_rows = 50 + static_cast<uint64_t>(g.pick(400));
        FinishedNodeSst f = test::write_table(test::label(written), m.rows, o, 1 + static_cast<uint64_t>(g.pick(300)));
        ASSERT_EQ(f.row_count, m.rows.size());

        NodeBatchScan scan;
        scan.properties = props;  // read under the current, longer declaration
        scan.label_dictionary = kDictionary;

        // Whole object.
        auto reader = NodeSstReader::open_in_memory(test::label(props), f.bytes);
        ASSERT_TRUE(reader.ok()) << reader.error().message();
        auto projected = nodes::open_projected_reader(*reader, {}, std::nullopt);
        ASSERT_TRUE(projected.ok());
        ProjectedRowSink sink(scan);
        auto totals = nodes::visit_projected_batches(**projected, sink);
        ASSERT_TRUE(totals.ok()) << totals.error().message();
        // Tombstones count as rows read although the sink receives only live rows, so the total is
        // compared with the model's full size.
        EXPECT_EQ(totals->rows_read, m.rows.size());
        expect_rows(sink.rows, live_rows(m));

        // Through ranged reads of the object, every declared property requested.
        auto source = std::make_shared<test::CountingBytesSource>(f.bytes, "t.parquet");
        std::vector<std::string> names;
        for (const PropertyDef& p : props) names.push_back(p.name);
        for (const char* u : {"u0", "u1", "u2", "u3"}) names.push_back(u);  // only in the overflow
        auto stream = NodeSstReader::open_limited(source, test::label(props), names);
        ASSERT_TRUE(stream.ok()) << stream.error().message();
        std::vector<ProjectedNodeRow> ranged;
        while (true) {
            auto rg = NodeSstReader::read_row_group(*stream);
            ASSERT_TRUE(rg.ok()) << rg.error().message();
            // An empty result marks the end of the stream and is distinct from an error, which the
            // line before has already caught.
            if (!*rg) break;
            auto batches = nodes::drain(**rg);
            ASSERT_TRUE(batches.ok()) << batches.status().ToString();
            for (auto& row : decode_all(*batches, scan)) ranged.push_back(std::move(row));
        }
        expect_rows(ranged, live_rows(m));
        // Shows that the bytes were really fetched through the counting source.
        EXPECT_GT(source->reads.load(), 0);

        // By ordinals.
        std::vector<uint64_t> ordinals;
        // Up to 39 ordinals, unsorted and possibly repeated, or none at all. They go to the reader
        // as drawn.
        for (int i = g.pick(40); i > 0; --i) ordinals.push_back(static_cast<uint64_t>(g.pick(int(m.rows.size()))));
        auto meta = nodes::load_reader_metadata(f.bytes);
        ASSERT_TRUE(meta.ok());
        auto picked = nodes::read_rows_by_ordinal(f.bytes, *meta, ordinals);
        ASSERT_TRUE(picked.ok()) << picked.error().message();
        // Sorted only after the read, for the search in live_rows. Sorting earlier would no longer
        // test that the reader accepts any order.
        std::sort(ordinals.begin(), ordinals.end());
        expect_rows(decode_all(*picked, scan), live_rows(m, &ordinals));
    }
}

}  // namespace
}  // namespace korvel
