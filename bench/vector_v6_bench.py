"""Vector delta segments (.vg6) against their peers, same data, same run.

1. Build: one delta of N mutations (default 1,000,000, d = 128, two native-filter properties) at
   a 64 MiB budget (bench/vector_v6_bench.cpp), and once at 4 MiB (about the least a million
   rows allow: the sparse directories stay in memory), against faiss IndexFlatIP add + write_index of
   the same rows. Rows/s, MB/s of raw vectors, and the peak resident memory each adds (the
   builder's must stay near its budget whatever N is; faiss holds every row).
2. Query: exact top-10 (dot) with the filter cat = 'c1' (a quarter of the rows) over a delta of
   M rows (default 100,000) from its stored bytes: open (trailer, footer, every check), fetch and
   decode the posting and every page, score. Peers: NumPy over the same rows kept zstd-compressed
   (decompress, frombuffer, X @ q, mask, argpartition) and faiss IndexFlatIP search (with an ID
   selector for the filter). Goal: QPS ratio against NumPy >= 1.0.

Times are the calling thread's CPU seconds (the machine is shared), medians of --reps runs;
BLAS is pinned to one thread. Run the peers from a scratch virtualenv, e.g.
  /work/wt/benchvenv/bin/pip install numpy zstandard faiss-cpu
  /work/wt/benchvenv/bin/python bench/vector_v6_bench.py --binary build/rel/vector_v6_bench
"""
import argparse
import os

for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = "1"

import resource  # noqa: E402
import statistics  # noqa: E402
import struct  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

K = 10


def write_matrix(path, m):
    with open(path, "wb") as f:
        f.write(struct.pack("<II", *m.shape))
        f.write(np.ascontiguousarray(m, dtype="<f4").tobytes())


def median_time(fn, reps):
    times = []
    for _ in range(reps):
        t = time.thread_time()
        fn()
        times.append(time.thread_time() - t)
    return statistics.median(times)


def run_driver(binary, args):
    out = subprocess.run([binary] + args, check=True, capture_output=True, text=True).stdout
    return {line.split()[0]: float(line.split()[1]) for line in out.splitlines()}


FAISS_BUILD = r"""
import os, sys, time, resource, struct
os.environ["OMP_NUM_THREADS"] = "1"
import numpy as np, faiss
faiss.omp_set_num_threads(1)
path, out, reps = sys.argv[1], sys.argv[2], int(sys.argv[3])
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
times = []
for _ in range(reps):
    t = time.perf_counter()
    with open(path, "rb") as f:
        n, d = struct.unpack("<II", f.read(8))
        x = np.fromfile(f, dtype="<f4").reshape(n, d)
    index = faiss.IndexFlatIP(d)
    index.add(x)
    faiss.write_index(index, out)
    times.append(time.perf_counter() - t)
    del index, x
print(sorted(times)[len(times) // 2], resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
"""


def build_part(a, tmp):
    rng = np.random.default_rng(1)
    rows = os.path.join(tmp, "build_rows")
    with open(rows, "wb") as f:
        f.write(struct.pack("<II", a.build_rows, a.dim))
        for lo in range(0, a.build_rows, 100_000):
            n = min(100_000, a.build_rows - lo)
            f.write(rng.standard_normal((n, a.dim)).astype("<f4").tobytes())
    raw_mb = a.build_rows * a.dim * 4 / 1e6
    ours = run_driver(a.binary, ["build", rows, str(a.reps)])
    print(f"build of {a.build_rows} rows x {a.dim} (load {os.getloadavg()[0]:.1f})")
    print(f"  korvel vg6 builder (64 MiB)   {a.build_rows / ours['build_seconds']:12.0f} rows/s "
          f"{raw_mb / ours['build_seconds']:8.1f} MB/s  peak RSS added {ours['rss_added_kb'] / 1024:8.1f} MiB "
          f"(object {ours['object_bytes'] / 1e6:.1f} MB)")
    small = run_driver(a.binary, ["build", rows, "1", "4194304"])
    print(f"  korvel vg6 builder (4 MiB)    {a.build_rows / small['build_seconds']:12.0f} rows/s "
          f"{raw_mb / small['build_seconds']:8.1f} MB/s  peak RSS added {small['rss_added_kb'] / 1024:8.1f} MiB "
          f"(one run)")
    try:
        out = subprocess.run([sys.executable, "-c", FAISS_BUILD, rows, os.path.join(tmp, "faiss.index"), str(a.reps)],
                             check=True, capture_output=True, text=True).stdout.split()
        t, rss = float(out[0]), float(out[1])
        print(f"  faiss IndexFlatIP add+write   {a.build_rows / t:12.0f} rows/s {raw_mb / t:8.1f} MB/s  "
              f"peak RSS added {rss / 1024:8.1f} MiB")
        print(f"  ratio rows/s korvel / faiss: {t / ours['build_seconds']:.2f}; "
              f"RSS korvel / faiss: {ours['rss_added_kb'] / max(rss, 1):.3f}")
    except (subprocess.CalledProcessError, ImportError) as e:
        print(f"  faiss skipped: {e}")
    os.remove(rows)


def query_part(a, tmp):
    import zstandard
    rng = np.random.default_rng(2)
    x = rng.standard_normal((a.query_rows, a.dim)).astype(np.float32)
    q = rng.standard_normal((a.queries, a.dim)).astype(np.float32)
    rows, queries, hits = (os.path.join(tmp, s) for s in ("q_rows", "queries", "hits"))
    write_matrix(rows, x)
    write_matrix(queries, q)
    ours = run_driver(a.binary, ["query", rows, queries, str(K), str(a.reps), hits])["query_seconds"]
    pairs = np.frombuffer(open(hits, "rb").read(), dtype="<u4").reshape(a.queries, K, 2)
    ours_hits, ours_scores = pairs[:, :, 0], pairs[:, :, 1].view("<f4")
    mask = (np.arange(a.query_rows) % 4) == 1
    compressed = zstandard.ZstdCompressor(level=3).compress(x.tobytes())
    dctx = zstandard.ZstdDecompressor()

    def numpy_top():
        for v in q:
            xs = np.frombuffer(dctx.decompress(compressed), dtype=np.float32).reshape(a.query_rows, a.dim)
            s = xs @ v
            s[~mask] = -np.inf
            top = np.argpartition(-s, K)[:K]
            top[np.argsort(-s[top])]

    results = {"korvel vg6 open+decode+score": ours,
               "numpy zstd + X@q + argpartition": median_time(numpy_top, a.reps)}
    try:
        import faiss
        faiss.omp_set_num_threads(1)
        index = faiss.IndexFlatIP(a.dim)
        index.add(x)
        params = faiss.SearchParameters(sel=faiss.IDSelectorBatch(np.nonzero(mask)[0].astype("int64")))
        results["faiss IndexFlatIP + selector"] = median_time(
            lambda: [index.search(v[None, :], K, params=params) for v in q], a.reps)
    except ImportError:
        print("faiss not installed: skipped")
    exact = q.astype(np.float64) @ x.astype(np.float64).T
    exact[:, ~mask] = -np.inf
    truth = np.argsort(-exact, axis=1)[:, :K]
    agree = np.mean([len(set(o) & set(t)) / K for o, t in zip(ours_hits, truth)])
    # Every returned score is the f64 dot product summed one component after the other from
    # -0.0, rounded once to f32: the same bits.
    for qi in range(a.queries):
        rows = x[ours_hits[qi]].astype(np.float64)
        s = np.full(K, -0.0)
        for j in range(a.dim):
            s = s + rows[:, j] * np.float64(q[qi, j])
        assert np.array_equal(s.astype(np.float32).view("<u4"), ours_scores[qi].view("<u4")), qi
    print(f"\nexact filtered top-{K} over a {a.query_rows}-row delta x {a.dim}, {a.queries} queries "
          f"(agreement with f64 brute force {agree:.4f}, scores bit-equal to sequential f64 sums; "
          f"load {os.getloadavg()[0]:.1f})")
    for name, t in results.items():
        print(f"  {name:34s} {a.queries / t:10.1f} QPS")
    base = results["numpy zstd + X@q + argpartition"]
    print(f"  ratio QPS korvel / numpy: {base / ours:.2f}")
    if "faiss IndexFlatIP + selector" in results:
        print(f"  ratio QPS korvel / faiss: {results['faiss IndexFlatIP + selector'] / ours:.2f}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", default="build/rel/vector_v6_bench")
    p.add_argument("--build-rows", type=int, default=1_000_000)
    p.add_argument("--query-rows", type=int, default=100_000)
    p.add_argument("--queries", type=int, default=100)
    p.add_argument("--dim", type=int, default=128)
    p.add_argument("--reps", type=int, default=3)
    p.add_argument("--skip-build", action="store_true")
    a = p.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        if not a.skip_build:
            build_part(a, tmp)
        query_part(a, tmp)


if __name__ == "__main__":
    main()
