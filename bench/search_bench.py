"""The search procedures through Client.cypher against tantivy, bm25s and sqlite3 FTS5 on the same
documents.

--bm25: Zipf-distributed terms ("t<rank>"), --docs documents, --queries queries of one to three
terms, k 10. korvel answers `CALL search.bm25(...)` twice: with a full-text index declared on the
label (flushed), and without one (the exact scan, over the first --exact-queries queries). Peers index the same corpus in their own
interpreter (--peer-python) and answer the same terms (sqlite3: ORDER BY bm25(t), its default rank,
LIMIT 10). Reported:
QPS, p50 and p99 per engine, the index build time, and korvel's QPS over each peer's; medians of
--reps runs. Goal: indexed search.bm25 at least sqlite3 FTS5's QPS and at least 0.5x tantivy's.

--hybrid: the same documents with a --dim vector each (full-text and cosine vector indexes); the QPS of `search.hybrid` against the sum
of its two legs (`search.vector`, `search.bm25`) run alone, k 10, legs at 80.

Usage: python bench/search_bench.py --bm25 [--hybrid] [--docs 1000000] [--queries 1000] [--exact-queries 100] [--reps 3]
         [--peer-python /work/wt/benchvenv/bin/python]
"""
import argparse
import json
import os
import statistics
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fulltext_build_bench import write_corpus  # noqa: E402
from fulltext_query_bench import BM25S, SQLITE, TANTIVY, percentile  # noqa: E402
from peer_process import run_peer_script  # noqa: E402

import korvel  # noqa: E402


def make_queries(n, seed=13):
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(n):
        # Ranks 1..5000: common and mid-frequency terms, as users type them. (The class name is
        # the one under which the peer scripts time term queries.)
        ranks = rng.choice(np.arange(1, 5001), int(rng.integers(1, 4)), replace=False)
        out.append({"cls": "common2", "terms": sorted(f"t{r}" for r in ranks), "phrase": [], "prefix": "", "author": ""})
    return out


def load(corpus, indexed, dim):
    c = korvel.Client(f"memory://search-bench-{int(indexed)}-{dim}")
    t = time.perf_counter()
    if indexed:
        c.cypher("CREATE FULLTEXT INDEX body ON :Doc(body)")
        if dim:
            # Without it the vector leg is an exact scan of every embedding, and hybrid measures that.
            c.cypher(f"CREATE VECTOR INDEX emb ON :Doc(emb) METRIC cosine DIMENSION {dim}")
    rng = np.random.default_rng(5)
    with open(corpus) as f:
        for n, line in enumerate(f, 1):
            props = {"body": line.rstrip("\n").split("\t", 2)[2]}
            if dim:
                props["emb"] = [float(x) for x in rng.standard_normal(dim).astype(np.float32)]
            c.upsert_node("Doc", f"00000000-0000-0000-0000-{n:012d}", props)
            if n % 50000 == 0:
                c.commit()
    c.commit()
    c.flush()
    return c, time.perf_counter() - t


def progress(what):
    print(f"  [{time.strftime('%H:%M:%S')}] {what}", file=sys.stderr, flush=True)


def time_calls(c, query, params_list, reps):
    """Per repetition: QPS and the per-call latencies (µs)."""
    runs = []
    for _ in range(reps):
        lat = []
        t0 = time.perf_counter()
        for p in params_list:
            t = time.perf_counter()
            c.cypher(query, p).rows()
            lat.append((time.perf_counter() - t) * 1e6)
        runs.append((len(params_list) / (time.perf_counter() - t0), lat))
    return runs


def summary(runs):
    qps = statistics.median(r[0] for r in runs)
    p50 = statistics.median(statistics.median(r[1]) for r in runs)
    p99 = statistics.median(percentile(r[1], 0.99) for r in runs)
    return qps, p50, p99


BM25 = "CALL search.bm25({label: 'Doc', text_property: 'body', query: $q, k: $k}) YIELD node, score RETURN score"
VECTOR = "CALL search.vector({label: 'Doc', property: 'emb', query: $v, k: $k}) YIELD node, score RETURN score"
HYBRID = ("CALL search.hybrid({label: 'Doc', query_text: $q, text_property: 'body', query_vector: $v, "
          "vector_property: 'emb', k: $k}) YIELD node, score RETURN score")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bm25", action="store_true")
    ap.add_argument("--hybrid", action="store_true")
    ap.add_argument("--docs", type=int, default=1_000_000)
    ap.add_argument("--terms", type=int, default=200_000)
    ap.add_argument("--mean-len", type=int, default=40)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--dim", type=int, default=64)
    ap.add_argument("--reps", type=int, default=3)
    # The exact scan reads every document per query; at a million documents the full query set
    # would take hours, so it answers the first --exact-queries of them.
    ap.add_argument("--exact-queries", type=int, default=100)
    ap.add_argument("--peer-python", default="/work/wt/benchvenv/bin/python")
    args = ap.parse_args()
    if not (args.bm25 or args.hybrid):
        ap.error("choose --bm25 and/or --hybrid")
    print(f"docs {args.docs} queries {args.queries} (exact scan: first {min(args.exact_queries, args.queries)}) "
          f"k 10 reps {args.reps} load {os.getloadavg()[0]:.2f}")
    with tempfile.TemporaryDirectory() as tmp:
        corpus = os.path.join(tmp, "corpus.tsv")
        write_corpus(corpus, args.docs, args.terms, mean_len=args.mean_len)
        queries = make_queries(args.queries)
        params = [{"q": " ".join(q["terms"]), "k": 10} for q in queries]
        if args.bm25:
            rows = {}
            for indexed in (True, False):
                c, build = load(corpus, indexed, 0)
                progress(f"korvel {'indexed' if indexed else 'exact'} loaded in {build:.1f} s")
                some = params if indexed else params[:args.exact_queries]
                rows["korvel " + ("indexed" if indexed else "exact scan")] = (*summary(time_calls(c, BM25, some, args.reps)), build)
                progress("timed")
                del c
            qjson = os.path.join(tmp, "queries.json")
            json.dump(queries, open(qjson, "w"))
            for name, script in (("tantivy", TANTIVY), ("bm25s", BM25S), ("sqlite3 fts5", SQLITE)):
                t = time.perf_counter()
                r, why = run_peer_script(args.peer_python, script, [corpus, qjson, args.reps, 10])
                if r is None:
                    print(f"{name}: skipped ({why})")
                    continue
                warm = r["warm"]["common2"]
                per_rep = [warm[i:i + len(queries)] for i in range(0, len(warm), len(queries))]
                runs = [(len(lat) / (sum(lat) / 1e6), lat) for lat in per_rep]
                rows[name] = (*summary(runs), time.perf_counter() - t)
                progress(f"{name} done")
            for name, (qps, p50, p99, build) in rows.items():
                line = f"bm25 {name:18s} qps {qps:10.1f} p50_us {p50:10.1f} p99_us {p99:10.1f} load+index_s {build:7.1f}"
                if name == "korvel indexed":
                    for peer in ("tantivy", "sqlite3 fts5", "bm25s"):
                        if peer in rows:
                            line += f" | qps / {peer} {qps / rows[peer][0]:6.2f}"
                print(line)
        if args.hybrid:
            c, build = load(corpus, True, args.dim)
            progress(f"korvel hybrid loaded in {build:.1f} s")
            rng = np.random.default_rng(17)
            hp = [dict(p, v=[float(x) for x in rng.standard_normal(args.dim).astype(np.float32)]) for p in params]
            hybrid = summary(time_calls(c, HYBRID, hp, args.reps))
            legs = [summary(time_calls(c, q, [dict(p, k=80) for p in hp], args.reps)) for q in (VECTOR, BM25)]
            legs_qps = 1.0 / sum(1.0 / leg[0] for leg in legs)
            print(f"hybrid qps {hybrid[0]:10.1f} p50_us {hybrid[1]:10.1f} p99_us {hybrid[2]:10.1f} | "
                  f"legs alone qps {legs_qps:10.1f} ratio {hybrid[0] / legs_qps:6.2f}")


if __name__ == "__main__":
    sys.exit(main())
