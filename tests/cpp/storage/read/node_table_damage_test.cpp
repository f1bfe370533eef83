// A damaged node table never answers differently: with any one byte of a flushed table flipped,
// every node read either gives the intact table's answer or fails naming the table's key. Also
// the library's own exceptions (a footer whose column type disagrees with its schema) end as
// errors naming the table.
#include <gtest/gtest.h>

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/io/memory.h>
#include <arrow/table.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>

#include <cstring>
#include <functional>
#include <random>

#include "soak.h"
#include "storage/ingest/session_fixture.h"
#include "storage/read/flip_sweep.h"
#include "storage/read/node_column_scan.h"
#include "storage/read/node_table_access.h"
#include "storage/read/snapshot.h"
#include "storage/sst/nodes/node_parquet_writer.h"
#include "storage/sst/nodes/node_sst_writer.h"
#include "storage/spool/scoped_env.h"

namespace korvel::testing {
namespace {

class NodeTableDamageTest : public SessionTest {
protected:
    // Nodes 1..12 with label L (every third also M) and properties in the overflow text; 13 and
    // 14 tombstoned. One flush: one table.
    void write_table(WriterSession& s) {
        for (uint64_t n = 1; n <= 14; ++n) {
            std::vector<std::string> labels = n % 3 == 0 ? std::vector<std::string>{"L", "M"}
                                                         : std::vector<std::string>{"L"};
            PropertyMap props{{"n", Value::i64(static_cast<int64_t>(n))}, {"s", Value::str("v" + std::to_string(n))}};
            ASSERT_TRUE(s.upsert_node(node_n(n), labels, props).ok());
        }
        ASSERT_TRUE(s.tombstone_node(node_n(13)).ok());
        ASSERT_TRUE(s.tombstone_node(node_n(14)).ok());
        commit(s);
        auto flushed = flush_session(s, ns);
        ASSERT_TRUE(flushed.ok()) << flushed.error().message();
    }

    static std::string render(const std::optional<NodeRecord>& n) {
        if (!n) return "none;";
        std::string out = n->id.to_string() + " lsn " + std::to_string(n->lsn) + " v" +
                          std::to_string(n->schema_version) + " [";
        for (const auto& l : n->labels) out += l + ",";
        out += "] ";
        append_debug(out, n->properties);
        return out + ";";
    }
    static std::string render(const std::vector<NodeRecord>& nodes) {
        std::string out;
        for (const auto& n : nodes) out += render(std::optional<NodeRecord>(n));
        return out;
    }
    static std::string render(const std::vector<std::optional<NodeRecord>>& nodes) {
        std::string out;
        for (const auto& n : nodes) out += render(n);
        return out;
    }
    static std::string render(const NodeColumnScan& scan) {
        std::string out = render(scan.records);
        for (const NodeColumnRow& r : scan.rows) {
            if (r.table == NodeColumnRow::kRecordSource) {
                out += "record " + std::to_string(r.row) + ";";
                continue;
            }
            const NodeColumnBatch& b = scan.tables[r.table]->batches[r.batch];
            out += std::string(reinterpret_cast<const char*>(b.ids->GetValue(r.row)), 16);
            out += " " + std::to_string(b.lsn->Value(r.row)) + " " + std::to_string(b.tombstone->Value(r.row));
            if (b.overflow && !b.overflow->IsNull(r.row)) out += " " + std::string(b.overflow->GetView(r.row));
            out += ";";
        }
        return out;
    }

    // A table past the range-read threshold, so reads fetch ranges of it instead of the whole
    // object: nodes 1..kLargeNodes of L (every 50th also M) in row groups of 200, each with
    // 19 KiB of random text that compresses to about three quarters, and node kLargeNodes + 1
    // tombstoned.
    static constexpr uint64_t kLargeNodes = 1300;
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    void write_large_table(WriterSession& s) {
        const ScopedEnv groups(std::map<std::string, std::optional<std::string>>{{"KORVEL_NODE_SST_ROW_GROUP_ROWS", "200"}});
        std::mt19937_64 random(7);
        for (uint64_t n = 1; n <= kLargeNodes; ++n) {
            std::string blob(19 << 10, '\0');
            for (size_t i = 0; i < blob.size(); i += 8) {
                const uint64_t r = random();
                for (size_t k = 0; k < 8; ++k) blob[i + k] = kAlphabet[(r >> (6 * k)) & 63];
            }
            std::vector<std::string> labels = n % 50 == 0 ? std::vector<std::string>{"L", "M"}
                                                          : std::vector<std::string>{"L"};
            PropertyMap props{{"n", Value::i64(static_cast<int64_t>(n))},
                              {"s", Value::str("v" + std::to_string(n))},
                              {"blob", Value::str(std::move(blob))}};
            ASSERT_TRUE(s.upsert_node(node_n(n), labels, props).ok());
        }
        ASSERT_TRUE(s.tombstone_node(node_n(kLargeNodes + 1)).ok());
        commit(s);
        auto flushed = flush_session(s, ns);
        ASSERT_TRUE(flushed.ok()) << flushed.error().message();
    }

    // The reads of the large table that stay small to compare: point reads in three row groups
    // and of the tombstone, a batch lookup, M scans (one projected, one by columns with each
    // row's overflow text as a digest) and a limited projection of L.
    std::vector<std::string> large_reads(WriterSession& s) {
        std::vector<std::string> out;
        auto add = [&](const auto& got, auto&& show) {
            out.push_back(got.ok() ? show(*got) : "error: " + got.error().message());
        };
        const auto as_is = [](const auto& v) { return render(v); };
        for (const bool client_cache : {false, true}) {
            auto fresh = [&] {
                Snapshot snap = s.snapshot();
                snap.set_shared_node_cache(nullptr, 0);
                snap.set_sst_cache(client_cache ? SstCache::for_client(8 << 20) : nullptr);
                return snap;
            };
            Snapshot points = fresh();
            for (const uint64_t n : {uint64_t{1}, uint64_t{650}, kLargeNodes, kLargeNodes + 1}) {
                add(points.lookup_node_by_id(node_n(n)), [](const std::optional<NodeRecord>& r) {
                    if (!r) return std::string("none;");
                    NodeRecord small = *r;
                    small.properties.erase("blob");
                    std::string blob;
                    r->properties.at("blob").append_debug(blob);
                    return render(std::optional<NodeRecord>(small)) + std::to_string(std::hash<std::string>{}(blob));
                });
            }
            add(fresh().batch_lookup_nodes("L", {node_n(3), node_n(999), node_n(kLargeNodes + 1)}),
                [](const std::vector<std::optional<NodeRecord>>& v) {
                    std::string text;
                    for (const auto& r : v) text += r ? r->id.to_string() + " " + std::to_string(r->lsn) + ";" : "none;";
                    return text;
                });
            add(fresh().scan_label_with(std::vector<std::string>{"n"}, "M", {}), as_is);
            add(fresh().scan_label_projected_limited(std::string("L"), std::vector<std::string>{"s"}, {}, 5), as_is);
            add(fresh().scan_label_columns("M"), [](const NodeColumnScan& scan) {
                std::string text = render(scan.records);
                for (const NodeColumnRow& r : scan.rows) {
                    if (r.table == NodeColumnRow::kRecordSource) continue;
                    const NodeColumnBatch& b = scan.tables[r.table]->batches[r.batch];
                    text += std::string(reinterpret_cast<const char*>(b.ids->GetValue(r.row)), 16) + " " +
                            std::to_string(b.lsn->Value(r.row)) + " " + std::to_string(b.tombstone->Value(r.row));
                    if (b.overflow && !b.overflow->IsNull(r.row))
                        text += " " + std::to_string(std::hash<std::string_view>{}(b.overflow->GetView(r.row)));
                    text += ";";
                }
                return text;
            });
        }
        return out;
    }

    // Every node read of the table on fresh snapshots (no node cache; with and without the
    // client cache, whose second point read comes from its decoded row groups), each answer
    // rendered, or the error's text.
    std::vector<std::string> reads(WriterSession& s) {
        return reads([&] { return s.snapshot(); });
    }
    std::vector<std::string> reads(const std::function<Snapshot()>& snapshot) {
        std::vector<std::string> out;
        auto add = [&](const auto& got) {
            if (got.ok()) {
                out.push_back(render(*got));
            } else {
                out.push_back("error: " + got.error().message());
            }
        };
        for (const bool client_cache : {false, true}) {
            auto fresh = [&] {
                Snapshot snap = snapshot();
                snap.set_shared_node_cache(nullptr, 0);
                snap.set_sst_cache(client_cache ? SstCache::for_client(8 << 20) : nullptr);
                return snap;
            };
            Snapshot points = fresh();
            for (uint64_t n : {1, 6, 13, 15}) add(points.lookup_node_by_id(node_n(n)));
            for (uint64_t n : {1, 6}) add(points.lookup_node_by_id(node_n(n)));
            add(fresh().batch_lookup_nodes("L", {node_n(2), node_n(9), node_n(13), node_n(15)}));
            add(fresh().scan_label("L"));
            add(fresh().scan_label("M"));
            add(fresh().scan_label_with(std::vector<std::string>{"n"}, "L", {}));
            add(fresh().scan_label_projected_limited(std::string("L"), std::vector<std::string>{"s"}, {}, 5));
            add(fresh().scan_label_columns("L"));
        }
        return out;
    }
};

TEST_P(NodeTableDamageTest, EveryFlippedByteAnswersAsBeforeOrNamesTheTable) {
    auto s = open_session();
    write_table(*s);
    const SstDescriptor table = s->manifest_state().manifest.ssts.at(0);
    ASSERT_EQ(table.kind, SstKind::Nodes);
    const std::string key = "acme/" + table.path;
    const std::string intact = read(key);
    const std::vector<std::string> want = reads(*s);
    for (const auto& answer : want) ASSERT_FALSE(answer.starts_with("error")) << answer;

    const size_t failed = sweep_flips(key, intact, [&](const std::string& b) { write(key, b); },
                                      [&] { return reads(*s); }, want);
    // Most bytes are page data and footer, whose damage is caught; the rest (padding, unused
    // statistics) changes nothing.
    EXPECT_GT(failed, intact.size() / 2);
    EXPECT_EQ(reads(*s), want);
}

// Tables from the range-read threshold on are read by ranges through the range cache, not
// whole: a spread sample of flipped bytes in every region of such a table (footer, page headers,
// page data) and of its side objects answers as before or names the damaged object.
TEST_P(NodeTableDamageTest, RangedReadsOfALargeTableAnswerAsBeforeOrNameTheObject) {
    auto s = open_session();
    write_large_table(*s);
    const SstDescriptor table = s->manifest_state().manifest.ssts.at(0);
    const std::string key = "acme/" + table.path;
    const std::string intact = read(key);
    ASSERT_GE(intact.size(), kRangeReadThreshold);
    const std::vector<std::string> want = large_reads(*s);
    for (const auto& answer : want) ASSERT_FALSE(answer.starts_with("error")) << answer;

    // The regions of the table, from its footer.
    auto metadata = nodes::load_reader_metadata(SharedBytes(std::string(intact)));
    ASSERT_TRUE(metadata.ok()) << metadata.error().message();
    uint32_t footer_len = 0;
    std::memcpy(&footer_len, intact.data() + intact.size() - 8, 4);
    std::vector<std::pair<size_t, size_t>> footer{{intact.size() - 8 - footer_len, intact.size()}};
    std::vector<std::pair<size_t, size_t>> headers, data;
    for (int g = 0; g < (*metadata)->num_row_groups(); ++g) {
        auto group = (*metadata)->RowGroup(g);
        for (int c = 0; c < group->num_columns(); ++c) {
            auto chunk = group->ColumnChunk(c);
            const auto first = static_cast<size_t>(chunk->data_page_offset());
            const size_t start = chunk->has_dictionary_page() ? static_cast<size_t>(chunk->dictionary_page_offset()) : first;
            const size_t end = start + static_cast<size_t>(chunk->total_compressed_size());
            if (start != first) headers.emplace_back(start, start + 16);
            headers.emplace_back(first, first + 16);
            if (first + 32 < end) data.emplace_back(first + 32, end);
        }
    }
    ASSERT_GE((*metadata)->num_row_groups(), 6);

    const uint64_t seed = soak_seed(39);
    KORVEL_SEED_TRACE(seed);
    std::mt19937_64 random(seed);
    // `n` positions spread over `ranges`: one in each of n equal slices of their joined length.
    auto spread = [&](const std::vector<std::pair<size_t, size_t>>& ranges, size_t n) {
        size_t total = 0;
        for (const auto& [b, e] : ranges) total += e - b;
        std::vector<size_t> out;
        for (size_t k = 0; k < n && total > 0; ++k) {
            size_t at = (total * k) / n + random() % std::max<size_t>(1, total / n);
            for (const auto& [b, e] : ranges) {
                if (at < e - b) { out.push_back(b + at); break; }
                at -= e - b;
            }
        }
        return out;
    };
    const size_t per_region = soak_rounds<size_t>(40, 3);
    const size_t per_side_object = soak_rounds<size_t>(10, 1);
    // The trailing magic is always read and checked: the sweep detects at least that flip even
    // when a small sample lands only on bytes no read touches (pages outside the reads' ranges).
    std::vector<size_t> at{intact.size() - 1};
    for (const auto* region : {&footer, &headers, &data}) {
        for (size_t pos : spread(*region, per_region)) at.push_back(pos);
    }
    auto store_table = [&](const std::string& b) { write(key, b); };
    auto reads = [&] { return large_reads(*s); };
    EXPECT_GT(sweep_flips_at(key, intact, at, store_table, reads, want), 0u);

    size_t side_objects = 0;
    for (const std::string& side : keys("acme/sst")) {
        if (side == key) continue;
        ++side_objects;
        const std::string bytes = read(side);
        if (bytes.empty()) continue;
        (void)sweep_flips_at(side, bytes, spread({{0, bytes.size()}}, per_side_object),
                             [&](const std::string& b) { write(side, b); }, reads, want);
    }
    EXPECT_GT(side_objects, 0u);
    EXPECT_EQ(large_reads(*s), want);
}

// A table written before page checksums were: the same rows and footer form without a CRC in any
// page header. Every read answers as from the table written now.
TEST_P(NodeTableDamageTest, TablesWithoutPageChecksumsStillRead) {
    auto s = open_session();
    write_table(*s);
    const SstDescriptor table = s->manifest_state().manifest.ssts.at(0);
    const std::string key = "acme/" + table.path;
    const std::vector<std::string> want = reads(*s);

    std::unique_ptr<parquet::arrow::FileReader> reader;
    const std::string intact = read(key);
    auto opened = parquet::arrow::OpenFile(
        std::make_shared<arrow::io::BufferReader>(std::make_shared<arrow::Buffer>(intact)),
        arrow::default_memory_pool());
    ASSERT_TRUE(opened.ok()) << opened.status().ToString();
    auto read_back = (*opened)->ReadTable();
    ASSERT_TRUE(read_back.ok()) << read_back.status().ToString();
    const std::shared_ptr<arrow::Table> rows = *read_back;
    parquet::WriterProperties::Builder plain(*nodes::parquet_writer_properties(NodeSstWriterOptions{}));
    plain.disable_page_checksum();
    auto sink = arrow::io::BufferOutputStream::Create();
    ASSERT_TRUE(sink.ok());
    auto writer = nodes::open_parquet_writer(rows->schema(), *sink, plain.build());
    ASSERT_TRUE(writer.ok()) << writer.status().ToString();
    ASSERT_TRUE((*writer)->WriteTable(*rows).ok());
    ASSERT_TRUE((*writer)->Close().ok());
    auto old = (*sink)->Finish();
    ASSERT_TRUE(old.ok());
    write(key, (*old)->ToString());
    // The manifest of that time recorded the old object's size.
    LoadedManifest state = s->manifest_state();
    Manifest m = state.manifest;
    m.ssts.at(0).size_bytes = static_cast<uint64_t>((*old)->size());
    const LoadedManifest then = manifest::build_sst_level_index(state.pointer, std::nullopt, std::nullopt, m);
    EXPECT_EQ(reads([&] { return Snapshot(then, std::make_shared<const Memtable>(), ns); }), want);
}

// The library throws from the footer's accessors when a column chunk's type disagrees with the
// schema (statistics of node_id read as BOOLEAN): each read fails naming the table instead.
TEST_P(NodeTableDamageTest, FooterTypeMismatchFailsNamingTheTable) {
    auto s = open_session();
    write_table(*s);
    const SstDescriptor table = s->manifest_state().manifest.ssts.at(0);
    const std::string key = "acme/" + table.path;
    std::string damaged = read(key);
    const std::vector<std::string> want = reads(*s);
    // The footer's first column chunk: its metadata struct opens with the type field, which for
    // node_id is FIXED_LEN_BYTE_ARRAY (7, zig-zag 14) in the compact encoding.
    ASSERT_GE(damaged.size(), 8u);
    uint32_t footer_len = 0;
    std::memcpy(&footer_len, damaged.data() + damaged.size() - 8, 4);
    ASSERT_LE(footer_len + 8u, damaged.size());
    const size_t at = damaged.find(std::string("\x1C\x15\x0E", 3), damaged.size() - 8 - footer_len);
    ASSERT_NE(at, std::string::npos);
    damaged[at + 2] = 0;  // BOOLEAN
    write(key, damaged);
    const std::vector<std::string> got = reads(*s);
    size_t failed = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i] == want[i]) continue;
        ++failed;
        EXPECT_TRUE(got[i].starts_with("error: corrupted artefact at " + key + ": ")) << i << ": " << got[i];
    }
    EXPECT_GT(failed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Stores, NodeTableDamageTest, ::testing::Values(backends().front()),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel::testing
