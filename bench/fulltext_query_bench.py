"""Full-text queries: korvel's version 4 exact search over one base segment on a local-directory
store against tantivy, bm25s and sqlite3 FTS5 on the same documents; and korvel's exact scan of
unindexed documents against rank-bm25 and bm25s (each indexing, then answering).

The corpus: Zipf-distributed terms ("t<rank>"), a mean of --mean-len tokens a document, an
author (1,000 values) and a flag, written once to a file every engine reads. Query classes, top
k = 10 each: one rare term, two common terms, a two-word phrase taken from a document, a prefix
matching 11 terms, and one term filtered to one author. Cold: korvel opens a fresh reader per
query reading straight from the store; the peers' first pass after opening. Warm: the medians
of later passes. bm25s answers the term classes only; its top 10 must equal korvel's to float32
rounding (bm25s leaves out the constant factor k1 + 1, so korvel's scores are divided by 2.5).

Usage: python bench/fulltext_query_bench.py --ft4 build/release/ft4_query_bench
         [--docs 1000000] [--terms 200000] [--mean-len 40] [--queries 200]
         [--scan-docs 100000] [--scan-queries 5] [--reps 3]
         [--peer-python /work/wt/benchvenv/bin/python] [--workdir DIR]
With --workdir the corpus, the queries and each peer's report are kept in DIR and reused by a
later run with the same arguments, so a change of korvel alone is timed again without indexing
the peers again (their figures then come from the earlier run).
The goal: korvel faster than every peer in every class (ratio korvel/peer < 1.0).
"""
import argparse
import contextlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fulltext_build_bench import write_corpus  # noqa: E402
from peer_process import run_peer_script  # noqa: E402

CLASSES = ["rare", "common2", "phrase", "prefix", "filtered"]

# Every peer script: argv corpus, queries (JSON), reps, k [, docs]; prints one JSON line
# {"cold": {class: [us...]}, "warm": {class: [us...]}, "hits": [[doc, score]...] per query}.
TANTIVY = r'''
import json, sys, tempfile, time
import tantivy
corpus, queries, reps, k = sys.argv[1], json.load(open(sys.argv[2])), int(sys.argv[3]), int(sys.argv[4])
sb = tantivy.SchemaBuilder()
sb.add_text_field("body", stored=False)
sb.add_text_field("author", stored=False, tokenizer_name="raw")
sb.add_unsigned_field("doc", stored=True, fast=True)
schema = sb.build()
index = tantivy.Index(schema, path=tempfile.mkdtemp())
writer = index.writer(heap_size=256 << 20, num_threads=2)
with open(corpus) as f:
    for n, line in enumerate(f, 1):
        a, flag, text = line.rstrip("\n").split("\t", 2)
        # Unsigned fields take add_unsigned: a keyword int is an i64, which the writer thread
        # refuses by panicking ("An index writer was killed").
        doc = tantivy.Document(body=text, author=a)
        doc.add_unsigned("doc", n)
        writer.add_document(doc)
writer.commit()
writer.wait_merging_threads()
index.reload()
searcher = index.searcher()
def build(q):
    parts = []
    if q["terms"]:
        parts.append(index.parse_query(" ".join(q["terms"]), ["body"]))
    if q["phrase"]:
        parts.append(tantivy.Query.phrase_query(schema, "body", q["phrase"]))
    if q["prefix"]:
        parts.append(tantivy.Query.regex_query(schema, "body", q["prefix"] + ".*"))
    text = parts[0] if len(parts) == 1 else tantivy.Query.boolean_query([(tantivy.Occur.Should, p) for p in parts])
    if q["author"]:
        return tantivy.Query.boolean_query([(tantivy.Occur.Must, text),
            (tantivy.Occur.Must, tantivy.Query.const_score_query(tantivy.Query.term_query(schema, "author", q["author"]), 0.0))])
    return text
out = {"cold": {}, "warm": {}, "hits": []}
for r in range(reps + 1):
    for q in queries:
        t = time.perf_counter()
        hits = searcher.search(build(q), k).hits
        us = (time.perf_counter() - t) * 1e6
        out["cold" if r == 0 else "warm"].setdefault(q["cls"], []).append(us)
        if r == 1:
            out["hits"].append([[searcher.doc(a)["doc"][0], s] for s, a in hits])
print(json.dumps(out))
'''

SQLITE = r'''
import json, os, sqlite3, sys, tempfile, time
corpus, queries, reps, k = sys.argv[1], json.load(open(sys.argv[2])), int(sys.argv[3]), int(sys.argv[4])
db = sqlite3.connect(os.path.join(tempfile.mkdtemp(), "fts.db"))
db.execute("CREATE VIRTUAL TABLE t USING fts5(body, author UNINDEXED)")
with open(corpus) as f:
    db.execute("BEGIN")
    for n, line in enumerate(f, 1):
        a, flag, text = line.rstrip("\n").split("\t", 2)
        db.execute("INSERT INTO t(rowid, body, author) VALUES (?, ?, ?)", (n, text, a))
    db.execute("COMMIT")
def build(q):
    parts = list(q["terms"])
    if q["phrase"]:
        parts.append('"' + " ".join(q["phrase"]) + '"')
    if q["prefix"]:
        parts.append(q["prefix"] + "*")
    return " OR ".join(parts)
out = {"cold": {}, "warm": {}, "hits": []}
for r in range(reps + 1):
    for q in queries:
        t = time.perf_counter()
        if q["author"]:
            rows = db.execute("SELECT rowid, bm25(t) FROM t WHERE t MATCH ? AND author = ? ORDER BY bm25(t) LIMIT ?",
                              (build(q), q["author"], k)).fetchall()
        else:
            rows = db.execute("SELECT rowid, bm25(t) FROM t WHERE t MATCH ? ORDER BY bm25(t) LIMIT ?", (build(q), k)).fetchall()
        us = (time.perf_counter() - t) * 1e6
        out["cold" if r == 0 else "warm"].setdefault(q["cls"], []).append(us)
        if r == 1:
            out["hits"].append([[a, -s] for a, s in rows])
print(json.dumps(out))
'''

BM25S = r'''
import json, sys, time
import bm25s
corpus, queries, reps, k = sys.argv[1], json.load(open(sys.argv[2])), int(sys.argv[3]), int(sys.argv[4])
vocab, ids = {}, []
with open(corpus) as f:
    for line in f:
        ids.append([vocab.setdefault(w, len(vocab)) for w in line.rstrip("\n").split("\t", 2)[2].split()])
r = bm25s.BM25(method="lucene", k1=1.5, b=0.75)
r.index(bm25s.tokenization.Tokenized(ids=ids, vocab=vocab), show_progress=False)
del ids
out = {"cold": {}, "warm": {}, "hits": []}
for rep in range(reps + 1):
    for q in queries:
        if q["cls"] not in ("rare", "common2"):
            if rep == 1:
                out["hits"].append(None)
            continue
        known = [w for w in q["terms"] if w in vocab]
        t = time.perf_counter()
        docs, scores = r.retrieve([known], k=k, show_progress=False, n_threads=1) if known else ([[]], [[]])
        us = (time.perf_counter() - t) * 1e6
        out["cold" if rep == 0 else "warm"].setdefault(q["cls"], []).append(us)
        if rep == 1:
            out["hits"].append([[int(d) + 1, float(s)] for d, s in zip(docs[0], scores[0]) if s > 0])
print(json.dumps(out))
'''

# The scan peers: every query answered from the documents' text alone (index, then query).
# argv: engine ("rank_bm25" or "bm25s"), corpus, queries, k, documents.
SCAN_PEER = r'''
import json, sys, time
import numpy as np
engine, corpus, queries, k, docs = sys.argv[1], sys.argv[2], json.load(open(sys.argv[3])), int(sys.argv[4]), int(sys.argv[5])
with open(corpus) as f:
    texts = [next(f).rstrip("\n").split("\t", 2)[2] for _ in range(docs)]
def rank_bm25(q):
    from rank_bm25 import BM25Okapi
    scores = BM25Okapi([s.split() for s in texts], k1=1.5, b=0.75).get_scores(q["terms"])
    np.argpartition(-scores, k)[:k]
def bm25s_(q):
    import bm25s
    vocab, ids = {}, []
    for s in texts:
        ids.append([vocab.setdefault(w, len(vocab)) for w in s.split()])
    r = bm25s.BM25(method="lucene", k1=1.5, b=0.75)
    r.index(bm25s.tokenization.Tokenized(ids=ids, vocab=vocab), show_progress=False)
    known = [w for w in q["terms"] if w in vocab]
    if known:
        r.retrieve([known], k=k, show_progress=False, n_threads=1)
run = rank_bm25 if engine == "rank_bm25" else bm25s_
out = {"scan": {}}
for q in queries:
    t = time.perf_counter()
    run(q)
    out["scan"].setdefault(q["cls"], []).append((time.perf_counter() - t) * 1e6)
print(json.dumps(out))
'''


def make_queries(corpus, n, terms, seed=11):
    """`n` queries per class, drawn from the corpus where a class needs real text."""
    rng = np.random.default_rng(seed)
    lines = []
    with open(corpus) as f:
        for i, line in enumerate(f):
            if i >= 20000:
                break
            lines.append(line.rstrip("\n").split("\t", 2))
    out = []
    for _ in range(n):
        out.append({"cls": "rare", "terms": [f"t{rng.integers(2000, 20000)}"], "phrase": [], "prefix": "", "author": ""})
    for _ in range(n):
        a, b = rng.choice(np.arange(1, 51), 2, replace=False)
        out.append({"cls": "common2", "terms": sorted({f"t{a}", f"t{b}"}), "phrase": [], "prefix": "", "author": ""})
    for _ in range(n):
        while True:
            words = lines[rng.integers(len(lines))][2].split()
            if len(words) >= 2:
                break
        at = rng.integers(len(words) - 1)
        out.append({"cls": "phrase", "terms": [], "phrase": words[at:at + 2], "prefix": "", "author": ""})
    for _ in range(n):
        # t<dddd> with a leading 2..9 matches itself and t<dddd>0..9 below 200,000: 11 terms.
        out.append({"cls": "prefix", "terms": [], "phrase": [], "prefix": f"t{rng.integers(2000, 10000)}", "author": ""})
    for _ in range(n):
        out.append({"cls": "filtered", "terms": [f"t{rng.integers(20, 400)}"], "phrase": [], "prefix": "",
                    "author": f"a{rng.integers(0, 1000)}"})
    return out


def write_ft4_queries(path, queries):
    with open(path, "w") as f:
        for q in queries:
            f.write("\t".join([q["cls"], ",".join(q["terms"]), " ".join(q["phrase"]), q["prefix"], q["author"]]) + "\n")


def read_hits(path):
    hits = []
    with open(path) as f:
        for line in f:
            parts = line.split()[1:]
            hits.append([[int(p.split(":")[0]), float(p.split(":")[1])] for p in parts])
    return hits


def percentile(v, p):
    v = sorted(v)
    return v[min(len(v) - 1, int(p * (len(v) - 1) + 0.5))]


def run_ft4(binary, args, wait_seconds=0):
    # The peers run first, so a binary still being built may be waited for.
    waited = 0
    while not os.path.exists(binary) and waited < wait_seconds:
        time.sleep(10)
        waited += 10
    if not os.path.exists(binary):
        sys.exit(f"no {binary}")
    done = subprocess.run([binary, *map(str, args)], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"ft4_query_bench failed: {done.stderr.strip()}")
    out = {}
    for line in done.stdout.splitlines():
        f = line.split()
        if f[0] == "class":
            out.setdefault(f[3], {})[f[1]] = (float(f[7]), float(f[9]))
        else:
            print(line)
    return out


def agree_f32(ours, theirs):
    """Same documents in the same order, scores equal to float32 rounding (ours / 2.5)."""
    if len(ours) != len(theirs):
        return False
    for (_, s1), (_, s2) in zip(ours, theirs):
        if abs(s1 / 2.5 - s2) > 2e-6 * max(abs(s2), 1e-30) + 1e-7:
            return False
    # Equal scores may come in another order (bm25s does not order ties by document), so the
    # documents are compared as sets outside the last, possibly cut, tie group.
    last = ours[-1][1] if ours else None
    return ({d for d, s in ours if s != last} <= {d for d, _ in theirs})


def kept_peer(workdir, name, run):
    """A peer's report: the one kept in `workdir` by an earlier run, else `run()`, kept there."""
    path = os.path.join(workdir, f"peer-{name}.json")
    if os.path.exists(path):
        with open(path) as f:
            return json.load(f), None
    r, why = run()
    if r is not None:
        with open(path, "w") as f:
            json.dump(r, f)
    return r, why


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ft4", required=True)
    ap.add_argument("--docs", type=int, default=1_000_000)
    ap.add_argument("--terms", type=int, default=200_000)
    ap.add_argument("--mean-len", type=int, default=40)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--scan-docs", type=int, default=100_000)
    ap.add_argument("--scan-queries", type=int, default=5)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--peer-python", default="/work/wt/benchvenv/bin/python")
    ap.add_argument("--wait-seconds", type=int, default=0)
    ap.add_argument("--workdir", default=None)
    args = ap.parse_args()
    # What the kept files depend on: a run with other arguments starts afresh.
    key = f"{args.docs}-{args.terms}-{args.mean_len}-{args.queries}-{args.scan_docs}-{args.scan_queries}-{args.reps}"
    if args.workdir:
        os.makedirs(args.workdir, exist_ok=True)
    place = contextlib.nullcontext(args.workdir) if args.workdir else tempfile.TemporaryDirectory()
    with place as tmp:
        kept = os.path.join(tmp, "kept-" + key)
        corpus = os.path.join(tmp, "corpus.tsv")
        if not os.path.exists(kept):
            for name in os.listdir(tmp):
                if name.startswith("kept-") or name.endswith(".json"):
                    os.remove(os.path.join(tmp, name))
            write_corpus(corpus, args.docs, args.terms, mean_len=args.mean_len)
            open(kept, "w").close()
        queries = make_queries(corpus, args.queries, args.terms)
        qjson = os.path.join(tmp, "queries.json")
        json.dump(queries, open(qjson, "w"))
        qtsv = os.path.join(tmp, "queries.tsv")
        write_ft4_queries(qtsv, queries)
        store = os.path.join(tmp, "store")
        shutil.rmtree(store, ignore_errors=True)
        os.makedirs(store)
        hits_path = os.path.join(tmp, "hits.txt")
        peers = {}
        for name, script in (("tantivy", TANTIVY), ("bm25s", BM25S), ("sqlite_fts5", SQLITE)):
            r, why = kept_peer(tmp, name, lambda: run_peer_script(args.peer_python, script, [corpus, qjson, args.reps, 10]))
            if r is None:
                print(f"{name}: skipped ({why})")
                continue
            peers[name] = r

        ours = run_ft4(args.ft4, ["--corpus", corpus, "--queries", qtsv, "--dir", store, "--hits", hits_path,
                                  "--reps", args.reps], args.wait_seconds)
        our_hits = read_hits(hits_path)

        # The scan: a few queries of every class over the first --scan-docs documents.
        scan_q = [q for c in CLASSES for q in [x for x in queries if x["cls"] == c][:args.scan_queries]]
        sq_json = os.path.join(tmp, "scan_queries.json")
        json.dump([q for q in scan_q if q["terms"]], open(sq_json, "w"))
        sq_tsv = os.path.join(tmp, "scan_queries.tsv")
        write_ft4_queries(sq_tsv, scan_q)
        scan = run_ft4(args.ft4, ["--corpus", corpus, "--queries", sq_tsv, "--scan-docs", args.scan_docs,
                                  "--hits", os.path.join(tmp, "scan_hits.txt")])
        scan_peers = {}
        for name, engine in (("rank_bm25", "rank_bm25"), ("bm25s index+query", "bm25s")):
            r, why = kept_peer(tmp, "scan-" + engine,
                               lambda: run_peer_script(args.peer_python, SCAN_PEER, [engine, corpus, sq_json, 10, args.scan_docs]))
            if r is None:
                print(f"{name}: skipped ({why})")
                continue
            scan_peers[name] = r

    load = os.getloadavg()[0]
    print(f"docs {args.docs} terms {args.terms} mean_len {args.mean_len} queries/class {args.queries} k 10 load {load:.2f}")
    for mode in ("warm", "cold"):
        for c in CLASSES:
            if c not in ours.get(mode, {}):
                continue
            m, p = ours[mode][c]
            line = f"{mode:4s} {c:9s} korvel median_us {m:10.1f} p99_us {p:10.1f}"
            for name, r in peers.items():
                runs = r[mode].get(c)
                if not runs:
                    continue
                pm, pp = statistics.median(runs), percentile(runs, 0.99)
                line += f" | {name} {pm:9.1f}/{pp:9.1f} ratio {m / pm:6.2f}"
            print(line)
    if "bm25s" in peers:
        checked = agree = 0
        for q, mine, theirs in zip(queries, our_hits, peers["bm25s"]["hits"]):
            if theirs is None:
                continue
            checked += 1
            agree += agree_f32(mine, theirs)
        print(f"bm25s top-10 agreement (float32 rounding): {agree}/{checked}")
    print(f"scan over {args.scan_docs} unindexed documents ({args.scan_queries} queries/class; peers: term classes)")
    for c in CLASSES:
        if c not in scan.get("scan", {}):
            continue
        m, p = scan["scan"][c]
        line = f"scan {c:9s} korvel median_us {m:12.1f} p99_us {p:12.1f}"
        for name, r in scan_peers.items():
            runs = r["scan"].get(c)
            if runs:
                line += f" | {name} {statistics.median(runs):12.1f} ratio {m / statistics.median(runs):6.3f}"
        print(line)


if __name__ == "__main__":
    sys.exit(main())
