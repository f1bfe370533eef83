"""Relationship patterns through Client.cypher against sqlite3, duckdb, kuzu and networkx, in one run.

A power-law graph (knows_graph.py: --nodes :Person nodes with a `name`, about --edges :KNOWS edges)
is loaded into a flushed file:// namespace and into each peer; then, as medians of --reps warm
runs of each query:
  - a 2-hop count from 1,000 sampled start nodes;
  - a 3-hop count from 100;
  - RETURN DISTINCT b.name over *1..3 from 100 starts;
  - RETURN a.name, b.name LIMIT 100.
Peers: sqlite3 and duckdb (person and knows tables, knows indexed on src and dst; self-joins and a
recursive CTE), kuzu (the same Cypher), networkx (nested loops over successors, BFS with cutoff 3).
Korvel runs in a child process per KORVEL_ADJACENCY setting (1 is the measured one, 0 reported).
Each line prints the median seconds and the ratio to the fastest peer (goal: at most 1.0).

  PYTHONPATH=<korvel package dir> python bench/cypher_expand_bench.py [--peers-python PY]
  python bench/cypher_expand_bench.py --nodes 10000 --edges 100000     # a quick run
  python bench/cypher_expand_bench.py --no-peers                          # Korvel alone (ab_bench.py)
"""
import argparse
import json
import os
import sqlite3
import subprocess
import sys
import tempfile

from knows_graph import load_korvel, power_law_pairs, sampled_starts, timed


def samples_of(nodes):
    starts = sampled_starts(nodes)
    return {"two": [f"p{i}" for i in starts], "three": [f"p{i}" for i in starts[:100]]}


Q_TWO_HOP = "UNWIND $names AS s MATCH (a:Person {name: s})-[:KNOWS]->()-[:KNOWS]->(c) RETURN count(*) AS n"
Q_THREE_HOP = ("UNWIND $names AS s MATCH (a:Person {name: s})-[:KNOWS]->()-[:KNOWS]->()-[:KNOWS]->(c) "
               "RETURN count(*) AS n")
Q_DISTINCT = "UNWIND $names AS s MATCH (a:Person {name: s})-[:KNOWS*1..3]->(b) RETURN DISTINCT b.name AS name"
Q_LIMIT = "MATCH (a:Person)-[:KNOWS]->(b) RETURN a.name AS a, b.name AS b LIMIT 100"
QUERIES = [("2-hop count, 1000 starts", Q_TWO_HOP, "two"), ("3-hop count, 100 starts", Q_THREE_HOP, "three"),
           ("DISTINCT over *1..3, 100 starts", Q_DISTINCT, "three"), ("a.name, b.name LIMIT 100", Q_LIMIT, None)]


def size_of(result):
    return result if isinstance(result, int) else len(result)


def korvel_worker(uri, samples, reps):
    """In a child process: the four queries through Client.cypher; prints JSON results."""
    import korvel
    client = korvel.Client(uri)
    out = {}
    for label, query, sample in QUERIES:
        params = {"names": samples[sample]} if sample else None
        secs, rows = timed(lambda: client.cypher(query, params).rows(), reps)
        out[label] = [secs, rows[0]["n"] if "count" in query else len(rows)]
    print(json.dumps(out))


def sql_peer(db, placeholder):
    names = lambda k: ",".join(placeholder for _ in range(k))  # noqa: E731

    def two(ss):
        return db.execute(f"SELECT count(*) FROM person a JOIN knows k1 ON k1.src = a.id "
                          f"JOIN knows k2 ON k2.src = k1.dst WHERE a.name IN ({names(len(ss))})", ss).fetchone()[0]

    def three(ss):
        return db.execute(f"SELECT count(*) FROM person a JOIN knows k1 ON k1.src = a.id JOIN knows k2 "
                          f"ON k2.src = k1.dst JOIN knows k3 ON k3.src = k2.dst WHERE a.name IN ({names(len(ss))})",
                          ss).fetchone()[0]

    def distinct(ss):
        return db.execute(f"WITH RECURSIVE r(node, depth) AS (SELECT id, 0 FROM person WHERE name IN "
                          f"({names(len(ss))}) UNION SELECT k.dst, r.depth + 1 FROM r JOIN knows k ON k.src = r.node "
                          f"WHERE r.depth < 3) SELECT DISTINCT p.name FROM r JOIN person p ON p.id = r.node "
                          f"WHERE r.depth >= 1", ss).fetchall()

    def limit():
        return db.execute("SELECT a.name, b.name FROM knows k JOIN person a ON a.id = k.src "
                          "JOIN person b ON b.id = k.dst LIMIT 100").fetchall()
    return two, three, distinct, limit


def load_sql(db, n, pairs):
    db.execute("CREATE TABLE person (id INTEGER PRIMARY KEY, name TEXT)")
    db.execute("CREATE TABLE knows (src INTEGER, dst INTEGER)")
    db.executemany("INSERT INTO person VALUES (?, ?)", ((i, f"p{i}") for i in range(n)))
    db.executemany("INSERT INTO knows VALUES (?, ?)", pairs)
    db.execute("CREATE INDEX person_name ON person (name)")
    db.execute("CREATE INDEX knows_src ON knows (src)")
    db.execute("CREATE INDEX knows_dst ON knows (dst)")


PEERS = ("sqlite3", "duckdb", "kuzu", "networkx")


def run_peers(n, pairs, samples, reps, work, only):
    """The queries on the peer `only` (each peer runs in a process of its own, so that one that
    runs out of memory leaves the others' results)."""
    results = {}
    if only == "sqlite3":
        db = sqlite3.connect(":memory:")
        load_sql(db, n, pairs)
        db.commit()
        results["sqlite3"] = sql_peer(db, "?")
    # duckdb and kuzu load the same rows from files.
    with open(os.path.join(work, "p.csv"), "w") as f:
        f.writelines(f"{i},p{i}\n" for i in range(n))
    with open(os.path.join(work, "k.csv"), "w") as f:
        f.writelines(f"{s},{d}\n" for s, d in pairs)
    try:
        if only != "duckdb":
            raise ImportError("not this run")
        import duckdb
        ddb = duckdb.connect()
        ddb.execute("CREATE TABLE person (id BIGINT PRIMARY KEY, name VARCHAR)")
        ddb.execute("CREATE TABLE knows (src BIGINT, dst BIGINT)")
        ddb.execute(f"INSERT INTO person SELECT * FROM read_csv('{os.path.join(work, 'p.csv')}', header = false, "
                    "columns = {'id': 'BIGINT', 'name': 'VARCHAR'})")
        ddb.execute(f"INSERT INTO knows SELECT * FROM read_csv('{os.path.join(work, 'k.csv')}', header = false, "
                    "columns = {'src': 'BIGINT', 'dst': 'BIGINT'})")
        ddb.execute("CREATE INDEX knows_src ON knows (src)")
        ddb.execute("CREATE INDEX knows_dst ON knows (dst)")
        results["duckdb"] = sql_peer(ddb, "?")
    except ImportError as e:
        if only == "duckdb":
            print(f"duckdb skipped: {e}")
    try:
        if only != "kuzu":
            raise ImportError("not this run")
        import kuzu
        kdb = kuzu.Database(os.path.join(work, "kuzu"), buffer_pool_size=2 << 30)
        kc = kuzu.Connection(kdb)
        kc.execute("CREATE NODE TABLE Person(id INT64, name STRING, PRIMARY KEY (id))")
        kc.execute("CREATE REL TABLE KNOWS(FROM Person TO Person)")
        kc.execute(f"COPY Person FROM '{os.path.join(work, 'p.csv')}'")
        kc.execute(f"COPY KNOWS FROM '{os.path.join(work, 'k.csv')}'")

        def kq(q, ss=None):
            r = kc.execute(q, {"names": ss} if ss is not None else {})
            rows = []
            while r.has_next():
                rows.append(r.get_next())
            return rows
        results["kuzu"] = (lambda ss: kq(Q_TWO_HOP, ss)[0][0], lambda ss: kq(Q_THREE_HOP, ss)[0][0],
                           lambda ss: kq(Q_DISTINCT, ss), lambda: kq(Q_LIMIT))
    except ImportError as e:
        if only == "kuzu":
            print(f"kuzu skipped: {e}")
    try:
        if only != "networkx":
            raise ImportError("not this run")
        import networkx as nx
        g = nx.DiGraph()
        g.add_nodes_from(range(n))
        g.add_edges_from(pairs)
        names = {f"p{i}": i for i in range(n)}

        def hops(ss, k):
            total = 0
            for s in ss:
                frontier = [names[s]]
                for _ in range(k):
                    frontier = [t for f in frontier for t in g.successors(f)]
                total += len(frontier)
            return total

        def reach(ss):
            seen = set()
            for s in ss:
                lengths = nx.single_source_shortest_path_length(g, names[s], cutoff=3)
                seen.update(f"p{v}" for v, d in lengths.items() if d >= 1)
            # *1..3 also reaches the start again over a cycle
            for s in ss:
                if any(names[s] in g.successors(v) for v in nx.single_source_shortest_path_length(
                        g, names[s], cutoff=2)):
                    seen.add(s)
            return sorted(seen)

        def first_pairs():
            out = []
            for u, v in g.edges():
                out.append((f"p{u}", f"p{v}"))
                if len(out) == 100:
                    break
            return out
        results["networkx"] = (lambda ss: hops(ss, 2), lambda ss: hops(ss, 3), reach, first_pairs)
    except ImportError as e:
        if only == "networkx":
            print(f"networkx skipped: {e}")

    timings = {}
    for peer, (two, three, distinct, limit) in results.items():
        fns = [lambda: two(samples["two"]), lambda: three(samples["three"]),
               lambda: distinct(samples["three"]), limit]
        for (label, _, _), fn in zip(QUERIES, fns):
            try:
                secs, res = timed(fn, reps)
            except RuntimeError as e:  # a peer out of memory on one query still answers the others
                print(f"{peer} failed on {label}: {str(e)[:200]}")
                continue
            timings.setdefault(label, {})[peer] = (secs, size_of(res))
    return timings


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=100_000)
    ap.add_argument("--edges", type=int, default=1_000_000)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--peers-python", default="/work/notes/peers-venv/bin/python",
                    help="a Python with the peers installed (run apart: their libraries and korvel's clash)")
    ap.add_argument("--no-peers", action="store_true",
                    help="Korvel's lines alone (a comparison of two builds, as ab_bench.py runs)")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    ap.add_argument("--peer", help=argparse.SUPPRESS)
    ap.add_argument("--uri", help=argparse.SUPPRESS)
    args = ap.parse_args()
    pairs = power_law_pairs(args.nodes, args.edges)
    samples = samples_of(args.nodes)
    if args.worker == "korvel":
        korvel_worker(args.uri, samples, args.reps)
        return
    if args.worker == "peers":
        with tempfile.TemporaryDirectory() as work:
            print(json.dumps(run_peers(args.nodes, pairs, samples, args.reps, work, args.peer)))
        return
    print(f"{args.nodes} nodes, {len(pairs)} edges; load average {os.getloadavg()[0]:.1f}")
    common = ["--nodes", str(args.nodes), "--edges", str(args.edges), "--reps", str(args.reps)]
    with tempfile.TemporaryDirectory() as work:
        uri = f"file://{work}/korvel?ns=bench"
        load_korvel(uri, args.nodes, pairs)
        korvel_runs = {}
        for adjacency in ("1", "0"):
            env = dict(os.environ, KORVEL_ADJACENCY=adjacency)
            out = subprocess.run([sys.executable, __file__, *common, "--worker", "korvel", "--uri", uri], env=env,
                                 capture_output=True, text=True, check=True)
            korvel_runs[adjacency] = json.loads(out.stdout.strip().splitlines()[-1])
            for label, _, _ in QUERIES:
                secs, size = korvel_runs[adjacency][label]
                print(f"korvel, adjacency {adjacency}: {label}: {secs * 1e3:.1f} ms ({size})", flush=True)
    peers = {}
    for peer in () if args.no_peers else PEERS:
        out = subprocess.run([args.peers_python, __file__, *common, "--worker", "peers", "--peer", peer],
                             capture_output=True, text=True)
        lines = out.stdout.strip().splitlines()
        if out.returncode != 0 or not lines:
            print(f"{peer} failed (exit {out.returncode}): {out.stderr.strip()[-300:]}", flush=True)
            continue
        for line in lines[:-1]:
            print(line)
        for label, timing in json.loads(lines[-1]).items():
            peers.setdefault(label, {}).update(timing)
    print(f"load average {os.getloadavg()[0]:.1f}")
    for label, _, _ in QUERIES:
        if not peers.get(label):
            continue
        best_peer, (best, _) = min(peers[label].items(), key=lambda kv: kv[1][0])
        on, on_size = korvel_runs["1"][label]
        off, _ = korvel_runs["0"][label]
        others = ", ".join(f"{p} {t * 1e3:.1f} ms ({r})" for p, (t, r) in sorted(peers[label].items()))
        print(f"{label}: korvel {on * 1e3:.1f} ms ({on_size}), adjacency off {off * 1e3:.1f} ms; {others}; "
              f"ratio to fastest ({best_peer}) {on / best:.2f}x, off {off / best:.2f}x")


if __name__ == "__main__":
    main()
