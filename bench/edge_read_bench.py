"""Edge reads against sqlite3 on the same edges, in one run.

Writes N nodes' worth of edges of one type with power-law out-degrees to a file:// namespace
(committed and flushed into edge tables) and to a sqlite3 table indexed on (type, src), then
measures, as medians of several repetitions:
  - out_edges of random nodes from Python: warm (same client, second pass) and cold (a fresh
    process), against sqlite3's SELECT by (type, src);
  - two-hop expansion counts through the C++ snapshot API (build/cpp/edge_two_hop_bench) with
    the adjacency on and off, against sqlite3's self-join for the same counts;
  - scan_edge_type of the whole type against sqlite3's full SELECT ordered by (src, dst).

Run by hand (the full size takes long to load; --nodes/--edges give quick runs):
  PYTHONPATH=<dir holding the korvel package> python bench/edge_read_bench.py
  python bench/edge_read_bench.py --nodes 100000 --edges 1000000 --sample 2000
"""
import argparse
import os
import random
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

# Warm reads keep the tables' verified and decoded pages in the client's edge page cache; at the
# full size they take about 400 MiB, above the 256 MiB default budget.
EDGE_BUDGET_SET = "KORVEL_EDGE_STREAM_CACHE_BUDGET_MIB" in os.environ
os.environ.setdefault("KORVEL_EDGE_STREAM_CACHE_BUDGET_MIB", "1024")

import korvel  # noqa: E402  (after the budget is set)

HERE = os.path.dirname(os.path.abspath(__file__))
EDGE_TYPE = "LINKS"


def nid(n):
    return f"0190a8f0-0000-7000-8000-{n:012x}"


def power_law_edges(nodes, edges, rng):
    """Unique (src, dst) pairs; out-degrees follow a Pareto law scaled to the edge count."""
    weights = [rng.paretovariate(1.2) for _ in range(nodes)]
    scale = edges / sum(weights)
    out = []
    for src, w in enumerate(weights):
        degree = min(nodes, int(w * scale + rng.random()))
        if degree:
            for dst in rng.sample(range(nodes), degree):
                out.append((src, dst))
    return out


def timed(fn, reps, clock=time.perf_counter):
    times, result = [], None
    for _ in range(reps):
        start = clock()
        result = fn()
        times.append(clock() - start)
    return statistics.median(times), result


def timed_cpu(fn, reps):
    """timed, in this process's CPU time: on a crowded machine it leaves out the waits for a core."""
    return timed(fn, reps, time.process_time)


def load_korvel(uri, pairs, batch):
    client = korvel.Client(uri)
    for i, (s, d) in enumerate(pairs, 1):
        client.upsert_edge(EDGE_TYPE, nid(s), nid(d), {"w": i & 1023})
        if i % batch == 0:
            client.commit()
    client.flush()
    return client


def load_sqlite(path, pairs):
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE edges (type TEXT, src TEXT, dst TEXT, w INTEGER)")
    db.executemany("INSERT INTO edges VALUES (?, ?, ?, ?)",
                   ((EDGE_TYPE, nid(s), nid(d), i & 1023) for i, (s, d) in enumerate(pairs, 1)))
    db.execute("CREATE INDEX edges_type_src ON edges (type, src)")
    db.commit()
    return db


def cold_out_edges(uri, sample):
    code = (
        "import sys, time, korvel\n"
        "ids = sys.argv[2:]\n"
        "c = korvel.Client(sys.argv[1])\n"
        "t = time.perf_counter()\n"
        "n = sum(len(c.out_edges(%r, i)) for i in ids)\n"
        "print(time.perf_counter() - t, n)\n" % EDGE_TYPE
    )
    out = subprocess.run([sys.executable, "-c", code, uri, *sample], capture_output=True, text=True,
                         check=True)
    secs, n = out.stdout.split()
    return float(secs), int(n)


def two_hop_korvel(binary, uri, ids_file, adjacency, reps):
    # The default cache budgets: the adjacency of the full size (about 124 MiB) fits the share
    # the default 1 GiB total leaves it, but not once the larger edge page budget above takes
    # its part of that total; the two-hop runs touch few edge pages, so it is left out.
    env = dict(os.environ, KORVEL_ADJACENCY="1" if adjacency else "0")
    if not EDGE_BUDGET_SET:
        env.pop("KORVEL_EDGE_STREAM_CACHE_BUDGET_MIB", None)
    out = subprocess.run([binary, uri, EDGE_TYPE, ids_file, str(reps)], env=env, capture_output=True,
                         text=True, check=True)
    runs = [line.split() for line in out.stdout.splitlines()]
    # The first repetition builds the adjacency (or fills the range cache): warm runs follow.
    warm = runs[1:] or runs
    return (statistics.median(float(r[0]) for r in warm), int(runs[-1][1]), float(runs[0][0]),
            statistics.median(float(r[2]) for r in warm), int(runs[-1][3]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=1_000_000)
    ap.add_argument("--edges", type=int, default=10_000_000)
    ap.add_argument("--sample", type=int, default=10_000)
    ap.add_argument("--two-hop-sample", type=int, default=1_000)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--batch", type=int, default=200_000)
    ap.add_argument("--skip-scan", action="store_true",
                    help="leave out the whole-type scan (at the full size both sides hold every edge "
                         "as Python objects, several GiB)")
    ap.add_argument("--skip-out-edges", action="store_true")
    ap.add_argument("--work", help="directory kept between runs: loads once, later runs reuse it")
    ap.add_argument("--binary", default=os.path.join(HERE, "..", "build", "cpp", "edge_two_hop_bench"))
    args = ap.parse_args()
    rng = random.Random(7)
    print(f"edge page cache budget {os.environ['KORVEL_EDGE_STREAM_CACHE_BUDGET_MIB']} MiB; "
          f"load average {os.getloadavg()[0]:.1f}")

    if args.work:
        work = os.path.join(os.path.abspath(args.work), f"n{args.nodes}_e{args.edges}")
        os.makedirs(work, exist_ok=True)
    else:
        work = tempfile.mkdtemp(prefix="edge_read_bench_")
    uri = f"file://{work}?ns=bench"
    t = time.perf_counter()
    pairs = power_law_edges(args.nodes, args.edges, rng)
    print(f"generated {len(pairs)} edges over {args.nodes} nodes in {time.perf_counter() - t:.1f}s")
    loaded = os.path.join(work, "loaded")
    if os.path.exists(loaded):
        client = korvel.Client(uri)
        db = sqlite3.connect(os.path.join(work, "edges.sqlite"))
        print(f"reusing the data loaded in {work}")
    else:
        t = time.perf_counter()
        client = load_korvel(uri, pairs, args.batch)
        print(f"korvel load + flush: {time.perf_counter() - t:.1f}s")
        t = time.perf_counter()
        db = load_sqlite(os.path.join(work, "edges.sqlite"), pairs)
        print(f"sqlite3 load + index: {time.perf_counter() - t:.1f}s")
        open(loaded, "w").close()

    sample = [nid(rng.randrange(args.nodes)) for _ in range(args.sample)]
    query = "SELECT src, dst, w FROM edges WHERE type = ? AND src = ? ORDER BY dst"

    def korvel_pass():
        return sum(len(client.out_edges(EDGE_TYPE, i)) for i in sample)

    def sqlite_pass():
        return sum(len(db.execute(query, (EDGE_TYPE, i)).fetchall()) for i in sample)

    if not args.skip_out_edges:
        korvel_pass()  # warm the caches
        k_warm, k_n = timed(korvel_pass, args.reps)
        s_warm, s_n = timed(sqlite_pass, args.reps)
        assert k_n == s_n, (k_n, s_n)
        cold = [cold_out_edges(uri, sample) for _ in range(max(1, args.reps // 2))]
        k_cold = statistics.median(c[0] for c in cold)
        assert cold[0][1] == s_n
        print(f"out_edges x{len(sample)} ({s_n} edges): korvel warm {k_warm * 1e3:.1f} ms, "
              f"cold {k_cold * 1e3:.1f} ms; sqlite3 {s_warm * 1e3:.1f} ms; "
              f"warm ratio korvel/sqlite3 {k_warm / s_warm:.2f}x")

    def scan_korvel():
        return len(client.scan_edge_type(EDGE_TYPE))

    def scan_sqlite():
        return len(db.execute("SELECT src, dst, w FROM edges WHERE type = ? ORDER BY src, dst",
                              (EDGE_TYPE,)).fetchall())

    if not args.skip_scan:
        scan_reps = max(1, args.reps // 2)
        k_scan, k_rows = timed(scan_korvel, scan_reps)
        s_scan, s_rows = timed(scan_sqlite, scan_reps)
        assert k_rows == s_rows == len(pairs)
        print(f"scan_edge_type ({k_rows} edges): korvel {k_scan:.2f} s, sqlite3 {s_scan:.2f} s, "
              f"ratio {k_scan / s_scan:.2f}x")

    del client  # the two-hop runs open their own writer session on the namespace
    hop_ids = sample[: args.two_hop_sample]
    ids_file = os.path.join(work, "ids.txt")
    with open(ids_file, "w") as f:
        f.write("\n".join(hop_ids) + "\n")
    join = ("SELECT COUNT(*) FROM edges e1 JOIN edges e2 ON e2.type = e1.type AND e2.src = e1.dst "
            "WHERE e1.type = ? AND e1.src = ?")
    def join_pass():
        return sum(db.execute(join, (EDGE_TYPE, i)).fetchone()[0] for i in hop_ids)

    s_hop, s_count = timed(join_pass, args.reps)
    s_cpu, _ = timed_cpu(join_pass, args.reps)
    binary = os.path.abspath(args.binary)
    adj, adj_count, adj_first, adj_cpu, adj_bytes = two_hop_korvel(binary, uri, ids_file, True, args.reps + 1)
    sst, sst_count, _, sst_cpu, _ = two_hop_korvel(binary, uri, ids_file, False, args.reps + 1)
    assert adj_count == sst_count == s_count, (adj_count, sst_count, s_count)
    print(f"two-hop counts x{len(hop_ids)} ({s_count} paths): sqlite3 self-join {s_hop * 1e3:.1f} ms; "
          f"korvel adjacency {adj * 1e3:.1f} ms (first run with build {adj_first * 1e3:.1f} ms), "
          f"edge tables {sst * 1e3:.1f} ms; sqlite3/adjacency {s_hop / adj:.1f}x, "
          f"sqlite3/tables {s_hop / sst:.2f}x; adjacency cached {adj_bytes / (1 << 20):.1f} MiB")
    print(f"  CPU time: sqlite3 {s_cpu * 1e3:.1f} ms, adjacency {adj_cpu * 1e3:.1f} ms, tables "
          f"{sst_cpu * 1e3:.1f} ms; sqlite3/adjacency {s_cpu / max(adj_cpu, 1e-6):.1f}x, "
          f"sqlite3/tables {s_cpu / max(sst_cpu, 1e-6):.2f}x")
    print(f"load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
