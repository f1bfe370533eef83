#!/usr/bin/env python3
"""Vector base segments against their peers on the same data, in the same run.

Builds a version 5 base segment (through bench/vector_v5_bench.cpp) of 1,000,000 x 128 clustered
vectors and of 200,000 x 128 random ones, reports build time, peak RSS against the build budget
and object bytes, then sweeps ef for recall@10 (against NumPy brute force) and queries per CPU
second. Peers: hnswlib (M = 16, ef_construction = 200), faiss IndexIVFFlat with one list per page,
usearch, and NumPy brute force. Every search runs on one thread. Ratios are printed with the load
average, since the machine is shared.

usage: vector_v5_bench.py --driver build/release/vector_v5_bench [--scale 0.2] [--queries 200]
Peers come from a scratch venv (pip install hnswlib faiss-cpu usearch numpy), never requirements.
"""
import argparse
import json
import os
import subprocess
import tempfile
import time

import numpy as np

K = 10
EFS = [64, 128, 256, 512, 1024, 2048, 4096]


def clustered(n, d, rng):
    centers = rng.normal(0, 4, size=(1024, d)).astype(np.float32)
    which = rng.integers(0, len(centers), size=n)
    return (centers[which] + rng.normal(0, 1, size=(n, d))).astype(np.float32)


def random_rows(n, d, rng):
    return rng.normal(0, 1, size=(n, d)).astype(np.float32)


def brute_force(base, queries, k):
    norms = (base.astype(np.float64) ** 2).sum(1)
    out = np.empty((len(queries), k), dtype=np.int64)
    for i, q in enumerate(queries.astype(np.float64)):
        dist = norms - 2 * base.astype(np.float64) @ q
        part = np.argpartition(dist, k)[:k]
        out[i] = part[np.argsort(dist[part], kind="stable")]
    return out


def recall(found, truth):
    hits = sum(len(set(f[f >= 0].tolist()) & set(t.tolist())) for f, t in zip(found, truth))
    return hits / truth.size


def cpu_qps(fn, nq):
    t = time.process_time()
    fn()
    return nq / max(time.process_time() - t, 1e-9)


def load():
    return os.getloadavg()[0]


def run_ours(driver, base, queries, truth, work, spool, budget):
    rows = os.path.join(work, "rows.f32")
    base.tofile(rows)
    obj = os.path.join(work, "object.kvg5")
    out = subprocess.run([driver, "build", "--rows", rows, "--n", str(len(base)), "--dim", str(base.shape[1]),
                          "--metric", "euclidean", "--object", obj, "--spool", spool, "--budget", str(budget)],
                         check=True, capture_output=True, text=True)
    built = json.loads(out.stdout)
    left = os.listdir(spool)
    qpath = os.path.join(work, "queries.f32")
    queries.tofile(qpath)
    ids = os.path.join(work, "ids.u64")
    out = subprocess.run([driver, "search", "--object", obj, "--queries", qpath, "--nq", str(len(queries)), "--k", str(K),
                          "--efs", ",".join(map(str, EFS)), "--ids", ids], check=True, capture_output=True, text=True)
    searched = json.loads(out.stdout)
    found = np.fromfile(ids, dtype=np.uint64).astype(np.int64).reshape(len(EFS), len(queries), K)
    found[found == np.int64(-1)] = -1
    sweep = [(s["ef"], recall(found[i], truth), s["qps_cpu"]) for i, s in enumerate(searched["sweep"])]
    os.remove(rows)
    return built, sweep, left


def run_hnswlib(base, queries, truth):
    import hnswlib
    t = time.time()
    index = hnswlib.Index(space="l2", dim=base.shape[1])
    index.init_index(max_elements=len(base), M=16, ef_construction=200)
    index.add_items(base, np.arange(len(base)))
    build = time.time() - t
    index.set_num_threads(1)
    sweep = []
    for ef in [16, 32, 64, 128, 256, 512]:
        index.set_ef(max(ef, K))
        res = {}
        qps = cpu_qps(lambda: res.setdefault("ids", index.knn_query(queries, k=K)[0]), len(queries))
        sweep.append((ef, recall(res["ids"].astype(np.int64), truth), qps))
    return build, sweep


def run_faiss(base, queries, truth, nlist):
    import faiss
    t = time.time()
    quantizer = faiss.IndexFlatL2(base.shape[1])
    index = faiss.IndexIVFFlat(quantizer, base.shape[1], nlist)
    index.train(base[np.random.default_rng(1).choice(len(base), min(len(base), 100 * nlist), replace=False)])
    index.add(base)
    build = time.time() - t
    faiss.omp_set_num_threads(1)
    sweep = []
    for nprobe in [1, 2, 4, 8, 16, 32, 64, 128]:
        index.nprobe = nprobe
        res = {}
        qps = cpu_qps(lambda: res.setdefault("ids", index.search(queries, K)[1]), len(queries))
        sweep.append((nprobe, recall(res["ids"].astype(np.int64), truth), qps))
    return build, sweep


def run_usearch(base, queries, truth):
    from usearch.index import Index
    t = time.time()
    index = Index(ndim=base.shape[1], metric="l2sq", connectivity=16, expansion_add=200)
    index.add(np.arange(len(base)), base)
    build = time.time() - t
    sweep = []
    for ef in [16, 32, 64, 128, 256, 512]:
        index.expansion_search = ef
        res = {}
        qps = cpu_qps(lambda: res.setdefault("ids", index.search(queries, K, threads=1).keys), len(queries))
        sweep.append((ef, recall(res["ids"].astype(np.int64), truth), qps))
    return build, sweep


def first_at(sweep, target):
    """The QPS of the first sweep point with recall at least `target`, or None."""
    for _, r, q in sweep:
        if r >= target:
            return q
    return None


def report(name, sweep):
    for knob, r, q in sweep:
        print(f"    {name:8s} knob {knob:5d} recall@10 {r:.3f} qps {q:9.1f}")


def one_set(args, label, base, queries, work, peers):
    print(f"== {label}: {len(base)} x {base.shape[1]} (load {load():.1f})")
    truth = brute_force(base, queries, K)
    spool = os.path.join(work, "spool-" + label)
    os.makedirs(spool, exist_ok=True)
    built, ours, left = run_ours(args.driver, base, queries, truth, work, spool, args.budget)
    print(f"  ours: build {built['build_ms'] / 1e3:.1f} s, object {built['object_bytes'] / 2**20:.1f} MiB, "
          f"{built['pages']} pages of {built['rows_per_page']} rows, depth {built['depth']}, "
          f"peak RSS {built['peak_rss'] / 2**20:.1f} MiB (before build {built['peak_rss_before'] / 2**20:.1f} MiB, "
          f"budget {built['budget'] / 2**20:.0f} MiB, logical peak {built['peak_logical'] / 2**20:.1f} MiB), "
          f"spool files left {len(left)}")
    report("ours", ours)
    bf = cpu_qps(lambda: brute_force(base, queries[:20], K), 20)
    print(f"    numpy    brute force qps {bf:9.1f}")
    results = {"ours": ours}
    for peer in peers:
        try:
            if peer == "hnswlib":
                b, s = run_hnswlib(base, queries, truth)
            elif peer == "faiss":
                b, s = run_faiss(base, queries, truth, built["pages"])
            else:
                b, s = run_usearch(base, queries, truth)
        except ImportError as e:
            print(f"  {peer}: not installed ({e})")
            continue
        print(f"  {peer}: build {b:.1f} s (its own threads)")
        report(peer, s)
        results[peer] = s
    ours_95 = first_at(ours, 0.95)
    # At equal recall: our best sweep point against each peer's first point reaching that recall.
    _, best_r, best_q = max(ours, key=lambda p: (p[1], p[2]))
    for peer, sweep in results.items():
        if peer == "ours":
            continue
        theirs = first_at(sweep, best_r)
        if theirs:
            print(f"  ratio ours/{peer} QPS at recall@10 {best_r:.3f}: {best_q / theirs:.3f} (load {load():.1f})")
        if ours_95 is not None and first_at(sweep, 0.95):
            print(f"  ratio ours/{peer} QPS at recall@10 >= 0.95: {ours_95 / first_at(sweep, 0.95):.3f}")
    if ours_95 is None:
        print(f"  ours does not reach recall@10 0.95 in the sweep (best {best_r:.3f})")
    print(f"  ratio ours/numpy brute force QPS at recall@10 {best_r:.3f}: {best_q / bf:.2f}")
    print(f"  ratio peak RSS / budget: {built['peak_rss'] / built['budget']:.3f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver", required=True)
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--budget", type=int, default=268435456)
    ap.add_argument("--peers", default="hnswlib,faiss,usearch")
    ap.add_argument("--work", default=None)
    args = ap.parse_args()
    rng = np.random.default_rng(12345)
    peers = [p for p in args.peers.split(",") if p]
    with tempfile.TemporaryDirectory(dir=args.work) as work:
        n1 = int(1_000_000 * args.scale)
        base = clustered(n1 + args.queries, 128, rng)
        one_set(args, "clustered", base[:n1], base[n1:], work, peers)
        n2 = int(200_000 * args.scale)
        base = random_rows(n2 + args.queries, 128, rng)
        one_set(args, "random", base[:n2], base[n2:], work, peers)


if __name__ == "__main__":
    main()
