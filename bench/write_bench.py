"""The write path against sqlite3 in one run, on the same nodes.

Korvel on a file:// store against sqlite3 in WAL mode with synchronous=FULL (a table with an
id primary key, a label and the properties as JSON text), nodes with five properties, one
upsert_node (one INSERT OR REPLACE) per node. Medians of several repetitions:

  batch N       stage N new nodes and commit them, for N = 1, 10, 100, 1,000, 10,000
                (goals: N = 1 within 3x of sqlite3; 1,000 and 10,000 at least as fast)
  staging       upsert_node calls per second without a commit, and the resident memory each
                staged node adds (goals: >= 250,000 calls/s, <= 400 bytes per node); run in a
                fresh process; the peer line is sqlite3's INSERT rate inside one transaction
  commit after  a 1-node commit on memory:// after 0 and after K earlier commits (default
                3,000; goal: the same cost), sqlite3 on :memory: beside it
  reopen        opening the store after 100 and 1,000 commits of 10 nodes (Client(uri) against
                sqlite3.connect plus a first query), without memtable snapshots and with one
                every 64 commits (goal: within 5x): several fresh processes each open both in
                turn 1 + R times; the ratio is of the medians of the repeated opens, and the
                medians of each process's first open are shown beside it

Ratios are korvel / sqlite3 for times (below 1 is faster) and sqlite3 / korvel for rates.

On a local file system that allocates inodes slowly after many deletions (ext4 without a
journal skips inodes freed in the last minute, scanning past each), a store removed just before
a run slows every file the next run creates: leave a minute between runs that delete stores.

Usage: python bench/write_bench.py [--reps R] [--after K] [--staged N] [--dir PATH] [--quick]
                                   [--only batches,staging,after,reopen] [--sizes 1,10,...]
"""
import argparse
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

import korvel

SNAPSHOT_VAR = "KORVEL_MEMTABLE_SNAPSHOT_EVERY"
CITIES = ["Oslo", "Lima", "Pune", "Kyiv", "Perth", "Quito", "Accra", "Hanoi"]


def node_id(i):
    return str(uuid.UUID(int=(0x0190A8F0_0000_7000_8000_000000000000 | i)))


def props(i):
    return {"name": f"person-{i:09d}", "age": i % 97, "score": i * 0.25, "active": i % 3 == 0,
            "city": CITIES[i % len(CITIES)]}


def rows(start, count):
    return [(node_id(i), props(i)) for i in range(start, start + count)]


def open_sqlite(path):
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    db.execute("CREATE TABLE IF NOT EXISTS nodes (id TEXT PRIMARY KEY, label TEXT, props TEXT)")
    return db


def sqlite_batch(db, batch):
    db.execute("BEGIN")
    for nid, p in batch:
        db.execute("INSERT OR REPLACE INTO nodes VALUES (?, ?, ?)", (nid, "Person", json.dumps(p)))
    db.execute("COMMIT")


def korvel_batch(client, batch):
    for nid, p in batch:
        client.upsert_node("Person", nid, p)
    client.commit()


def timed(fn, *args):
    t0 = time.perf_counter()
    fn(*args)
    return time.perf_counter() - t0


def fmt_time(s):
    if s >= 1:
        return f"{s:.2f} s"
    if s >= 1e-3:
        return f"{s * 1e3:.2f} ms"
    return f"{s * 1e6:.0f} us"


def line(work, ours, peer, note=""):
    print(f"| {work} | {fmt_time(ours)} | {fmt_time(peer)} | {ours / peer:.2f}x |{note}")


class Counter:
    def __init__(self):
        self.next = 0

    def take(self, n):
        start = self.next
        self.next += n
        return start


def bench_batches(args, tmp, ids):
    client = korvel.Client(f"file://{tmp}/batches?ns=bench")
    db = open_sqlite(os.path.join(tmp, "batches.sqlite"))
    korvel_batch(client, rows(ids.take(1), 1))  # bootstrap and warm up both sides
    sqlite_batch(db, rows(ids.take(1), 1))
    for n in args.sizes:
        reps = max(args.reps, 30) if n <= 100 else args.reps
        ours, peer = [], []
        for _ in range(reps):
            # Alternating, on distinct new nodes each time, so load changes hit both sides.
            ours.append(timed(korvel_batch, client, rows(ids.take(n), n)))
            peer.append(timed(sqlite_batch, db, rows(ids.take(n), n)))
        line(f"commit of {n:,} node{'s' if n > 1 else ''}", statistics.median(ours),
             statistics.median(peer))
    db.close()
    del client


def staging_child(args):
    """Prints the staging rate and bytes per staged node of one fresh process as JSON."""
    n = args.staged
    batch = rows(0, n)

    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    client = korvel.Client("memory://stagebench")
    korvel_batch(client, rows(n, 1))
    upsert = client.upsert_node
    before = rss()
    t0 = time.perf_counter()
    for nid, p in batch:
        upsert("Person", nid, p)
    ours = time.perf_counter() - t0
    grown = rss() - before
    db = sqlite3.connect(":memory:", isolation_level=None)
    db.execute("CREATE TABLE nodes (id TEXT PRIMARY KEY, label TEXT, props TEXT)")
    db.execute("BEGIN")
    t0 = time.perf_counter()
    for nid, p in batch:
        db.execute("INSERT OR REPLACE INTO nodes VALUES (?, ?, ?)", (nid, "Person", json.dumps(p)))
    peer = time.perf_counter() - t0
    print(json.dumps({"rate": n / ours, "peer_rate": n / peer, "bytes_per_node": grown / n}))


def bench_staging(args):
    cmd = [sys.executable, __file__, "--staging-child", "--staged", str(args.staged)]
    runs = [json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True)
                       .stdout.strip().splitlines()[-1]) for _ in range(max(3, args.reps // 2))]
    rate = statistics.median(r["rate"] for r in runs)
    peer = statistics.median(r["peer_rate"] for r in runs)
    per_node = statistics.median(r["bytes_per_node"] for r in runs)
    print(f"| staging {args.staged:,} upsert_node | {rate:,.0f}/s | {peer:,.0f}/s | "
          f"{peer / rate:.2f}x | goal >= 250,000/s")
    print(f"| memory per staged node | {per_node:,.0f} B | | | goal <= 400 B")


def bench_commit_after(args, ids):
    client = korvel.Client("memory://afterbench")
    db = sqlite3.connect(":memory:", isolation_level=None)
    db.execute("CREATE TABLE nodes (id TEXT PRIMARY KEY, label TEXT, props TEXT)")
    korvel_batch(client, rows(ids.take(1), 1))

    def sample():
        ours = [timed(korvel_batch, client, rows(ids.take(1), 1)) for _ in range(50)]
        peer = [timed(sqlite_batch, db, rows(ids.take(1), 1)) for _ in range(50)]
        return statistics.median(ours), statistics.median(peer)

    first, first_peer = sample()
    line("memory:// commit of 1 node after 0 commits", first, first_peer)
    for i in range(args.after):
        korvel_batch(client, rows(ids.take(1), 1))
    later, later_peer = sample()
    line(f"memory:// commit of 1 node after {args.after:,} commits", later, later_peer,
         f" {later / first:.2f}x of the first (goal ~1x)")


def reopen_child(args):
    """Opens the Korvel store and the sqlite3 file, alternating, 1 + args.reps times each in this
    process, and prints the seconds of every open as JSON (the first open of a process also
    builds its process-wide state)."""
    probe_id = node_id(args.probe)
    ours, peer = [], []
    for _ in range(1 + args.reps):
        t0 = time.perf_counter()
        client = korvel.Client(f"file://{args.reopen_root}?ns=bench")
        ours.append(time.perf_counter() - t0)
        del client
        t0 = time.perf_counter()
        db = sqlite3.connect(args.sqlite_path)
        db.execute("SELECT props FROM nodes WHERE id = ?", (probe_id,)).fetchall()
        peer.append(time.perf_counter() - t0)
        db.close()
    print(json.dumps({"ours": ours, "peer": peer}))


def bench_reopen(args, tmp, ids):
    for commits in (100, 1_000):
        for every in (0, 64):
            root = os.path.join(tmp, f"reopen-{commits}-{every}")
            env = dict(os.environ, **{SNAPSHOT_VAR: str(every)})
            # The commits run in a child so its snapshot setting is read at open.
            build = [sys.executable, __file__, "--build-child", "--reopen-root", root,
                     "--commits", str(commits)]
            subprocess.run(build, check=True, env=env)
            path = os.path.join(tmp, f"reopen-{commits}-{every}.sqlite")
            db = open_sqlite(path)
            for c in range(commits):
                sqlite_batch(db, rows(ids.take(10), 10))
            db.close()
            # Several fresh processes, each opening both stores several times in turn: the
            # repeated opens' medians give the ratio, the first opens are shown beside it.
            probe = [sys.executable, __file__, "--reopen-child", "--reopen-root", root,
                     "--sqlite-path", path, "--probe", str(ids.next - 1), "--reps",
                     str(args.reps)]
            runs = [json.loads(subprocess.run(probe, check=True, env=env, capture_output=True,
                                              text=True).stdout.strip().splitlines()[-1])
                    for _ in range(max(3, args.reps // 2))]
            label = "no snapshots" if every == 0 else f"snapshot every {every}"
            line(f"reopen after {commits:,} commits of 10 nodes ({label})",
                 statistics.median(t for r in runs for t in r["ours"][1:]),
                 statistics.median(t for r in runs for t in r["peer"][1:]))
            line(f"  first open in a fresh process ({label})",
                 statistics.median(r["ours"][0] for r in runs),
                 statistics.median(r["peer"][0] for r in runs))
            shutil.rmtree(root, ignore_errors=True)


def build_child(args):
    client = korvel.Client(f"file://{args.reopen_root}?ns=bench")
    for c in range(args.commits):
        korvel_batch(client, rows(c * 10, 10))


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--reps", type=int, default=7)
    p.add_argument("--after", type=int, default=3_000)
    p.add_argument("--staged", type=int, default=200_000)
    p.add_argument("--dir", default=None, help="where the stores are made (default: the temp dir)")
    p.add_argument("--quick", action="store_true", help="3 repetitions, 300 earlier commits")
    p.add_argument("--only", default="batches,staging,after,reopen")
    p.add_argument("--sizes", default="1,10,100,1000,10000",
                   type=lambda t: [int(x) for x in t.split(",")],
                   help="batch sizes of the batch rows (e.g. 1 for the commit latency alone)")
    p.add_argument("--staging-child", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--reopen-child", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--build-child", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--reopen-root", help=argparse.SUPPRESS)
    p.add_argument("--commits", type=int, help=argparse.SUPPRESS)
    p.add_argument("--sqlite-path", help=argparse.SUPPRESS)
    p.add_argument("--probe", type=int, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.staging_child:
        return staging_child(args)
    if args.reopen_child:
        return reopen_child(args)
    if args.build_child:
        return build_child(args)
    if args.quick:
        args.reps, args.after = 3, 300

    only = set(args.only.split(","))
    tmp = tempfile.mkdtemp(prefix="korvel-write-bench-", dir=args.dir)
    ids = Counter()
    ids.take(10_000_000)  # clear of the ids the reopen stores' children write
    try:
        print(f"korvel {korvel.__file__}; load average {os.getloadavg()[0]:.1f}; "
              f"{args.reps} repetitions, medians")
        print("| work | Korvel | sqlite3 | ratio |")
        print("|---|---|---|---|")
        if "batches" in only:
            bench_batches(args, tmp, ids)
        if "staging" in only:
            bench_staging(args)
        if "after" in only:
            bench_commit_after(args, ids)
        if "reopen" in only:
            bench_reopen(args, tmp, ids)
        print(f"load average at the end {os.getloadavg()[0]:.1f}")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
