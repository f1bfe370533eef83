"""Graph algorithms through Cypher against python-igraph on the same edges, in one run.

Two graphs with power-law degrees (endpoints drawn with Zipf-like weights; distinct pairs of ends,
as the store keeps one edge per type and pair; self-loops kept), each written to a Parquet file, loaded with Client.load_parquet_edges into a
fresh namespace, committed and flushed:
  - betweenness: --bt-nodes nodes and --bt-edges edges (default 10,000 and 200,000).
    `CALL algo.betweenness() YIELD score RETURN count(*)` against igraph's
    `Graph.betweenness(directed=True)` on the directed multigraph of the same edges;
  - Louvain: --lv-nodes nodes and --lv-edges edges (default 1,000,000 and 10,000,000).
    `CALL algo.louvain() YIELD community RETURN count(*)` against igraph's
    `community_multilevel()` on the undirected multigraph of the same edges. The modularity of
    both partitions (igraph's `modularity` of that undirected graph) is printed beside the times.
Each CALL is also run as `CALL algo.degree() ...`, whose computation is a single pass: its time
is the projection's, and the algorithm phase is reported as the CALL minus it. Times are medians
of --reps runs (default 3); ratios are korvel / igraph: the algorithm phase against igraph's
algorithm (goal <= 1.0), and the whole CALL against igraph's graph build plus algorithm.

igraph is a peer only: install python-igraph and numpy (and pyarrow) into a scratch venv and run
this script with that interpreter, with the korvel module importable (PYTHONPATH).

Usage: python bench/algo_bench.py [--reps R] [--small] [--only betweenness|louvain]
"""
import argparse
import os
import statistics
import tempfile
import time

korvel = None


def power_law_edges(np, nodes, edges, seed, exponent=0.8):
    """`edges` distinct (src, dst) pairs: the store keeps one edge per type and pair of ends, so
    both sides must see the same simple digraph (self-loops kept)."""
    rng = np.random.default_rng(seed)
    weights = 1.0 / np.arange(1, nodes + 1) ** exponent
    weights /= weights.sum()
    order = rng.permutation(nodes)  # hubs spread over the id space
    keys = np.zeros(0, dtype=np.int64)
    while len(keys) < edges:
        draw = 2 * (edges - len(keys)) + 1000
        src = order[rng.choice(nodes, size=draw, p=weights)].astype(np.int64)
        dst = order[rng.choice(nodes, size=draw, p=weights)].astype(np.int64)
        keys = np.unique(np.concatenate([keys, src * nodes + dst]))
    keys = rng.permutation(keys)[:edges]
    return keys // nodes, keys % nodes


def write_edges(np, path, src, dst):
    import pyarrow as pa
    import pyarrow.parquet as pq

    def ids(values):
        raw = np.zeros((len(values), 16), dtype=np.uint8)
        raw[:, :4] = np.frombuffer((0x0190A8F0).to_bytes(4, "big"), dtype=np.uint8)
        raw[:, 8:] = values.astype(">u8").view(np.uint8).reshape(-1, 8)
        return pa.FixedSizeBinaryArray.from_buffers(pa.binary(16), len(values), [None, pa.py_buffer(raw.tobytes())])

    schema = pa.schema([("src", pa.binary(16)), ("dst", pa.binary(16))])
    with pq.ParquetWriter(path, schema) as w:
        step = 1_000_000
        for start in range(0, len(src), step):
            w.write_table(pa.table([ids(src[start:start + step]), ids(dst[start:start + step])], schema=schema))


def load(path, work, name):
    c = korvel.Client(f"file://{work}?ns={name}")
    c.load_parquet_edges("E", path, commit_every=0)
    c.commit()
    c.flush()
    return c


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def median_of(reps, fn):
    fn()  # warm-up: caches and allocator, left out of the timings
    times, out = [], None
    for _ in range(reps):
        t, out = timed(fn)
        times.append(t)
    return statistics.median(times), out


def count(c, procedure, yielded):
    return lambda: c.cypher(f"CALL algo.{procedure}() YIELD {yielded} RETURN count(*) AS n").rows()[0]["n"]


def report(title, ours_call, ours_projection, peer_build, peer_algo, extra=""):
    ours_algo = max(ours_call - ours_projection, 0.0)
    print(f"{title}: korvel CALL {ours_call:.3f}s (projection ~{ours_projection:.3f}s, algorithm ~{ours_algo:.3f}s); "
          f"igraph build {peer_build:.3f}s, algorithm {peer_algo:.3f}s")
    print(f"  ratio algorithm korvel/igraph = {ours_algo / peer_algo:.2f} (goal <= 1.0); "
          f"end to end korvel/igraph = {ours_call / (peer_build + peer_algo):.2f}{extra}")


def prepared(np, ig, work, name, nodes, edges, seed, directed, reps):
    """The graph in a fresh namespace and in igraph; the projection time (the degree CALL) and
    igraph's build time."""
    src, dst = power_law_edges(np, nodes, edges, seed)
    path = os.path.join(work, f"{name}.parquet")
    write_edges(np, path, src, dst)
    c = load(path, work, name)
    projection, _ = median_of(reps, count(c, "degree", "degree"))
    build, g = median_of(reps, lambda: ig.Graph(n=nodes, edges=np.column_stack([src, dst]), directed=directed))
    return c, g, projection, build


def betweenness(np, ig, work, nodes, edges, reps):
    c, g, projection, build = prepared(np, ig, work, "bt", nodes, edges, 1, True, reps)
    ours, n = median_of(reps, count(c, "betweenness", "score"))
    peer, _ = median_of(reps, lambda: g.betweenness(directed=True))
    print(f"betweenness over {n} projected nodes, {edges} edges")
    report("betweenness", ours, projection, build, peer)


def louvain(np, ig, work, nodes, edges, reps):
    c, g, projection, build = prepared(np, ig, work, "lv", nodes, edges, 2, False, reps)
    ours, n = median_of(reps, count(c, "louvain", "community"))
    peer, clustering = median_of(reps, lambda: g.community_multilevel())
    # Our partition, outside the timings; node ids carry their number in the last 8 bytes.
    membership = [0] * nodes
    present = np.zeros(nodes, dtype=bool)
    for row in c.cypher("CALL algo.louvain() YIELD node_id, community RETURN node_id, community").rows():
        v = int(row["node_id"]["id"].replace("-", "")[16:], 16)
        membership[v] = row["community"]
        present[v] = True
    # Nodes without edges are not projected: each gets a community of its own.
    next_id = max(membership) + 1
    for v in np.flatnonzero(~present):
        membership[v] = next_id
        next_id += 1
    ours_q = g.modularity(membership)
    peer_q = g.modularity(clustering.membership)
    print(f"louvain over {n} projected nodes, {edges} edges")
    report("louvain", ours, projection, build, peer,
           extra=f"; modularity korvel {ours_q:.4f}, igraph {peer_q:.4f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--bt-nodes", type=int, default=10_000)
    ap.add_argument("--bt-edges", type=int, default=200_000)
    ap.add_argument("--lv-nodes", type=int, default=1_000_000)
    ap.add_argument("--lv-edges", type=int, default=10_000_000)
    ap.add_argument("--small", action="store_true", help="a tenth of every size")
    ap.add_argument("--only", choices=["betweenness", "louvain"])
    a = ap.parse_args()
    if a.small:
        a.bt_nodes, a.bt_edges, a.lv_nodes, a.lv_edges = (x // 10 for x in (a.bt_nodes, a.bt_edges, a.lv_nodes,
                                                                              a.lv_edges))
    import hashlib  # noqa: F401
    import igraph as ig
    import numpy as np
    import numpy.random  # noqa: F401

    # korvel last: loading it before the peers' modules (which pull in hashlib) crashes the
    # import of Python's own OpenSSL binding on some machines.
    global korvel
    import korvel as module
    korvel = module

    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores; medians of {a.reps} runs")
    with tempfile.TemporaryDirectory() as work:
        if a.only in (None, "betweenness"):
            betweenness(np, ig, work, a.bt_nodes, a.bt_edges, a.reps)
        if a.only in (None, "louvain"):
            louvain(np, ig, work, a.lv_nodes, a.lv_edges, a.reps)


if __name__ == "__main__":
    main()
