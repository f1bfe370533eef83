"""Full-text index build: korvel's version 4 segment builder and its version 3 compaction build
(under each memory share given) against tantivy (one thread), sqlite3 FTS5 (one transaction) and
bm25s (indexing only), on the same synthetic corpus.

The corpus: Zipf-distributed terms ("t<rank>", 200,000 of them), about 120 tokens a document,
two filter properties (an author of 1,000 and a boolean flag), written once to a file that every
builder reads. Each builder runs in its own process, three times; the medians of documents per
second and of peak resident memory are printed with the ratios to korvel, and the load average.

Usage: python bench/fulltext_build_bench.py [--ft4 build/release/ft4_build_bench]
         [--ft3 build/release/ft3_build_bench] [--ft3-shares 16777216,268435456]
         [--docs 1000000] [--terms 200000] [--budget 67108864] [--reps 3]
         [--peer-python /work/wt/benchvenv/bin/python]
The goals: version 4 at least as fast as the fastest peer, its RSS at most the budget plus
64 MiB; version 3 at least as fast as the fastest peer at 256 MiB, at 16 MiB within 1.5x of its
own 256 MiB time with RSS at most the share plus 64 MiB.
"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile

import numpy as np

PEER_SCRIPTS = {
    "tantivy": r'''
import json, resource, sys, tempfile, time
import tantivy
path = sys.argv[1]
t = time.perf_counter()
sb = tantivy.SchemaBuilder()
sb.add_text_field("body", stored=False)
sb.add_text_field("author", stored=False, tokenizer_name="raw")
sb.add_unsigned_field("flag", indexed=True)
schema = sb.build()
d = tempfile.mkdtemp()
index = tantivy.Index(schema, path=d)
writer = index.writer(heap_size=64 << 20, num_threads=1)
n = 0
with open(path) as f:
    for line in f:
        a, flag, text = line.rstrip("\n").split("\t", 2)
        # Unsigned fields take add_unsigned: a keyword int is an i64, which the writer thread
        # refuses by panicking ("An index writer was killed").
        doc = tantivy.Document(body=text, author=a)
        doc.add_unsigned("flag", int(flag))
        writer.add_document(doc)
        n += 1
writer.commit()
writer.wait_merging_threads()
s = time.perf_counter() - t
print(json.dumps({"docs": n, "seconds": s, "rss_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
''',
    "sqlite_fts5": r'''
import json, os, resource, sqlite3, sys, tempfile, time
path = sys.argv[1]
t = time.perf_counter()
db = sqlite3.connect(os.path.join(tempfile.mkdtemp(), "fts.db"))
db.execute("CREATE VIRTUAL TABLE docs USING fts5(body, author UNINDEXED, flag UNINDEXED)")
n = 0
with open(path) as f:
    db.execute("BEGIN")
    for line in f:
        a, flag, text = line.rstrip("\n").split("\t", 2)
        db.execute("INSERT INTO docs VALUES (?, ?, ?)", (text, a, int(flag)))
        n += 1
    db.execute("COMMIT")
s = time.perf_counter() - t
print(json.dumps({"docs": n, "seconds": s, "rss_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
''',
    "bm25s": r'''
import json, resource, sys, time
import bm25s
path = sys.argv[1]
with open(path) as f:
    corpus = [line.rstrip("\n").split("\t", 2)[2].split() for line in f]
t = time.perf_counter()
retriever = bm25s.BM25()
retriever.index(corpus, show_progress=False)
s = time.perf_counter() - t
print(json.dumps({"docs": len(corpus), "seconds": s, "rss_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
''',
}


def write_corpus(path, docs, terms, seed=7, mean_len=120):
    rng = np.random.default_rng(seed)
    weights = 1.0 / np.arange(1, terms + 1)
    weights /= weights.sum()
    cumulative = np.cumsum(weights)
    with open(path, "w") as f:
        batch = 10000
        for start in range(0, docs, batch):
            n = min(batch, docs - start)
            lengths = np.maximum(rng.poisson(mean_len, n), 1)
            ranks = np.searchsorted(cumulative, rng.random(int(lengths.sum())))
            authors = rng.integers(0, 1000, n)
            flags = rng.integers(0, 2, n)
            at = 0
            lines = []
            for i in range(n):
                words = " ".join(f"t{r}" for r in ranks[at:at + lengths[i]])
                at += lengths[i]
                lines.append(f"a{authors[i]}\t{flags[i]}\t{words}\n")
            f.writelines(lines)


def run_ft4(binary, corpus, budget):
    out = subprocess.run([binary, "--corpus", corpus, "--budget", str(budget)], capture_output=True, text=True,
                         check=True).stdout.split()
    fields = dict(zip(out[1::2], out[2::2]))
    return {"docs": int(fields["docs"]), "seconds": float(fields["seconds"]), "rss_mib": float(fields["peak_rss_mib"])}


def run_ft3(binary, corpus, share):
    out = subprocess.run([binary, "--corpus", corpus, "--share", str(share)], capture_output=True, text=True,
                         check=True).stdout.split()
    fields = dict(zip(out[1::2], out[2::2]))
    return {"docs": int(fields["docs"]), "seconds": float(fields["seconds"]), "rss_mib": float(fields["peak_rss_mib"])}


def run_peer(python, name, corpus):
    done = subprocess.run([python, "-c", PEER_SCRIPTS[name], corpus], capture_output=True, text=True)
    if done.returncode != 0:
        return None, (done.stderr.strip().splitlines() or ["failed"])[-1]
    return json.loads(done.stdout.strip().splitlines()[-1]), None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ft4")
    ap.add_argument("--ft3")
    ap.add_argument("--ft3-shares", default=f"{16 << 20},{256 << 20}")
    ap.add_argument("--docs", type=int, default=1_000_000)
    ap.add_argument("--terms", type=int, default=200_000)
    ap.add_argument("--budget", type=int, default=64 << 20)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--peer-python", default="/work/wt/benchvenv/bin/python")
    args = ap.parse_args()
    if not args.ft4 and not args.ft3:
        ap.error("give --ft4, --ft3 or both")
    shares = [int(x) for x in args.ft3_shares.split(",")] if args.ft3 else []
    with tempfile.TemporaryDirectory() as tmp:
        corpus = os.path.join(tmp, "corpus.tsv")
        write_corpus(corpus, args.docs, args.terms)
        results = {}
        if args.ft4:
            results["korvel ft4"] = []
        for share in shares:
            results[f"korvel ft3 {share >> 20}M"] = []
        ours_names = list(results)
        for name in PEER_SCRIPTS:
            results[name] = []
        for _ in range(args.reps):
            if args.ft4:
                results["korvel ft4"].append(run_ft4(args.ft4, corpus, args.budget))
            for share in shares:
                results[f"korvel ft3 {share >> 20}M"].append(run_ft3(args.ft3, corpus, share))
            for name in PEER_SCRIPTS:
                r, why = run_peer(args.peer_python, name, corpus)
                if r is None:
                    print(f"{name}: skipped ({why})")
                    results[name] = None
                elif results[name] is not None:
                    results[name].append(r)
    load = os.getloadavg()[0]
    rate = {name: statistics.median(r["docs"] / r["seconds"] for r in runs) for name, runs in results.items() if runs}
    rss = {name: statistics.median(r["rss_mib"] for r in runs) for name, runs in results.items() if runs}
    print(f"docs {args.docs} terms {args.terms} budget_mib {args.budget / (1 << 20):.0f} load {load:.2f}")
    peers = [name for name in PEER_SCRIPTS if name in rate]
    for ours in ours_names:
        print(f"{ours:16s} docs_per_s {rate[ours]:12.0f} peak_rss_mib {rss[ours]:8.1f}")
        for name in peers:
            print(f"  vs {name:12s} docs_per_s {rate[name]:12.0f} peak_rss_mib {rss[name]:8.1f} "
                  f"korvel/peer speed {rate[ours] / rate[name]:6.2f}x")
    if "korvel ft4" in rss:
        print(f"korvel ft4 rss within budget + 64 MiB: {rss['korvel ft4'] <= args.budget / (1 << 20) + 64}")
    for share in shares:
        name = f"korvel ft3 {share >> 20}M"
        print(f"{name} rss within share + 64 MiB: {rss[name] <= share / (1 << 20) + 64}")
    if len(shares) >= 2:
        small, large = f"korvel ft3 {min(shares) >> 20}M", f"korvel ft3 {max(shares) >> 20}M"
        print(f"ft3 time at the smallest share / at the largest: {rate[large] / rate[small]:.2f}x (goal <= 1.5)")


if __name__ == "__main__":
    sys.exit(main())
