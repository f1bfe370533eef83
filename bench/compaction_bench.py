"""Client.compact against pyarrow on the same node tables, in one run.

A file:// namespace gets --flushes flushes, each of --nodes nodes (5 properties, 30 % of them
overwrites of earlier nodes, 5 % tombstones) and --edges edges; then one compact() merges them.
The baseline reads the same level-0 node tables with pyarrow, keeps the newest row per node id
(largest lsn) and writes one table with the same compression (zstd level 6). Each side runs in a
fresh process on a fresh copy of the store, so its peak RSS is its own. MB/s is over the input
node-table bytes; medians of --reps runs; the goal is a ratio (korvel / pyarrow MB/s) >= 1.0.

pyarrow is the baseline's: run with an interpreter that has it and korvel installed.

The korvel pass also rewrites the edge tables (and every side object), which the baseline does
not; its rate over all input table bytes is printed beside the ratio for that reason.

Usage: python bench/compaction_bench.py [--flushes F] [--nodes N] [--edges E] [--reps R] [--dir PATH]
                                        [--data PATH]
--data keeps the built namespace at PATH and reuses it on the next run with the same sizes.
"""
import argparse
import glob
import json
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import uuid


def node_id(n):
    return str(uuid.UUID(int=n + 1))


def build(store, flushes, nodes, edges):
    import korvel
    c = korvel.Client(f"file://{store}?ns=bench")
    rng = random.Random(53)
    next_id = 0
    for _ in range(flushes):
        for _ in range(nodes):
            roll = rng.random()
            if roll < 0.05 and next_id:
                c.tombstone_node("Doc", node_id(rng.randrange(next_id)))
                continue
            if roll < 0.35 and next_id:
                n = rng.randrange(next_id)
            else:
                n, next_id = next_id, next_id + 1
            c.upsert_node("Doc", node_id(n), {"a": n, "b": rng.random(), "c": f"name {n}",
                                              "d": rng.random() < 0.5, "e": f"text {rng.randrange(1 << 30)}"})
        for _ in range(edges):
            a, b = rng.randrange(next_id), rng.randrange(next_id)
            c.upsert_edge("R", node_id(a), node_id(b), {"w": rng.randrange(100)})
        c.commit()
        c.flush()


def node_tables(store):
    return sorted(glob.glob(os.path.join(store, "bench", "sst", "level0", "*-nodes*.parquet")))


def all_tables(store):
    return node_tables(store) + sorted(glob.glob(os.path.join(store, "bench", "sst", "level0", "*.csr")))


def run_korvel(store):
    import korvel
    c = korvel.Client(f"file://{store}?ns=bench")
    t = time.perf_counter()
    report = c.compact()
    return time.perf_counter() - t, report


def run_arrow(store):
    import pyarrow as pa
    import pyarrow.compute as pc
    import pyarrow.parquet as pq
    t = time.perf_counter()
    table = pa.concat_tables([pq.read_table(p) for p in node_tables(store)])
    # Newest version per node id: sort by (node_id, lsn desc), keep the first of each id.
    table = table.sort_by([("node_id", "ascending"), ("lsn", "descending")])
    ids = table.column("node_id").combine_chunks()
    keep = pc.not_equal(ids.slice(1), ids.slice(0, len(ids) - 1))
    mask = pa.concat_arrays([pa.array([True]), keep]) if len(ids) else pa.array([], pa.bool_())
    table = table.filter(mask)
    out = os.path.join(store, "arrow_out.parquet")
    pq.write_table(table, out, compression="zstd", compression_level=6)
    return time.perf_counter() - t, table.num_rows


def anon_rss_watch():
    """Samples the process's anonymous resident memory (heap, not mapped input files) every
    20 ms; returns a function that stops the sampling and gives the peak in MB."""
    import threading
    peak = [0]
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            with open("/proc/self/status") as f:
                for line in f:
                    if line.startswith("RssAnon:"):
                        peak[0] = max(peak[0], int(line.split()[1]))
            stop.wait(0.02)

    t = threading.Thread(target=sample, daemon=True)
    t.start()

    def finish():
        stop.set()
        t.join()
        return peak[0] / 1024
    return finish


def phase(args):
    watch = anon_rss_watch()
    if args.phase == "build":
        build(args.store, args.flushes, args.nodes, args.edges)
        result = {}
    elif args.phase == "korvel":
        seconds, report = run_korvel(args.store)
        result = {"seconds": seconds, "report": report}
    else:
        seconds, rows = run_arrow(args.store)
        result = {"seconds": seconds, "rows": rows}
    result["maxrss_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    result["anon_rss_mb"] = watch()
    print(json.dumps(result))


def child(args, name, store):
    cmd = [sys.executable, os.path.abspath(__file__), "--phase", name, "--store", store,
           "--flushes", str(args.flushes), "--nodes", str(args.nodes), "--edges", str(args.edges)]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--flushes", type=int, default=20)
    ap.add_argument("--nodes", type=int, default=100000)
    ap.add_argument("--edges", type=int, default=500000)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--dir", default=None)
    ap.add_argument("--data", default=None)
    ap.add_argument("--phase", default=None)
    ap.add_argument("--store", default=None)
    args = ap.parse_args()
    if args.phase:
        return phase(args)

    work = tempfile.mkdtemp(prefix="korvel_compaction_bench_", dir=args.dir)
    try:
        base = os.path.join(work, "base")
        sizes = f"{args.flushes} {args.nodes} {args.edges}"
        stamp = os.path.join(args.data, "sizes") if args.data else None
        if stamp and os.path.exists(stamp) and open(stamp).read() == sizes:
            base = args.data
        else:
            if args.data:
                shutil.rmtree(args.data, ignore_errors=True)
                base = args.data
            os.makedirs(base)
            child(args, "build", base)
            if stamp:
                with open(stamp, "w") as f:
                    f.write(sizes)
        input_bytes = sum(os.path.getsize(p) for p in node_tables(base))
        table_bytes = sum(os.path.getsize(p) for p in all_tables(base))
        print(f"data: {args.flushes} flushes of {args.nodes} nodes and {args.edges} edges; "
              f"{len(node_tables(base))} node tables, {input_bytes / 1e6:.1f} MB; "
              f"all input tables {table_bytes / 1e6:.1f} MB")
        k_seconds = []
        k_rates, a_rates, k_rss, a_rss, k_anon, a_anon = [], [], [], [], [], []
        for rep in range(args.reps):
            for name, rates, rss, anon in (("korvel", k_rates, k_rss, k_anon), ("arrow", a_rates, a_rss, a_anon)):
                store = os.path.join(work, f"{name}{rep}")
                shutil.copytree(base, store)
                r = child(args, name, store)
                if name == "korvel":
                    k_seconds.append(r["seconds"])
                rates.append(input_bytes / 1e6 / r["seconds"])
                rss.append(r["maxrss_mb"])
                anon.append(r["anon_rss_mb"])
                shutil.rmtree(store, ignore_errors=True)
                extra = f", {r['report']}" if name == "korvel" else f", {r['rows']} rows"
                print(f"  rep {rep} {name}: {r['seconds']:.2f} s, {rates[-1]:.1f} MB/s, "
                      f"peak RSS {r['maxrss_mb']:.0f} MB (anonymous {r['anon_rss_mb']:.0f} MB){extra}")
        k, a = statistics.median(k_rates), statistics.median(a_rates)
        print(f"korvel compact median {k:.1f} MB/s, peak RSS median {statistics.median(k_rss):.0f} MB "
              f"(anonymous {statistics.median(k_anon):.0f} MB; the rest is mapped input files)")
        print(f"pyarrow median {a:.1f} MB/s, peak RSS median {statistics.median(a_rss):.0f} MB "
              f"(anonymous {statistics.median(a_anon):.0f} MB)")
        print(f"ratio korvel/pyarrow {k / a:.3f} (goal >= 1.0)")
        print(f"korvel over all its input tables (nodes and edges): "
              f"{table_bytes / 1e6 / statistics.median(k_seconds):.1f} MB/s")
        print(f"load: {open('/proc/loadavg').read().split()[:3]}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
