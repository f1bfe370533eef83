"""Cypher read queries from Python against sqlite3, duckdb and kuzu in one run, on the same data.

Loads N :Person nodes (1,000,000 by default) with a unique `name` (constraint, so indexed), an
`age`, one of 100 `city` values and a float `score` into a korvel namespace on a file store
(staged in batches, committed and flushed into level-0 tables); the same rows go into an indexed
sqlite3 table, a duckdb table with `name` as primary key and a kuzu 0.11.3 node table keyed by
name. Every value is a function of the row number, so each peer builds its own copy. Then times,
as medians of R warm runs (after one run that is not timed):

  group    MATCH (p:Person) WHERE p.age >= 40 RETURN p.city, count(*), avg(p.score)
  top10    MATCH (p:Person) RETURN p.name, p.score ORDER BY p.score DESC LIMIT 10
  count    MATCH (n:Person) RETURN count(n)
  lookups  K lookups by name, MATCH (p:Person {name: $name}) RETURN p.age, one call each

and the same questions in SQL (sqlite3, duckdb, prepared where the client allows) and in Cypher
(kuzu, prepared once). Each answer is checked against sqlite3's. Prints per query the times and the
ratio korvel / fastest peer (goal <= 1.0). duckdb and kuzu run in a scratch venv of their own
(--peers-python), each in a child process; a peer that cannot be imported there is reported and
skipped.

Usage: python bench/cypher_read_bench.py [--nodes N] [--lookups K] [--reps R] [--dir PATH]
                                         [--peers-python PATH] [--keep] [--only QUERY]
"""
import argparse
import json
import os
import pathlib
import shutil
import sqlite3
import tempfile
import time
import uuid

from peer_process import run_peer_script

BATCH = 100_000
QUERIES = ["group", "top10", "count", "lookups"]

CYPHER = {
    "group": "MATCH (p:Person) WHERE p.age >= 40 RETURN p.city AS city, count(*) AS n, avg(p.score) AS s",
    "top10": "MATCH (p:Person) RETURN p.name AS name, p.score AS score ORDER BY p.score DESC LIMIT 10",
    "count": "MATCH (n:Person) RETURN count(n) AS n",
    "lookups": "MATCH (p:Person {name: $name}) RETURN p.age AS age",
}
SQL = {
    "group": "SELECT city, count(*), avg(score) FROM person WHERE age >= 40 GROUP BY city",
    "top10": "SELECT name, score FROM person ORDER BY score DESC LIMIT 10",
    "count": "SELECT count(*) FROM person",
    "lookups": "SELECT age FROM person WHERE name = ?",
}

# The columns of row i, shared by every loader (the SQL and CSV forms below follow the same
# formulas). 1000003 is prime and 2654435761 not a multiple of it, so scores are distinct.
ROW_SCRIPT = r'''
def name(i): return f"p{i}"
def age(i): return 18 + (i * 37) % 60
def city(i): return f"city{(i * 7) % 100}"
def score(i): return ((i * 2654435761) % 1000003) / 1000.0
def lookup_keys(nodes, count, seed):
    import random
    rng = random.Random(seed)
    return [name(rng.randrange(nodes)) for _ in range(count)]
def canonical(query, rows):
    """An answer in a form every peer can reach: plain numbers, sorted groups."""
    rows = [tuple(r) for r in rows]
    if query == "group":
        return sorted([c, int(n), float(s)] for c, n, s in rows)
    if query == "top10":
        return [[n, float(s)] for n, s in rows]
    if query == "count":
        return int(rows[0][0])
    return sum(int(r[0]) for r in rows)
def same_answer(a, b):
    """Equal answers, floats within rounding: the peers sum the averages in different orders."""
    import math
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same_answer(x, y) for x, y in zip(a, b))
    if isinstance(a, float) or isinstance(b, float):
        return math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-9)
    return a == b
def timed_runs(reps, fn):
    import statistics, time
    out = fn()  # warm
    times = []
    for _ in range(reps):
        start = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times), out
'''
exec(ROW_SCRIPT)

PEER_SCRIPT = ROW_SCRIPT + r'''
import json, sys
kind, root, nodes, lookups, reps, seed, only = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:7]), sys.argv[7]
queries = {
    "group": "MATCH (p:Person) WHERE p.age >= 40 RETURN p.city, count(*), avg(p.score)",
    "top10": "MATCH (p:Person) RETURN p.name, p.score ORDER BY p.score DESC LIMIT 10",
    "count": "MATCH (n:Person) RETURN count(n)",
    "lookups": "MATCH (p:Person {name: $name}) RETURN p.age",
}
sql = json.loads(sys.argv[8])
keys = lookup_keys(nodes, lookups, seed)
if kind == "duckdb":
    import duckdb
    con = duckdb.connect(f"{root}/duck.db")
    con.execute("CREATE TABLE IF NOT EXISTS person (name VARCHAR PRIMARY KEY, age BIGINT, city VARCHAR, score DOUBLE)")
    if con.execute("SELECT count(*) FROM person").fetchone()[0] != nodes:
        con.execute("DELETE FROM person")
        con.execute("INSERT INTO person SELECT 'p' || i, 18 + (i * 37) % 60, 'city' || ((i * 7) % 100), "
                    f"((i * 2654435761) % 1000003) / 1000.0 FROM range({nodes}) t(i)")
    cur = con.cursor()
    def run(q):
        if q == "lookups":
            return [cur.execute(sql[q], [k]).fetchone() for k in keys]
        return cur.execute(sql[q]).fetchall()
elif kind == "kuzu":
    import kuzu
    db = kuzu.Database(f"{root}/kuzu.db")
    con = kuzu.Connection(db)
    try:
        con.execute("CREATE NODE TABLE Person(name STRING, age INT64, city STRING, score DOUBLE, PRIMARY KEY (name))")
        csv = f"{root}/people.csv"
        with open(csv, "w") as f:
            for i in range(nodes):
                f.write(f"{name(i)},{age(i)},{city(i)},{score(i)!r}\n")
        con.execute(f'COPY Person FROM "{csv}" (header=false)')
    except RuntimeError:
        pass  # loaded by an earlier run
    prepared = {q: con.prepare(text) for q, text in queries.items()}
    def rows_of(result):
        out = []
        while result.has_next():
            out.append(result.get_next())
        return out
    def run(q):
        if q == "lookups":
            return [rows_of(con.execute(prepared[q], {"name": k}))[0] for k in keys]
        return rows_of(con.execute(prepared[q]))
else:
    raise SystemExit(f"unknown peer {kind}")
report = {}
for q in queries:
    if only not in ("", q):
        continue
    t, rows = timed_runs(reps, lambda: run(q))
    report[q] = {"seconds": t, "answer": canonical(q, rows)}
print(json.dumps(report))
'''


def run_peer(args, kind, root):
    return run_peer_script(args.peers_python, PEER_SCRIPT, [kind, root, args.nodes, args.lookups, args.reps, args.seed,
                                                            args.only or "", json.dumps(SQL)])


def load_korvel(args, root):
    import korvel
    uri = f"file://{root}/korvel?ns=bench"
    marker = root / f"korvel-{args.nodes}"
    if not (args.keep and marker.exists()):
        shutil.rmtree(root / "korvel", ignore_errors=True)
        c = korvel.Client(uri)
        c.cypher("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.name IS UNIQUE")
        for start in range(0, args.nodes, BATCH):
            c.merge_nodes("Person", [{"id": str(uuid.UUID(int=i + 1)), "name": name(i), "age": age(i), "city": city(i),
                                      "score": score(i)} for i in range(start, min(start + BATCH, args.nodes))])
            c.commit()
        c.flush()
        del c
        marker.touch()
    return korvel.Client(uri)


def load_sqlite(args, root):
    con = sqlite3.connect(root / "people.sqlite")
    con.execute("CREATE TABLE IF NOT EXISTS person (name TEXT PRIMARY KEY, age INTEGER, city TEXT, score REAL)")
    if con.execute("SELECT count(*) FROM person").fetchone()[0] != args.nodes:
        con.execute("DELETE FROM person")
        con.executemany("INSERT INTO person VALUES (?, ?, ?, ?)",
                        ((name(i), age(i), city(i), score(i)) for i in range(args.nodes)))
        con.commit()
    return con


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=1_000_000)
    ap.add_argument("--lookups", type=int, default=1_000)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--seed", type=int, default=44)
    ap.add_argument("--dir", type=pathlib.Path)
    ap.add_argument("--keep", action="store_true", help="reuse the stores of an earlier run in --dir")
    ap.add_argument("--only", choices=QUERIES)
    ap.add_argument("--peers-python", default="/work/notes/peers-venv/bin/python")
    args = ap.parse_args()
    root = args.dir or pathlib.Path(tempfile.mkdtemp(prefix="cypher-read-bench-"))
    root.mkdir(parents=True, exist_ok=True)
    print(f"{args.nodes} nodes, {args.lookups} lookups, medians of {args.reps} warm runs, "
          f"load {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")

    start = time.perf_counter()
    c = load_korvel(args, root)
    print(f"korvel load: {time.perf_counter() - start:.1f} s")
    con = load_sqlite(args, root)
    keys = lookup_keys(args.nodes, args.lookups, args.seed)
    queries = [args.only] if args.only else QUERIES

    def ours(q):
        if q == "lookups":
            return [tuple(c.cypher(CYPHER[q], {"name": k}).first().values()) for k in keys]
        return [tuple(r.values()) for r in c.cypher(CYPHER[q]).rows()]

    def lite(q, cur=con.cursor()):
        if q == "lookups":
            return [cur.execute(SQL[q], (k,)).fetchone() for k in keys]
        return cur.execute(SQL[q]).fetchall()

    results = {"korvel": {}, "sqlite3": {}}
    for q in queries:
        for who, fn in (("korvel", ours), ("sqlite3", lite)):
            t, rows = timed_runs(args.reps, lambda: fn(q))
            results[who][q] = {"seconds": t, "answer": canonical(q, rows)}
    for kind in ["duckdb", "kuzu"]:
        report, why = run_peer(args, kind, root)
        if report is None:
            print(f"{kind}: skipped: {why}")
        else:
            results[kind] = report

    peers = [p for p in results if p != "korvel"]
    for q in queries:
        expected = results["sqlite3"][q]["answer"]
        for who in results:
            if not same_answer(results[who][q]["answer"], expected):
                print(f"  ANSWER MISMATCH {q}: {who} {str(results[who][q]['answer'])[:200]} vs sqlite3 "
                      f"{str(expected)[:200]}")
        scale, unit = (1e6 / args.lookups, "us/lookup") if q == "lookups" else (1e3, "ms")
        cells = "  ".join(f"{who} {results[who][q]['seconds'] * scale:9.2f}" for who in results)
        fastest = min(peers, key=lambda p: results[p][q]["seconds"])
        ratio = results["korvel"][q]["seconds"] / results[fastest][q]["seconds"]
        print(f"{q:8s} ({unit}) {cells}   korvel/{fastest} = {ratio:.2f} (goal <= 1.0)")
    if not args.dir and not args.keep:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
