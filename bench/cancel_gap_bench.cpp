// How long each blocking call works between two cancellation checks: a Ctrl-C (or a cancelled
// future) reaches a call at its next check, so the longest stretch without one bounds how long
// the caller waits. Every check of the process is timed (query_deadline::set_check_observer);
// a call's largest gap counts from its start to the first check, between checks on any of its
// threads, and from the last one to its return. Each call runs once on a file:// store, with
// a cancellation flag installed as the binding installs it.
// Usage: cancel_gap_bench [nodes] [--edges-per-node E] [--algo-nodes A] [--docs D]
//        [--notes V] [--only NAME] [--where MS]
//   --only NAME times only the calls whose name holds NAME (the others still run).
//   --where MS prints, for every gap over MS, the stacks of the checks on either side of it
//   (raw frames: addr2line -e the program's file with the +offsets resolves them).
//   (defaults: 500000 nodes, 4 edges per node, 200000 algorithm nodes, 200000 documents,
//    20000 vault notes)
#include <arrow/api.h>
#include <execinfo.h>
#include <arrow/io/file.h>
#include <parquet/arrow/writer.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "bench_util.h"
#include "core/env.h"
#include "core/query_deadline.h"
#include "core/query_switches.h"
#include "core/runtime/runtime.h"
#include "markdown/vault_load.h"
#include "query/session/request.h"
#include "query/session/session.h"
#include "storage/cache/sst_cache.h"
#include "storage/compact/compaction_driver.h"
#include "storage/flush/flush_driver.h"
#include "storage/ingest/session_compaction.h"
#include "storage/ingest/writer_session.h"
#include "storage/parquet_loader/parquet_loader.h"
#include "storage/read/edge_reader_cache.h"
#include "storage/search_lsm_compact/run_plans.h"
#include "storage/search_lsm_compact/search_compaction_hooks.h"
#include "storage/search_lsm_flush/flush_search.h"
#include "storage/store/store_uri.h"

using namespace korvel;
using bench::check;
using bench::Clock;

namespace {

// Nanoseconds on the steady clock.
int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The time of the latest check (or of the call's start) and the largest gap seen.
std::atomic<int64_t> g_last{0};
std::atomic<int64_t> g_max_gap{0};
std::atomic<uint64_t> g_checks{0};

void note_gap(int64_t at) {
    const int64_t gap = at - g_last.exchange(at);
    int64_t seen = g_max_gap.load();
    while (gap > seen && !g_max_gap.compare_exchange_weak(seen, gap)) {
    }
}

// With --where: the stack of the latest check, and gaps over this many nanoseconds are shown.
int64_t g_where_ns = 0;
std::mutex g_where_mu;
void* g_last_stack[16];
int g_last_depth = 0;

void print_stack(void* const* frames, int depth) {
    char** names = backtrace_symbols(frames, depth);
    for (int i = 1; i < depth; ++i) std::printf("      %s\n", names ? names[i] : "?");
    std::free(names);
}

void on_check() {
    g_checks.fetch_add(1, std::memory_order_relaxed);
    if (g_where_ns == 0) {
        note_gap(now_ns());
        return;
    }
    std::lock_guard lock(g_where_mu);
    void* stack[16];
    const int depth = backtrace(stack, 16);
    const int64_t at = now_ns();
    const int64_t gap = at - g_last.load();
    note_gap(at);
    if (gap > g_where_ns) {
        std::printf("    gap %.1f ms from:\n", double(gap) / 1e6);
        print_stack(g_last_stack, g_last_depth);
        std::printf("    to:\n");
        print_stack(stack, depth);
    }
    std::copy(stack, stack + depth, g_last_stack);
    g_last_depth = depth;
}

struct Row {
    std::string name;
    double total_ms = 0, max_gap_ms = 0;
    uint64_t checks = 0;
};
std::vector<Row> g_rows;
std::string g_only;

// Runs `call` with the gaps measured; it must succeed.
void measure(const std::string& name, const std::function<bool()>& call) {
    // Installed for the untimed calls too: the compaction hands the installed flag on.
    CancelToken never;
    const query_deadline::CancelScope scope(never);
    if (!g_only.empty() && name.find(g_only) == std::string::npos) {
        check(call(), name.c_str());  // later calls may need what it does
        return;
    }
    g_checks = 0;
    g_max_gap = 0;
    const auto start = Clock::now();
    g_last = now_ns();
    g_last_depth = 0;
    query_deadline::set_check_observer(&on_check);
    const bool ok = call();
    query_deadline::set_check_observer(nullptr);
    if (g_where_ns != 0 && now_ns() - g_last.load() > g_where_ns) {
        std::printf("    gap %.1f ms from:\n", double(now_ns() - g_last.load()) / 1e6);
        print_stack(g_last_stack, g_last_depth);
        std::printf("    to: the call's return\n");
    }
    note_gap(now_ns());
    Row r{name, bench::ms_since(start), double(g_max_gap.load()) / 1e6, g_checks.load()};
    std::printf("%-34s %10.1f %12.1f %10llu%s\n", r.name.c_str(), r.total_ms, r.max_gap_ms,
                static_cast<unsigned long long>(r.checks), ok ? "" : "   FAILED");
    std::fflush(stdout);
    check(ok, name.c_str());
    g_rows.push_back(std::move(r));
}

template <class T>
bool ok_or_say(const T& r) {
    if (r.ok()) return true;
    std::fprintf(stderr, "  %s\n", r.error().message().c_str());
    return false;
}

// A Parquet file of `n` rows: nodes (node_id, v, s) or edges (src, dst, w) over node ids
// first..first+n-1 (edge i goes from node i mod span to a node picked by i).
void write_parquet(const std::string& path, bool edges, uint64_t first, uint64_t n, uint64_t span) {
    arrow::FixedSizeBinaryBuilder a(arrow::fixed_size_binary(16)), b(arrow::fixed_size_binary(16));
    arrow::Int64Builder v;
    arrow::StringBuilder s;
    for (uint64_t i = first; i < first + n; ++i) {
        const NodeId id = bench::node(edges ? i % span : i, 1);
        check(a.Append(id.bytes.data()).ok(), "arrow append");
        if (edges) check(b.Append(bench::node((i * 7 + i / span * 13 + 1) % span, 1).bytes.data()).ok(), "arrow append");
        check(v.Append(int64_t(i)).ok(), "arrow append");
        if (!edges) check(s.Append("text " + std::to_string(i)).ok(), "arrow append");
    }
    std::vector<std::shared_ptr<arrow::Field>> fields;
    std::vector<std::shared_ptr<arrow::Array>> columns;
    auto add = [&](const char* name, auto& builder) {
        std::shared_ptr<arrow::Array> col;
        check(builder.Finish(&col).ok(), "arrow finish");
        fields.push_back(arrow::field(name, col->type()));
        columns.push_back(col);
    };
    if (edges) {
        add("src", a);
        add("dst", b);
        add("w", v);
    } else {
        add("node_id", a);
        add("v", v);
        add("s", s);
    }
    auto table = arrow::Table::Make(arrow::schema(fields), columns);
    auto out = arrow::io::FileOutputStream::Open(path).ValueOrDie();
    check(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), out, 65536).ok(), "write parquet");
    check(out->Close().ok(), "close parquet");
}

}  // namespace

int main(int argc, char** argv) {
    bench::program() = "cancel_gap_bench";
    const uint64_t nodes = bench::positional(argc, argv, {500000}).front();
    const uint64_t fanout = bench::flag(argc, argv, "--edges-per-node", 4);
    const uint64_t algo_nodes = bench::flag(argc, argv, "--algo-nodes", 200000);
    const uint64_t docs = bench::flag(argc, argv, "--docs", 200000);
    const uint64_t notes = bench::flag(argc, argv, "--notes", 20000);
    g_only = bench::text_flag(argc, argv, "--only");
    g_where_ns = int64_t(bench::flag(argc, argv, "--where", 0)) * 1000000;

    char tmpl[] = "/tmp/cancel_gap_XXXXXX";
    check(::mkdtemp(tmpl) != nullptr, "temporary directory");
    const std::string dir = tmpl;
    auto opened = store_uri::open_store("file://" + dir + "/store?ns=gaps");
    check(opened.ok(), "open store");
    NamespaceStore ns{opened->store, NamespacePaths(opened->prefix, opened->namespace_name)};
    auto session = WriterSession::open(ns);
    check(session.ok(), "open session");
    WriterSession& s = **session;
    std::mutex writer_mutex, compaction_mutex;

    Runtime runtime(Runtime::default_workers());
    const Runtime::Use on(&runtime);
    session::RequestSetting setting;
    setting.runtime = &runtime;
    setting.cache = SstCache::for_client(64ull << 20);
    setting.edge_readers = EdgeReaderCache::from_env();
    auto cypher = [&](const std::string& q, Params params = {}) {
        auto r = session::run_query(q, setting, s, params);
        if (!r.ok()) std::fprintf(stderr, "  %s: %s\n", q.c_str(), r.error().message.c_str());
        return r.ok();
    };
    static const search_lsm_flush::SearchLsmFlushHooks search_flush;
    auto flush = [&] {
        return ok_or_say(s.flush([&](const LoadedManifest& cur, const uuid::Bytes&, const Memtable& frozen)
                                     -> StorageResult<LoadedManifest> {
            auto out = KORVEL_TRY(flush::flush_memtable(ns, s.identity(), cur, frozen, search_flush));
            return std::move(out.committed);
        }));
    };
    auto compact = [&] {
        SessionCompaction pass(s, writer_mutex);
        const search_lsm_compact::SearchLsmCompactionHooks hooks(search_lsm_compact::plan_runner(ns), env::process(),
                                                                 ns);
        const query_deadline::Limits limits = query_deadline::installed();
        return ok_or_say(compact::run_compaction(pass, compaction_mutex, &*limits.cancel, hooks));
    };
    auto commit = [&] { return ok_or_say(s.commit_batch()); };

    std::printf("%-34s %10s %12s %10s   (%llu nodes, load %.1f)\n", "call", "total ms", "max gap ms", "checks",
                static_cast<unsigned long long>(nodes), bench::load_average());

    // Loads, a write statement, the commit, flushes and the compaction of their tables.
    const std::string nodes_file = dir + "/nodes.parquet", edges_file = dir + "/edges.parquet";
    write_parquet(nodes_file, false, 0, nodes, nodes);
    write_parquet(edges_file, true, 0, nodes * fanout, nodes);
    measure("load_parquet_nodes", [&] { return ok_or_say(parquet_loader::load_nodes(s, "P", nodes_file, 0)); });
    measure("load_parquet_edges", [&] { return ok_or_say(parquet_loader::load_edges(s, "PR", edges_file, 0)); });
    measure("commit (loaded rows)", commit);
    // Reads over the committed, unflushed rows: every memtable entry decoded and merged.
    measure("scan_label (memtable)", [&] { return ok_or_say(s.snapshot().scan_label("P")); });
    measure("cypher scan (memtable)", [&] { return cypher("MATCH (n:P) RETURN count(n.v) AS c"); });
    measure("count_edges (memtable)", [&] { return ok_or_say(s.snapshot().count_edges("PR")); });
    measure("cypher write (UNWIND CREATE)", [&] {
        return cypher("UNWIND range(1, $n) AS i CREATE (:T {i: i, name: 'n' + toString(i)})",
                      {{"n", RuntimeValue::integer(int64_t(nodes))}});
    });
    // The write statements a user runs at scale, one row or node per loaded node: MERGE by a
    // unique and by a plain key, SET and REMOVE over a label, edges between looked-up nodes,
    // FOREACH over a long list, and a DETACH DELETE of nodes with edges.
    {
        RuntimeList keyed, pairs;
        keyed.reserve(nodes);
        pairs.reserve(nodes);
        for (uint64_t i = 0; i < nodes; ++i) {
            keyed.push_back(RuntimeValue::map({{"key", RuntimeValue::string("k" + std::to_string(i))},
                                               {"v", RuntimeValue::integer(int64_t(i))}}));
            pairs.push_back(RuntimeValue::map({{"a", RuntimeValue::string("k" + std::to_string(i))},
                                               {"b", RuntimeValue::string("k" + std::to_string((i * 7 + 1) % nodes))}}));
        }
        Params rows{{"rows", RuntimeValue::list(std::move(keyed))}};
        // Without an index every row scans the label: a few rows show the gap per row.
        Params few{{"rows", RuntimeValue::list(RuntimeList(
                                rows.at("rows").get_if<RuntimeList>()->begin(),
                                rows.at("rows").get_if<RuntimeList>()->begin() + std::min<uint64_t>(nodes, 20)))}};
        // Built here and moved in: a braced list would copy every record inside the timed call.
        Params edges;
        edges.emplace("pairs", RuntimeValue::list(std::move(pairs)));
        check(cypher("CREATE CONSTRAINT u_key FOR (u:U) REQUIRE u.key IS UNIQUE"), "unique constraint");
        measure("cypher MERGE (unique key)", [&] {
            return cypher("UNWIND $rows AS r MERGE (u:U {key: r.key}) ON CREATE SET u.v = r.v", std::move(rows));
        });
        measure("cypher MERGE (plain key, 20 rows)", [&] {
            return cypher("UNWIND $rows AS r MERGE (w:W {key: r.key}) ON CREATE SET w.v = r.v", std::move(few));
        });
        measure("cypher SET over a label", [&] { return cypher("MATCH (n:T) SET n.x = n.i * 2"); });
        measure("cypher REMOVE over a label", [&] { return cypher("MATCH (n:T) REMOVE n.x"); });
        measure("cypher CREATE edges (UNWIND MATCH)", [&] {
            return cypher("UNWIND $pairs AS p MATCH (a:U {key: p.a}), (b:U {key: p.b}) CREATE (a)-[:R]->(b)",
                          std::move(edges));
        });
        measure("cypher FOREACH (long list)", [&] {
            return cypher("FOREACH (i IN range(1, $n) | CREATE (:F {i: i}))",
                          {{"n", RuntimeValue::integer(int64_t(nodes))}});
        });
        // Each node's relationships are found by a lookup per edge type and direction, which over
        // unflushed edges takes long: a few nodes show the gap per node.
        measure("cypher DETACH DELETE (20 nodes)",
                [&] { return cypher("MATCH (u:U) WHERE u.v < 20 DETACH DELETE u"); });
    }
    measure("flush", flush);
    for (int k = 1; k <= 2; ++k) {
        write_parquet(nodes_file, false, uint64_t(k) * nodes / 2, nodes, nodes);
        check(parquet_loader::load_nodes(s, "P", nodes_file, 0).ok() && s.commit_batch().ok(), "load");
        check(flush(), "flush");
    }
    measure("compact", compact);

    // A long read over the loaded graph.
    measure("cypher read (2-hop count)",
            [&] { return cypher("MATCH (a:P)-[:PR]->(b)-[:PR]->(c) RETURN count(*) AS c"); });
    // Reads over every node of a label that hold all their rows at once: sorts, distinct values,
    // collected lists, groups the column path hands back, optional matches, a product under the
    // client's memory budget, long lists; then the 2-hop and triangle shapes on the factorised
    // executor and as multi-way joins.
    {
        const std::pair<const char*, const char*> reads[] = {
            {"cypher read (ORDER BY)", "MATCH (n:P) WITH n.s AS s ORDER BY s DESC RETURN count(*) AS c"},
            {"cypher read (ORDER BY LIMIT)", "MATCH (n:P) RETURN n.s AS s ORDER BY s DESC LIMIT 10"},
            {"cypher read (ORDER BY node)", "MATCH (n:T) WITH n ORDER BY n.name RETURN count(*) AS c"},
            {"cypher read (DISTINCT)", "MATCH (n:T) WITH DISTINCT n.name AS x RETURN count(*) AS c"},
            {"cypher read (count DISTINCT)", "MATCH (n:T) RETURN count(DISTINCT n.name) AS c"},
            {"cypher read (collect)", "MATCH (n:T) WITH collect(n.i) AS xs RETURN size(xs) AS c"},
            {"cypher read (group by list)", "MATCH (n:T) WITH [n.i % 1000] AS k, count(*) AS c RETURN count(*) AS c"},
            {"cypher read (OPTIONAL MATCH)", "MATCH (a:T) OPTIONAL MATCH (a)-[:PR]->(b) RETURN count(b) AS c"},
            {"cypher read (cartesian product)",
             "MATCH (a:T), (b:T) WHERE a.i <= 1000 AND b.i <= 2000 RETURN count(*) AS c"},
            {"cypher read (UNWIND range filter)",
             "UNWIND range(1, 10000000) AS i WITH i WHERE i % 7 = 0 RETURN count(*) AS c"},
            {"cypher read (list comprehension)",
             "WITH range(1, 5000000) AS xs RETURN size([x IN xs WHERE x % 3 = 0 | x * 2]) AS c"},
            {"cypher read (column scan filter)", "MATCH (n:P) WHERE n.s ENDS WITH '77' RETURN count(*) AS c"},
        };
        setting.memory_budget = session::ClientSettings::read().memory_budget;
        for (const auto& [name, query] : reads) measure(name, [&] { return cypher(query); });
        const char* two_hop = "MATCH (a:P)-[:PR]->(b)-[:PR]->(c) RETURN count(*) AS c";
        const char* triangle = "MATCH (a:P)-[:PR]->(b)-[:PR]->(c)-[:PR]->(a) RETURN count(*) AS c";
        measure("cypher read (triangle count)", [&] { return cypher(triangle); });
        for (const auto& [name, switches] :
             {std::pair{"factorised", query_switches::Switches{false, true}},
              std::pair{"multi-way", query_switches::Switches{true, true}}}) {
            setting.switches = switches;
            measure(std::string("cypher read (2-hop count, ") + name + ")", [&] { return cypher(two_hop); });
            measure(std::string("cypher read (triangle count, ") + name + ")", [&] { return cypher(triangle); });
        }
        setting.switches.reset();
        setting.memory_budget = UINT64_MAX;
    }
    measure("cypher read (*1..3 count)",
            [&] { return cypher("MATCH (a:P)-[:PR*1..3]->(b) WHERE a.v < 20000 RETURN count(*) AS c"); });
    // Hops through node and edge lookups: longer ranges, rows returned, optional matches, a
    // filter on the reached nodes' properties and shortest paths between far nodes.
    measure("cypher read (*1..4 count)",
            [&] { return cypher("MATCH (a:P)-[:PR*1..4]->(b) WHERE a.v < 20000 RETURN count(*) AS c"); });
    measure("cypher read (2-hop rows)", [&] {
        return cypher("MATCH (a:P)-[:PR]->(b)-[:PR]->(c) WHERE a.v < 20000 RETURN a.v AS x, c.v AS y");
    });
    measure("cypher read (3-hop rows)", [&] {
        return cypher("MATCH (a:P)-[:PR]->(b)-[:PR]->(c)-[:PR]->(d) WHERE a.v < 5000 RETURN b.v AS x, d.v AS y");
    });
    measure("cypher read (OPTIONAL *1..2)", [&] {
        return cypher("MATCH (a:P) WHERE a.v < 20000 OPTIONAL MATCH (a)-[:PR*1..2]->(b) RETURN count(b) AS c");
    });
    measure("cypher read (*1..3 target WHERE)", [&] {
        return cypher("MATCH (a:P)-[:PR*1..3]->(b) WHERE a.v < 20000 AND b.v < 1000 RETURN count(*) AS c");
    });
    const Params far{{"from", RuntimeValue::integer(1)}, {"to", RuntimeValue::integer(int64_t(nodes) - 2)}};
    measure("cypher read (shortestPath)", [&] {
        return cypher("MATCH (a:P {v: $from}), (b:P {v: $to}) MATCH p = shortestPath((a)-[:PR*..30]-(b)) "
                      "RETURN length(p) AS l", far);
    });
    measure("cypher read (allShortestPaths)", [&] {
        return cypher("MATCH (a:P {v: $from}), (b:P {v: $to}) MATCH p = allShortestPaths((a)-[:PR*..30]->(b)) "
                      "RETURN count(p) AS c", far);
    });

    // The algorithms over their own graph, flushed; betweenness over a smaller one.
    auto graph = [&](const std::string& label, const std::string& type, uint64_t n, uint8_t tag) {
        for (uint64_t i = 0; i < n; ++i) {
            check(s.upsert_node(bench::node(i, tag), {label}, {{"i", Value::i64(int64_t(i))}}).ok(), "stage");
            if ((i + 1) % 50000 == 0) check(s.commit_batch().ok(), "commit");
        }
        for (uint64_t i = 0; i < n; ++i) {
            for (uint64_t step : {1, 7, 11, 13})
                check(s.upsert_edge(type, bench::node(i, tag), bench::node((i * step + 3) % n, tag), {}).ok(),
                      "stage");
            if ((i + 1) % 20000 == 0) check(s.commit_batch().ok(), "commit");
        }
        check(s.commit_batch().ok() && flush(), "graph");
    };
    graph("G", "GR", algo_nodes, 2);
    graph("B", "BR", std::min<uint64_t>(algo_nodes, 3000), 3);
    const std::string on_g = "{labels: ['G'], edge_types: ['GR']";
    const std::string source = bench::node(0, 2).to_string();
    const std::pair<const char*, std::string> algorithms[] = {
        {"algo.pagerank", on_g + "}"},
        {"algo.wcc", on_g + "}"},
        {"algo.scc", on_g + "}"},
        {"algo.degree", on_g + "}"},
        {"algo.triangle_count", on_g + "}"},
        {"algo.label_propagation", on_g + "}"},
        {"algo.louvain", on_g + "}"},
        {"algo.fastRP", on_g + ", dimension: 64}"},
        {"algo.shortest_path", on_g + ", source: '" + source + "'}"},
        {"algo.betweenness", "{labels: ['B'], edge_types: ['BR']}"},
    };
    for (const auto& [name, options] : algorithms)
        measure(name, [&] { return cypher("CALL " + std::string(name) + "(" + options + ") YIELD node_id RETURN count(*) AS c"); });

    // Search: a full-text and a vector index, their flushes, queries and compaction.
    check(cypher("CREATE FULLTEXT INDEX doc_body ON :Doc(body)"), "full-text index");
    check(cypher("CREATE VECTOR INDEX doc_emb ON :Doc(emb) METRIC cosine DIMENSION 16"), "vector index");
    const char* words[] = {"graph", "query", "index", "store", "flush", "table", "label", "node", "edge", "page"};
    auto add_docs = [&](uint64_t first, uint64_t n) {
        for (uint64_t i = first; i < first + n; ++i) {
            std::string body = "doc " + std::to_string(i);
            for (uint64_t w = 0; w < 12; ++w) body += std::string(" ") + words[(i * 31 + w * 7) % 10];
            std::vector<float> emb(16);
            for (size_t d = 0; d < emb.size(); ++d) emb[d] = float((i * 2654435761u + d * 40503u) % 1000) / 1000.0f;
            check(s.upsert_node(bench::node(i, 4), {"Doc"}, {{"body", Value::str(body)}, {"emb", Value::vec(emb)}}).ok(),
                  "stage");
            if ((i + 1) % 50000 == 0) check(s.commit_batch().ok(), "commit");
        }
        check(s.commit_batch().ok(), "commit");
    };
    add_docs(0, docs);
    measure("flush (with search deltas)", flush);
    for (int k = 1; k <= 2; ++k) {
        add_docs(uint64_t(k) * docs / 2, docs);
        check(flush(), "flush");
    }
    // The flush's memtable walk and edge tables over many edge types at once: a list for each
    // type, two tables each (kept small: the compaction below merges them too).
    {
        const uint64_t types = 256, per_type = std::max<uint64_t>(algo_nodes / 250, 1);
        for (uint64_t t = 0; t < types; ++t) {
            const std::string type = "M" + std::to_string(t);
            for (uint64_t i = 0; i < per_type; ++i)
                check(s.upsert_edge(type, bench::node((i * 7 + t) % algo_nodes, 2),
                                    bench::node((i * 13 + t * 5 + 1) % algo_nodes, 2), {{"w", Value::i64(int64_t(i))}})
                          .ok(),
                      "stage");
            if ((t + 1) % 8 == 0) check(s.commit_batch().ok(), "commit");
        }
        check(s.commit_batch().ok(), "commit");
        measure("flush (many edge types)", flush);
    }
    std::string query_vector = "[";
    for (int d = 0; d < 16; ++d) query_vector += (d ? ", " : "") + std::to_string(0.1 * d);
    query_vector += "]";
    // Every document holds every word: without k the answer would pass the result-size limit.
    auto ask_bm25 = [&] {
        return cypher("CALL search.bm25({label: 'Doc', text_property: 'body', query: 'graph OR store', k: 1000}) "
                      "YIELD node RETURN count(*) AS c");
    };
    auto ask_vector = [&] {
        return cypher("CALL search.vector({label: 'Doc', property: 'emb', query: " + query_vector +
                      ", k: 1000}) YIELD node RETURN count(*) AS c");
    };
    measure("search.bm25", ask_bm25);
    measure("search.vector", ask_vector);
    measure("search.hybrid", [&] {
        return cypher("CALL search.hybrid({label: 'Doc', query_text: 'graph', text_property: 'body', "
                      "query_vector: " + query_vector + ", vector_property: 'emb', k: 1000}) "
                      "YIELD node RETURN count(*) AS c");
    });
    // A filtered vector search: the exact scan then reads whole nodes, the filter needing them.
    measure("search.vector (filtered)", [&] {
        return cypher("CALL search.vector({label: 'Doc', property: 'emb', query: " + query_vector +
                      ", k: 1000, filter: {body: {gte: 'doc 1'}}}) YIELD node RETURN count(*) AS c");
    });
    measure("compact (search indexes)", compact);
    // The same questions once the compaction has built the index objects.
    measure("search.bm25 (compacted)", ask_bm25);
    measure("search.vector (compacted)", ask_vector);
    // Search compaction's other paths: new documents flushed as deltas, then every index
    // rebuilt as a full base from the Nodes tables (forced), then the deltas of one more flush
    // merged into a delta run.
    add_docs(docs, docs / 2);
    check(flush(), "flush");
    ::setenv("KORVEL_SEARCH_LSM_FORCE_BASE_COMPACTION", "1", 1);
    measure("compact (search, forced bases)", compact);
    ::unsetenv("KORVEL_SEARCH_LSM_FORCE_BASE_COMPACTION");
    for (int k = 0; k < 2; ++k) {
        add_docs(uint64_t(k) * docs / 4, docs / 4);
        check(flush(), "flush");
    }
    measure("compact (search, delta runs)", compact);

    // A vault of linked notes.
    const std::string vault = dir + "/vault";
    std::filesystem::create_directories(vault);
    for (uint64_t i = 0; i < notes; ++i) {
        std::ofstream f(vault + "/note" + std::to_string(i) + ".md");
        f << "---\ntitle: note " << i << "\n---\n# Note " << i << "\nSee [[note" << (i + 1) % notes << "]] #tag"
          << i % 50 << "\n";
    }
    measure("load_vault", [&] {
        markdown::VaultLoadOptions options;
        options.commit_every = 0;
        auto r = markdown::load_vault(s, vault, options);
        if (!r.ok()) std::fprintf(stderr, "  %s\n", r.error().text.c_str());
        return r.ok();
    });

    // --- Client open: the replay of a long log (one segment per commit, none flushed) ---
    {
        auto replay_store = store_uri::open_store("file://" + dir + "/store?ns=replay");
        check(replay_store.ok(), "open store");
        NamespaceStore replay_ns{replay_store->store,
                                 NamespacePaths(replay_store->prefix, replay_store->namespace_name)};
        constexpr uint64_t kSegments = 400;
        {
            auto writer = WriterSession::open(replay_ns);
            check(writer.ok(), "open session");
            for (uint64_t i = 0; i < nodes; ++i) {
                check((*writer)->upsert_node(bench::node(i, 5), {"W"}, {{"i", Value::i64(int64_t(i))}}).ok(), "stage");
                if ((i + 1) % (nodes / kSegments + 1) == 0) check((*writer)->commit_batch().ok(), "commit");
            }
            check((*writer)->commit_batch().ok(), "commit");
        }
        // Kept past the call: dropping the memtable is not the open's work.
        std::optional<StorageResult<std::unique_ptr<WriterSession>>> reopened;
        measure("open (replay of a long log)", [&] { return ok_or_say(reopened.emplace(WriterSession::open(replay_ns))); });
    }

    double worst = 0;
    for (const auto& r : g_rows) worst = std::max(worst, r.max_gap_ms);
    std::printf("largest gap between checks: %.1f ms\n", worst);
    session->reset();
    std::filesystem::remove_all(dir);
    return 0;
}
