"""Vector kernels against their peers on one thread, same data, same run.

1. Exact top-10 by dot product over N x D f32 rows (default 100,000 x 128): the engine's f64
   scorer of delta segments (bench/vector_kernel_bench.cpp, one query at a time) against NumPy
   (X @ q, argpartition, sort) and faiss IndexFlatIP. Goal: QPS ratio against NumPy >= 1.0.
2. Graph search: the single-object graph written by the test encoder (exact 32-NN plus reverse
   edges, entered at the medoid; cosine) searched at a ladder of ef, against hnswlib (M = 16) and
   usearch (connectivity 16) at theirs, taking turns each round; each side's QPS at the
   fastest ef that reaches recall@10 >= 0.95 against exact brute force. Goal: QPS ratio
   against hnswlib >= 1.0 (median of the rounds' ratios).

Times are thread CPU seconds (the machine is shared), medians of --reps runs of all queries.
Run the peers from a scratch virtualenv, never the project's requirements, e.g.
  python3 -m venv build/bench-venv
  build/bench-venv/bin/pip install numpy faiss-cpu hnswlib usearch threadpoolctl
  env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE OPENBLAS_NUM_THREADS=1 \\
      build/bench-venv/bin/python bench/vector_kernel_bench.py
"""
import argparse
import hashlib
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "ann"))
import vector_graph_encoder as enc  # noqa: E402

K = 10
TARGET = 0.95


def write_matrix(path, m):
    with open(path, "wb") as f:
        f.write(struct.pack("<II", *m.shape) + np.ascontiguousarray(m, dtype="<f4").tobytes())


def median_time(fn, reps):
    times = []
    for _ in range(reps):
        t = time.thread_time()
        fn()
        times.append(time.thread_time() - t)
    return statistics.median(times)


def make_data(n, dim, nq, seed):
    rng = np.random.default_rng(seed)
    # Overlapping clusters: far-apart ones split an exact k-NN graph into parts no search
    # crosses between (the graph is not hierarchical).
    centres = rng.standard_normal((max(1, n // 1000), dim)) * 0.5
    x = (centres[rng.integers(0, len(centres), n)] + rng.standard_normal((n, dim))).astype(np.float32)
    q = (centres[rng.integers(0, len(centres), nq)] + rng.standard_normal((nq, dim))).astype(np.float32)
    return x, q


def cosine_truth(x, q):
    xn = x.astype(np.float64)
    xn /= np.linalg.norm(xn, axis=1, keepdims=True)
    out = []
    for lo in range(0, len(q), 100):
        s = q[lo:lo + 100].astype(np.float64) @ xn.T
        part = np.argpartition(-s, K, axis=1)[:, :K]
        out.extend(set(map(int, row)) for row in part)
    return out


def recall(found, truth):
    return sum(len(set(f) & t) for f, t in zip(found, truth)) / (K * len(truth))


def run_driver(binary, args):
    out = subprocess.run([binary] + args, check=True, capture_output=True, text=True).stdout
    return {line.split()[0]: float(line.split()[1]) for line in out.splitlines()}


def exact_part(a, binary, tmp, x, q):
    nq = len(q)
    rows, queries, hits = (os.path.join(tmp, s) for s in ("x", "q_exact", "hits"))
    write_matrix(rows, x)
    write_matrix(queries, q)

    def numpy_top():
        for v in q:
            s = x @ v
            top = np.argpartition(-s, K)[:K]
            top[np.argsort(-s[top])]

    # The AVX2 line caps the engine's vector units: what a processor without AVX-512 gets.
    systems = {"korvel exact_scores": [], "korvel exact_scores (avx2)": ["avx2"],
               "numpy X@q + argpartition": numpy_top}
    try:
        import faiss
        faiss.omp_set_num_threads(1)
        index = faiss.IndexFlatIP(x.shape[1])
        index.add(x)
        systems["faiss IndexFlatIP"] = lambda: [index.search(v[None, :], K) for v in q]
    except ImportError:
        print("faiss not installed: skipped")
    # The systems take turns, one pass of all queries each per round: on a shared machine the
    # memory bandwidth a pass gets drifts over seconds, and the ratios compare neighbouring
    # passes.
    times = {name: [] for name in systems}
    for _ in range(a.reps):
        for name, fn in systems.items():
            if isinstance(fn, list):
                out = hits + "_".join(fn)
                times[name].append(run_driver(binary, ["exact", rows, queries, out, str(K), "1"] + fn)["exact"])
            else:
                times[name].append(median_time(fn, 1))
    ours_hits = np.frombuffer(open(hits, "rb").read(), dtype="<u4").reshape(nq, K)
    if open(hits + "avx2", "rb").read() != ours_hits.tobytes():
        print("  warning: the AVX2 and the widest kernels found different hits")
    truth = np.argsort(-(q.astype(np.float64) @ x.astype(np.float64).T), axis=1)[:, :K]
    agree = np.mean([len(set(a_) & set(b_)) / K for a_, b_ in zip(ours_hits, truth)])
    print(f"\nexact top-{K} over {len(x)} x {x.shape[1]}, {nq} queries, {a.reps} rounds (top-{K} "
          f"agreement with f64 brute force: {agree:.4f})")
    for name, t in times.items():
        print(f"  {name:28s} {nq / statistics.median(t):10.1f} QPS")
    for ours_name, label in (("korvel exact_scores", "korvel"), ("korvel exact_scores (avx2)", "korvel avx2")):
        ours = times[ours_name]
        for name, peer in (("numpy", "numpy X@q + argpartition"), ("faiss", "faiss IndexFlatIP")):
            if peer in times:
                ratios = [p / o for p, o in zip(times[peer], ours)]
                print(f"  ratio {label} / {name}: {statistics.median(ratios):.2f} (median of the rounds' "
                      f"ratios; range {min(ratios):.2f}..{max(ratios):.2f})")


def graph_file(a, x):
    digest = hashlib.sha1(x.tobytes()).hexdigest()[:16]
    path = os.path.join(a.cache, f"graph_{len(x)}_{x.shape[1]}_{digest}.kvg")
    if not os.path.exists(path):
        t = time.time()
        lists, medoid = enc.knn_graph(x, 32, "cosine", block=256)
        seen, stack = {medoid}, [medoid]
        while stack:
            for u in lists[stack.pop()]:
                if u not in seen:
                    seen.add(u)
                    stack.append(u)
        print(f"graph: {len(seen)} of {len(x)} points reachable from the medoid")
        os.makedirs(a.cache, exist_ok=True)
        with open(path + ".tmp", "wb") as f:
            f.write(enc.encode_graph("cosine", x, lists, medoid))
        os.replace(path + ".tmp", path)
        print(f"built the 32-NN graph in {time.time() - t:.0f} s")
    return path


def best_at_target(rows):
    """(ef, qps, recall) of the fastest setting reaching the target, else of the best recall."""
    ok = [r for r in rows if r[2] >= TARGET]
    return max(ok, key=lambda r: r[1]) if ok else max(rows, key=lambda r: r[2])


def beam_part(a, binary, tmp, x, q):
    nq = len(q)
    truth = cosine_truth(x, q)
    graph = graph_file(a, x)
    queries, hits = os.path.join(tmp, "q_beam"), os.path.join(tmp, "beam_hits")
    write_matrix(queries, q)
    efs = [int(e) for e in a.efs.split(",")]

    # Each system: a function timing one pass of all queries at every ef ({ef: seconds}), and
    # the recall at each ef.
    def korvel_pass():
        t = run_driver(binary, ["beam", graph, queries, hits, str(K), "1"] + [str(e) for e in efs])
        return {ef: t[f"beam_ef{ef}"] for ef in efs}

    korvel_pass()
    found = np.frombuffer(open(hits, "rb").read(), dtype="<u4").reshape(len(efs), nq, K)
    systems = {"korvel graph search": (korvel_pass, {ef: recall(found[i], truth) for i, ef in enumerate(efs)})}
    try:
        import hnswlib
        hnsw = hnswlib.Index(space="cosine", dim=x.shape[1])
        hnsw.init_index(max_elements=len(x), M=16, ef_construction=200, random_seed=a.seed)
        hnsw.add_items(x, np.arange(len(x)), num_threads=os.cpu_count())

        def hnsw_pass():
            out = {}
            for ef in efs:
                hnsw.set_ef(max(ef, K))
                out[ef] = median_time(lambda: hnsw.knn_query(q, k=K, num_threads=1), 1)
            return out

        recalls = {}
        for ef in efs:
            hnsw.set_ef(max(ef, K))
            recalls[ef] = recall(hnsw.knn_query(q, k=K, num_threads=1)[0], truth)
        systems["hnswlib M=16"] = (hnsw_pass, recalls)
    except ImportError:
        print("hnswlib not installed: skipped")
    try:
        from usearch.index import Index
        us = Index(ndim=x.shape[1], metric="cos", dtype="f32", connectivity=16)
        us.add(np.arange(len(x)), x, threads=os.cpu_count())

        def usearch_pass():
            out = {}
            for ef in efs:
                us.expansion_search = max(ef, K)
                out[ef] = median_time(lambda: us.search(q, K, threads=1), 1)
            return out

        recalls = {}
        for ef in efs:
            us.expansion_search = max(ef, K)
            recalls[ef] = recall(us.search(q, K, threads=1).keys, truth)
        systems["usearch connectivity=16"] = (usearch_pass, recalls)
    except ImportError:
        print("usearch not installed: skipped")

    # The systems take turns, one pass each per round (see exact_part).
    times = {name: {ef: [] for ef in efs} for name in systems}
    for _ in range(a.reps):
        for name, (one_pass, _recalls) in systems.items():
            for ef, t in one_pass().items():
                times[name][ef].append(t)

    print(f"\ngraph search, cosine, {len(x)} x {x.shape[1]}, {nq} queries, k={K}, {a.reps} rounds")
    rows = {}
    for name, (_pass, recalls) in systems.items():
        rows[name] = [(ef, nq / statistics.median(times[name][ef]), recalls[ef]) for ef in efs]
        print(f"  {name}")
        for ef, qps, r in rows[name]:
            print(f"    ef={ef:4d} {qps:10.1f} QPS  recall@{K} {r:.4f}")
    best = {name: best_at_target(r) for name, r in rows.items()}
    print(f"  at recall@{K} >= {TARGET}:")
    for name, (ef, qps, r) in best.items():
        print(f"    {name:28s} ef={ef:4d} {qps:10.1f} QPS  recall {r:.4f}")
    ours = times["korvel graph search"][best["korvel graph search"][0]]
    for name in best:
        if name != "korvel graph search":
            ratios = [p / o for p, o in zip(times[name][best[name][0]], ours)]
            print(f"  ratio korvel / {name.split()[0]}: {statistics.median(ratios):.2f} (median of the rounds' "
                  f"ratios; range {min(ratios):.2f}..{max(ratios):.2f})")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--binary", default=os.path.join(HERE, "..", "build", "cpp", "vector_kernel_bench"))
    p.add_argument("--rows", type=int, default=100_000)
    p.add_argument("--dim", type=int, default=128)
    p.add_argument("--exact-queries", type=int, default=100)
    p.add_argument("--beam-queries", type=int, default=1000)
    p.add_argument("--efs", default="10,16,24,32,48,64,96,128,192,256,384,512")
    p.add_argument("--reps", type=int, default=3)
    p.add_argument("--seed", type=int, default=7)
    p.add_argument("--cache", default=os.path.join(HERE, "..", "build", "bench-cache"))
    p.add_argument("--only", choices=["exact", "beam"])
    a = p.parse_args()
    for var in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
        if var in os.environ:
            print(f"note: {var} is set and slows NumPy; unset it in this command")
    if os.environ.get("OPENBLAS_NUM_THREADS") != "1":
        print("note: set OPENBLAS_NUM_THREADS=1 for a one-thread comparison")
    try:
        from threadpoolctl import threadpool_info
        for info in threadpool_info():
            print(f"BLAS: {info.get('internal_api')} {info.get('version')} {info.get('architecture')} "
                  f"threads={info.get('num_threads')}")
    except ImportError:
        pass
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    x, q = make_data(a.rows, a.dim, max(a.exact_queries, a.beam_queries), a.seed)
    with tempfile.TemporaryDirectory() as tmp:
        if a.only in (None, "exact"):
            exact_part(a, a.binary, tmp, x, q[:a.exact_queries])
        if a.only in (None, "beam"):
            beam_part(a, a.binary, tmp, x, q[:a.beam_queries])


if __name__ == "__main__":
    main()
