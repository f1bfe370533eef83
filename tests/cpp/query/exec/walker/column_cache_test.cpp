// Column scans through the client cache's decoded columns (and the overflow values parsed out of
// them) against the row reads of the same snapshot: after memtable writes, deletions, flushes, a
// compaction that replaces the tables, point lookups that store whole row groups, and under
// budgets so small that entries are evicted and read again. The cache must never answer with
// a table's old rows, and never hold more than its budget.
#include <arrow/builder.h>

#include <random>

#include "core/property_document.h"
#include "core/record_json.h"
#include "query/exec/columnar/batch.h"
#include "query/exec/walker/walker_fixture.h"
#include "soak.h"
#include "storage/cache/sst_cache.h"
#include "storage/compact/compaction_driver.h"
#include "storage/ingest/schema_edits.h"
#include "storage/ingest/session_compaction.h"
#include "storage/read/overflow_columns.h"
#include "storage/read/property_read_fixture.h"

namespace korvel::walker::testing {
namespace {

using Rng = std::mt19937_64;

class ColumnCacheTest : public WalkerTest {
protected:
    static int64_t pick(Rng& rng, int64_t n) { return static_cast<int64_t>(rng() % static_cast<uint64_t>(n)); }

    // Declared a (Int64) and s (Utf8) on P; u and t live in the overflow documents, and now and
    // then a value of another kind, a long text or a list takes a name's place.
    void write_node(Rng& rng, uint64_t n) {
        PropertyMap props;
        auto draw = [&](char kind) -> std::optional<Value> {
            switch (pick(rng, 10) == 0 ? "ifsl"[pick(rng, 4)] : kind) {
                case 'i': return Value::i64(pick(rng, 9) - 3);
                case 'f': return Value::f64(static_cast<double>(pick(rng, 9)) / 4);
                case 's': return Value::str(pick(rng, 8) == 0 ? std::string(300, 'x') : std::string(1 + pick(rng, 3), 'a'));
                default: return Value::list({Value::i64(pick(rng, 3))});
            }
        };
        for (auto [name, kind] : {std::pair{"a", 'i'}, {"s", 's'}, {"u", 'f'}, {"t", 's'}})
            if (pick(rng, 6) != 0) props.emplace(name, *draw(kind));
        // A text with an escape: not a plain document.
        if (pick(rng, 9) == 0) props.insert_or_assign("t", Value::str("line\n\"quoted\""));
        node(n, pick(rng, 4) ? std::vector<std::string>{"P"} : std::vector<std::string>{"P", "Q"}, std::move(props));
    }

    void declare() {
        korvel::testing::commit_schema(session, *ns, [](Schema& schema) {
            ASSERT_TRUE(schema_edit::declare_property(schema, "P", "a", DataType::of(DataType::Kind::Int64), false, false).ok());
            ASSERT_TRUE(schema_edit::declare_property(schema, "P", "s", DataType::of(DataType::Kind::Utf8), false, false).ok());
        });
        reopen();
    }

    void compact() {
        std::mutex writer, compaction;
        SessionCompaction pass(*session, writer);
        auto compacted = compact::run_compaction(pass, compaction);
        ASSERT_TRUE(compacted.ok()) << compacted.error().message();
    }

    // The label's nodes as the column scan gives them through `cache`, one line per node.
    static std::vector<std::string> by_columns(Snapshot snap, std::shared_ptr<SstCache> cache, const std::string& label,
                                               const std::vector<std::string>& names) {
        snap.set_sst_cache(std::move(cache));
        auto scan = snap.scan_label_columns(label, nullptr, &names);
        EXPECT_TRUE(scan.ok()) << scan.error().message();
        if (!scan.ok()) return {};
        columnar::BatchReader reader(*scan, names, &names);
        columnar::Batch b;
        std::vector<std::string> out;
        for (size_t begin = 0; begin < reader.total(); begin += columnar::BatchReader::kRows) {
            EXPECT_TRUE(reader.fill(b, begin));
            for (size_t i = 0; i < b.rows; ++i) {
                std::string line = reader.id_at(begin + i).to_string();
                for (size_t k = 0; k < names.size(); ++k) line += " " + names[k] + "=" + show_value(b.columns[k].value(i));
                out.push_back(std::move(line));
            }
        }
        return out;
    }

    // The same from the row reads.
    static std::vector<std::string> by_rows(const Snapshot& snap, const std::string& label,
                                            const std::vector<std::string>& names) {
        auto records = snap.scan_label(label);
        EXPECT_TRUE(records.ok()) << records.error().message();
        if (!records.ok()) return {};
        std::vector<std::string> out;
        for (const NodeRecord& r : *records) {
            std::string line = r.id.to_string();
            for (const std::string& name : names) {
                auto it = r.properties.find(name);
                line += " " + name + "=" +
                        show_value(it == r.properties.end() ? RuntimeValue::null() : RuntimeValue::from_value(it->second));
            }
            out.push_back(std::move(line));
        }
        return out;
    }

    static std::shared_ptr<SstCache> cache_of(uint64_t row_group_bytes) {
        return SstCache::create(0, row_group_bytes, 0, 1 << 20, 16 << 20, 0, 0, 0, 0);
    }
};

const std::vector<std::vector<std::string>> kNameSets = {{"a"}, {"u", "t"}, {"a", "s", "u"}, {"t", "missing", "a"}, {"s"}};

TEST_F(ColumnCacheTest, CachedColumnsFollowEveryChangeOfTheTables) {
    const uint64_t seed = korvel::testing::soak_seed(7901);
    KORVEL_SEED_TRACE(seed);
    Rng rng(seed);
    declare();
    const auto shared = cache_of(256 << 20);
    constexpr uint64_t kNodes = 300;
    for (uint64_t n = 1; n <= kNodes; ++n) write_node(rng, n);
    flush();
    const int rounds = korvel::testing::soak_rounds(400, 40);
    uint64_t warm_hits = 0;
    for (int round = 0; round < rounds; ++round) {
        // One change of the graph, then every name set through the shared cache.
        std::string step;
        switch (pick(rng, 7)) {
            case 0:  // memtable writes over flushed nodes, after cached reads of them
                step = "rewrite";
                for (int k = 0; k < 20; ++k) write_node(rng, 1 + static_cast<uint64_t>(pick(rng, kNodes + 20)));
                commit();
                break;
            case 1:
                step = "delete";
                for (int k = 0; k < 5; ++k) ASSERT_TRUE(session->tombstone_node(node_n(1 + pick(rng, kNodes))).ok());
                commit();
                break;
            case 2: step = "flush"; flush(); break;
            case 3: step = "compact"; flush(); compact(); break;  // the tables read so far are replaced
            case 4: {
                // Point lookups store whole row groups under the keys the scans use.
                step = "lookup";
                Snapshot snap = session->snapshot();
                snap.set_sst_cache(shared);
                std::vector<NodeId> ids;
                for (int k = 0; k < 8; ++k) ids.push_back(node_n(1 + pick(rng, kNodes)));
                ASSERT_TRUE(snap.batch_lookup_nodes("P", ids).ok());
                break;
            }
            case 5:
                // Rows the scans kept for a label, moved to one the dictionary may not hold yet.
                step = "relabel";
                for (int k = 0; k < 10; ++k) {
                    const uint64_t n = 1 + static_cast<uint64_t>(pick(rng, kNodes));
                    node(n, pick(rng, 2) ? std::vector<std::string>{"R"} : std::vector<std::string>{"P", "R"},
                         {{"a", Value::i64(pick(rng, 5))}});
                }
                commit();
                break;
            default: step = "none"; break;
        }
        SCOPED_TRACE(step + " at round " + std::to_string(round));
        const Snapshot snap = session->snapshot();
        for (const auto& names : kNameSets) {
            for (const std::string label : {"P", "Q", "R"}) {
                const auto expected = by_rows(snap, label, names);
                const uint64_t hits_before = shared->counters().get(12);
                ASSERT_EQ(by_columns(snap, shared, label, names), expected) << label;
                warm_hits += shared->counters().get(12) - hits_before;
                // Without a cache: the same rows.
                ASSERT_EQ(by_columns(snap, nullptr, label, names), expected) << label;
            }
        }
    }
    EXPECT_GT(warm_hits, 0u);
}

TEST_F(ColumnCacheTest, EntriesEvictedOrTooLargeForTheBudgetReadAgainWithinIt) {
    const uint64_t seed = korvel::testing::soak_seed(7902);
    KORVEL_SEED_TRACE(seed);
    Rng rng(seed);
    declare();
    for (int part = 0; part < 3; ++part) {
        for (uint64_t n = 1; n <= 400; ++n)
            if (part == 0 || pick(rng, 3) == 0) write_node(rng, n + 400 * static_cast<uint64_t>(part));
        flush();
    }
    const Snapshot snap = session->snapshot();
    // No budget, one that holds a row group or two at most, and one that holds all of them.
    for (uint64_t budget : {uint64_t{0}, uint64_t{24} << 10, uint64_t{64} << 20}) {
        SCOPED_TRACE("budget " + std::to_string(budget));
        const auto cache = cache_of(budget);
        for (int round = 0; round < 12; ++round) {
            const auto& names = kNameSets[static_cast<size_t>(pick(rng, static_cast<int64_t>(kNameSets.size())))];
            ASSERT_EQ(by_columns(snap, cache, "P", names), by_rows(snap, "P", names));
            EXPECT_LE(cache->decoded_row_group_bytes(), budget);
        }
    }
}

TEST_F(ColumnCacheTest, ParsedValuesAreChargedToTheirEntry) {
    // One table whose documents hold long texts under u: parsing u adds at least its texts to
    // the entry's charge.
    for (uint64_t n = 1; n <= 200; ++n) node(n, {"P"}, {{"u", Value::str(std::string(1000, 'a' + n % 26))}});
    flush();
    const auto cache = cache_of(64 << 20);
    const Snapshot snap = session->snapshot();
    ASSERT_EQ(by_columns(snap, cache, "P", {"missing"}), by_rows(snap, "P", {"missing"}));
    const uint64_t documents_only = cache->decoded_row_group_bytes();
    ASSERT_EQ(by_columns(snap, cache, "P", {"u"}), by_rows(snap, "P", {"u"}));
    EXPECT_GE(cache->decoded_row_group_bytes(), documents_only + 200 * 1000);
}

TEST_F(ColumnCacheTest, TheRowsALabelKeepsAreChargedToTheEntryOnce) {
    // Two labels over one table: each label's kept rows join the entry's charge when first
    // scanned, and a warm scan of either stores nothing again.
    for (uint64_t n = 1; n <= 2000; ++n) node(n, n % 4 ? std::vector<std::string>{"P", "Q"} : std::vector<std::string>{"P"}, {});
    flush();
    const auto cache = cache_of(64 << 20);
    const Snapshot snap = session->snapshot();
    ASSERT_EQ(by_columns(snap, cache, "P", {"a"}).size(), 2000u);
    const uint64_t after_p = cache->decoded_row_group_bytes();
    ASSERT_EQ(by_columns(snap, cache, "Q", {"a"}), by_rows(snap, "Q", {"a"}));
    const uint64_t after_q = cache->decoded_row_group_bytes();
    EXPECT_GE(after_q, after_p + 1500 * 8);
    for (const std::string label : {"P", "Q"}) {
        ASSERT_EQ(by_columns(snap, cache, label, {"a"}), by_rows(snap, label, {"a"})) << label;
        EXPECT_EQ(cache->decoded_row_group_bytes(), after_q) << label;
    }
}

// Parsed values against the general reader, document by document.
TEST(OverflowColumns, EachRowHoldsWhatTheReaderGivesForTheName) {
    const std::vector<std::optional<std::string>> docs = {
        R"({"k":7,"j":2.5})",
        R"({"k":1,"k":"later"})",  // a repeated key: the later entry
        R"({"j":9223372036854775807})",  // k absent
        R"({"k":null})",
        R"({"k":"tab\tand \"quotes\"","j":-0.0})",  // escapes: not a plain document
        R"({"k":[1,2],"j":true})",
        R"({"k":{"$bytes":[1]}})",
        R"({"k":)",  // broken
        std::nullopt,
        R"({})",
    };
    arrow::StringBuilder builder;
    for (const auto& d : docs) ASSERT_TRUE((d ? builder.Append(*d) : builder.AppendNull()).ok());
    std::shared_ptr<arrow::StringArray> array;
    ASSERT_TRUE(builder.Finish(&array).ok());
    const std::vector<std::string> names = {"k", "j"};
    const auto columns = OverflowColumn::parse(*array, names);
    ASSERT_EQ(columns.size(), names.size());
    for (size_t row = 0; row < docs.size(); ++row) {
        SCOPED_TRACE(docs[row].value_or("<null>"));
        PropertyMap expected;
        bool broken = false;
        if (docs[row]) {
            auto read = record_json::properties_from_slice(*docs[row]);
            broken = !read.ok();
            if (read.ok()) expected = std::move(*read);
        }
        for (size_t k = 0; k < names.size(); ++k) {
            const OverflowColumn& c = *columns[k];
            if (broken) {
                EXPECT_EQ(c.kind(row), OverflowColumn::Kind::Broken);
                continue;
            }
            auto it = expected.find(names[k]);
            if (it == expected.end()) {
                EXPECT_EQ(c.kind(row), OverflowColumn::Kind::Absent);
                continue;
            }
            Value got;
            switch (c.kind(row)) {
                case OverflowColumn::Kind::Null: got = Value::null(); break;
                case OverflowColumn::Kind::Bool: got = Value::boolean(c.boolean(row)); break;
                case OverflowColumn::Kind::Int: got = Value::i64(c.integer(row)); break;
                case OverflowColumn::Kind::Real: got = Value::f64(c.real(row)); break;
                case OverflowColumn::Kind::Text: got = Value::str(std::string(c.text(row))); break;
                case OverflowColumn::Kind::Other: got = c.other(row); break;
                default: ADD_FAILURE() << "no value for " << names[k]; continue;
            }
            std::string got_text, expected_text;
            got.serialize(got_text);
            it->second.serialize(expected_text);
            EXPECT_EQ(got_text, expected_text) << names[k];
        }
    }
}

}  // namespace
}  // namespace korvel::walker::testing
