"""Row-at-a-time Cypher work with no storage reads, against duckdb on the same values, in one run.

What each query costs is the executor's rows: binding, projecting, filtering and DISTINCT keys,
not the storage. Every query runs over $n integers handed in as a parameter (duckdb: the same
list through UNNEST), as medians of --reps warm runs; each line prints Korvel's median, duckdb's
and their ratio (ours / duckdb), with CPU medians beside, and the process's peak RSS.

  distinct    UNWIND $xs AS x RETURN DISTINCT x % 1000 AS k
  unwind      UNWIND $xs AS k RETURN DISTINCT k
  chain       UNWIND $xs AS x WITH x, x * 2 AS y WHERE y % 3 = 0 RETURN count(*) AS n
  project     UNWIND $xs AS x RETURN x AS a, x + 1 AS b, x * 2 AS c

  PYTHONPATH=<korvel package dir> python bench/cypher_rows_bench.py [--n 200000] [--reps 7] [--no-peers]
Run under bench/ab_bench.py (with --no-peers) to compare two builds.
"""
import argparse
import resource
import statistics
import tempfile
import time

QUERIES = [
    ("distinct", "UNWIND $xs AS x RETURN DISTINCT x % 1000 AS k",
     "SELECT DISTINCT x % 1000 AS k FROM (SELECT UNNEST($xs) AS x)"),
    ("unwind", "UNWIND $xs AS k RETURN DISTINCT k", "SELECT DISTINCT k FROM (SELECT UNNEST($xs) AS k)"),
    ("chain", "UNWIND $xs AS x WITH x, x * 2 AS y WHERE y % 3 = 0 RETURN count(*) AS n",
     "SELECT count(*) FROM (SELECT x, x * 2 AS y FROM (SELECT UNNEST($xs) AS x)) WHERE y % 3 = 0"),
    ("project", "UNWIND $xs AS x RETURN x AS a, x + 1 AS b, x * 2 AS c",
     "SELECT x AS a, x + 1 AS b, x * 2 AS c FROM (SELECT UNNEST($xs) AS x)"),
]


def median_secs(fn, reps):
    """Median wall and CPU seconds of `reps` warm runs (CPU time moves less with the machine's load)."""
    fn()
    walls, cpus = [], []
    for _ in range(reps):
        start, start_cpu = time.perf_counter(), time.process_time()
        fn()
        walls.append(time.perf_counter() - start)
        cpus.append(time.process_time() - start_cpu)
    return statistics.median(walls), statistics.median(cpus)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--n", type=int, default=200_000)
    p.add_argument("--reps", type=int, default=7)
    p.add_argument("--no-peers", action="store_true")
    args = p.parse_args()
    import korvel
    xs = list(range(args.n))
    duck = None
    if not args.no_peers:
        try:
            import duckdb
            duck = duckdb.connect()
        except ImportError as e:
            print(f"duckdb skipped: {e}")
    with tempfile.TemporaryDirectory() as work:
        client = korvel.Client(f"file://{work}?ns=rows")
        for label, cypher, sql in QUERIES:
            ours, ours_cpu = median_secs(lambda: client.cypher(cypher, {"xs": xs}).rows(), args.reps)
            line = f"{label:<9} korvel {ours * 1e3:.2f} ms (cpu {ours_cpu * 1e3:.2f})"
            if duck is not None:
                theirs, theirs_cpu = median_secs(lambda: duck.execute(sql, {"xs": xs}).fetchall(), args.reps)
                line += (f"  duckdb {theirs * 1e3:.2f} ms (cpu {theirs_cpu * 1e3:.2f})"
                         f"  ratio {ours / theirs:.2f}")
            print(line)
        del client
    print(f"peak RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB")


if __name__ == "__main__":
    main()
