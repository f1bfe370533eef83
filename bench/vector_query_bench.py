"""Index-backed vector queries through Client.cypher against hnswlib, usearch and NumPy brute force.

Data: --rows random vectors of --dim components (standard normal, f32), cosine, --queries random
query vectors, k 10. korvel stores them under a cosine vector index, flushes, and compacts twice
(the second time forcing a full base rewrite, so the index is one centroid-tree base segment);
then it answers `CALL db.index.vector.queryNodes('emb', 10, $q, {ef: E})` for each E of --efs.
The peers run in their own interpreter (--peer-python): hnswlib (M 16, ef_construction 200) and
usearch (connectivity 16) at a ladder of ef, NumPy brute force (normalised rows, X @ q,
argpartition). Recall@10 of every system is measured against exact f64 cosine brute force.

Each system is timed on one core (--core, inside 2-7; every thread of the process is moved
there while it is timed), one query at a time. Reported: QPS, p50 and p99 latency (µs) and
recall, medians of --reps runs; then, for each korvel ef, the peers at the smallest ef whose
recall reaches korvel's, and the ratios. Goals: korvel at least 0.5x hnswlib's QPS at equal recall,
and at least 10x brute force's.

Usage: python bench/vector_query_bench.py [--rows 200000] [--dim 128] [--queries 1000] [--reps 3]
         [--efs 64,128] [--core 4] [--peer-python /work/wt/benchvenv/bin/python]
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
from peer_process import run_peer_script  # noqa: E402

K = 10
CHUNK = 20_000
QUERY = "CALL db.index.vector.queryNodes('emb', 10, $q, {ef: $ef}) YIELD node, score RETURN node.i AS i"

# argv: rows .npy, queries .npy, truth .npy, reps, core, efs (comma separated), build threads.
# Prints one JSON line: {system: [{"ef", "qps", "p50", "p99", "recall"}...]}.
PEERS = r'''
import json, os, statistics, sys, time
import numpy as np
x, q, truth = (np.load(p) for p in sys.argv[1:4])
reps, core, efs, threads = int(sys.argv[4]), int(sys.argv[5]), [int(e) for e in sys.argv[6].split(",")], int(sys.argv[7])
K = truth.shape[1]

def pin(cpus):
    for tid in os.listdir("/proc/self/task"):
        os.sched_setaffinity(int(tid), cpus)

def timed(one):
    runs, found = [], None
    for _ in range(reps):
        lat, out = [], []
        t0 = time.perf_counter()
        for v in q:
            t = time.perf_counter()
            out.append(one(v))
            lat.append((time.perf_counter() - t) * 1e6)
        runs.append((len(q) / (time.perf_counter() - t0), lat))
        found = out
    lat_p = lambda lat, p: sorted(lat)[min(len(lat) - 1, int(p * len(lat)))]
    hit = sum(len(set(map(int, f)) & set(map(int, t))) for f, t in zip(found, truth))
    return {"qps": statistics.median(r[0] for r in runs), "p50": statistics.median(lat_p(r[1], 0.5) for r in runs),
            "p99": statistics.median(lat_p(r[1], 0.99) for r in runs), "recall": hit / truth.size}

everyone = set(os.sched_getaffinity(0))
out = {}
import hnswlib
index = hnswlib.Index(space="cosine", dim=x.shape[1])
index.init_index(max_elements=len(x), M=16, ef_construction=200, random_seed=1)
index.add_items(x, np.arange(len(x)), num_threads=threads)
pin({core})
rows = []
for ef in efs:
    index.set_ef(max(ef, K))
    rows.append(dict(ef=ef, **timed(lambda v: index.knn_query(v, k=K, num_threads=1)[0][0])))
out["hnswlib M=16"] = rows
pin(everyone)
try:
    from usearch.index import Index
    u = Index(ndim=x.shape[1], metric="cos", dtype="f32", connectivity=16)
    u.add(np.arange(len(x)), x, threads=threads)
    pin({core})
    rows = []
    for ef in efs:
        u.expansion_search = max(ef, K)
        rows.append(dict(ef=ef, **timed(lambda v: u.search(v, K, threads=1).keys)))
    out["usearch connectivity=16"] = rows
    pin(everyone)
except ImportError:
    pass
xn = x / np.linalg.norm(x, axis=1, keepdims=True)
pin({core})
def brute(v):
    s = xn @ v
    top = np.argpartition(-s, K)[:K]
    return top[np.argsort(-s[top])]
out["numpy brute force"] = [dict(ef=0, **timed(brute))]
print(json.dumps(out))
'''


def pin(cpus):
    """Moves every thread of this process (the client's runtime threads included) to `cpus`."""
    for tid in os.listdir("/proc/self/task"):
        try:
            os.sched_setaffinity(int(tid), cpus)
        except OSError:
            pass  # the thread ended meanwhile


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(p * len(s)))]


def exact_truth(x, q):
    xn = x.astype(np.float64)
    xn /= np.linalg.norm(xn, axis=1, keepdims=True)
    out = np.empty((len(q), K), dtype=np.int64)
    for lo in range(0, len(q), 100):
        s = q[lo:lo + 100].astype(np.float64) @ xn.T
        part = np.argpartition(-s, K, axis=1)[:, :K]
        order = np.argsort(-np.take_along_axis(s, part, axis=1), axis=1)
        out[lo:lo + 100] = np.take_along_axis(part, order, axis=1)
    return out


def vector_objects(root):
    """The magic and size of each vector index object the current manifest names (compaction
    leaves the objects it replaced on disk)."""
    with open(os.path.join(root, "bench", "manifest", "current.json")) as f:
        body_key = json.load(f)["manifest_path"]
    with open(os.path.join(root, body_key), "rb") as f:
        body = f.read()
    out = []
    for d, _, fs in os.walk(root):
        for name in fs:
            if "-vector-graph-" in name and name.encode() in body:
                with open(os.path.join(d, name), "rb") as f:
                    out.append((f.read(8).decode("ascii", "replace"), os.path.getsize(os.path.join(d, name))))
    return sorted(out)


def progress(what):
    print(f"  [{time.strftime('%H:%M:%S')}] {what}", file=sys.stderr, flush=True)


def load_korvel(root, x):
    import korvel
    c = korvel.Client(f"file://{root}?ns=bench")
    c.cypher(f"CREATE VECTOR INDEX emb ON :Doc(emb) METRIC cosine DIMENSION {x.shape[1]}")
    t = time.perf_counter()
    for i, v in enumerate(x):
        c.upsert_node("Doc", f"00000000-0000-0000-0000-{i:012d}", {"i": i, "emb": v.tolist()})
        if (i + 1) % CHUNK == 0:
            c.commit()
    c.commit()
    loaded = time.perf_counter() - t
    t = time.perf_counter()
    c.flush()
    flushed = time.perf_counter() - t
    t = time.perf_counter()
    c.compact()
    os.environ["KORVEL_SEARCH_LSM_FORCE_BASE_COMPACTION"] = "1"
    try:
        c.compact()
    finally:
        os.environ.pop("KORVEL_SEARCH_LSM_FORCE_BASE_COMPACTION", None)
    progress(f"korvel: load {loaded:.1f} s, flush {flushed:.1f} s, compaction {time.perf_counter() - t:.1f} s")
    print(f"vector index objects after compaction (magic, bytes): {vector_objects(root)}")
    return c


def time_korvel(c, q, truth, ef, reps, core):
    params = [{"q": v.tolist(), "ef": ef} for v in q]
    everyone = set(os.sched_getaffinity(0))
    c.cypher(QUERY, params[0]).rows()  # opens and caches the index objects
    pin({core})
    try:
        runs, found = [], None
        for _ in range(reps):
            lat, out = [], []
            t0 = time.perf_counter()
            for p in params:
                t = time.perf_counter()
                out.append([r["i"] for r in c.cypher(QUERY, p).rows()])
                lat.append((time.perf_counter() - t) * 1e6)
            runs.append((len(params) / (time.perf_counter() - t0), lat))
            found = out
    finally:
        pin(everyone)
    hit = sum(len(set(f) & set(map(int, t))) for f, t in zip(found, truth))
    return {"ef": ef, "qps": statistics.median(r[0] for r in runs),
            "p50": statistics.median(percentile(r[1], 0.5) for r in runs),
            "p99": statistics.median(percentile(r[1], 0.99) for r in runs), "recall": hit / truth.size}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rows", type=int, default=200_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--efs", default="64,128")
    ap.add_argument("--peer-efs", default="10,16,24,32,48,64,96,128,192,256,384,512,768,1024")
    ap.add_argument("--core", type=int, default=4)
    ap.add_argument("--seed", type=int, default=3)
    ap.add_argument("--peer-python", default="/work/wt/benchvenv/bin/python")
    a = ap.parse_args()
    if a.core not in os.sched_getaffinity(0):
        ap.error(f"--core {a.core} is not among the cores this process may use")
    if os.environ.get("OPENBLAS_NUM_THREADS") != "1":
        print("note: set OPENBLAS_NUM_THREADS=1 for a one-thread brute force")
    print(f"rows {a.rows} dim {a.dim} queries {a.queries} k {K} reps {a.reps} core {a.core} "
          f"load {os.getloadavg()[0]:.1f}")
    rng = np.random.default_rng(a.seed)
    x = rng.standard_normal((a.rows, a.dim)).astype(np.float32)
    q = rng.standard_normal((a.queries, a.dim)).astype(np.float32)
    truth = exact_truth(x, q)
    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        c = load_korvel(os.path.join(tmp, "store"), x)
        results["korvel queryNodes"] = [time_korvel(c, q, truth, int(ef), a.reps, a.core) for ef in a.efs.split(",")]
        del c
        progress("korvel timed")
        paths = [os.path.join(tmp, f"{name}.npy") for name in ("x", "q", "truth")]
        for path, m in zip(paths, (x, q, truth)):
            np.save(path, m)
        threads = len(os.sched_getaffinity(0))
        peers, why = run_peer_script(a.peer_python, PEERS, [*paths, a.reps, a.core, a.peer_efs, threads])
        if peers is None:
            print(f"peers skipped: {why}")
        else:
            results.update(peers)
        progress("peers timed")
    for name, rows in results.items():
        print(name)
        for r in rows:
            print(f"  ef {r['ef']:5d} qps {r['qps']:10.1f} p50_us {r['p50']:9.1f} p99_us {r['p99']:9.1f} "
                  f"recall@{K} {r['recall']:.4f}")
    brute = results.get("numpy brute force", [None])[0]
    for ours in results["korvel queryNodes"]:
        line = f"korvel ef {ours['ef']} (recall {ours['recall']:.4f}, {ours['qps']:.1f} QPS):"
        for name, rows in results.items():
            if name in ("korvel queryNodes", "numpy brute force"):
                continue
            reach = [r for r in rows if r["recall"] >= ours["recall"]]
            if not reach:
                line += f" | {name} never reaches that recall"
                continue
            peer = min(reach, key=lambda r: r["ef"])
            line += f" | qps / {name} at ef {peer['ef']} (recall {peer['recall']:.4f}) {ours['qps'] / peer['qps']:.2f}"
        if brute:
            line += f" | qps / numpy brute force {ours['qps'] / brute['qps']:.2f}"
        print(line)
    print("goals: >= 0.5x hnswlib at equal recall, >= 10x brute force")


if __name__ == "__main__":
    sys.exit(main())
