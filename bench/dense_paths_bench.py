"""Hop counts, triangles and shortest paths through Cypher against kuzu, duckdb and sqlite3 on one
social-graph shape, in one run.

The graph: --nodes :Person nodes and about --degree :KNOWS edges per node (no self loops, no
repeats), half of each node's edges inside its community of 64 neighbouring ids (so triangles
exist, as in a social graph), half to uniform targets; fixed seed. Every system runs in a process
of its own, pinned to the same cores (--cores), loads the same rows and answers:
  - 2-hop: count(*) of (a)->(b)->(c) from --starts sampled start nodes;
  - 3-hop: the same with three hops from the first --starts3 of them;
  - triangles: count(*) of the directed cycles (a)->(b)->(c)->(a) over the whole graph;
  - shortest: the length of a shortest directed path (at most 8 hops) between each of --pairs
    sampled pairs, one query per pair (the median of the per-pair times is printed).
Korvel runs twice on the same flushed files: as built ("korvel"), and with its in-memory node
positions switched off (KORVEL_DENSE_GRAPH_BUDGET_MIB=0, "korvel-before": the reads every query
made before them), that one under a 2 GiB query memory budget so a runaway search is refused
rather than let grow. Medians of warm runs (one unmeasured run first, printed as "first": for
korvel it builds the positions), the peak resident memory of the process over the queries (its
high-water mark reset after loading), and the ratios to the fastest peer are printed.

Run by hand with the peers in the scratch venv (sqlite3 ships with Python):
  PYTHONPATH=<dir holding korvel> python bench/dense_paths_bench.py
  python bench/dense_paths_bench.py --nodes 100000 --reps 3   # a quick run
  python bench/dense_paths_bench.py --queries 2-hop,3-hop      # leaves out the long ones
"""
import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SEED = 79
COMMUNITY = 64
QUERIES = ("2-hop", "3-hop", "triangles", "shortest")

K_HOP2 = "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) WHERE a.name IN $names RETURN count(*) AS c"
K_HOP3 = ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:KNOWS]->(d:Person) "
          "WHERE a.name IN $names RETURN count(*) AS c")
K_TRIANGLES = "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:KNOWS]->(a) RETURN count(*) AS c"
K_SHORTEST = ("MATCH (a:Person {name: $a}), (b:Person {name: $b}) "
              "MATCH p = shortestPath((a)-[:KNOWS*..8]->(b)) RETURN length(p) AS c")
KUZU_SHORTEST = ("MATCH p = (a:Person)-[:KNOWS* SHORTEST 1..8]->(b:Person) WHERE a.name = $a AND b.name = $b "
                 "RETURN length(p) AS c")
SQL = {
    "2-hop": "SELECT count(*) FROM e e1 JOIN e e2 ON e1.dst = e2.src WHERE e1.src IN ({starts})",
    "3-hop": ("SELECT count(*) FROM e e1 JOIN e e2 ON e1.dst = e2.src JOIN e e3 ON e2.dst = e3.src "
              "WHERE e1.src IN ({starts3})"),
    "triangles": ("SELECT count(*) FROM e e1 JOIN e e2 ON e1.dst = e2.src "
                  "JOIN e e3 ON e2.dst = e3.src AND e3.dst = e1.src"),
    # Breadth first by levels: a node enters once, at its first depth.
    "shortest": ("WITH RECURSIVE r(n, d) AS (SELECT {a}, 0 UNION SELECT e.dst, r.d + 1 FROM r JOIN e ON e.src = r.n "
                 "WHERE r.d < 8 AND r.n <> {b}) SELECT min(d) FROM r WHERE n = {b}"),
}


def social_pairs(nodes, degree, seed=SEED):
    rng = random.Random(seed)
    out = set()
    for src in range(nodes):
        base = src - src % COMMUNITY
        for k in range(max(1, int(rng.expovariate(1 / degree) + 0.5))):
            dst = base + rng.randrange(COMMUNITY) if k % 2 == 0 else rng.randrange(nodes)
            if dst != src and dst < nodes:
                out.add((src, dst))
    return sorted(out)


def peak_reset():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def peak_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def measure(fns, reps, only=QUERIES):
    """{query: [median s, first s, answer, peak MiB]} over warm runs of the queries in `only`; a
    failure is reported."""
    out = {}
    for name, fn in fns.items():
        if name not in only:
            continue
        peak_reset()
        try:
            start = time.perf_counter()
            answer = fn()
            first = time.perf_counter() - start
            times = []
            for _ in range(reps if first < 30 else 0):
                start = time.perf_counter()
                answer = fn()
                times.append(time.perf_counter() - start)
            out[name] = [statistics.median(times) if times else first, first, answer, peak_mib()]
        except Exception as e:  # a refused or failed query is part of the report
            out[name] = [None, None, f"{type(e).__name__}: {str(e)[:80]}", peak_mib()]
    return out


def per_pair(run, pairs):
    """One query per pair: the answers, timed together; the caller divides by the pair count."""
    return lambda: [run(a, b) for a, b in pairs]


def role_korvel(work, spec, reps, skip, only):
    import korvel
    client = korvel.Client(f"file://{work}/korvel?ns=g")
    names = {"names": [f"p{s}" for s in spec["starts"]]}
    names3 = {"names": [f"p{s}" for s in spec["starts3"]]}

    def count(q, params=None):
        return client.cypher(q, params or {}).first()["c"]

    def shortest(a, b):
        row = client.cypher(K_SHORTEST, {"a": f"p{a}", "b": f"p{b}"}).first()
        return row["c"] if row else None

    fns = {"2-hop": lambda: count(K_HOP2, names), "3-hop": lambda: count(K_HOP3, names3),
           "triangles": lambda: count(K_TRIANGLES), "shortest": per_pair(shortest, spec["pairs"])}
    report = measure({q: fn for q, fn in fns.items() if q not in skip}, reps, only)
    report.update({q: [None, None, "not run (--before-skip)", float("nan")] for q in skip})
    return report


def role_sql(name, work, spec, reps, only):
    edges = os.path.join(work, "edges.csv")
    if name == "sqlite3":
        import sqlite3
        db = sqlite3.connect(":memory:")
        db.execute("CREATE TABLE e (src INTEGER, dst INTEGER)")
        with open(edges) as f:
            db.executemany("INSERT INTO e VALUES (?, ?)", (tuple(map(int, line.split(","))) for line in f))
        db.execute("CREATE INDEX e_src ON e (src, dst)")
        db.execute("CREATE INDEX e_dst ON e (dst, src)")
        run = lambda q: db.execute(q).fetchone()[0]  # noqa: E731
    else:
        import duckdb
        con = duckdb.connect()
        con.execute(f"CREATE TABLE e AS SELECT * FROM read_csv('{edges}', header = false, "
                    "columns = {'src': 'BIGINT', 'dst': 'BIGINT'})")
        run = lambda q: con.execute(q).fetchone()[0]  # noqa: E731
    starts = ",".join(map(str, spec["starts"]))
    starts3 = ",".join(map(str, spec["starts3"]))
    fns = {q: (lambda q=q: run(SQL[q].format(starts=starts, starts3=starts3))) for q in ("2-hop", "3-hop", "triangles")}
    fns["shortest"] = per_pair(lambda a, b: run(SQL["shortest"].format(a=a, b=b)), spec["pairs"])
    return measure(fns, reps, only)


def role_kuzu(work, spec, reps, only):
    import kuzu
    db = kuzu.Database(os.path.join(work, "kuzu"), buffer_pool_size=4 << 30)
    conn = kuzu.Connection(db)
    conn.execute("CREATE NODE TABLE Person(id INT64, name STRING, PRIMARY KEY (id))")
    conn.execute("CREATE REL TABLE KNOWS(FROM Person TO Person)")
    conn.execute(f"COPY Person FROM '{os.path.join(work, 'nodes.csv')}'")
    conn.execute(f"COPY KNOWS FROM '{os.path.join(work, 'edges.csv')}'")
    names = [f"p{s}" for s in spec["starts"]]
    names3 = [f"p{s}" for s in spec["starts3"]]

    def run(q, params=None):
        r = conn.execute(q, params or {})
        return r.get_next()[0] if r.has_next() else None

    return measure({"2-hop": lambda: run(K_HOP2, {"names": names}), "3-hop": lambda: run(K_HOP3, {"names": names3}),
                    "triangles": lambda: run(K_TRIANGLES),
                    "shortest": per_pair(lambda a, b: run(KUZU_SHORTEST, {"a": f"p{a}", "b": f"p{b}"}), spec["pairs"])},
                   reps, only)


def child(role, work, reps, cores, skip, only):
    os.sched_setaffinity(0, cores)
    with open(os.path.join(work, "spec.json")) as f:
        spec = json.load(f)
    if role.startswith("korvel"):
        report = role_korvel(work, spec, reps, skip if role == "korvel-before" else [], only)
    elif role == "kuzu":
        report = role_kuzu(work, spec, reps, only)
    else:
        report = role_sql(role, work, spec, reps, only)
    print(json.dumps(report))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=1_000_000)
    ap.add_argument("--degree", type=float, default=10.0)
    ap.add_argument("--starts", type=int, default=1000)
    ap.add_argument("--starts3", type=int, default=100)
    ap.add_argument("--pairs", type=int, default=10)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--cores", default="4-7", help="the cores every system is pinned to")
    ap.add_argument("--peers-python", default="/work/wt/benchvenv/bin/python")
    ap.add_argument("--timeout", type=float, default=1800.0, help="seconds one system may take")
    ap.add_argument("--before-skip", default="", help="queries korvel-before leaves out (comma-separated): "
                    "its triangle count takes hours on a million nodes")
    ap.add_argument("--queries", default=",".join(QUERIES),
                    help="the queries every system runs (comma-separated, of " + ", ".join(QUERIES) + ")")
    ap.add_argument("--systems", default="korvel,korvel-before,kuzu,duckdb,sqlite3",
                    help="the systems to run (comma-separated)")
    ap.add_argument("--role")
    ap.add_argument("--work")
    args = ap.parse_args()
    lo, _, hi = args.cores.partition("-")
    cores = set(range(int(lo), int(hi or lo) + 1))
    only = [q for q in args.queries.split(",") if q]
    unknown = [q for q in only if q not in QUERIES]
    if unknown:
        ap.error(f"unknown query {unknown[0]!r}: the queries are {', '.join(QUERIES)}")
    if args.role:
        return child(args.role, args.work, args.reps, cores, [q for q in args.before_skip.split(",") if q], only)

    pairs = social_pairs(args.nodes, args.degree)
    rng = random.Random(SEED + 1)
    starts = rng.sample(range(args.nodes), min(args.nodes, args.starts))
    spec = {"starts": starts, "starts3": starts[: args.starts3],
            "pairs": [rng.sample(range(args.nodes), 2) for _ in range(args.pairs)]}
    print(f"{args.nodes} nodes, {len(pairs)} edges ({len(pairs) / args.nodes:.1f} per node), cores {args.cores}, "
          f"load average {os.getloadavg()[0]:.1f}")
    work = tempfile.mkdtemp(prefix="korvel-dense-bench-")
    try:
        with open(os.path.join(work, "spec.json"), "w") as f:
            json.dump(spec, f)
        with open(os.path.join(work, "nodes.csv"), "w") as f:
            f.writelines(f"{n},p{n}\n" for n in range(args.nodes))
        with open(os.path.join(work, "edges.csv"), "w") as f:
            f.writelines(f"{s},{d}\n" for s, d in pairs)
        start = time.perf_counter()
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        from knows_graph import load_korvel
        load_korvel(f"file://{work}/korvel?ns=g", args.nodes, pairs)
        print(f"korvel loaded and flushed in {time.perf_counter() - start:.0f} s")
        del pairs
        systems = [("korvel", sys.executable, {}),
                   ("korvel-before", sys.executable,
                    {"KORVEL_DENSE_GRAPH_BUDGET_MIB": "0", "KORVEL_QUERY_MEMORY_BYTES": str(2 << 30)}),
                   ("kuzu", args.peers_python, {}), ("duckdb", args.peers_python, {}),
                   ("sqlite3", args.peers_python, {})]
        reports = {}
        for name, python, env in systems:
            if name not in args.systems.split(","):
                continue
            if not os.path.exists(python):
                print(f"{name}: no interpreter at {python}: left out")
                continue
            cmd = [python, os.path.abspath(__file__), "--role", name, "--work", work, "--reps", str(args.reps),
                   "--cores", args.cores, "--before-skip", args.before_skip, "--queries", args.queries]
            try:
                done = subprocess.run(cmd, capture_output=True, text=True, timeout=args.timeout,
                                      env={**os.environ, **env})
            except subprocess.TimeoutExpired:
                print(f"{name}: past {args.timeout:.0f} s: left out")
                continue
            if done.returncode != 0:
                print(f"{name}: failed: {(done.stderr.strip().splitlines() or ['?'])[-1]}")
                continue
            reports[name] = json.loads(done.stdout.strip().splitlines()[-1])
        for q in only:
            per = f" per pair ({args.pairs} pairs)" if q == "shortest" else ""
            print(f"{q}{per}:")
            peers = [reports[p][q][0] for p in ("kuzu", "duckdb", "sqlite3") if p in reports and reports[p][q][0]]
            fastest = min(peers) if peers else None
            for name, report in reports.items():
                median, first, answer, peak = report[q]
                if median is None:
                    print(f"  {name:14} {answer}; peak {peak:.0f} MiB")
                    continue
                scale = args.pairs if q == "shortest" else 1
                shown = answer if q != "shortest" else f"lengths {answer}"
                ratio = f"; /fastest peer {median / fastest:.2f}x" if fastest else ""
                print(f"  {name:14} {median / scale * 1e3:10.2f} ms (first {first / scale * 1e3:.1f} ms); "
                      f"peak {peak:.0f} MiB{ratio}; answer {shown}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
