"""Cypher point lookups from Python against sqlite3, duckdb and kuzu in one run, on the same data.

Loads N Person nodes (1,000,000 by default) with a unique `email` and a `name` into a korvel
namespace on a file store (the constraint first, the nodes staged in batches, committed and
flushed into level-0 tables), into an indexed sqlite3 table, an indexed duckdb table, and a kuzu
0.11.3 node table keyed by email. Then times, as medians of R repetitions of K warm calls each:

  lookup      client.cypher("MATCH (p:Person {email: $e}) RETURN p.name", ...).first()
              vs a prepared, indexed SELECT name FROM person WHERE email = ? (sqlite3, duckdb)
              vs the same Cypher prepared once in kuzu
  floor       client.cypher("RETURN $x AS x", ...).first(): what every request costs
  result      .first() alone on results already returned (the QueryResult's share)
  acypher     the lookup awaited one call after another, and from 100 tasks under gather; beside
              it, awaited in turn, acypher("RETURN $x AS x") and asyncio's own thread hand-off
              (loop.run_in_executor(None, len, key)): what a call on another thread costs the
              caller on this machine before any work
  split       the lookup's phases, timed by the C++ program cypher_request_bench (--phases-bin)
              over the same namespace once the client is closed: lex, parse, plan (view,
              lowering, optimizing), execute, the whole driver call; the binding's share
              (parameters, GIL, writer mutex, the QueryResult) is the Python call minus the
              driver call and the result

Goals: a korvel lookup faster than duckdb's and kuzu's, within 4x of sqlite3's (every request is
planned anew); acypher within 1.5x of cypher per call. Prints one line per measurement and the
ratios (ours / peer). duckdb and kuzu run in a scratch venv of their own (--peers-python, default
/work/notes/peers-venv/bin/python); a peer that cannot be imported there is reported and skipped.

Usage: python bench/cypher_query_bench.py [--nodes N] [--calls K] [--reps R] [--dir PATH]
                                          [--peers-python PATH] [--keep] [--phases-bin PATH]
"""
import argparse
import asyncio
import json
import os
import pathlib
import random
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

from peer_process import run_peer_script

LOOKUP = "MATCH (p:Person {email: $e}) RETURN p.name"
BATCH = 100_000


def email(i):
    return f"user{i}@example.com"


def name(i):
    return f"name-{i}"


def per_call_us(fn, keys):
    start = time.perf_counter()
    for k in keys:
        fn(k)
    return (time.perf_counter() - start) / len(keys) * 1e6


def median_of(reps, measure):
    return statistics.median(measure() for _ in range(reps))


# ---- peers in their own interpreter -----------------------------------------------------------

PEER_SCRIPT = r'''
import json, random, statistics, sys, time
kind, root, nodes, calls, reps, seed = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:7])
def email(i): return f"user{i}@example.com"
def per_call_us(fn, keys):
    start = time.perf_counter()
    for k in keys: fn(k)
    return (time.perf_counter() - start) / len(keys) * 1e6
rng = random.Random(seed)
if kind == "duckdb":
    import duckdb
    con = duckdb.connect(f"{root}/duck.db")
    con.execute("CREATE TABLE IF NOT EXISTS person (email VARCHAR PRIMARY KEY, name VARCHAR)")
    if con.execute("SELECT count(*) FROM person").fetchone()[0] != nodes:
        con.execute("DELETE FROM person")
        con.execute(f"INSERT INTO person SELECT 'user' || i || '@example.com', 'name-' || i FROM range({nodes}) t(i)")
    cur = con.cursor()
    def lookup(e): return cur.execute("SELECT name FROM person WHERE email = ?", [e]).fetchone()
elif kind == "kuzu":
    import kuzu
    db = kuzu.Database(f"{root}/kuzu.db")
    con = kuzu.Connection(db)
    try:
        con.execute("CREATE NODE TABLE Person(email STRING, name STRING, PRIMARY KEY (email))")
        csv = f"{root}/people.csv"
        with open(csv, "w") as f:
            for i in range(nodes): f.write(f"{email(i)},name-{i}\n")
        con.execute(f'COPY Person FROM "{csv}" (header=false)')
    except RuntimeError:
        pass  # loaded by an earlier run
    stmt = con.prepare("MATCH (p:Person {email: $e}) RETURN p.name")
    def lookup(e):
        r = con.execute(stmt, {"e": e})
        return r.get_next()
else:
    raise SystemExit(f"unknown peer {kind}")
keys = [email(rng.randrange(nodes)) for _ in range(calls)]
assert lookup(keys[0]) is not None
for k in keys: lookup(k)
times = [per_call_us(lookup, keys) for _ in range(reps)]
print(json.dumps({"lookup_us": statistics.median(times)}))
'''


def run_peer(args, kind, root):
    report, why = run_peer_script(args.peers_python, PEER_SCRIPT,
                                  [kind, root, args.nodes, args.calls, args.reps, args.seed])
    return (report["lookup_us"] if report else None), why


# ---- korvel and sqlite3 ----------------------------------------------------------------------

def load_korvel(args, root):
    import korvel
    uri = f"file://{root}/korvel?ns=bench"
    marker = root / f"korvel-{args.nodes}"
    if not (args.keep and marker.exists()):
        shutil.rmtree(root / "korvel", ignore_errors=True)
        c = korvel.Client(uri)
        c.cypher("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.email IS UNIQUE")
        for start in range(0, args.nodes, BATCH):
            rows = [{"id": str(uuid.UUID(int=i + 1)), "email": email(i), "name": name(i)}
                    for i in range(start, min(start + BATCH, args.nodes))]
            c.merge_nodes("Person", rows)
            c.commit()
        c.flush()
        del c
        marker.touch()
    return korvel.Client(uri)


def load_sqlite(args, root):
    path = root / "people.sqlite"
    con = sqlite3.connect(path)
    con.execute("CREATE TABLE IF NOT EXISTS person (email TEXT PRIMARY KEY, name TEXT)")
    if con.execute("SELECT count(*) FROM person").fetchone()[0] != args.nodes:
        con.execute("DELETE FROM person")
        con.executemany("INSERT INTO person VALUES (?, ?)", ((email(i), name(i)) for i in range(args.nodes)))
        con.commit()
    return con


def phase_split(args, root, ours, result):
    """Runs the phases program on the namespace (the client must be closed) and prints the split."""
    binary = pathlib.Path(args.phases_bin)
    if not binary.exists():
        print(f"split skipped: {binary} not built (ninja cypher_request_bench)")
        return
    uri = f"file://{root}/korvel?ns=bench"
    out = subprocess.run([str(binary), "--uri", uri, "--nodes", str(args.nodes), "--calls", str(args.calls),
                          "--reps", str(args.reps)], capture_output=True, text=True)
    if out.returncode != 0:
        print(f"split failed: {out.stderr.strip()[-300:]}")
        return
    p = json.loads(out.stdout.strip().splitlines()[-1])
    whole = p["request_us"]
    print(f"split of one lookup (us/call; shares of the driver call {whole:.1f}, timed in one process):")
    for label, us in [("lex", p["lex_us"]), ("parse (after lex)", p["parse_us"] - p["lex_us"]),
                      ("plan (view, lower, optimize)", p["plan_us"]), ("execute", p["execute_us"])]:
        print(f"  {label:42s} {us:8.2f}   {us / whole:6.1%}")
    # From two processes run one after the other: on a loaded machine this difference is rough.
    print(f"  {'result (.first())':42s} {result:8.2f}")
    print(f"  {'binding: cypher call - driver - result':42s} {ours - whole - result:8.2f}   (cypher call {ours:.1f})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=1_000_000)
    ap.add_argument("--calls", type=int, default=10_000)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--dir", type=pathlib.Path)
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--peers-python", default="/work/notes/peers-venv/bin/python")
    ap.add_argument("--phases-bin", default=str(pathlib.Path(__file__).resolve().parent.parent
                                                 / "build" / "cpp" / "cypher_request_bench"))
    args = ap.parse_args()
    root = args.dir or pathlib.Path(tempfile.mkdtemp(prefix="cypher-bench-"))
    root.mkdir(parents=True, exist_ok=True)
    print(f"{args.nodes} nodes, {args.calls} calls x {args.reps} reps, load {os.getloadavg()[0]:.1f}")

    t = time.perf_counter()
    c = load_korvel(args, root)
    print(f"korvel load: {time.perf_counter() - t:.1f} s")
    con = load_sqlite(args, root)

    rng = random.Random(args.seed)
    keys = [email(rng.randrange(args.nodes)) for _ in range(args.calls)]
    expected = c.cypher(LOOKUP, {"e": keys[0]}).first()
    assert expected and list(expected.values())[0].startswith("name-"), expected

    def korvel_lookup(e):
        return c.cypher(LOOKUP, {"e": e}).first()

    def sqlite_lookup(e, cur=con.cursor()):
        return cur.execute("SELECT name FROM person WHERE email = ?", (e,)).fetchone()

    for k in keys:  # warm
        korvel_lookup(k)
        sqlite_lookup(k)
    ours = median_of(args.reps, lambda: per_call_us(korvel_lookup, keys))
    floor = median_of(args.reps, lambda: per_call_us(lambda x: c.cypher("RETURN $x AS x", {"x": x}).first(), keys))
    held = [c.cypher(LOOKUP, {"e": k}) for k in keys]
    result = median_of(args.reps, lambda: per_call_us(lambda r: r.first(), held))
    lite = median_of(args.reps, lambda: per_call_us(sqlite_lookup, keys))

    async def awaited():
        start = time.perf_counter()
        for k in keys:
            (await c.acypher(LOOKUP, {"e": k})).first()
        return (time.perf_counter() - start) / len(keys) * 1e6

    async def gathered():
        start = time.perf_counter()
        for i in range(0, len(keys), 100):
            rs = await asyncio.gather(*(c.acypher(LOOKUP, {"e": k}) for k in keys[i:i + 100]))
            for r in rs:
                r.first()
        return (time.perf_counter() - start) / len(keys) * 1e6

    async def awaited_floor():
        start = time.perf_counter()
        for k in keys:
            (await c.acypher("RETURN $x AS x", {"x": k})).first()
        return (time.perf_counter() - start) / len(keys) * 1e6

    async def executor_floor():
        loop = asyncio.get_running_loop()
        start = time.perf_counter()
        for k in keys:
            await loop.run_in_executor(None, len, k)
        return (time.perf_counter() - start) / len(keys) * 1e6

    a_turn = median_of(args.reps, lambda: asyncio.run(awaited()))
    a_tasks = median_of(args.reps, lambda: asyncio.run(gathered()))
    a_floor = median_of(args.reps, lambda: asyncio.run(awaited_floor()))
    hand_off = median_of(args.reps, lambda: asyncio.run(executor_floor()))

    print(f"korvel cypher lookup   {ours:8.1f} us/call")
    print(f"  RETURN $x floor      {floor:8.1f} us/call")
    print(f"  result (.first())    {result:8.1f} us/call")
    print(f"  plan + execute       {ours - floor:8.1f} us/call (lookup minus floor)")
    print(f"korvel acypher in turn {a_turn:8.1f} us/call   ratio to cypher {a_turn / ours:.2f} (goal <= 1.5)")
    print(f"korvel acypher x100    {a_tasks:8.1f} us/call   ratio to cypher {a_tasks / ours:.2f} (goal <= 1.5)")
    print(f"  acypher floor in turn {a_floor:7.1f} us/call   (RETURN $x; cypher's floor {floor:.1f})")
    print(f"  run_in_executor(len) {hand_off:8.1f} us/call   (asyncio's thread hand-off in turn)")
    print(f"sqlite3 prepared       {lite:8.1f} us/call   ratio {ours / lite:.2f} (goal <= 4)")
    for kind in ["duckdb", "kuzu"]:
        peer, why = run_peer(args, kind, root)
        if peer is None:
            print(f"{kind:22s} skipped: {why}")
        else:
            print(f"{kind:22s} {peer:8.1f} us/call   ratio {ours / peer:.2f} (goal < 1)")
    # The phases program opens the namespace's writer session itself: the client goes first.
    del held, c
    phase_split(args, root, ours, result)
    if not args.dir and not args.keep:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
