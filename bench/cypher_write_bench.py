"""Cypher writes against peers on the same rows, medians of R repetitions, each on fresh stores:
  1. `UNWIND $rows AS r CREATE (:Person {...})`, N rows of 5 properties, fresh file:// store,
     committed (batched staging), and the same with RETURN (made row by row); against sqlite3
     (executemany in one transaction, WAL, synchronous=FULL) and kuzu (the same statement).
  2. MERGE upsert of N rows, half of them existing, `email` unique, ON CREATE / ON MATCH SET
     (the correlated path), and the same statement with RETURN (the row path); against sqlite3
     and duckdb (INSERT ... ON CONFLICT DO UPDATE) and kuzu (the same MERGE).
  3. S one-row statements, each its own Client.cypher call and commit: CREATE of one node, then
     `MATCH (p:Person {email: $e}) SET p.score = $s` over S nodes with `email` unique; against
     sqlite3 single-row INSERT / UPDATE by primary key, each its own transaction. Both sides make
     every commit durable: Korvel fsyncs the WAL segment, manifest body and pointer of a file://
     store; sqlite3 runs journal_mode=WAL with synchronous=FULL (the WAL is fsynced per commit).
     With --tables T both start from the same T x --table-rows people already stored: Korvel's
     as T flushed tables (a commit then carries their descriptors), sqlite3's in its table.
Every system runs pinned to the same cores (--cores, default 2-7; the duckdb child inherits them).
Prints seconds per engine and the ratios (peer / korvel: above 1 means korvel is faster), the
row path against the correlated one, and the resident memory per staged write.
Peers come from /work/wt/benchvenv (or $KORVEL_PEERS_SITE) when not importable here.

Usage: python bench/cypher_write_bench.py [--rows N] [--reps R] [--single S] [--cores 2-7]
       [--only create,merge,single] [--tables T] [--table-rows M]
"""
import argparse
import glob
import os
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time

from peer_process import parse_cores

site = os.environ.get("KORVEL_PEERS_SITE") or next(iter(glob.glob("/work/wt/benchvenv/lib/python3*/site-packages")), None)
if site:
    sys.path.append(site)
# duckdb cannot share a process with this module's pyarrow build: it runs in a child of the
# peers' interpreter, which prints its timing.
PEERS_PYTHON = os.environ.get("KORVEL_PEERS_PYTHON", "/work/wt/benchvenv/bin/python")
duckdb = os.path.exists(PEERS_PYTHON)
try:
    if "--duckdb-child" not in sys.argv:
        import kuzu
    else:
        kuzu = None
except ImportError:
    kuzu = None

CITIES = ["Oslo", "Lima", "Pune", "Kyiv", "Perth"]


def people(start, stop):
    return [{"email": f"p{i}@x", "name": f"person-{i}", "age": i % 97, "score": i * 0.25,
             "city": CITIES[i % 5]} for i in range(start, stop)]


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


CREATE = ("UNWIND $rows AS r CREATE (:Person {email: r.email, name: r.name, age: r.age, "
          "score: r.score, city: r.city})")
MERGE = ("UNWIND $rows AS r MERGE (p:Person {email: r.email}) ON CREATE SET p.name = r.name, "
         "p.age = r.age ON MATCH SET p.score = r.score, p.city = r.city")


def korvel_create(d, rows, returning=False):
    import korvel
    c = korvel.Client(f"file://{d}/k?ns=b")
    before = rss()
    t = timed(lambda: c.cypher(CREATE + (" RETURN 1 AS one" if returning else ""), {"rows": rows}))
    return t, (rss() - before) / len(rows)


def korvel_merge(d, base, rows, returning):
    import korvel
    c = korvel.Client(f"file://{d}/k?ns=b")
    c.cypher("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.email IS UNIQUE")
    c.cypher(CREATE, {"rows": base})
    return timed(lambda: c.cypher(MERGE + (" RETURN p.email AS e" if returning else ""), {"rows": rows}))


def sqlite_db(d):
    db = sqlite3.connect(f"{d}/s.db", isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    db.execute("CREATE TABLE person (email TEXT PRIMARY KEY, name TEXT, age INT, score REAL, city TEXT)")
    return db


def sqlite_insert(db, rows, upsert):
    sql = "INSERT INTO person VALUES (:email, :name, :age, :score, :city)"
    if upsert:
        sql += " ON CONFLICT(email) DO UPDATE SET score = excluded.score, city = excluded.city"
    db.execute("BEGIN")
    db.executemany(sql, rows)
    db.execute("COMMIT")


def sqlite_create(d, rows):
    db = sqlite_db(d)
    return timed(lambda: sqlite_insert(db, rows, False))


def sqlite_merge(d, base, rows):
    db = sqlite_db(d)
    sqlite_insert(db, base, False)
    return timed(lambda: sqlite_insert(db, rows, True))


def duckdb_merge(d, n):
    import subprocess
    out = subprocess.run([PEERS_PYTHON, __file__, "--duckdb-child", str(n), "--dir", d],
                         capture_output=True, text=True, check=True)
    return float(out.stdout.strip())


def duckdb_child(d, base, rows):
    import csv
    import duckdb
    con = duckdb.connect(f"{d}/d.duckdb")
    con.execute("CREATE TABLE person (email VARCHAR PRIMARY KEY, name VARCHAR, age INT, score DOUBLE, city VARCHAR)")
    # The rows reach duckdb through CSV files loaded before the clock starts; only the upsert
    # from a staging table is timed.
    for name, rs in (("b", base), ("u", rows)):
        with open(f"{d}/{name}.csv", "w", newline="") as f:
            w = csv.DictWriter(f, fieldnames=["email", "name", "age", "score", "city"])
            w.writeheader()
            w.writerows(rs)
        con.execute(f"CREATE TABLE {name} AS SELECT * FROM read_csv_auto('{d}/{name}.csv')")
    con.execute("INSERT INTO person SELECT * FROM b")
    return timed(lambda: con.execute("INSERT INTO person SELECT * FROM u ON CONFLICT (email) DO UPDATE "
                                      "SET score = excluded.score, city = excluded.city"))


def kuzu_conn(d):
    conn = kuzu.Connection(kuzu.Database(f"{d}/kz"))
    conn.execute("CREATE NODE TABLE Person(email STRING, name STRING, age INT64, score DOUBLE, "
                 "city STRING, PRIMARY KEY (email))")
    return conn


def kuzu_create(d, rows):
    conn = kuzu_conn(d)
    return timed(lambda: conn.execute(CREATE, {"rows": rows}))


def kuzu_merge(d, base, rows):
    conn = kuzu_conn(d)
    conn.execute(CREATE, {"rows": base})
    return timed(lambda: conn.execute(MERGE, {"rows": rows}))


ONE_CREATE = "CREATE (:Person {email: $email, name: $name, age: $age, score: $score, city: $city})"
ONE_SET = "MATCH (p:Person {email: $email}) SET p.score = $score"


def stored_people(tables, table_rows):
    """The people both sides hold before the one-row statements, one list per Korvel table."""
    return [[{"email": f"t{t}-{i}@x", "name": f"stored-{i}", "age": i % 97, "score": i * 0.5,
              "city": CITIES[i % 5]} for i in range(table_rows)] for t in range(tables)]


def korvel_single(d, rows, stored=()):
    import korvel
    c = korvel.Client(f"file://{d}/k?ns=b")
    c.cypher("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.email IS UNIQUE")
    for table in stored:
        c.cypher(CREATE, {"rows": table})
        c.flush()

    def creates():
        for r in rows:
            c.cypher(ONE_CREATE, r)

    def sets():
        for r in rows:
            c.cypher(ONE_SET, {"email": r["email"], "score": r["score"] + 1.0})

    return timed(creates), timed(sets)


def sqlite_single(d, rows, stored=()):
    db = sqlite_db(d)  # autocommit: each statement is its own durable transaction
    for table in stored:
        sqlite_insert(db, table, False)

    def inserts():
        for r in rows:
            db.execute("INSERT INTO person VALUES (:email, :name, :age, :score, :city)", r)

    def updates():
        for r in rows:
            db.execute("UPDATE person SET score = ? WHERE email = ?", (r["score"] + 1.0, r["email"]))

    return timed(inserts), timed(updates)




def median_of(reps, fn):
    out = []
    for _ in range(reps):
        d = tempfile.mkdtemp(prefix="kwb-")
        try:
            out.append(fn(d))
        finally:
            shutil.rmtree(d, ignore_errors=True)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--duckdb-child", type=int)
    ap.add_argument("--dir")
    ap.add_argument("--single", type=int, default=1000)
    ap.add_argument("--cores", default="2-7")
    ap.add_argument("--only", default="create,merge,single")
    ap.add_argument("--tables", type=int, default=0, help="flushed tables stored before the one-row statements")
    ap.add_argument("--table-rows", type=int, default=2000)
    a = ap.parse_args()
    if a.duckdb_child:
        m = a.duckdb_child
        print(duckdb_child(a.dir, people(0, m // 2), people(m // 4, m // 4 + m)))
        return
    os.sched_setaffinity(0, parse_cores(a.cores))
    only = set(a.only.split(","))
    n = a.rows
    rows = people(0, n)
    base = people(0, n // 2)
    upserts = people(n // 4, n // 4 + n)  # half of them exist
    print(f"rows {n}, reps {a.reps}, cores {a.cores}, load {os.getloadavg()[0]:.1f}")
    if "create" in only:
        bench_create(a, rows)
    if "merge" in only:
        bench_merge(a, n, base, upserts)
    if "single" in only:
        bench_single(a)


def bench_single(a):
    rows = people(0, a.single)
    stored = stored_people(a.tables, a.table_rows)
    if stored:
        print(f"one-row statements over {a.tables} stored tables of {a.table_rows} people")
    k = median_of(a.reps, lambda d: korvel_single(d, rows, stored))
    s = median_of(a.reps, lambda d: sqlite_single(d, rows, stored))
    for i, what in enumerate(("one-row CREATE", "one-row MATCH..SET")):
        kt = statistics.median(t[i] for t in k)
        st = statistics.median(t[i] for t in s)
        print(f"{what:<19} korvel {kt / len(rows) * 1e6:.0f} us/stmt  sqlite3 {st / len(rows) * 1e6:.0f} us/stmt  "
              f"ratio {st / kt:.2f}")


def bench_create(a, rows):
    k = median_of(a.reps, lambda d: korvel_create(d, rows))
    kt = statistics.median(t for t, _ in k)
    print(f"create  korvel {kt:.3f}s  ({statistics.median(m for _, m in k):.0f} B resident per staged write)")
    kr = statistics.median(t for t, _ in median_of(a.reps, lambda d: korvel_create(d, rows, True)))
    print(f"create  korvel row path (RETURN) {kr:.3f}s  row/batched {kr / kt:.2f}")
    s = statistics.median(median_of(a.reps, lambda d: sqlite_create(d, rows)))
    print(f"create  sqlite3 {s:.3f}s  ratio {s / kt:.2f}")
    if kuzu:
        z = statistics.median(median_of(a.reps, lambda d: kuzu_create(d, rows)))
        print(f"create  kuzu {z:.3f}s  ratio {z / kt:.2f}")


def bench_merge(a, n, base, upserts):
    km = statistics.median(median_of(a.reps, lambda d: korvel_merge(d, base, upserts, False)))
    kr = statistics.median(median_of(a.reps, lambda d: korvel_merge(d, base, upserts, True)))
    print(f"merge   korvel correlated {km:.3f}s  row path {kr:.3f}s  row/correlated {kr / km:.2f}")
    s = statistics.median(median_of(a.reps, lambda d: sqlite_merge(d, base, upserts)))
    print(f"merge   sqlite3 {s:.3f}s  ratio {s / km:.2f}")
    if duckdb:
        dd = statistics.median(median_of(a.reps, lambda d: duckdb_merge(d, n)))
        print(f"merge   duckdb {dd:.3f}s  ratio {dd / km:.2f}")
    if kuzu:
        z = statistics.median(median_of(a.reps, lambda d: kuzu_merge(d, base, upserts)))
        print(f"merge   kuzu {z:.3f}s  ratio {z / km:.2f}")


if __name__ == "__main__":
    main()
