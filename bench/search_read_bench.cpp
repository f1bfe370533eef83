// BM25 reads of a Search-LSM text index against sqlite3 FTS5 on the same documents, in the same
// run: block-max over one base segment, the exhaustive search of that segment, the whole read of
// the base alone and of the base with 4 deltas, and FTS5's `ORDER BY rank LIMIT k`.
// Usage: search_read_bench [--docs N] [--queries Q] [--reps R] [--k K]   (defaults 1000000 200 3 10)
//        [--profile-deltas N]: only N passes of the read with 4 deltas, for a profiler
// Figures are queries per second of process CPU time, medians of R passes over the same queries.
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/tokenize.h"
#include "storage/cache/range_source.h"
#include "storage/read/snapshot.h"
#include "storage/search_lsm/barrier_encoder.h"
#include "storage/search_read/bm25_read.h"
#include "storage/sst/text/v4/block_max_search.h"
#include "storage/sst/text/v4/builder.h"
#include "storage/store/memory_store.h"
#include "search_lsm_manifest.h"

using namespace korvel;
using bench::check;

namespace {

// A Zipf-like vocabulary: word i is drawn with weight 1 / (i + 1).
struct Words {
    std::vector<std::string> vocab;
    std::discrete_distribution<size_t> pick;
    // Weights need not add up to 1, because std::discrete_distribution normalises them. Word 0 has
    // weight 1, word 1 has 1/2 and word 9 has 1/10, so a higher index means a rarer word, and the
    // query code picks frequencies by index alone.
    explicit Words(size_t n) {
        std::vector<double> w;
        for (size_t i = 0; i < n; ++i) {
            vocab.push_back("w" + std::to_string(i));
            w.push_back(1.0 / static_cast<double>(i + 1));
        }
        pick = std::discrete_distribution<size_t>(w.begin(), w.end());
    }
    std::string text(std::mt19937_64& rng) {
        std::string out;
        // The remainder is 0 to 32, so a document has 8 to 40 words, repeats included.
        const size_t len = 8 + rng() % 33;
        for (size_t i = 0; i < len; ++i) out += vocab[pick(rng)] + " ";
        return out;
    }
};

// One write to a document. An empty `text` is a delete; a set one is the whole new body, whether
// the document existed before or not.
struct Change {
    uint64_t node = 0;
    std::optional<std::string> text;
};

// A text index "docs" whose generation holds the given segments (the first a base), written to
// `store` with its barrier, and the manifest that lists it.
Manifest write_generation(const StoreHandle& store, const std::vector<std::vector<Change>>& segments,
                          std::map<uint64_t, std::string>& live) {
    using namespace search_lsm_test;
    Manifest m = valid_manifest();
    // Only the first search state is filled in below and encoded into the barrier.
    m.search_lsm.pop_back();
    // The index objects that came with the manifest go, since the loop below lists the segments it
    // writes itself. Left in, they would name objects that this function does not put in the
    // store.
    std::erase_if(m.ssts, [](const SstDescriptor& d) {
        return d.id == id_of(0x12) || d.kind == SstKind::VectorGraph || d.kind == SstKind::TextIndex;
    });
    SearchLsmState& state = m.search_lsm[0];
    state.segments.clear();
    // Each segment stands for one event: segment i covers [i, i + 1). A base with 4 deltas
    // therefore uses events 0 to 4, the next one is 5, and the base frontier of 1 falls just after
    // the base's own event.
    state.next_event_seq = segments.size();
    state.base_frontier = 1;
    // The counter runs on across segments, so a write in a later delta has a higher lsn than all
    // those before it.
    uint64_t lsn = 0;
    for (size_t i = 0; i < segments.size(); ++i) {
        text_v4::TextV4BuildContext context;
        context.event_ranges = {{i, i + 1}};
        // The same 0x40 + i is used for the descriptor's id further down, so the two must change
        // together.
        context.segment_id = id_of(static_cast<uint8_t>(0x40 + i));
        TextV4ExternalSettings settings;
        settings.memory_budget = 256 << 20;
        settings.cardinality_limits[0] = 4096;
        settings.cardinality_limits[1] = 128;
        settings.cardinality_limits[2] = 64;
        auto builder = text_v4::TextV4ExternalBuilder::create(state, context, settings, i > 0, {});
        check(builder.ok(), "builder");
        for (const Change& c : segments[i]) {
            text_v4::TextV4Mutation mu;
            mu.node_id = bench::node(c.node);
            mu.lsn = ++lsn;
            // A delta carries the text it replaces, taken from `live` before the lines below
            // update it; done later, it would be the new text. A node that is new, or that an
            // earlier delta deleted, has no entry and so gets no `before`. The base never sets
            // one.
            if (auto it = live.find(c.node); it != live.end() && i > 0) mu.before = text_v4::TextV4Payload{it->second, {}};
            if (c.text) {
                mu.after = text_v4::TextV4Payload{*c.text, {}};
                live[c.node] = *c.text;
            } else {
                live.erase(c.node);
            }
            check(builder->push_mutation(std::move(mu)).ok(), "push");
        }
        // Finishing consumes the builder. The result has two layers, an error status and an
        // optional segment, and the check covers both before the double dereference.
        auto finished = std::move(*builder).finish();
        check(finished.ok() && finished->has_value(), "finish");
        auto& f = **finished;
        std::string object;
        // The built segment is a file, while the store takes bytes, so the whole object is read
        // into memory. Its size then serves as the descriptor's size.
        check(fs::pread_full(f.segment.file.get(), 0, f.segment.length, object) == 0, "read segment");
        SstDescriptor d = index_sst(static_cast<uint8_t>(0x40 + i), SstKind::TextIndex, "docs", f.segment.segment.min_lsn,
                                    f.segment.segment.max_lsn);
        d.size_bytes = object.size();
        check(store->put("root/bench/" + d.path, object, PutMode{}).ok(), "put segment");
        m.ssts.push_back(d);
        // Segments are appended in event order, which keeps the base at index 0; main relies on
        // that when it opens `segments[0]` directly.
        state.segments.push_back(f.segment.segment);
    }
    SstDescriptor& nodes = sst(m, 0x11);
    // The node table has to reach the last lsn written here, and its coverage must name every
    // segment's event. It starts with [0, 1) for the base and gains [1, 2) to [4, 5) when there
    // are 4 deltas.
    nodes.max_lsn = lsn;
    state.coverage = {covers(0x11, lsn, 0, 1)};
    for (size_t i = 1; i < segments.size(); ++i) state.coverage[0].event_ranges.push_back({i, i + 1});
    // The barrier is a serialised copy of the state, so it is encoded only after segments and
    // coverage are complete. A later change to `state` would not reach the stored object.
    const std::string barrier = search_lsm::encode_barrier_object(state).value();
    // An entry with this id may already be in the manifest, so it is removed first to keep the id
    // unique.
    std::erase_if(m.ssts, [](const SstDescriptor& d) { return d.id == id_of(0x2B); });
    m.ssts.push_back(search_lsm::barrier_descriptor(state, id_of(0x2B), 0, "sst/level0/t.slb", barrier.size()));
    check(store->put("root/bench/sst/level0/t.slb", barrier, PutMode{}).ok(), "put barrier");
    return m;
}

// A snapshot as a client's reads take it: with the client's own cache set.
Snapshot snapshot_of(const StoreHandle& store, Manifest m) {
    auto loaded = manifest::build_sst_level_index(ManifestPointer{}, std::nullopt, std::nullopt, std::move(m));
    // The "root" and "bench" parts must match the "root/bench/" prefix under which
    // write_generation stores its objects, or reads would look for other keys.
    Snapshot s(std::move(loaded), std::make_shared<const Memtable>(), NamespaceStore{store, NamespacePaths("root", "bench")});
    s.set_sst_cache(SstCache::for_client(256 << 20));
    return s;
}

// For example, 500,000 ns of CPU per query gives 2,000 queries per second.
double qps(double cpu_ns_per_query) { return 1e9 / cpu_ns_per_query; }

}  // namespace

int main(int argc, char** argv) {
    bench::program() = "search_read_bench";
    const uint64_t docs = bench::flag(argc, argv, "--docs", 1000000);
    const uint64_t queries = bench::flag(argc, argv, "--queries", 200);
    const int reps = static_cast<int>(bench::flag(argc, argv, "--reps", 3));
    const uint64_t k = bench::flag(argc, argv, "--k", 10);
    // A fixed seed makes documents, deltas and queries repeat from run to run for the same flags
    // and standard library. Adding or moving a draw changes everything drawn after it.
    std::mt19937_64 rng(42);
    Words words(50000);

    // The base alone, and the same base with 4 deltas that rewrite or delete 1% of the documents
    // each and add 0.5% more.
    std::vector<Change> base;
    for (uint64_t n = 1; n <= docs; ++n) base.push_back({n, words.text(rng)});
    std::vector<std::vector<Change>> deltas(4);
    // New ids start above the base and keep counting across all four deltas, so an insert never
    // collides with an existing document.
    uint64_t next = docs + 1;
    for (auto& d : deltas) {
        // The set drops repeated draws, so a delta has each node at most once and may touch
        // slightly fewer than 1% of the documents. It also hands the nodes over in ascending
        // order, with the higher new ids following.
        std::set<uint64_t> touched;
        for (uint64_t i = 0; i < docs / 100; ++i) touched.insert(1 + rng() % docs);
        // One touched document in five, on average, is deleted and the rest get a new text. With
        // 1,000,000 documents that is up to 10,000 touched per delta, about 2,000 of them deletes,
        // plus 5,000 inserts.
        for (uint64_t n : touched) d.push_back({n, rng() % 5 == 0 ? std::nullopt : std::optional(words.text(rng))});
        for (uint64_t i = 0; i < docs / 200; ++i) d.push_back({next++, words.text(rng)});
    }
    auto t0 = bench::Clock::now();
    // Two stores are needed because both generations use the same segment ids and the same barrier
    // key; in one store their objects would meet under the same names.
    StoreHandle alone_store = make_memory_store(), lsm_store = make_memory_store();
    std::map<uint64_t, std::string> alone_live, lsm_live;
    const Manifest alone = write_generation(alone_store, {base}, alone_live);
    // The base goes first because write_generation treats index 0 as the base and the others as
    // deltas.
    std::vector<std::vector<Change>> history = {base};
    history.insert(history.end(), deltas.begin(), deltas.end());
    const Manifest lsm = write_generation(lsm_store, history, lsm_live);
    std::printf("built %llu documents and 4 deltas in %.1f s\n", static_cast<unsigned long long>(docs),
                bench::ms_since(t0) / 1000);

    // --profile-deltas N: only the read of the base with its deltas, N passes, for a profiler.
    if (const uint64_t passes = bench::flag(argc, argv, "--profile-deltas", 0); passes > 0) {
        const Snapshot snap = snapshot_of(lsm_store, lsm);
        // One generator runs through all passes, so each pass draws fresh word pairs instead of
        // repeating the first ones.
        std::mt19937_64 pick_rng(7);
        for (uint64_t pass = 0; pass < passes; ++pass) {
            for (uint64_t i = 0; i < queries; ++i) {
                // Indexes run from 20 to 2019, which leaves out the 20 most frequent words and the
                // long rare tail.
                const std::string a = words.vocab[20 + pick_rng() % 2000], b = words.vocab[20 + pick_rng() % 2000];
                // The two terms are put in sorted order, and a pair of equal words is cut to a
                // single term so that it is not counted twice.
                text::Bm25QueryTerms q{{std::min(a, b), std::max(a, b)}, {}, {}};
                if (a == b) q.terms.pop_back();
                auto r = search_lsm_read::bm25_search(k, snap, "docs", q, {}, {}, search_workspace::pool());
                check(r.ok() && r->kind == search_lsm_read::Bm25SearchOutcome::Kind::Hits, "bm25 read");
            }
        }
        std::printf("profiled %llu passes\n", static_cast<unsigned long long>(passes));
        return 0;
    }

    // sqlite3 FTS5 over the final documents of the base alone.
    const std::string db_path = std::filesystem::temp_directory_path() / "korvel_search_read_bench.db";
    // A database left by an interrupted run would already hold table `t`, and the CREATE below
    // would fail.
    std::filesystem::remove(db_path);
    sqlite3* db = nullptr;
    check(sqlite3_open(db_path.c_str(), &db) == SQLITE_OK, "sqlite open");
    // Journal and syncs are off and the inserts share one transaction, because the file is thrown
    // away at the end and load time is not measured.
    check(sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; CREATE VIRTUAL TABLE t USING fts5(body);",
                       nullptr, nullptr, nullptr) == SQLITE_OK, "fts5 create");
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t(rowid, body) VALUES (?, ?)", -1, &insert, nullptr);
    for (const auto& [n, text] : alone_live) {
        sqlite3_bind_int64(insert, 1, static_cast<int64_t>(n));
        // SQLITE_STATIC means sqlite keeps the pointer without copying. That holds here because
        // the text belongs to `alone_live`, which is not changed during the loop.
        sqlite3_bind_text(insert, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
        check(sqlite3_step(insert) == SQLITE_DONE, "fts5 insert");
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);

    // Two-word queries over words of middle frequency: enough postings to make skipping matter.
    std::vector<std::pair<std::string, std::string>> picks;
    // These pairs are drawn once and shared by all engines, so every figure below answers the same
    // questions.
    for (uint64_t i = 0; i < queries; ++i) {
        picks.emplace_back(words.vocab[20 + rng() % 2000], words.vocab[20 + rng() % 2000]);
    }

    const Snapshot alone_snap = snapshot_of(alone_store, alone);
    const Snapshot lsm_snap = snapshot_of(lsm_store, lsm);
    const SearchWorkspacePool& pool = search_workspace::pool();
    auto read = [&](const Snapshot& snap, const std::pair<std::string, std::string>& p) {
        text::Bm25QueryTerms q{{std::min(p.first, p.second), std::max(p.first, p.second)}, {}, {}};
        if (p.first == p.second) q.terms.pop_back();
        auto r = search_lsm_read::bm25_search(k, snap, "docs", q, {}, {}, pool);
        check(r.ok() && r->kind == search_lsm_read::Bm25SearchOutcome::Kind::Hits, "bm25 read");
    };

    // The base segment opened directly, for block-max against the exhaustive search.
    const SstDescriptor& base_d = [&]() -> const SstDescriptor& {
        for (const auto& d : alone.ssts)
            if (d.kind == SstKind::TextIndex && !search_lsm::is_search_lsm_barrier(d)) return d;
        std::exit(1);
    }();
    auto got = alone_store->get("root/bench/" + base_d.path);
    check(got.ok(), "get base");
    auto reader = text_v4::TextV4SegmentReader::open(std::make_shared<BytesSource>(SharedBytes(std::move(got->bytes))),
                                                     alone.search_lsm[0], alone.search_lsm[0].segments[0]);
    check(reader.ok(), "open base");
    std::vector<std::pair<text_v4::TextV4Query, text::GlobalBm25Stats>> direct;
    for (const auto& p : picks) {
        text_v4::TextV4Query q{{std::min(p.first, p.second), std::max(p.first, p.second)}, {}, {}};
        if (p.first == p.second) q.terms.pop_back();
        // With a single base segment, its own figures are the global ones: live documents, total
        // length and each term's document frequency. A term that is not found gets 0, so `df` has
        // an entry for every query term and the later `at(t)` cannot throw.
        text::GlobalBm25Stats s{alone_live.size(), 0, {}};
        s.total_len = alone.search_lsm[0].segments[0].stats.total_len.absolute;
        for (const auto& t : q.terms) {
            auto e = text_v4::lookup_term(**reader, t);
            s.df[t] = e.ok() && *e ? static_cast<uint64_t>((*e)->df) : 0;
        }
        direct.emplace_back(std::move(q), std::move(s));
    }
    const ReadContext ctx;
    // Postings decoded and blocks fetched, summed over one pass, to show what the pruning saves.
    uint64_t pruned_postings = 0, pruned_blocks = 0, all_postings = 0, all_blocks = 0;
    // How close the k-th best score comes to the query's bound (the sum of each term's largest
    // block bound): a block can be skipped only where its bounds fall below the k-th score.
    std::vector<double> closeness;
    const double avgdl = text::bm25_avgdl(alone_live.size(), alone.search_lsm[0].segments[0].stats.total_len.absolute);
    for (const auto& d : direct) {
        // This pass is not timed. It compares both searches hit for hit, so the speed figures are
        // for equal answers, and it collects the work counters.
        auto r = text_v4::block_max_search(**reader, d.first, d.second, {}, k, pool, ctx);
        auto e = text_v4::exact_search(**reader, d.first, d.second, {}, k, pool, ctx);
        check(r.ok() && e.ok() && r->hits == e->hits, "block-max answers as the exhaustive search");
        pruned_postings += r->stats.decoded_postings;
        pruned_blocks += r->stats.fetched_blocks;
        all_postings += e->stats.decoded_postings;
        all_blocks += e->stats.fetched_blocks;
        double bound = 0.0;
        for (const auto& t : d.first.terms) {
            auto entry = text_v4::lookup_term(**reader, t);
            check(entry.ok(), "lookup");
            if (!*entry) continue;
            const double idf = text::bm25_idf(d.second.doc_count, d.second.df.at(t));
            double largest = 0.0;
            // A block's highest term frequency paired with its shortest document length caps the
            // score of any document in it. The largest cap over the blocks bounds the term, and
            // the sum over the terms bounds the query.
            for (const auto& b : (*entry)->blocks)
                largest = std::max(largest, text::bm25_term_score(b.max_tf, b.min_len, idf, avgdl));
            bound += largest;
        }
        // With fewer than k hits there is no k-th score, so the query is left out. A k-th score of
        // 6 against a bound of 8 records 0.75.
        if (e->hits.size() == k && bound > 0.0) closeness.push_back(e->hits.back().score / bound);
    }
    const double block_max = bench::median_cpu_ns_per(direct, reps, [&](const auto& d) {
        auto r = text_v4::block_max_search(**reader, d.first, d.second, {}, k, pool, ctx);
        // Checking the path makes sure the figure measures block-max itself and not another route
        // to the same answer.
        check(r.ok() && r->path == text_v4::BlockMaxPath::BlockMax, "block-max");
    });
    const double exhaustive = bench::median_cpu_ns_per(direct, reps, [&](const auto& d) {
        check(text_v4::exact_search(**reader, d.first, d.second, {}, k, pool, ctx).ok(), "exhaustive");
    });
    const double base_read = bench::median_cpu_ns_per(picks, reps, [&](const auto& p) { read(alone_snap, p); });
    const double lsm_read = bench::median_cpu_ns_per(picks, reps, [&](const auto& p) { read(lsm_snap, p); });
    sqlite3_stmt* match = nullptr;
    sqlite3_prepare_v2(db, "SELECT rowid FROM t WHERE t MATCH ? ORDER BY rank LIMIT ?", -1, &match, nullptr);
    const double fts5 = bench::median_cpu_ns_per(picks, reps, [&](const auto& p) {
        // OR matches documents that hold either word. The string is bound without a copy, so it
        // has to live until the loop has drained the rows, and the next call binds a new one
        // before stepping.
        const std::string q = p.first + " OR " + p.second;
        sqlite3_bind_text(match, 1, q.data(), static_cast<int>(q.size()), SQLITE_STATIC);
        sqlite3_bind_int64(match, 2, static_cast<int64_t>(k));
        while (sqlite3_step(match) == SQLITE_ROW) {
        }
        sqlite3_reset(match);
    });
    sqlite3_finalize(match);
    sqlite3_close(db);
    std::filesystem::remove(db_path);

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%llu documents, %llu two-word queries, k %llu, medians of %d (load %.1f)\n",
                static_cast<unsigned long long>(docs), static_cast<unsigned long long>(queries),
                static_cast<unsigned long long>(k), reps, bench::load_average());
    std::printf("block-max            %10.0f q/s\n", qps(block_max));
    std::printf("exhaustive           %10.0f q/s\n", qps(exhaustive));
    std::printf("sqlite3 FTS5         %10.0f q/s\n", qps(fts5));
    std::printf("read, base alone     %10.0f q/s\n", qps(base_read));
    std::printf("read, base+4 deltas  %10.0f q/s\n", qps(lsm_read));
    // These values are times per query, so the slower engine goes on top to give a speed-up:
    // 400,000 ns over 100,000 ns prints 4.00x. The last ratio is the other way round, a slowdown
    // where lower is better.
    std::printf("block-max / FTS5 %.2fx (goal >= 1.0), block-max / exhaustive %.2fx (goal >= 3), "
                "4 deltas / base alone %.2fx time (goal <= 2)\n",
                fts5 / block_max, exhaustive / block_max, lsm_read / base_read);
    // The floor of 1 on both divisors avoids a division by zero when nothing was decoded or
    // fetched.
    std::printf("block-max decoded %.1f%% of the exhaustive search's postings (%.1f%% of its blocks)\n",
                100.0 * static_cast<double>(pruned_postings) / static_cast<double>(std::max<uint64_t>(all_postings, 1)),
                100.0 * static_cast<double>(pruned_blocks) / static_cast<double>(std::max<uint64_t>(all_blocks, 1)));
    std::printf("k-th best score / query bound: median %.2f over %zu queries\n", bench::median(closeness), closeness.size());
    // Linux reports ru_maxrss in KiB, hence the division by 1024.
    std::printf("peak RSS %.0f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024);
    return 0;
}
