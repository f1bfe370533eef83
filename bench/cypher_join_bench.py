"""Counting joins through Cypher against peers on the same graph, in one run.

The power-law graph of the expand benchmark (knows_graph.py: 100,000 :Person nodes, 1,000,000
:KNOWS edges, fixed seed), loaded into a file:// namespace and flushed, and into the peers, all in
this one process. Measured as medians of warm repetitions:
  - the 2-hop and 3-hop counts from the same sampled start nodes with KORVEL_FACTORIZE=1, against
    the walker, sqlite3 and duckdb self-joins, kuzu (the same Cypher) and networkx loops;
  - the directed triangle count over the whole graph with KORVEL_WCOJ=1 and KORVEL_FACTORIZE=1,
    against sqlite3 and duckdb three-way self-joins, kuzu, networkx set intersections, and the
    walker on a 100,000-edge subgraph (its ratio is scaled by the edge counts).
Goals: every count at most 1.0x the fastest peer; the triangles at least 10x faster than the
walker; the hop counts never slower than the walker.

Run by hand with the peers installed (sqlite3 ships with Python):
  PYTHONPATH=<dir holding the korvel package> python bench/cypher_join_bench.py
  python bench/cypher_join_bench.py --nodes 10000 --edges 100000 --reps 3   # a quick run
"""
import argparse
import os
import shutil
import sqlite3
import tempfile

import korvel

from knows_graph import load_korvel, power_law_pairs, sampled_starts, timed


_CLIENTS = {}


def switched_client(uri, **switches):
    """A client of `uri` opened with the query switches set: a client reads them when it opens."""
    key = (uri, tuple(sorted(switches.items())))
    if key not in _CLIENTS:
        saved = {k: os.environ.get(k) for k in switches}
        os.environ.update(switches)
        try:
            _CLIENTS[key] = korvel.Client(uri)
        finally:
            for k, v in saved.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v
    return _CLIENTS[key]


def cypher_count(uri, query, params, **switches):
    return switched_client(uri, **switches).cypher(query, params).first()["c"]


HOP2 = "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) WHERE a.name IN $names RETURN count(*) AS c"
HOP3 = ("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:KNOWS]->(d:Person) "
        "WHERE a.name IN $names RETURN count(*) AS c")
TRIANGLES = "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:KNOWS]->(a) RETURN count(*) AS c"


def sql_peers(pairs, starts, starts3, edge_csv):
    """(name, {query: fn}) for sqlite3 and, when installed, duckdb, over the same edge table."""
    marks = ",".join(str(s) for s in starts)
    marks3 = ",".join(str(s) for s in starts3)
    queries = {
        "2-hop": f"SELECT count(*) FROM e e1 JOIN e e2 ON e1.dst = e2.src WHERE e1.src IN ({marks})",
        "3-hop": (f"SELECT count(*) FROM e e1 JOIN e e2 ON e1.dst = e2.src JOIN e e3 ON e2.dst = e3.src "
                  f"WHERE e1.src IN ({marks3})"),
        "triangles": ("SELECT count(*) FROM e e1 JOIN e e2 ON e1.dst = e2.src "
                      "JOIN e e3 ON e2.dst = e3.src AND e3.dst = e1.src"),
    }
    db = sqlite3.connect(":memory:")
    db.execute("CREATE TABLE e (src INTEGER, dst INTEGER)")
    db.executemany("INSERT INTO e VALUES (?, ?)", pairs)
    db.execute("CREATE INDEX e_src ON e (src, dst)")
    db.execute("CREATE INDEX e_dst ON e (dst, src)")
    peers = [("sqlite3", {k: (lambda q=q: db.execute(q).fetchone()[0]) for k, q in queries.items()})]
    try:
        import duckdb
        con = duckdb.connect()
        con.execute(f"CREATE TABLE e AS SELECT * FROM read_csv('{edge_csv}', header = false, "
                    "columns = {'src': 'BIGINT', 'dst': 'BIGINT'})")
        peers.append(("duckdb", {k: (lambda q=q: con.execute(q).fetchone()[0]) for k, q in queries.items()}))
    except ImportError:
        print("duckdb not installed: left out")
    return peers


def kuzu_peer(starts, starts3, work, node_csv, edge_csv):
    try:
        import kuzu
    except ImportError:
        print("kuzu not installed: left out")
        return None
    db = kuzu.Database(os.path.join(work, "kuzu"), buffer_pool_size=2 << 30)
    conn = kuzu.Connection(db)
    conn.execute("CREATE NODE TABLE Person(id INT64, name STRING, PRIMARY KEY (id))")
    conn.execute("CREATE REL TABLE KNOWS(FROM Person TO Person)")
    conn.execute(f"COPY Person FROM '{node_csv}'")
    conn.execute(f"COPY KNOWS FROM '{edge_csv}'")
    names = [f"p{s}" for s in starts]
    names3 = [f"p{s}" for s in starts3]

    def run(q, params=None):
        return conn.execute(q, params or {}).get_next()[0]

    return {"2-hop": lambda: run(HOP2, {"names": names}), "3-hop": lambda: run(HOP3, {"names": names3}),
            "triangles": lambda: run(TRIANGLES)}


def networkx_peer(pairs, starts, starts3):
    try:
        import networkx
    except ImportError:
        print("networkx not installed: left out")
        return None
    g = networkx.DiGraph()
    g.add_edges_from(pairs)
    succ = {n: set(g.successors(n)) for n in g.nodes}
    pred = {n: set(g.predecessors(n)) for n in g.nodes}

    def hops(depth, roots):
        total = 0
        for s in roots:
            frontier = [s]
            for _ in range(depth):
                frontier = [d for n in frontier for d in succ.get(n, ())]
            total += len(frontier)
        return total

    def triangles():
        return sum(len(succ[b] & pred[a]) for a in succ for b in succ[a])

    return {"2-hop": lambda: hops(2, starts), "3-hop": lambda: hops(3, starts3), "triangles": triangles}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=100_000)
    ap.add_argument("--edges", type=int, default=1_000_000)
    ap.add_argument("--starts", type=int, default=1_000)
    ap.add_argument("--starts3", type=int, default=100)
    ap.add_argument("--walker-edges", type=int, default=100_000)
    ap.add_argument("--reps", type=int, default=5)
    args = ap.parse_args()
    pairs = power_law_pairs(args.nodes, args.edges)
    starts = sampled_starts(args.nodes, args.starts)
    starts3 = starts[: args.starts3]
    # The walker's subgraph: every node, and the edges of the first sources up to the edge count.
    sub = pairs[: args.walker_edges]
    print(f"{args.nodes} nodes, {len(pairs)} edges; walker triangle subgraph of {len(sub)} edges; "
          f"load average {os.getloadavg()[0]:.1f}")

    work = tempfile.mkdtemp(prefix="korvel-join-bench-")
    try:
        client, small = f"file://{work}?ns=full", f"file://{work}?ns=sub"
        load_korvel(client, args.nodes, pairs)
        load_korvel(small, args.nodes, sub)
        names2 = {"names": [f"p{s}" for s in starts]}
        names3 = {"names": [f"p{s}" for s in starts3]}
        factor = {"KORVEL_FACTORIZE": "1", "KORVEL_WCOJ": "0"}
        walker = {"KORVEL_FACTORIZE": "0", "KORVEL_WCOJ": "0"}
        wcoj = {"KORVEL_FACTORIZE": "1", "KORVEL_WCOJ": "1"}
        ours = {
            "2-hop": lambda: cypher_count(client, HOP2, names2, **factor),
            "3-hop": lambda: cypher_count(client, HOP3, names3, **factor),
            "triangles": lambda: cypher_count(client, TRIANGLES, {}, **wcoj),
        }
        walkers = {
            "2-hop": lambda: cypher_count(client, HOP2, names2, **walker),
            "3-hop": lambda: cypher_count(client, HOP3, names3, **walker),
            "triangles": lambda: cypher_count(small, TRIANGLES, {}, **walker),
        }
        sub_triangles = lambda: cypher_count(small, TRIANGLES, {}, **wcoj)  # noqa: E731
        node_csv = os.path.join(work, "nodes.csv")
        edge_csv = os.path.join(work, "edges.csv")
        with open(node_csv, "w") as f:
            f.writelines(f"{n},p{n}\n" for n in range(args.nodes))
        with open(edge_csv, "w") as f:
            f.writelines(f"{s},{d}\n" for s, d in pairs)
        peers = sql_peers(pairs, starts, starts3, edge_csv)
        kz = kuzu_peer(starts, starts3, work, node_csv, edge_csv)
        if kz:
            peers.append(("kuzu", kz))
        nx = networkx_peer(pairs, starts, starts3)
        if nx:
            peers.append(("networkx", nx))

        for query in ("2-hop", "3-hop", "triangles"):
            t_ours, n_ours = timed(ours[query], args.reps)
            t_walk, n_walk = timed(walkers[query], args.reps)
            line = [f"{query}: korvel {t_ours * 1e3:.1f} ms ({n_ours})"]
            fastest = None
            for name, fns in peers:
                t, n = timed(fns[query], args.reps)
                if n != n_ours:
                    line.append(f"[{name} counts {n}]")
                line.append(f"{name} {t * 1e3:.1f} ms")
                fastest = t if fastest is None else min(fastest, t)
            if query == "triangles":
                t_sub, n_sub = timed(sub_triangles, args.reps)
                if n_sub != n_walk:
                    line.append(f"[walker subgraph counts {n_walk}, multi-way join {n_sub}]")
                # The walker ran on the subgraph: scale its time to the whole edge count.
                scaled = t_walk * len(pairs) / max(1, len(sub))
                line.append(f"walker {t_walk * 1e3:.1f} ms on {len(sub)} edges (scaled {scaled * 1e3:.0f} ms)")
                line.append(f"walker/korvel {scaled / t_ours:.1f}x (goal >= 10x)")
            else:
                if n_walk != n_ours:
                    line.append(f"[walker counts {n_walk}]")
                line.append(f"walker {t_walk * 1e3:.1f} ms; korvel/walker {t_ours / t_walk:.2f}x (goal <= 1.0x)")
            if fastest:
                line.append(f"korvel/fastest peer {t_ours / fastest:.2f}x (goal <= 1.0x)")
            print("; ".join(line))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
