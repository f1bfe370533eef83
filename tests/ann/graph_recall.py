"""Beam search over graphs written by the test encoder (exact 32-NN plus reverse edges, entered
at the medoid) against exact brute force in NumPy: recall@10 at ef = 200 on random and on
clustered data, the filtered search keeping exactly the admitted points among the L nearest,
and dot-mips giving the brute-force dot-product top k. Usage: graph_recall.py DRIVER [SEED]."""
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vector_graph_encoder as enc  # noqa: E402
import vector_reference as ref  # noqa: E402

K, EF = 10, 200


def read_hits(buf, at):
    (n,) = struct.unpack_from("<I", buf, at)
    at += 4
    hits = []
    for _ in range(n):
        ordinal = enc.ordinal_of(buf[at:at + 16])
        (score,) = struct.unpack_from("<f", buf, at + 16)
        hits.append((ordinal, score))
        at += 20
    return hits, at


def run(driver, tmp, graph, queries, k, ef, filt=None):
    gpath, qpath, opath = (os.path.join(tmp, x) for x in ("graph", "queries", "out"))
    open(gpath, "wb").write(graph)
    open(qpath, "wb").write(struct.pack("<II", *queries.shape) + queries.astype("<f4").tobytes())
    args = [driver, "search", gpath, qpath, opath, str(k), str(ef)] + (list(filt) if filt else [])
    subprocess.run(args, check=True)
    buf = open(opath, "rb").read()
    at, out = 0, []
    for _ in range(len(queries)):
        top, at = read_hits(buf, at)
        whole, at = read_hits(buf, at)
        filtered = None
        if filt:
            answered, allowed = struct.unpack_from("<IQ", buf, at)
            hits, at = read_hits(buf, at + 12)
            filtered = (answered, allowed, hits)
        out.append((top, whole, filtered))
    return out


def brute_force(rows, queries, metric, k):
    x, q = rows.astype(np.float64), queries.astype(np.float64)
    if metric == "cosine":
        s = (q @ x.T) / np.outer(np.linalg.norm(q, axis=1), np.linalg.norm(x, axis=1))
        return np.argsort(-s, axis=1, kind="stable")[:, :k]
    if metric == "dot":
        return np.argsort(-(q @ x.T), axis=1, kind="stable")[:, :k]
    d = ((q[:, None, :] - x[None, :, :]) ** 2).sum(axis=2)
    return np.argsort(d, axis=1, kind="stable")[:, :k]


def check_recall(name, driver, tmp, rng, rows, queries, metric, failures):
    n = len(rows)
    lists, medoid = enc.knn_graph(rows, 32, metric)
    members = np.flatnonzero(rng.random(n) < 0.3)
    words = np.zeros((n + 63) // 64, dtype=np.uint64)
    for o in members:
        words[o // 64] |= np.uint64(1) << np.uint64(o % 64)
    filters = {"tag": {"s:a": ("sparse", members.tolist()), "s:b": ("dense", words.tolist())}}
    graph = enc.encode_graph(metric, rows, lists, medoid, filters=filters)
    results = run(driver, tmp, graph, queries, K, EF, ("tag", "a"))
    truth = brute_force(rows, queries, metric, K)
    found = sum(len(set(o for o, _ in top) & set(truth[i].tolist()))
                for i, (top, _, _) in enumerate(results))
    recall = found / (K * len(queries))
    print(f"{name}: recall@{K} at ef={EF} is {recall:.4f}")
    if recall < 0.95:
        failures.append(f"{name}: recall {recall:.4f} below 0.95")
    admitted = set(members.tolist())
    for i, (_, whole, (answered, allowed, hits)) in enumerate(results):
        want = [h for h in whole if h[0] in admitted][:K]
        if not answered or allowed != len(admitted) or hits != want:
            failures.append(f"{name}: filtered search of query {i} gave {hits[:3]}..., "
                            f"allowed {allowed}; want {want[:3]}..., {len(admitted)}")
            break


def main():
    driver = sys.argv[1]
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else int.from_bytes(os.urandom(4), "little")
    print(f"seed {seed}", flush=True)
    rng = np.random.default_rng(seed)
    failures = []
    n, dim = 2000, 32
    with tempfile.TemporaryDirectory() as tmp:
        rows = rng.standard_normal((n, dim)).astype(np.float32)
        queries = rng.standard_normal((100, dim)).astype(np.float32)
        check_recall("random cosine", driver, tmp, rng, rows, queries, "cosine", failures)

        # Centres close enough that the 32-NN graph stays one component: no search crosses
        # between the parts of a split graph.
        centres = rng.standard_normal((20, dim)) * 0.8
        pick = rng.integers(0, 20, n)
        rows = (centres[pick] + rng.standard_normal((n, dim))).astype(np.float32)
        qpick = rng.integers(0, 20, 100)
        queries = (centres[qpick] + rng.standard_normal((100, dim))).astype(np.float32)
        check_recall("clustered euclidean", driver, tmp, rng, rows, queries, "euclidean", failures)
        check_recall("clustered cosine", driver, tmp, rng, rows, queries, "cosine", failures)

        # dot-mips with a list as large as the graph: every reachable point is measured, so
        # the top k is the brute-force dot-product top k.
        m = 400
        rows = (rng.standard_normal((m, 16)) * rng.uniform(0.2, 3.0, (m, 1))).astype(np.float32)
        queries = rng.standard_normal((50, 16)).astype(np.float32)
        lists, medoid = enc.knn_graph(enc.mips_extend(rows), 32, "cosine")
        graph = enc.encode_graph("dot-mips", rows, lists, medoid)
        results = run(driver, tmp, graph, queries, K, m)
        truth = brute_force(rows, queries, "dot", K)
        for i, (top, _, _) in enumerate(results):
            got = [o for o, _ in top]
            if got != truth[i].tolist() or any(
                    np.float32(ref.exact_score(1, rows[o], queries[i])) != np.float32(s)
                    for o, s in top):
                failures.append(f"dot-mips query {i}: got {got}, want {truth[i].tolist()}")
                break
    for f in failures:
        print(f)
    checks = 4
    print(f"{max(0, checks - len(failures))} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
