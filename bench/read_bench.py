"""Node reads against sqlite3 and pyarrow in one run, on the same nodes.

Loads N nodes (1,000,000 by default) into a korvel namespace on a file store (committed in
batches, then flushed into level-0 tables) and into an sqlite3 table with an indexed id and a
JSON properties column. Then times, as medians of several repetitions:

  warm lookup   lookup_node by id, after a first pass over the same ids
                vs sqlite3 SELECT ... WHERE id = ? (with json.loads of the properties)
  cold lookup   the first lookups after reopening the namespace (a new Client)
                vs the first queries on a new sqlite3 connection
  scan_label    a label of N/10 nodes, as dicts
                vs sqlite3 SELECT ... WHERE label = ? with json.loads
  scan_arrow    scan_label_arrow of all N nodes
                vs pyarrow.parquet.read_table of the flushed tables themselves (rows per second)

Goals: warm lookup within 2x of sqlite3; scan_label_arrow at least half the rows per second of
read_table. Prints one line per measurement and the ratios (ours / peer for times).

Usage: python bench/read_bench.py [--nodes N] [--reps R] [--lookups K] [--dir PATH] [--keep]
                                  [--only arrow]
--keep leaves the data in --dir and loads nothing when a kept load of the same size is there;
--only arrow times the Arrow scan alone (profiling the scan without reloading).
"""
import argparse
import json
import os
import pathlib
import random
import shutil
import sqlite3
import statistics
import tempfile
import time
import uuid

import pyarrow.parquet as pq

import korvel


def node_id(i):
    # Version-7 shaped identifiers, ascending with i.
    return str(uuid.UUID(int=(0x0190A8F0_0000_7000_8000_000000000000 | i)))


def properties(i):
    return {"name": f"node-{i}", "age": i % 97, "score": (i % 1000) / 7.0}


def labels_of(i):
    return ["Person", "Small"] if i % 10 == 0 else ["Person"]


def load(args, root):
    uri = f"file://{root}?ns=bench"
    marker = root / f"loaded-{args.nodes}"
    if args.keep and marker.exists():
        print(f"reusing {args.nodes} nodes in {root}")
        return uri
    client = korvel.Client(uri)
    db = sqlite3.connect(root / "peer.sqlite")
    db.execute("CREATE TABLE nodes (id TEXT PRIMARY KEY, label TEXT, props TEXT)")
    db.execute("CREATE INDEX nodes_label ON nodes(label)")
    batch = 50_000
    started = time.perf_counter()
    for lo in range(0, args.nodes, batch):
        rows = []
        for i in range(lo, min(args.nodes, lo + batch)):
            nid, props, labels = node_id(i), properties(i), labels_of(i)
            client.upsert_node_with_labels(labels, nid, props)
            rows.append((nid, labels[-1], json.dumps(props)))
        client.commit()
        db.executemany("INSERT INTO nodes VALUES (?, ?, ?)", rows)
        if (lo // batch) % 4 == 3:
            client.flush()  # several tables with disjoint key ranges
    client.flush()
    db.commit()
    db.close()
    print(f"loaded {args.nodes} nodes in {time.perf_counter() - started:.1f}s")
    if args.keep:
        marker.touch()
    return uri


def median_times(reps, fn):
    """Medians of wall and process CPU seconds (CPU shows the work on a loaded machine)."""
    walls, cpus = [], []
    for _ in range(reps):
        t, c = time.perf_counter(), time.process_time()
        fn()
        walls.append(time.perf_counter() - t)
        cpus.append(time.process_time() - c)
    return statistics.median(walls), statistics.median(cpus)


def median_time(reps, fn):
    return median_times(reps, fn)[0]


def report(name, ours, peer, unit, better="lower"):
    ratio = ours / peer if peer else float("inf")
    print(f"{name:14s} ours {ours:12.3f} {unit}  peer {peer:12.3f} {unit}  ratio {ratio:6.2f} ({better} is better)")
    return ratio


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--nodes", type=int, default=1_000_000)
    p.add_argument("--reps", type=int, default=5)
    p.add_argument("--lookups", type=int, default=2000)
    p.add_argument("--dir", type=pathlib.Path, default=None)
    p.add_argument("--keep", action="store_true")
    p.add_argument("--only", choices=["arrow"], default=None)
    args = p.parse_args()
    if args.keep and args.dir is None:
        p.error("--keep needs --dir")
    # A directory of our own is removed afterwards: a million nodes twice over is half a GB.
    own = args.dir is None
    root = args.dir or pathlib.Path(tempfile.mkdtemp(prefix="korvel-read-bench-"))
    root.mkdir(parents=True, exist_ok=True)
    try:
        run(args, root)
    finally:
        if own:
            shutil.rmtree(root, ignore_errors=True)


def run(args, root):
    uri = load(args, root)
    client = korvel.Client(uri)
    ratios = {}
    if args.only is None:
        lookups_and_scan(args, root, uri, client, ratios)
    arrow_scan(args, root, client, ratios)
    print(json.dumps({k: round(v, 3) for k, v in ratios.items()}))
    goals = []
    if "warm" in ratios:
        goals.append(f"warm lookup ratio <= 2.0: {ratios['warm'] <= 2.0}")
    goals.append(f"scan_label_arrow rate ratio >= 0.5: {ratios['arrow'] >= 0.5}")
    print("goals: " + "; ".join(goals))


def lookups_and_scan(args, root, uri, client, ratios):
    rng = random.Random(7)
    sample = [node_id(rng.randrange(args.nodes)) for _ in range(args.lookups)]

    def ours_lookups(client, ids):
        for nid in ids:
            assert client.lookup_node("Person", nid) is not None

    def peer_lookups(db, ids):
        for nid in ids:
            row = db.execute("SELECT label, props FROM nodes WHERE id = ?", (nid,)).fetchone()
            assert json.loads(row[1]) is not None

    # Warm point lookups.
    db = sqlite3.connect(root / "peer.sqlite")
    ours_lookups(client, sample)
    peer_lookups(db, sample)
    warm_ours = median_time(args.reps, lambda: ours_lookups(client, sample)) / len(sample) * 1e6
    warm_peer = median_time(args.reps, lambda: peer_lookups(db, sample)) / len(sample) * 1e6
    ratios["warm"] = (report("warm lookup", warm_ours, warm_peer, "us/op"))

    # Cold point lookups: a new client (new caches of its own) per repetition, distinct ids.
    cold_ours, cold_peer = [], []
    for r in range(args.reps):
        ids = [node_id(rng.randrange(args.nodes)) for _ in range(200)]
        fresh = korvel.Client(uri)
        t = time.perf_counter()
        ours_lookups(fresh, ids)
        cold_ours.append((time.perf_counter() - t) / len(ids) * 1e6)
        del fresh
        conn = sqlite3.connect(root / "peer.sqlite")
        t = time.perf_counter()
        peer_lookups(conn, ids)
        cold_peer.append((time.perf_counter() - t) / len(ids) * 1e6)
        conn.close()
    ratios["cold"] = report("cold lookup", statistics.median(cold_ours), statistics.median(cold_peer), "us/op")

    # A label of N/10 nodes as dicts.
    small = args.nodes // 10

    def peer_scan():
        rows = db.execute("SELECT id, props FROM nodes WHERE label = 'Small' ORDER BY id").fetchall()
        out = [json.loads(p) for _, p in rows]
        assert len(out) == small

    def ours_scan():
        assert len(client.scan_label("Small")) == small

    ratios["scan"] = report("scan_label", median_time(args.reps, ours_scan) * 1e3,
                            median_time(args.reps, peer_scan) * 1e3, "ms")
    db.close()


def arrow_scan(args, root, client, ratios):
    # Every node as an Arrow table, against reading the flushed tables with pyarrow.
    tables = sorted((root / "bench" / "sst" / "level0").glob("*-nodes.parquet"))

    def peer_arrow():
        assert sum(pq.read_table(t).num_rows for t in tables) == args.nodes

    def ours_arrow():
        assert client.scan_label_arrow("Person").num_rows == args.nodes

    # One warm-up each, then the two alternate so that both see the same load.
    ours_arrow()
    peer_arrow()
    ours, peer = [], []
    for _ in range(args.reps):
        ours.append(median_times(1, ours_arrow))
        peer.append(median_times(1, peer_arrow))
    ours_wall, ours_cpu = (statistics.median(x) for x in zip(*ours))
    peer_wall, peer_cpu = (statistics.median(x) for x in zip(*peer))
    ratios["arrow"] = report("scan_arrow", args.nodes / ours_wall / 1e6, args.nodes / peer_wall / 1e6, "Mrows/s",
                             "higher")
    print(f"{'':14s} cpu  {ours_cpu:12.3f} s      peer {peer_cpu:12.3f} s      load {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
