// The column label scan against the row scan on random histories: overlapping and disjoint
// tables, tombstones, memtable and overlay versions over flushed ones, a property declared part
// way (typed columns in later tables only) and values of several kinds under one name.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>

#include "core/query_deadline.h"

#include "core/record_json.h"
#include "storage/ingest/session_fixture.h"
#include "storage/read/node_column_scan.h"
#include "storage/read/node_row_decode.h"
#include "storage/read/snapshot.h"
#include "storage/sst/nodes/node_batch_decode.h"
#include "soak.h"

namespace korvel::testing {
namespace {

const std::vector<std::string> kLabels = {"A", "B", "C"};

LabelDef declared_a() {
    LabelDef def;
    def.name = "A";
    def.properties.push_back(PropertyDef{"n", DataType::of(DataType::Kind::Int64), true});
    return def;
}

// One located table row decoded as the row decoders decode it.
NodeRecord record_at(const NodeColumnBatch& b, int64_t row, const std::vector<std::string>& dictionary,
                     const std::string& scope) {
    NodeRecord rec;
    std::vector<const std::string*> names;
    std::memcpy(rec.id.bytes.data(), b.ids->GetValue(row), 16);
    rec.lsn = b.lsn->Value(row);
    rec.schema_version = b.schema_version->Value(row);
    nodes::row_label_names(b, row, dictionary, scope, names);
    for (const std::string* n : names) rec.labels.insert(*n);
    for (const auto& [def, array] : b.typed) {
        auto v = nodes::column_value_at(*array, row, def->data_type);
        EXPECT_TRUE(v.ok());
        if (v.ok() && *v) rec.properties.insert_or_assign(def->name, **v);
    }
    if (b.overflow && b.overflow->IsValid(row)) {
        auto parsed = record_json::properties_from_slice(b.overflow->GetView(row));
        EXPECT_TRUE(parsed.ok());
        if (parsed.ok()) nodes::merge_overflow_properties(std::move(*parsed), rec.properties);
    }
    return rec;
}

// The records of each row group a sink was given, decoded on the decoding threads.
struct SunkParts {
    std::mutex mu;
    std::map<size_t, std::vector<NodeRecord>> parts;
    NodeColumnPartSink sink() {
        return [this](const NodeColumnPart& p) -> StorageResult<void> {
            std::vector<NodeRecord> records;
            for (const auto& [batch, row] : *p.live)
                records.push_back(record_at((*p.batches)[batch], row, *p.dictionary, p.table->scope));
            std::lock_guard lock(mu);
            EXPECT_TRUE(parts.emplace(p.index, std::move(records)).second) << "part " << p.index << " given twice";
            return {};
        };
    }
};

// The records a column scan names (by piece when it lists pieces).
std::vector<NodeRecord> records_of(const NodeColumnScan& scan, SunkParts* sunk = nullptr) {
    std::vector<NodeRecord> out;
    auto rows = [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            const NodeColumnRow& at = scan.rows[i];
            if (at.table == NodeColumnRow::kRecordSource) {
                out.push_back(scan.records[at.row]);
                continue;
            }
            const NodeColumnTable& t = *scan.tables[at.table];
            out.push_back(record_at(t.batches[at.batch], at.row, scan.dictionary, t.scope));
        }
    };
    if (scan.pieces.empty()) rows(0, scan.rows.size());
    for (const NodeColumnPiece& piece : scan.pieces) {
        if (piece.part == NodeColumnPiece::kRows) {
            rows(piece.begin, piece.end);
            continue;
        }
        EXPECT_TRUE(sunk && sunk->parts.count(piece.part)) << "piece of part " << piece.part << " never sunk";
        if (!sunk || !sunk->parts.count(piece.part)) continue;
        for (const NodeRecord& r : sunk->parts[piece.part]) out.push_back(r);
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
            EXPECT_TRUE(columns->pieces.empty());
            EXPECT_EQ(records_of(*columns), *rows) << where << " label " << label;
            // Handed to a sink as decoded, the row groups give the same answer by piece.
            SunkParts sunk;
            const NodeColumnPartSink sink = sunk.sink();
            auto by_piece = snap.scan_label_columns(label, &sink);
            ASSERT_TRUE(by_piece.ok()) << where << ": " << by_piece.error().message();
            EXPECT_EQ(records_of(*by_piece, &sunk), *rows) << where << " label " << label << " by piece";
            if (label == kLabels[0]) a_pieces = by_piece->pieces.size();
        }
    }

    size_t a_pieces = 0;  // pieces of the last by-piece scan of label A
};

TEST_P(NodeColumnScanTest, AgreesWithTheRowScanOnRandomHistories) {
    // Windows 20 ids wide overlap their neighbours; 15 wide they do not, so the tables of
    // separate stretches (and the memtable) cover disjoint ranges and need no merge.
    std::vector<std::pair<uint64_t, uint64_t>> cases{{11, 20}, {12, 20}, {13, 20}, {14, 20}, {15, 15}, {16, 15}};
    const uint64_t base = testing::soak_seed(11);
    KORVEL_SEED_TRACE(base);
    if (!testing::soak_mode()) cases = {{base, 20}, {base + 1, 15}};  // one of each width
    for (auto [seed, width] : cases) {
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

TEST_P(NodeColumnScanTest, DisjointTablesAndMemtableAnswerByPieceUntilRangesMeet) {
    auto s = open_session();
    ASSERT_TRUE(s);
    // Two tables over ids 1-10 and 11-20 (tombstones and a second label among them), then
    // memtable rows over 21-25: every source stands alone.
    for (uint64_t lo : {1, 11}) {
        for (uint64_t n = lo; n < lo + 10; ++n) {
            std::vector<std::string> labels = n % 2 ? std::vector<std::string>{"A", "B"} : std::vector<std::string>{"A"};
            ASSERT_TRUE(s->upsert_node(node_n(n), labels, {{"n", Value::i64(static_cast<int64_t>(n))}}, 0).ok());
        }
        ASSERT_TRUE(s->tombstone_node(node_n(lo + 3)).ok());
        ASSERT_TRUE(s->commit_batch().ok());
        flush(*s, lo == 11);
    }
    for (uint64_t n = 21; n <= 25; ++n) ASSERT_TRUE(s->upsert_node(node_n(n), {"A"}, {}, 0).ok());
    ASSERT_TRUE(s->commit_batch().ok());
    expect_same_scans(*s, true, "disjoint");
    EXPECT_EQ(a_pieces, 3u) << "two tables and the memtable";
    // A memtable version of a table's id: the ranges meet and the scan merges.
    ASSERT_TRUE(s->upsert_node(node_n(5), {"B"}, {}, 0).ok());
    ASSERT_TRUE(s->commit_batch().ok());
    expect_same_scans(*s, true, "overlapping");
    EXPECT_EQ(a_pieces, 0u);
    // Flushed, id 5 goes to a third table with ids 21-25. With that table's range in the
    // manifest cut to 21-25 the tables look disjoint: row groups go to the sink, the rows read
    // show the ranges meet, and the scan merges all the same.
    flush(*s, true);
    LoadedManifest honest = s->manifest_state();
    honest.manifest.schema.labels["A"] = declared_a();
    LoadedManifest cut = honest;
    bool was_cut = false;
    for (auto& d : cut.manifest.ssts) {
        if (d.kind == SstKind::Nodes && d.min_key == node_n(5)) {
            d.min_key = node_n(21);
            was_cut = true;
        }
    }
    ASSERT_TRUE(was_cut);
    Snapshot truth(honest, s->snapshot().memtable(), ns);
    Snapshot misled(cut, s->snapshot().memtable(), ns);
    auto rows = truth.scan_label("A");
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    SunkParts sunk;
    const NodeColumnPartSink sink = sunk.sink();
    auto columns = misled.scan_label_columns("A", &sink);
    ASSERT_TRUE(columns.ok()) << columns.error().message();
    EXPECT_FALSE(sunk.parts.empty()) << "the guess should have used the sink ";
    EXPECT_TRUE(columns->pieces.empty());
    EXPECT_EQ(records_of(*columns, &sunk), *rows);
}

TEST_P(NodeColumnScanTest, AFailingSinkFailsTheScan) {
    auto s = open_session();
    ASSERT_TRUE(s);
    for (uint64_t n = 1; n <= 5; ++n) ASSERT_TRUE(s->upsert_node(node_n(n), {"A"}, {}, 0).ok());
    ASSERT_TRUE(s->commit_batch().ok());
    flush(*s, false);
    Snapshot snap(s->manifest_state(), s->snapshot().memtable(), ns);
    const NodeColumnPartSink sink = [](const NodeColumnPart&) -> StorageResult<void> {
        return err(StorageError::invariant("sink refused"));
    };
    auto r = snap.scan_label_columns("A", &sink);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("sink refused"), std::string::npos) << r.error().message();
}

TEST(RunParallelTest, HelpersKeepTheCallersDeadlineAndTheFirstFailureIsReported) {
    std::atomic<int> timed_out{0};
    {
        query_deadline::Scope expired(query_deadline::Clock::now() - std::chrono::seconds(1));
        auto r = ReadContext{}.run_parallel(16, 4, [&](size_t) -> StorageResult<void> {
            if (!query_deadline::check()) ++timed_out;
            return {};
        });
        EXPECT_TRUE(r.ok());
    }
    EXPECT_EQ(timed_out.load(), 16);
    auto r = ReadContext{}.run_parallel(16, 4, [&](size_t i) -> StorageResult<void> {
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
