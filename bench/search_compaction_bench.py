"""Search compaction: queries and index bytes while text and vector deltas pile up, after
compaction, and against a full rebuild of the same final data; tantivy on the same rounds.

--docs documents (Zipf terms "t<rank>", as bench/search_bench.py writes them, and a --dim vector
each; full-text and cosine vector index) are staged and flushed into a file:// store. Then --rounds
rounds each update --update-frac of the documents (new text, new vector) and flush, with
KORVEL_SEARCH_LSM_MAX_SEGMENTS=32 so every round adds a delta segment. Measured at four points:
  deltas      after the rounds, before any compaction;
  delta runs  after Client.compact() (the newest deltas merged into one);
  base        after a second compact() with KORVEL_SEARCH_LSM_FORCE_BASE_COMPACTION=1;
  rebuild     a fresh namespace holding the final data, one flush.
At each point: `search.bm25` and `search.vector` QPS (k 10; --queries queries of one to three
terms, random query vectors) and the bytes of the index objects the current manifest names
(object sizes in the store; replaced objects are kept on the store and not counted). Both
compactions run on --reps copies of the store, each in a fresh client, and the rebuild's flush is
timed --reps times: their times are set against each other.
Peer in the same run, in its own interpreter (--peer-python): tantivy indexing the same documents,
then per round deleting and adding the updated ones with a commit, then wait_merging_threads; its
BM25 QPS on the same terms and its directory's bytes.
Medians of --reps. Goals: after compaction QPS >= 0.9x and bytes <= 1.1x the rebuild's; BM25 QPS
>= 0.5x tantivy's.

Usage: python bench/search_compaction_bench.py [--docs 200000] [--rounds 30] [--update-frac 0.01]
         [--queries 300] [--vector-queries 100] [--reps 3] [--dim 128] [--dir D] [--peer-python /work/wt/benchvenv/bin/python]
"""
import argparse
import gc
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np

# Read by every flush and compaction: set before the module opens a client.
os.environ["KORVEL_SEARCH_LSM_MAX_SEGMENTS"] = "32"
os.environ.pop("KORVEL_SEARCH_LSM_FORCE_BASE_COMPACTION", None)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from flush_bench import node_id  # noqa: E402
from fulltext_build_bench import write_corpus  # noqa: E402
from peer_process import run_peer_script  # noqa: E402
from search_bench import BM25, VECTOR, make_queries, summary, time_calls  # noqa: E402

import korvel  # noqa: E402

CHUNK = 20_000
INDEX_MARKERS = ("-text-index-", "-vector-graph-")

# argv: corpus, updates (round, doc, corpus line), queries (JSON), reps, k; prints one JSON line.
TANTIVY = r'''
import json, os, sys, tempfile, time
import tantivy
corpus, updates, queries, reps, k = sys.argv[1], sys.argv[2], json.load(open(sys.argv[3])), int(sys.argv[4]), int(sys.argv[5])
docs = int(sys.argv[6])
lines = [l.rstrip("\n").split("\t", 2)[2] for l in open(corpus)]
sb = tantivy.SchemaBuilder()
sb.add_text_field("body", stored=False)
sb.add_integer_field("doc", stored=False, indexed=True)
schema = sb.build()
path = tempfile.mkdtemp(dir=sys.argv[7] if len(sys.argv) > 7 else None)
index = tantivy.Index(schema, path=path)
writer = index.writer(heap_size=256 << 20, num_threads=2)
t0 = time.perf_counter()
for n in range(docs):
    d = tantivy.Document(body=lines[n])
    d.add_integer("doc", n)
    writer.add_document(d)
writer.commit()
load_s = time.perf_counter() - t0
rounds = {}
for l in open(updates):
    r, doc, line = map(int, l.split())
    rounds.setdefault(r, []).append((doc, line))
t0 = time.perf_counter()
for r in sorted(rounds):
    for doc, line in rounds[r]:
        writer.delete_documents_by_term("doc", doc)
        d = tantivy.Document(body=lines[line])
        d.add_integer("doc", doc)
        writer.add_document(d)
    writer.commit()
writer.wait_merging_threads()
rounds_s = time.perf_counter() - t0
index.reload()
searcher = index.searcher()
parsed = [index.parse_query(" ".join(q["terms"]), ["body"]) for q in queries]
qps = []
for r in range(reps + 1):
    t = time.perf_counter()
    for q in parsed:
        searcher.search(q, k).hits
    if r:
        qps.append(len(parsed) / (time.perf_counter() - t))
size = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(path) for f in fs)
print(json.dumps({"qps": qps, "bytes": size, "load_s": load_s, "rounds_s": rounds_s, "docs": searcher.num_docs}))
'''


def live_index_bytes(root):
    """Bytes and count of the index objects the current manifest names. Compaction keeps the
    objects it replaced, so the store's total would count every generation."""
    with open(os.path.join(root, "bench", "manifest", "current.json")) as f:
        body_key = json.load(f)["manifest_path"]
    with open(os.path.join(root, body_key), "rb") as f:
        body = f.read()
    out = {m: [0, 0] for m in INDEX_MARKERS}
    for d, _, fs in os.walk(root):
        for f in fs:
            for m in INDEX_MARKERS:
                if m in f and f.encode() in body:
                    out[m][0] += os.path.getsize(os.path.join(d, f))
                    out[m][1] += 1
    (text, text_n), (vector, vector_n) = out["-text-index-"], out["-vector-graph-"]
    return {"total": text + vector, "text": text, "vector": vector, "text_objects": text_n, "vector_objects": vector_n}


class Data:
    """The corpus lines, the vectors and the rounds' updates, shared by korvel and the peer."""

    def __init__(self, tmp, args):
        self.docs = args.docs
        per_round = max(1, int(args.docs * args.update_frac))
        total = args.docs + per_round * args.rounds
        self.corpus = os.path.join(tmp, "corpus.tsv")
        write_corpus(self.corpus, total, args.terms, mean_len=args.mean_len)
        with open(self.corpus) as f:
            self.texts = [line.rstrip("\n").split("\t", 2)[2] for line in f]
        rng = np.random.default_rng(3)
        self.vectors = rng.standard_normal((total, args.dim)).astype(np.float32)
        self.rounds = []
        line = args.docs
        for _ in range(args.rounds):
            docs = rng.choice(args.docs, per_round, replace=False)
            self.rounds.append([(int(d), line + i) for i, d in enumerate(docs)])
            line += per_round
        self.updates = os.path.join(tmp, "updates.tsv")
        with open(self.updates, "w") as f:
            for r, ups in enumerate(self.rounds):
                f.writelines(f"{r} {d} {ln}\n" for d, ln in ups)
        # The final line of each document, for the rebuild.
        self.final = list(range(args.docs))
        for ups in self.rounds:
            for d, ln in ups:
                self.final[d] = ln

    def rows(self, pairs):
        return [{"id": node_id(d), "body": self.texts[ln], "emb": self.vectors[ln].tolist()} for d, ln in pairs]


def open_client(root):
    return korvel.Client(f"file://{root}?ns=bench")


def stage(c, data, pairs):
    for s in range(0, len(pairs), CHUNK):
        c.merge_nodes("Doc", data.rows(pairs[s:s + CHUNK]))
    c.commit()


def create(root, data, pairs):
    """A fresh namespace holding `pairs`, with both indexes; returns (client, flush seconds)."""
    c = open_client(root)
    c.cypher("CREATE FULLTEXT INDEX body ON :Doc(body)")
    c.cypher(f"CREATE VECTOR INDEX emb ON :Doc(emb) METRIC cosine DIMENSION {data.vectors.shape[1]}")
    stage(c, data, pairs)
    t = time.perf_counter()
    c.flush()
    return c, time.perf_counter() - t


def measure(c, root, bm25_params, vector_params, reps):
    print(f"  measuring {root}", flush=True)
    return {"bm25": summary(time_calls(c, BM25, bm25_params, reps))[0],
            "vector": summary(time_calls(c, VECTOR, vector_params, reps))[0],
            "bytes": live_index_bytes(root)}


def timed_compact(c, force):
    if force:
        os.environ["KORVEL_SEARCH_LSM_FORCE_BASE_COMPACTION"] = "1"
    try:
        t = time.perf_counter()
        report = c.compact()
        return time.perf_counter() - t, report
    finally:
        os.environ.pop("KORVEL_SEARCH_LSM_FORCE_BASE_COMPACTION", None)


def mib(n):
    return f"{n / 2**20:8.1f} MiB"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--docs", type=int, default=200_000)
    ap.add_argument("--rounds", type=int, default=30)
    ap.add_argument("--update-frac", type=float, default=0.01)
    ap.add_argument("--terms", type=int, default=100_000)
    ap.add_argument("--mean-len", type=int, default=40)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--queries", type=int, default=300)
    ap.add_argument("--vector-queries", type=int, default=100)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--dir", default=None)
    ap.add_argument("--peer-python", default="/work/wt/benchvenv/bin/python")
    args = ap.parse_args()
    print(f"docs {args.docs} dim {args.dim} rounds {args.rounds} updates/round {max(1, int(args.docs * args.update_frac))} "
          f"queries {args.queries} bm25, {args.vector_queries} vector, k 10 reps {args.reps} max segments 32 load {os.getloadavg()[0]:.2f}", flush=True)
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        t = time.perf_counter()
        data = Data(tmp, args)
        queries = make_queries(args.queries)
        qjson = os.path.join(tmp, "queries.json")
        json.dump(queries, open(qjson, "w"))
        bm25_params = [{"q": " ".join(q["terms"]), "k": 10} for q in queries]
        rng = np.random.default_rng(17)
        vector_params = [{"v": rng.standard_normal(args.dim).astype(np.float32).tolist(), "k": 10} for _ in range(args.vector_queries)]
        print(f"data {time.perf_counter() - t:.1f}s", flush=True)

        # The deltas: the initial flush, then a flush per round.
        root = os.path.join(tmp, "deltas")
        t = time.perf_counter()
        c, _ = create(root, data, [(d, d) for d in range(args.docs)])
        for ups in data.rounds:
            stage(c, data, ups)
            c.flush()
        print(f"load and {args.rounds} update rounds {time.perf_counter() - t:.1f}s", flush=True)
        stages = {"deltas": measure(c, root, bm25_params, vector_params, args.reps)}
        del c
        gc.collect()

        # Both compactions on copies of the delta store, each in a fresh client.
        runs = {"delta runs": [], "base": []}
        for rep in range(args.reps):
            copy = os.path.join(tmp, f"compact-{rep}")
            shutil.copytree(root, copy)
            c = open_client(copy)
            for name, force in (("delta runs", False), ("base", True)):
                seconds, report = timed_compact(c, force)
                runs[name].append(seconds)
                if rep == 0:
                    stages[name] = measure(c, copy, bm25_params, vector_params, args.reps)
                    print(f"  compact ({name}) {seconds:.2f}s report {report}", flush=True)
            del c
            gc.collect()
            shutil.rmtree(copy)

        # The rebuild: the final data in a fresh namespace, one flush.
        rebuild_s = []
        final = list(enumerate(data.final))
        for rep in range(args.reps):
            fresh = os.path.join(tmp, f"rebuild-{rep}")
            c, seconds = create(fresh, data, final)
            rebuild_s.append(seconds)
            if rep == 0:
                stages["rebuild"] = measure(c, fresh, bm25_params, vector_params, args.reps)
                # What a Cypher call costs without the search: the floor under both QPS.
                floor = summary(time_calls(c, "RETURN $q AS q", bm25_params, args.reps))[0]
            del c
            gc.collect()
            shutil.rmtree(fresh)

        peer, why = run_peer_script(args.peer_python, TANTIVY,
                                    [data.corpus, data.updates, qjson, args.reps, 10, args.docs, tmp])
        if peer is None:
            print(f"tantivy: skipped ({why})")

    print()
    for name, s in stages.items():
        b = s["bytes"]
        print(f"{name:10s}  bm25 qps {s['bm25']:9.1f}  vector qps {s['vector']:9.1f}  index bytes {mib(b['total'])}: "
              f"text {mib(b['text'])} in {b['text_objects']:2d} objects, vector {mib(b['vector'])} in "
              f"{b['vector_objects']:2d}")
    if peer:
        print(f"{'tantivy':10s}  bm25 qps {statistics.median(peer['qps']):9.1f}  "
              f"{'':20s}  text bytes {mib(peer['bytes'])}  (load {peer['load_s']:.1f}s, rounds and merges "
              f"{peer['rounds_s']:.1f}s, {peer['docs']} docs)")
    print(f"{'floor':10s}  `RETURN $q` qps {floor:9.1f} (a Cypher call without the search)")
    rb = stages["rebuild"]
    print()
    for name in ("deltas", "delta runs", "base"):
        s = stages[name]
        print(f"{name:10s} / rebuild: bm25 qps {s['bm25'] / rb['bm25']:5.2f}x  vector qps "
              f"{s['vector'] / rb['vector']:5.2f}x  bytes {s['bytes']['total'] / rb['bytes']['total']:5.2f}x (text {s['bytes']['text'] / rb['bytes']['text']:5.2f}x, vector {s['bytes']['vector'] / rb['bytes']['vector']:5.2f}x)"
              + ("   (goal after compaction: qps >= 0.9x, bytes <= 1.1x)" if name == "base" else ""))
    rebuild = statistics.median(rebuild_s)
    for name in ("delta runs", "base"):
        m = statistics.median(runs[name])
        print(f"compact ({name}) {m:.2f}s / rebuild flush {rebuild:.2f}s = {m / rebuild:5.2f}x")
    if peer:
        tq = statistics.median(peer["qps"])
        for name in ("deltas", "delta runs", "base", "rebuild"):
            print(f"bm25 qps {name:10s} / tantivy {stages[name]['bm25'] / tq:5.2f}x"
                  + ("   (goal >= 0.5x)" if name == "base" else ""))
        print(f"text index bytes base / tantivy {stages['base']['bytes']['text'] / peer['bytes']:5.2f}x")


if __name__ == "__main__":
    sys.exit(main())
