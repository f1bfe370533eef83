// Where one Cypher point lookup spends its time, phase by phase, as Client.cypher runs it, over
// a namespace that bench/cypher_query_bench.py built (it runs this program and prints the
// split beside its own figures):
//   lex       the lexer alone
//   parse     lexing and parsing
//   plan      the statistics view (cached per manifest version, as a client keeps it),
//             lowering and optimizing of the parsed statement
//   execute   a read snapshot with the client's cache set and runtime, and the walker
//   request   the whole driver call (all of the above, and the columns)
// Wall clock per call, median of R passes over K lookups of random keys.
// Usage: cypher_request_bench --uri URI --nodes N [--calls K] [--reps R]
// Prints one JSON line: {"lex_us": ..., "parse_us": ..., ...}.
#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/runtime/read_context.h"
#include "core/runtime/runtime.h"
#include "graph/procedure_dispatch.h"
#include "query/session/request.h"
#include "query/cost/statistics_view.h"
#include "query/exec/walker/execute.h"
#include "query/optimize/pipeline.h"
#include "query/parser/grammar.h"
#include "query/parser/lexer.h"
#include "query/plan/lower.h"
#include "storage/cache/sst_cache.h"
#include "storage/ingest/writer_session.h"
#include "storage/read/edge_reader_cache.h"
#include "storage/store/store_uri.h"

using namespace korvel;
using korvel::bench::check;

namespace {

constexpr const char* kLookup = "MATCH (p:Person {email: $e}) RETURN p.name";
// The client's default cache set size.
constexpr uint64_t kClientCacheBytes = 64ull << 20;

// Median over `reps` passes of the wall-clock microseconds `f` takes per key.
template <typename F>
double median_us_per(const std::vector<Params>& keys, int reps, F&& f) {
    std::vector<double> runs;
    for (int r = 0; r < reps; ++r) {
        auto t = bench::Clock::now();
        for (const Params& k : keys) f(k);
        runs.push_back(bench::ns_per(t, keys.size()) / 1000.0);
    }
    return bench::median(std::move(runs));
}

}  // namespace

int main(int argc, char** argv) {
    bench::program() = "cypher_request_bench";
    const std::string uri = bench::text_flag(argc, argv, "--uri");
    const uint64_t nodes = bench::flag(argc, argv, "--nodes", 0);
    const uint64_t calls = bench::flag(argc, argv, "--calls", 10000);
    const int reps = static_cast<int>(bench::flag(argc, argv, "--reps", 5));
    check(!uri.empty() && nodes > 0 && calls > 0 && reps > 0, "arguments (--uri URI --nodes N)");

    auto opened = store_uri::open_store(uri);
    check(opened.ok(), "open store");
    NamespaceStore ns{opened->store, NamespacePaths(opened->prefix, opened->namespace_name)};
    auto session = WriterSession::open(ns);
    check(session.ok(), "open session");
    WriterSession& s = **session;

    // As a client: reads fan out on its own runtime.
    Runtime runtime(Runtime::default_workers());
    session::RequestSetting setting;
    setting.runtime = &runtime;
    setting.cache = SstCache::for_client(kClientCacheBytes);
    setting.edge_readers = EdgeReaderCache::from_env();
    statistics::ViewCache views;
    setting.views = &views;

    std::vector<Params> keys;
    uint64_t x = 88172645463325252ull;
    for (uint64_t i = 0; i < calls; ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        keys.push_back(Params{{"e", RuntimeValue::string("user" + std::to_string(x % nodes) + "@example.com")}});
    }
    const auto first = session::run_query(kLookup, setting, s, keys[0]);
    check(first.ok() && first->rows.size() == 1, "the lookup finds its node");

    size_t sink = 0;
    auto plan_of = [&](cypher::Query q) {
        auto view = views.view_for(s.manifest_state().manifest);
        auto lowered = lower::lower_query(std::move(q), true);
        check(lowered.ok(), "lower");
        return optimize::optimize_plan(std::move(*lowered), *view, {}, nullptr);
    };
    const plan::LogicalPlan plan = plan_of(std::move(cypher::parse(kLookup)).value());
    walker::ExecContext ctx = walker::ExecContext::for_plan(plan);
    ctx.procedures = walker::call_procedure;

    auto request = [&](const Params& k) { sink += session::run_query(kLookup, setting, s, k)->rows.size(); };
    for (const Params& k : keys) request(k);  // warm: the caches hold what the lookups read

    const double lex = median_us_per(keys, reps, [&](const Params&) { sink += cypher::lexer::tokenize_borrowing(kLookup)->size(); });
    const double parse = median_us_per(keys, reps, [&](const Params&) { sink += cypher::parse(kLookup).ok(); });
    std::vector<cypher::Query> parsed;
    std::vector<double> plan_runs;
    for (int r = 0; r < reps; ++r) {
        parsed.assign(keys.size(), std::move(cypher::parse(kLookup)).value());  // planning consumes its query
        auto t = bench::Clock::now();
        for (auto& q : parsed) sink += plan_of(std::move(q)).children().size();
        plan_runs.push_back(bench::ns_per(t, keys.size()) / 1000.0);
    }
    const double planned = bench::median(std::move(plan_runs));
    const double execute = median_us_per(keys, reps, [&](const Params& k) {
        Snapshot snap = s.snapshot();
        snap.set_sst_cache(setting.cache);
        snap.share_edge_readers(setting.edge_readers);
        ReadContext context;
        context.runtime = setting.runtime;
        snap.set_read_context(std::move(context));
        auto rows = walker::execute(plan, snap, k, nullptr, ctx);
        check(rows.ok(), "execute");
        sink += rows->size();
    });
    const double whole = median_us_per(keys, reps, request);
    std::printf("{\"lex_us\": %.3f, \"parse_us\": %.3f, \"plan_us\": %.3f, \"execute_us\": %.3f, "
                "\"request_us\": %.3f, \"sink\": %zu}\n",
                lex, parse, planned, execute, whole, sink % 7);
    return 0;
}
