"""The expression evaluator against sqlite3 and duckdb on the same rows, in one run.

Writes 1,000,000 rows (name, age, city, score, email; score missing in some rows) to a CSV file,
runs build/cpp/expr_bench over them (each row binds a node with those five properties) and times
`SELECT count(*) FROM t WHERE <the same predicate>` in an in-memory sqlite3 table and in duckdb.
Prints the per-row cost of each engine and the ratio korvel / fastest peer per predicate; the
counts must agree. Goal: ratio at most 1.0 for every predicate (duckdb's regexp_full_match is the
peer for =~). duckdb is optional: install it into a scratch venv and run with that interpreter.

Usage: python bench/expr_bench.py [--rows N] [--reps R] [--binary build/cpp/expr_bench]
"""
import argparse
import csv
import os
import random
import re
import sqlite3
import statistics
import subprocess
import tempfile
import time

PREDICATES = [
    ("arithmetic, comparison and AND",
     "age * 2 + 1 > 61 AND name GLOB 'a*'",
     "age * 2 + 1 > 61 AND starts_with(name, 'a')"),
    ("CASE with coalesce",
     "CASE WHEN city = 'paris' THEN coalesce(score, 0.0) ELSE age END > 40",
     "CASE WHEN city = 'paris' THEN coalesce(score, 0.0) ELSE age END > 40"),
    ("=~",
     "regexp_full(email, 'a.*[0-9]@example\\.com')",
     "regexp_full_match(email, 'a.*[0-9]@example\\.com')"),
]

CITIES = ["paris", "london", "berlin", "rome", "madrid", "oslo", "vienna", "prague"]


def write_rows(path, n, seed=42):
    rng = random.Random(seed)
    letters = "abcdefghijklmnopqrstuvwxyz"
    rows = []
    for i in range(n):
        name = "".join(rng.choice(letters) for _ in range(rng.randint(3, 10)))
        age = rng.randint(0, 99)
        city = CITIES[rng.randrange(len(CITIES))]
        score = "" if rng.random() < 0.2 else f"{rng.uniform(0, 100):.3f}"
        email = f"{name}{rng.randint(0, 99)}@{rng.choice(['example.com', 'mail.org'])}"
        rows.append((name, age, city, score, email))
    with open(path, "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(["name", "age", "city", "score", "email"])
        w.writerows(rows)
    return rows


def median_time(fn, reps):
    # CPU time of this thread: the machine is shared, and waiting for a core is not the
    # engine's cost. Both peers run their query on the calling thread (duckdb with one thread).
    times = []
    result = None
    for _ in range(reps):
        t = time.thread_time()
        result = fn()
        times.append(time.thread_time() - t)
    return statistics.median(times), result


def count_queries(con, wheres, reps):
    """(median time, count) of SELECT count(*) FROM t WHERE w, for each w."""
    out = []
    for where in wheres:
        q = f"SELECT count(*) FROM t WHERE {where}"
        t, (count,) = median_time(lambda: con.execute(q).fetchone(), reps)
        out.append((t, count))
    return out


def run_sqlite(rows, reps):
    con = sqlite3.connect(":memory:")
    con.create_function("regexp_full", 2,
                        lambda s, p: re.fullmatch(p, s) is not None, deterministic=True)
    con.execute("CREATE TABLE t (name TEXT, age INTEGER, city TEXT, score REAL, email TEXT)")
    con.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?)",
                    ((a, b, c, float(d) if d else None, e) for a, b, c, d, e in rows))
    return count_queries(con, [sql for _, sql, _ in PREDICATES], reps)


def run_duckdb(path, reps):
    try:
        import duckdb
    except ImportError:
        return None
    con = duckdb.connect()
    con.execute("SET threads TO 1")
    con.execute(
        "CREATE TABLE t AS SELECT * FROM read_csv(?, header=true, columns={'name': 'VARCHAR', "
        "'age': 'BIGINT', 'city': 'VARCHAR', 'score': 'DOUBLE', 'email': 'VARCHAR'})", [path])
    return count_queries(con, [sql for _, _, sql in PREDICATES], reps)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--binary", default=os.path.join("build", "cpp", "expr_bench"))
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "rows.csv")
        rows = write_rows(path, args.rows)
        proc = subprocess.run([args.binary, path, str(args.reps)], check=True,
                              capture_output=True, text=True)
        korvel = {}
        load = "?"
        for line in proc.stdout.splitlines():
            parts = line.split()
            if parts[0] == "load":
                load = parts[1]
            else:
                korvel[int(parts[0])] = (float(parts[1]), int(parts[2]))
        lite = run_sqlite(rows, args.reps)
        duck = run_duckdb(path, args.reps)
    n = args.rows
    print(f"{n} rows, median of {args.reps}, load {load}; CPU ns per row")
    print(f"{'predicate':34} {'korvel':>9} {'sqlite3':>9} {'duckdb':>9} {'ratio':>7}")
    for i, (label, _, _) in enumerate(PREDICATES):
        k_ns, k_count = korvel[i]
        s_ns = lite[i][0] / n * 1e9
        peers = [s_ns]
        counts = {"korvel": k_count, "sqlite3": lite[i][1]}
        d_text = "-"
        if duck:
            d_ns = duck[i][0] / n * 1e9
            peers.append(d_ns)
            counts["duckdb"] = duck[i][1]
            d_text = f"{d_ns:9.1f}"
        # The =~ goal is against duckdb's regexp_full_match; sqlite3 only has a Python callback.
        best = peers[-1] if (i == 2 and duck) else min(peers)
        print(f"{label:34} {k_ns:9.1f} {s_ns:9.1f} {d_text:>9} {k_ns / best:6.2f}x")
        if len(set(counts.values())) != 1:
            print(f"  COUNTS DIFFER: {counts}")


if __name__ == "__main__":
    main()
