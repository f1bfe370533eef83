// BM25 queries over one full-text version 4 base segment on a local-directory store, and the
// exact scan over unindexed documents. Driven by bench/fulltext_query_bench.py, which writes
// the corpus (one document a line: author, tab, flag, tab, text) and the queries, and runs the
// peers on the same files.
//
//   ft4_query_bench --corpus FILE --queries FILE --dir DIR --hits FILE [--k 10] [--reps 3] [--exhaustive]
//   ft4_query_bench --corpus FILE --queries FILE --scan-docs N --hits FILE [--k 10]
//
// A query line: class, tab, terms (comma-separated), tab, phrase (space-separated), tab,
// prefix, tab, author filter (any field may be empty). The index mode builds the segment into
// DIR, then times every query cold (a fresh reader, reads straight from the store) and warm (a
// reader kept, reads through the byte-range cache, after one untimed pass); each query's time
// includes gathering its statistics from the dictionary. Queries run the block-max search, as
// a base segment that alone holds its index is read; --exhaustive runs the exhaustive search
// of every posting instead. The scan mode loads the first N
// documents as node rows and times both passes per query.
//
// Prints "class <c> mode <m> queries Q median_us M p99_us P" lines and writes the warm (or scan)
// top-k of every query to the hits file: "q<i> doc:score ..." with scores as %.17g.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "query/exec/text/exact_fallback.h"
#include "query/parser/grammar.h"
#include "storage/cache/range_source.h"
#include "storage/store/store_uri.h"
#include "storage/sst/text/v4/block_max_search.h"
#include "storage/sst/text/v4/builder.h"
#include "storage/sst/text/v4/exact_search.h"
#include "storage/sst/text/v4/segment_reader.h"

using namespace korvel;
using namespace korvel::text_v4;

namespace {

// Reads the query file into Query records and streams the corpus through each_line, then times the
// queries in one of two modes. index_mode builds a segment from the corpus, stores it and sends
// each query through run_query on readers opened over the stored object. scan_mode keeps the
// documents as rows in memory and scores them directly in two passes. Both modes number documents
// from 1 in corpus order and write hits through write_hits, so their hits files have the same
// form. exhaustive_only() is process-wide state that run_query consults, so main sets it before a
// mode starts.
struct Query {
    std::string cls;
    std::vector<std::string> terms;
    std::vector<std::string> phrase;
    std::string prefix;
    std::string author;
};

// Drops empty parts, so "a,,b" gives {a, b} and an empty field gives an empty vector. The callers
// rely on the latter to treat an empty field as absent.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, sep))
        if (!part.empty()) out.push_back(part);
    return out;
}

// Each line becomes a query, even a blank one, so a query's index in the result is its zero-based
// line number in the file and the number written to the hits file.
std::vector<Query> read_queries(const std::string& path) {
    std::vector<Query> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        size_t at = 0;
        while (true) {
            // The tabs are cut by hand because split would drop empty fields and shift the later
            // ones. A line "c", tab, tab, "a b" must yield "c", "" and "a b", which keeps the
            // phrase at index 2.
            const size_t tab = line.find('\t', at);
            f.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
            if (tab == std::string::npos) break;
            at = tab + 1;
        }
        // Pads a short line with empty strings so that f[1] to f[4] can be indexed, and discards
        // fields beyond the fifth.
        f.resize(5);
        Query q{f[0], split(f[1], ','), split(f[2], ' '), f[3], f[4]};
        // Sorting comes first because std::unique removes only neighbouring duplicates: "b,a,b"
        // becomes {a, b}. The phrase keeps its order and repeats, since both are part of its
        // meaning.
        std::sort(q.terms.begin(), q.terms.end());
        q.terms.erase(std::unique(q.terms.begin(), q.terms.end()), q.terms.end());
        out.push_back(std::move(q));
    }
    return out;
}

struct Line {
    std::string author;
    bool flag = false;
    std::string text;
};

// Splits at the first two tabs only, so further tabs stay in the text. A flag other than exactly
// "1" reads as false. On failure out is left as it was; on success all three fields are
// overwritten, which lets each_line reuse one Line.
bool parse_line(std::string_view l, Line& out) {
    if (!l.empty() && l.back() == '\n') l.remove_suffix(1);
    // Without a first tab, t1 + 1 wraps to 0 and the second search also finds nothing, so the test
    // below covers both cases.
    const size_t t1 = l.find('\t'), t2 = l.find('\t', t1 + 1);
    if (t1 == std::string_view::npos || t2 == std::string_view::npos) return false;
    out.author = std::string(l.substr(0, t1));
    out.flag = l.substr(t1 + 1, t2 - t1 - 1) == "1";
    out.text = std::string(l.substr(t2 + 1));
    return true;
}

// Numbers only the lines that parse, from 1 and without gaps: if the second of three lines is
// malformed, the callback sees 1 and 2. The limit counts accepted documents in the same way, and
// the return value is the last number given. The callback may move out of the Line, because the
// next accepted line refills it.
template <class F>
uint64_t each_line(const std::string& path, uint64_t limit, F&& f) {
    FILE* in = std::fopen(path.c_str(), "r");
    bench::check(in != nullptr, "open the corpus");
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t len;
    uint64_t n = 0;
    Line line;
    while (n < limit && (len = getline(&buf, &cap, in)) > 0) {
        if (!parse_line(std::string_view(buf, static_cast<size_t>(len)), line)) continue;
        ++n;
        f(n, line);
    }
    // getline allocates buf and grows it as needed, so it is released once with free after the
    // loop.
    std::free(buf);
    std::fclose(in);
    return n;
}

// The builder and the readers both take this state, so they agree on the index name, kind and
// generation.
SearchLsmState bench_state() {
    SearchLsmState state;
    state.index_name = "bench";
    state.kind = SearchIndexKind::Text;
    state.generation_id[0] = 1;
    return state;
}

// Reads the last eight bytes as a big-endian number and ignores the first eight: bytes[14] = 1 and
// bytes[15] = 2 give 258.
uint64_t doc_of(const NodeId& id) {
    uint64_t n = 0;
    for (int i = 8; i < 16; ++i) n = (n << 8) | id.bytes[i];
    return n;
}

// Takes the sample at the rounded rank p * (n - 1), without interpolating. For 200 samples and p =
// 0.99 the rank is 197.01, so index 197 is returned; for 4 samples it is 2.97, which rounds to the
// maximum. The vector is taken by value, so sorting leaves the caller's order alone.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0.0;
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

// The printed query count is the number of samples, not of distinct queries: 20 queries of a class
// over 3 repetitions show as 60. Classes come out in name order because the map is sorted.
void report(const std::map<std::string, std::vector<double>>& by_class, const char* mode) {
    for (const auto& [cls, us] : by_class)
        std::printf("class %s mode %s queries %zu median_us %.1f p99_us %.1f\n", cls.c_str(), mode, us.size(),
                    bench::median(us), percentile(us, 0.99));
}

// A template because the two modes return different hit types; it needs only node_id and score.
// Seventeen significant digits let a double be read back exactly. A query without hits still gets
// its "q" line, so line positions match query indexes.
template <class Hit>
void write_hits(FILE* out, size_t qi, const std::vector<Hit>& hits) {
    std::fprintf(out, "q%zu", qi);
    for (const auto& h : hits) std::fprintf(out, " %llu:%.17g", static_cast<unsigned long long>(doc_of(h.node_id)), h.score);
    std::fprintf(out, "\n");
}

bool& exhaustive_only() {
    static bool on = false;
    return on;
}

// One query over the segment: statistics from the dictionary, then the block-max (or the
// exhaustive) search.
std::vector<TextV4ExactHit> run_query(const TextV4SegmentReader& reader, const Query& q, uint64_t k,
                                      const SearchWorkspacePool& pool) {
    // A phrase is passed as one group of words and a prefix as one entry. Empty fields add
    // nothing, which leaves that part out of the query.
    TextV4Query tq;
    tq.terms = q.terms;
    if (!q.phrase.empty()) tq.groups.push_back(q.phrase);
    if (!q.prefix.empty()) tq.prefixes.push_back(q.prefix);
    text::GlobalBm25Stats stats;
    // Document count and total length come from the segment's footer, so the scores rest on this
    // segment alone.
    stats.doc_count = static_cast<uint64_t>(reader.footer().base_doc_count);
    stats.total_len = static_cast<uint64_t>(reader.footer().base_total_len);
    // Gathers the words that need a document frequency: terms, phrase words and every expansion of
    // the prefix. A word occurring twice is only looked up twice, as df is keyed by the word.
    std::vector<std::string> all = tq.terms;
    all.insert(all.end(), q.phrase.begin(), q.phrase.end());
    if (!q.prefix.empty()) {
        auto expanded = expand_prefix(reader, q.prefix);
        bench::check(expanded.ok(), "expand a prefix");
        all.insert(all.end(), expanded->begin(), expanded->end());
    }
    for (const std::string& t : all) {
        auto entry = lookup_term(reader, t);
        bench::check(entry.ok(), "look a term up");
        // A word missing from the dictionary is entered with frequency 0, so df has an entry for
        // each word gathered above.
        stats.df[t] = *entry ? (*entry)->live_df : 0;
    }
    std::vector<NativeFilterPredicate> preds;
    if (!q.author.empty()) preds.push_back({"author", {search_delta::FilterValue::of_str(q.author)}});
    if (exhaustive_only()) {
        auto got = exact_search(reader, tq, stats, preds, k, pool, ReadContext{});
        if (!got.ok()) {
            std::fprintf(stderr, "query: %s\n", got.error().message().c_str());
            std::exit(1);
        }
        return std::move(got->hits);
    }
    auto got = block_max_search(reader, tq, stats, preds, k, pool, ReadContext{});
    if (!got.ok()) {
        std::fprintf(stderr, "query: %s\n", got.error().message().c_str());
        std::exit(1);
    }
    // The search reports which path it took. Checking it keeps a run that used another path from
    // being reported as a block-max timing.
    bench::check(got->path == BlockMaxPath::BlockMax, "block-max search of the base segment");
    return std::move(got->hits);
}

int index_mode(const std::string& corpus, const std::vector<Query>& queries, const std::string& dir,
               const std::string& hits_path, uint64_t k, int reps) {
    TextV4ExternalSettings config;
    config.memory_budget = 256ull << 20;
    config.cardinality_limits[0] = 4096;
    config.cardinality_limits[1] = 256;
    config.cardinality_limits[2] = 128;
    config.extra = 3;
    TextV4BuildContext context;
    context.event_ranges = {{0, 1}};
    // These are the two filter names that each payload below carries.
    context.complete_filter_properties = {"author", "flag"};
    context.segment_id[15] = 1;
    const auto build_start = bench::Clock::now();
    auto builder = TextV4ExternalBuilder::create(bench_state(), context, config, false, {});
    bench::check(builder.ok(), "create the builder");
    const uint64_t docs = each_line(corpus, UINT64_MAX, [&](uint64_t n, Line& l) {
        TextV4Payload p;
        p.filters.entries.emplace("author", search_delta::FilterValue::of_str(l.author));
        p.filters.entries.emplace("flag", search_delta::FilterValue::of_bool(l.flag));
        // The text can be moved rather than copied because each_line refills the Line before the
        // next call.
        p.text = std::move(l.text);
        bench::check(builder->push_mutation({bench::node(n), n, std::nullopt, std::move(p)}).ok(), "push");
    });
    auto finished = std::move(*builder).finish();
    bench::check(finished.ok() && finished->has_value(), "finish the segment");
    auto& seg = (*finished)->segment;
    std::string bytes;
    // The segment is read back whole so it can be put into the store as one object. This read
    // falls within the printed build time, while the put does not.
    bench::check(fs::pread_full(seg.file.get(), 0, seg.length, bytes) == 0, "read the segment back");
    std::printf("built docs %llu object_mib %.1f seconds %.1f\n", static_cast<unsigned long long>(docs),
                static_cast<double>(bytes.size()) / (1 << 20), bench::ms_since(build_start) / 1000.0);

    auto opened = store_uri::open_store("file://" + dir + "?ns=bench");
    bench::check(opened.ok(), "open the file store");
    StoreHandle store = opened->store;
    const std::string key = "bench/search/base.ft4";
    bench::check(store->put(key, bytes, PutMode{}).ok(), "put the segment");
    // clear() alone would keep the capacity; shrink_to_fit asks for it back, so that a second copy
    // of the segment need not stay in memory during the timings.
    bytes.clear();
    bytes.shrink_to_fit();
    auto meta = store->head(key);
    bench::check(meta.ok(), "head the segment");
    auto pinned = RangeCache::pinned_source(store, *meta);
    bench::check(pinned.ok(), "pin the segment");
    // The cache is removed from a copy, so *pinned keeps its own for the warm reader.
    PinnedObjectRangeSource uncached = *pinned;
    uncached.cache = nullptr;
    const SearchLsmState state = bench_state();
    static const SearchWorkspacePool pool(1ull << 30);

    std::map<std::string, std::vector<double>> cold, warm;
    for (int r = 0; r < reps; ++r) {
        for (const Query& q : queries) {
            // The clock starts before the reader is opened, so a cold time includes opening the
            // segment. The warm reader is opened once, outside its timings.
            const auto t = bench::Clock::now();
            auto reader = TextV4SegmentReader::open(std::make_shared<PinnedByteSource>(uncached), state, seg.segment);
            bench::check(reader.ok(), "open a reader");
            run_query(**reader, q, k, pool);
            cold[q.cls].push_back(bench::ns_since(t) / 1000.0);
        }
    }
    auto reader = TextV4SegmentReader::open(std::make_shared<PinnedByteSource>(*pinned), state, seg.segment);
    bench::check(reader.ok(), "open the warm reader");
    for (const Query& q : queries) run_query(**reader, q, k, pool);
    FILE* out = std::fopen(hits_path.c_str(), "w");
    bench::check(out != nullptr, "open the hits file");
    for (int r = 0; r < reps; ++r) {
        for (size_t i = 0; i < queries.size(); ++i) {
            const auto t = bench::Clock::now();
            auto hits = run_query(**reader, queries[i], k, pool);
            warm[queries[i].cls].push_back(bench::ns_since(t) / 1000.0);
            // Hits are written only in the first repetition, giving one line per query, and after
            // the time has been recorded, so that file output is not measured.
            if (r == 0) write_hits(out, i, hits);
        }
    }
    std::fclose(out);
    report(cold, "cold");
    report(warm, "warm");
    return 0;
}

// Runs each query once over rows held in memory, so each query gives one sample; the repetition
// count and the exhaustive switch do not reach this mode.
int scan_mode(const std::string& corpus, const std::vector<Query>& queries, uint64_t scan_docs,
              const std::string& hits_path, uint64_t k) {
    std::vector<NodeRecord> rows;
    each_line(corpus, scan_docs, [&](uint64_t n, Line& l) {
        NodeRecord r;
        r.id = bench::node(n);
        r.labels = {"Doc"};
        r.properties.emplace("author", Value::str(l.author));
        r.properties.emplace("flag", Value::boolean(l.flag));
        r.properties.emplace("body", Value::str(std::move(l.text)));
        rows.push_back(std::move(r));
    });
    FILE* out = std::fopen(hits_path.c_str(), "w");
    bench::check(out != nullptr, "open the hits file");
    std::map<std::string, std::vector<double>> times;
    const ReadContext ctx;
    for (size_t i = 0; i < queries.size(); ++i) {
        const Query& q = queries[i];
        text::FullTextQuery fq{q.terms, {}, {}};
        if (!q.phrase.empty()) fq.phrases.push_back(q.phrase);
        if (!q.prefix.empty()) fq.prefixes.push_back(q.prefix);
        // Declared outside the if because the scorer receives its address and is used through the
        // second pass, so the expression must outlive the block that fills it.
        cypher::Expr filter;
        if (!q.author.empty()) {
            // The filter is written as a RETURN item so that the ordinary parser builds the
            // expression, which is then taken out of the first clause. This happens before the
            // clock starts.
            auto parsed = cypher::parse("RETURN node.author = '" + q.author + "'");
            bench::check(parsed.ok(), "parse the filter");
            filter = std::get<cypher::ReturnClause>(parsed->first.clauses[0].node).items[0].expr;
        }
        const auto t = bench::Clock::now();
        // Each pass hands the scan fresh rows, as a label visit does.
        auto stats = text::ExactFallbackStats::begin(fq, {"body"}, 1 << 20, ctx);
        // The first pass must cover all rows before the scorer is made, because BM25 weights
        // depend on statistics of the whole collection.
        for (const NodeRecord& r : rows) bench::check(text::exact_fallback_collect_stats(stats, r).ok(), "pass 1");
        // A null filter pointer stands for a query without an author, instead of passing the empty
        // expression.
        auto scorer = text::ExactFallbackScorer::from_stats(stats, fq, k, q.author.empty() ? nullptr : &filter, nullptr);
        for (const NodeRecord& r : rows) bench::check(text::exact_fallback_score_row(scorer, r).ok(), "pass 2");
        const auto hits = scorer.take_hits();
        times[q.cls].push_back(bench::ns_since(t) / 1000.0);
        write_hits(out, i, hits);
    }
    std::fclose(out);
    report(times, "scan");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bench::program() = "ft4_query_bench";
    const std::string corpus = bench::text_flag(argc, argv, "--corpus");
    const std::string queries_path = bench::text_flag(argc, argv, "--queries");
    const std::string hits = bench::text_flag(argc, argv, "--hits");
    bench::check(!corpus.empty() && !queries_path.empty() && !hits.empty(), "--corpus, --queries and --hits");
    const uint64_t k = bench::flag(argc, argv, "--k", 10);
    const std::vector<Query> queries = read_queries(queries_path);
    // A bare switch without a value, so argv is searched directly; the || keeps it on once it has
    // been found.
    for (int i = 1; i < argc; ++i) exhaustive_only() = exhaustive_only() || std::string_view(argv[i]) == "--exhaustive";
    // A positive count selects the scan mode and returns before --dir is required; the default of
    // 0 leads to the index mode.
    if (const uint64_t n = bench::flag(argc, argv, "--scan-docs", 0); n > 0) return scan_mode(corpus, queries, n, hits, k);
    const std::string dir = bench::text_flag(argc, argv, "--dir");
    bench::check(!dir.empty(), "--dir DIR or --scan-docs N");
    return index_mode(corpus, queries, dir, hits, k, static_cast<int>(bench::flag(argc, argv, "--reps", 3)));
}
