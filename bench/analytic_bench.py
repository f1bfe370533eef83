"""Analytic Cypher reads (many rows each) against duckdb, kuzu and sqlite3 on the same rows.

Data, generated with a fixed seed into one Parquet file: N Person nodes (1,000,000 by default)
with name (text), age (integer 0..99), score (float), city (one of 8 texts) and active
(boolean). korvel loads it twice, into two namespaces on file stores, flushed: once with the
five properties declared (each given an index, which declares it with the type of its values,
so they are typed columns of the node tables), once undeclared (every property in the node's
overflow document). Every measurement runs each system in a fresh process pinned to the same
cores (--cores), the query warmed once, then timed --reps times; the medians are printed with the
peak RSS of the process and the ratios korvel / peer, and korvel's first (cold) run and the
median CPU time of a run (over all its threads) beside: later runs read the tables' decoded
columns from the client cache.

Note: the flushed node tables of both korvel stores carry no typed property columns (the flush
writes every property into the overflow document, declared or not), so the declared store
differs from the undeclared one only in its schema.

Queries (korvel's Cypher; kuzu runs the same Cypher, duckdb and sqlite3 the SQL beside it):
  group     MATCH (p:Person) WHERE p.age > 30 RETURN p.city AS city, count(*) AS n, avg(p.score) AS s
            SELECT city, count(*), avg(score) FROM person WHERE age > 30 GROUP BY city
  top10     MATCH (p:Person) RETURN p.name AS name, p.score AS score ORDER BY p.score DESC LIMIT 10
            SELECT name, score FROM person ORDER BY score DESC LIMIT 10
  expr      MATCH (p:Person) WHERE p.score * 2.0 + p.age > 120.0 AND p.city STARTS WITH 'P'
            RETURN count(*) AS n  (printed per row: the time over N)
            SELECT count(*) FROM person WHERE score * 2.0 + age > 120.0 AND city LIKE 'P%'
  filtered  MATCH (p:Person) WHERE p.name ENDS WITH '42' RETURN p.name AS name, p.age AS age,
            p.score AS score  (1% of the nodes survive; no index or scan term takes the filter)
            SELECT name, age, score FROM person WHERE name LIKE '%42'

Goals: group and top10 at most kuzu's time and 3x duckdb's with declared properties, 10x
duckdb's undeclared; expr at most 3x duckdb per row.

--before PATH runs korvel a second time from another build of the package (a directory holding
a `korvel` package, e.g. one made from main's module) and prints its times beside, with the
ratio after / before. --profile prints the top entries of `perf report` for each korvel query
(declared), when perf is installed.

Peers run in the scratch venv (--peers-python, default /work/wt/benchvenv/bin/python); a peer
that cannot be imported there is reported and skipped.

Usage: python bench/analytic_bench.py [--nodes N] [--reps R] [--cores LIST] [--dir D]
           [--peers-python PATH] [--before DIR] [--profile] [--keep] [--queries group,top10,...]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from peer_process import parse_cores, peak_rss

CITIES = ["Oslo", "Lima", "Pune", "Kyiv", "Perth", "Quito", "Accra", "Paris"]
SEED = 20261217
PROPERTIES = ["name", "age", "score", "city", "active"]

CYPHER = {
    "group": "MATCH (p:Person) WHERE p.age > 30 RETURN p.city AS city, count(*) AS n, avg(p.score) AS s",
    "top10": "MATCH (p:Person) RETURN p.name AS name, p.score AS score ORDER BY p.score DESC LIMIT 10",
    "expr": "MATCH (p:Person) WHERE p.score * 2.0 + p.age > 120.0 AND p.city STARTS WITH 'P' RETURN count(*) AS n",
    "filtered": "MATCH (p:Person) WHERE p.name ENDS WITH '42' RETURN p.name AS name, p.age AS age, p.score AS score",
}
SQL = {
    "group": "SELECT city, count(*), avg(score) FROM person WHERE age > 30 GROUP BY city",
    "top10": "SELECT name, score FROM person ORDER BY score DESC LIMIT 10",
    "expr": "SELECT count(*) FROM person WHERE score * 2.0 + age > 120.0 AND city LIKE 'P%'",
    "filtered": "SELECT name, age, score FROM person WHERE name LIKE '%42'",
}
QUERIES = list(CYPHER)


def make_data(path, n):
    import numpy as np
    import pyarrow as pa
    import pyarrow.parquet as pq

    rng = np.random.default_rng(SEED)
    ids = rng.integers(0, 2**63, size=(n, 2), dtype=np.int64).view(np.uint8).reshape(n, 16)
    table = pa.table({
        "node_id": pa.FixedSizeBinaryArray.from_buffers(pa.binary(16), n, [None, pa.py_buffer(ids.tobytes())]),
        "name": pa.array([f"person-{i}" for i in range(n)]),
        "age": pa.array(rng.integers(0, 100, n), pa.int64()),
        "score": pa.array(rng.random(n) * 100.0, pa.float64()),
        "city": pa.array(np.array(CITIES)[rng.integers(0, len(CITIES), n)]),
        "active": pa.array(rng.random(n) < 0.5),
    })
    pq.write_table(table, path, row_group_size=128 * 1024)




def timed(reps, run, first=None, cpu=None):
    t0 = time.perf_counter()
    run()  # warm: tables and caches read once
    if first is not None:
        first.append(time.perf_counter() - t0)
    times = []
    cpus = []
    for _ in range(reps):
        t0 = time.perf_counter()
        c0 = time.process_time()
        run()
        times.append(time.perf_counter() - t0)
        cpus.append(time.process_time() - c0)
    if cpu is not None:
        cpu.append(statistics.median(cpus))
    return statistics.median(times)


# --- children: one system and one query per process -------------------------------------------

def child_korvel_load(a):
    import korvel

    client = korvel.Client(f"file://{a.store}?ns=bench")
    if a.declared:
        # One node first, so that each index declares its property with the type of its values.
        client.cypher("CREATE (:Person {name: 'x', age: 1, score: 0.5, city: 'x', active: true})")
        for p in PROPERTIES:
            client.cypher(f"CREATE INDEX FOR (n:Person) ON (n.{p})")
        client.cypher("MATCH (n:Person {name: 'x'}) DELETE n")
    client.load_parquet_nodes("Person", a.data)
    client.commit()
    client.flush()
    return {}


def child_korvel(a):
    import korvel

    client = korvel.Client(f"file://{a.store}?ns=bench")
    query = CYPHER[a.query]
    rows = []

    def run():
        rows[:] = client.cypher(query).rows()

    first, cpu = [], []
    t = timed(a.reps, run, first, cpu)
    return {"time": t, "first": first[0], "cpu": cpu[0], "rss": peak_rss(), "rows": len(rows)}


def child_duckdb(a):
    import duckdb

    db = duckdb.connect(a.store, read_only=True)
    t = timed(a.reps, lambda: db.execute(SQL[a.query]).fetchall())
    return {"time": t, "rss": peak_rss()}


def child_sqlite(a):
    import sqlite3

    db = sqlite3.connect(a.store)
    t = timed(a.reps, lambda: db.execute(SQL[a.query]).fetchall())
    return {"time": t, "rss": peak_rss()}


def child_kuzu(a):
    import kuzu

    db = kuzu.Database(a.store, read_only=True)
    conn = kuzu.Connection(db)
    query = CYPHER[a.query]

    def run():
        r = conn.execute(query)
        while r.has_next():
            r.get_next()

    t = timed(a.reps, run)
    return {"time": t, "rss": peak_rss()}


def child_load_peer(a):
    if a.system == "duckdb":
        import duckdb

        db = duckdb.connect(a.store)
        db.execute("CREATE TABLE person AS SELECT name, age, score, city, active FROM read_parquet(?)", [a.data])
        db.execute("CHECKPOINT")
        db.close()
    elif a.system == "sqlite3":
        import sqlite3

        import pyarrow.parquet as pq

        db = sqlite3.connect(a.store)
        db.execute("CREATE TABLE person(name TEXT, age INTEGER, score REAL, city TEXT, active INTEGER)")
        t = pq.read_table(a.data, columns=PROPERTIES).to_pydict()
        db.executemany("INSERT INTO person VALUES (?, ?, ?, ?, ?)",
                       zip(t["name"], t["age"], t["score"], t["city"], t["active"]))
        db.commit()
        db.close()
    else:
        import kuzu

        db = kuzu.Database(a.store)
        conn = kuzu.Connection(db)
        conn.execute("CREATE NODE TABLE Person(name STRING, age INT64, score DOUBLE, city STRING, "
                     "active BOOLEAN, PRIMARY KEY(name))")
        conn.execute(f"COPY Person FROM (LOAD FROM '{a.data}' RETURN name, age, score, city, active)")
        conn.close()
        db.close()
    return {}


CHILDREN = {"korvel_load": child_korvel_load, "korvel": child_korvel, "duckdb": child_duckdb,
            "sqlite3": child_sqlite, "kuzu": child_kuzu, "load_peer": child_load_peer}


def child_main(argv):
    p = argparse.ArgumentParser()
    p.add_argument("--child")
    p.add_argument("--system", default="")
    p.add_argument("--store")
    p.add_argument("--data", default="")
    p.add_argument("--query", default="")
    p.add_argument("--reps", type=int, default=5)
    p.add_argument("--cores")
    p.add_argument("--declared", action="store_true")
    a = p.parse_args(argv)
    os.sched_setaffinity(0, parse_cores(a.cores))
    print(json.dumps(CHILDREN[a.child](a)))


# --- the parent ---------------------------------------------------------------------------------

def run_child(python, args, env=None, prefix=()):
    cmd = [*prefix, python, os.path.abspath(__file__), *args]
    done = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if done.returncode != 0:
        why = done.stderr.strip().splitlines()[-1] if done.stderr.strip() else "failed"
        return None, why
    return json.loads(done.stdout.strip().splitlines()[-1]), None


def main():
    if len(sys.argv) > 1 and sys.argv[1].startswith("--child"):
        return child_main(sys.argv[1:])
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--nodes", type=int, default=1_000_000)
    p.add_argument("--reps", type=int, default=5)
    p.add_argument("--cores", default="2-5")
    p.add_argument("--dir")
    p.add_argument("--peers-python", default="/work/wt/benchvenv/bin/python")
    p.add_argument("--before")
    p.add_argument("--profile", action="store_true")
    p.add_argument("--keep", action="store_true")
    p.add_argument("--queries", default=",".join(QUERIES), help="the queries to run, comma-separated")
    a = p.parse_args()
    queries = a.queries.split(",")
    unknown = [q for q in queries if q not in CYPHER]
    if unknown:
        sys.exit(f"unknown queries: {', '.join(unknown)} (known: {', '.join(QUERIES)})")

    root = a.dir or tempfile.mkdtemp(prefix="analytic-bench-")
    os.makedirs(root, exist_ok=True)
    data = os.path.join(root, "persons.parquet")
    if not os.path.exists(data):
        make_data(data, a.nodes)
    common = ["--cores", a.cores, "--data", data, "--reps", str(a.reps)]
    here = sys.executable
    stores = {"declared": os.path.join(root, "korvel-declared"), "undeclared": os.path.join(root, "korvel-undeclared")}
    for kind, store in stores.items():
        if os.path.exists(store):
            continue
        extra = ["--declared"] if kind == "declared" else []
        _, why = run_child(here, ["--child", "korvel_load", "--store", store, *common, *extra])
        if why:
            sys.exit(f"korvel load ({kind}) failed: {why}")
    peers = {}
    for system in ["duckdb", "kuzu", "sqlite3"]:
        store = os.path.join(root, f"peer-{system}")
        python = here if system == "sqlite3" else a.peers_python
        if not os.path.exists(store):
            _, why = run_child(python, ["--child", "load_peer", "--system", system, "--store", store, *common])
            if why:
                print(f"{system}: skipped ({why})")
                continue
        peers[system] = (python, store)

    print(f"{a.nodes} Person nodes, cores {a.cores}, medians of {a.reps}")
    for query in queries:
        results = {}
        for kind, store in stores.items():
            r, why = run_child(here, ["--child", "korvel", "--store", store, "--query", query, *common])
            results[f"korvel {kind}"] = r or why
            if a.before:
                env = dict(os.environ, PYTHONPATH=a.before)
                r, why = run_child(here, ["--child", "korvel", "--store", store, "--query", query, *common], env)
                results[f"before {kind}"] = r or why
        for system, (python, store) in peers.items():
            r, why = run_child(python, ["--child", system, "--store", store, "--query", query, *common])
            results[system] = r or why
        print(f"-- {query}: {CYPHER[query]}")
        for name, r in results.items():
            if isinstance(r, str):
                print(f"   {name:20s} failed: {r}")
                continue
            per_row = f"  {r['time'] / a.nodes * 1e9:8.1f} ns/row" if query == "expr" else ""
            first = f"  (first {r['first'] * 1e3:.0f} ms)" if "first" in r else ""
            # CPU time over every thread: what the query costs, whatever else runs beside it.
            first += f"  cpu {r['cpu'] * 1e3:.1f} ms" if "cpu" in r else ""
            print(f"   {name:20s} {r['time'] * 1e3:10.1f} ms{per_row}  peak RSS {r['rss'] / 2**20:8.0f} MiB{first}")
        for kind in stores:
            ours = results.get(f"korvel {kind}")
            if not isinstance(ours, dict):
                continue
            line = []
            for peer in ["duckdb", "kuzu", "sqlite3"]:
                theirs = results.get(peer)
                if isinstance(theirs, dict):
                    line.append(f"{ours['time'] / theirs['time']:.2f}x {peer}")
            before = results.get(f"before {kind}")
            if isinstance(before, dict):
                line.append(f"{ours['time'] / before['time']:.2f}x before "
                            f"(RSS {ours['rss'] / before['rss']:.2f}x"
                            + (f", cpu {ours['cpu'] / before['cpu']:.2f}x" if "cpu" in before else "") + ")")
            print(f"   ratio {kind:11s} " + ", ".join(line))
    if a.profile and shutil.which("perf"):
        for query in queries:
            out = os.path.join(root, f"perf-{query}.data")
            run_child(here, ["--child", "korvel", "--store", stores["declared"], "--query", query, *common],
                      prefix=("perf", "record", "-g", "-o", out, "--"))
            report = subprocess.run(["perf", "report", "-i", out, "--no-children", "--stdio", "--percent-limit", "3"],
                                    capture_output=True, text=True).stdout
            print(f"-- profile {query}")
            print("\n".join(l for l in report.splitlines() if l.strip() and not l.startswith("#"))[:3000])
    if not a.keep and not a.dir:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
