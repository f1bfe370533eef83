// The column label scan against the row scan on random histories: overlapping and disjoint
// tables, tombstones, memtable and overlay versions over flushed ones, a property declared part
// way (typed columns in later tables only) and values of several kinds under one name.
#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "core/query_deadline.h"

#include "core/record_json.h"
#include "storage/ingest/session_fixture.h"
#include "storage/read/node_column_scan.h"
#include "storage/read/node_row_decode.h"
#include "storage/read/snapshot.h"
#include "storage/sst/nodes/node_batch_decode.h"

namespace korvel::testing {
namespace {

const std::vector<std::string> kLabels = {"A", "B", "C"};

LabelDef declared_a() {
    LabelDef def;
    def.name = "A";
    def.properties.push_back(PropertyDef{"n", DataType::of(DataType::Kind::Int64), true});
    return def;
}

// The records a column scan names, decoded back as the row decoders decode them.
std::vector<NodeRecord> records_of(const NodeColumnScan& scan) {
    std::vector<NodeRecord> out;
    std::vector<const std::string*> names;
    for (const NodeColumnRow& at : scan.rows) {
        if (at.table == NodeColumnRow::kRecordSource) {
            out.push_back(scan.records[at.row]);
            continue;
        }
        const NodeColumnTable& t = *scan.tables[at.table];
        const NodeColumnBatch& b = t.batches[at.batch];
        NodeRecord rec;
        std::memcpy(rec.id.bytes.data(), b.ids->GetValue(at.row), 16);
        rec.lsn = b.lsn->Value(at.row);
        rec.schema_version = b.schema_version->Value(at.row);
        nodes::row_label_names(b, at.row, scan.dictionary, t.scope, names);
        for (const std::string* n : names) rec.labels.insert(*n);
        for (const auto& [def, array] : b.typed) {
            auto v = nodes::column_value_at(*array, at.row, def->data_type);
            EXPECT_TRUE(v.ok());
            if (v.ok() && *v) rec.properties.insert_or_assign(def->name, **v);
        }
        if (b.overflow && b.overflow->IsValid(at.row)) {
            auto parsed = record_json::properties_from_slice(b.overflow->GetView(at.row));
            EXPECT_TRUE(parsed.ok());
            if (parsed.ok()) nodes::merge_overflow_properties(std::move(*parsed), rec.properties);
        }
        out.push_back(std::move(rec));
    }
    return out;
}

class NodeColumnScanTest : public SessionTest {
protected:
    // Flushes with label A's "n" declared when `declare`, so that table has a typed column.
    void flush(WriterSession& s, bool declare) {
        auto done = s.flush([&](const LoadedManifest& cur, const uuid::Bytes&, const Memtable& frozen)
                                -> StorageResult<LoadedManifest> {
            LoadedManifest m = cur;
            if (declare) m.manifest.schema.labels["A"] = declared_a();
            auto out = KORVEL_TRY(flush::flush_memtable(ns, s.identity(), m, frozen));
            return std::move(out.committed);
        });
        ASSERT_TRUE(done.ok()) << done.error().message();
    }

    void expect_same_scans(WriterSession& s, bool declared, const std::string& where) {
        LoadedManifest m = s.manifest_state();
        if (declared) m.manifest.schema.labels["A"] = declared_a();
        Snapshot snap(m, s.snapshot().memtable(), ns);
        snap.set_overlay(s.snapshot().overlay());
        for (const std::string& label : {kLabels[0], kLabels[1], kLabels[2], std::string("None")}) {
            auto rows = snap.scan_label(label);
            ASSERT_TRUE(rows.ok()) << where << ": " << rows.error().message();
            auto columns = snap.scan_label_columns(label);
            ASSERT_TRUE(columns.ok()) << where << ": " << columns.error().message();
            EXPECT_EQ(records_of(*columns), *rows) << where << " label " << label;
        }
    }
};

TEST_P(NodeColumnScanTest, AgreesWithTheRowScanOnRandomHistories) {
    // Windows 20 ids wide overlap their neighbours; 15 wide they do not, so the tables of
    // separate stretches (and the memtable) cover disjoint ranges and need no merge.
    for (auto [seed, width] : {std::pair<uint64_t, uint64_t>{11, 20}, {12, 20}, {13, 20}, {14, 20}, {15, 15}, {16, 15}}) {
        SetUp();
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937_64 rng(seed);
        auto s = open_session();
        ASSERT_TRUE(s);
        bool declared = false;
        const uint64_t max_id = 60;
        for (int step = 0; step < 80; ++step) {
            const int op = static_cast<int>(rng() % 12);
            // Windows of ids per stretch of steps: some tables overlap, some do not.
            const uint64_t lo = 1 + (static_cast<uint64_t>(step) / 20) * 15 % max_id;
            const uint64_t n = std::min<uint64_t>(max_id, lo + rng() % width);
            if (op < 6) {
                std::vector<std::string> labels;
                for (const auto& l : kLabels)
                    if (rng() % 2) labels.push_back(l);
                PropertyMap props;
                props.emplace("n", Value::i64(static_cast<int64_t>(rng() % 1000)));
                // "m" takes several kinds across nodes; "s" is sometimes absent; "z" a list.
                switch (rng() % 4) {
                    case 0: props.emplace("m", Value::str("t" + std::to_string(rng() % 9))); break;
                    case 1: props.emplace("m", Value::f64(static_cast<double>(rng() % 100) / 4)); break;
                    case 2: props.emplace("m", Value::boolean(rng() % 2 == 0)); break;
                    default: break;
                }
                if (rng() % 2) props.emplace("s", Value::str(std::string(rng() % 30, 'x')));
                if (rng() % 5 == 0) props.emplace("z", Value::list({Value::i64(1), Value::str("two")}));
                if (rng() % 7 == 0) props.emplace("d", Value::date(static_cast<int32_t>(rng() % 20000)));
                ASSERT_TRUE(s->upsert_node(node_n(n), labels, props, 0).ok());
            } else if (op < 8) {
                ASSERT_TRUE(s->tombstone_node(node_n(n)).ok());
            } else if (op < 10) {
                ASSERT_TRUE(s->commit_batch().ok());
            } else {
                ASSERT_TRUE(s->commit_batch().ok());
                if (!declared && rng() % 3 == 0) declared = true;
                flush(*s, declared);
                if (HasFailure()) return;
            }
            if (step % 5 == 4) expect_same_scans(*s, declared, "step " + std::to_string(step));
            if (HasFailure()) return;
        }
        ASSERT_TRUE(s->commit_batch().ok());
        expect_same_scans(*s, declared, "committed");
        flush(*s, declared);
        EXPECT_GE(s->manifest_state().manifest.ssts.size(), 2u);
        expect_same_scans(*s, declared, "flushed");
        TearDown();
    }
}

TEST(RunParallelTest, HelpersKeepTheCallersDeadlineAndTheFirstFailureIsReported) {
    std::atomic<int> timed_out{0};
    {
        query_deadline::Scope expired(query_deadline::Clock::now() - std::chrono::seconds(1));
        auto r = nodes::run_parallel(16, 4, [&](size_t) -> StorageResult<void> {
            if (!query_deadline::check()) ++timed_out;
            return {};
        });
        EXPECT_TRUE(r.ok());
    }
    EXPECT_EQ(timed_out.load(), 16);
    auto r = nodes::run_parallel(16, 4, [&](size_t i) -> StorageResult<void> {
        if (i >= 5 && i % 2 == 1) return err(StorageError::invariant("part " + std::to_string(i)));
        return {};
    });
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("part 5"), std::string::npos) << r.error().message();
}

INSTANTIATE_TEST_SUITE_P(Stores, NodeColumnScanTest, ::testing::ValuesIn(testing::backends()),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel::testing
