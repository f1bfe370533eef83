"""Parquet bulk loads into a file:// store, against pyarrow reading and durably rewriting the
same files, in one run.

Writes two files with pyarrow: N nodes (node_id as 16 raw bytes, then int64, float64, utf8, bool
and fixed_size_list<float32, 16> columns) and M edges (src, dst and one int64 column). Each
repetition runs in a fresh child process:
  - korvel: Client.load_parquet_nodes, then load_parquet_edges (commit_every 0), commit() and
    flush() into a fresh namespace: the time until the data is durable, with the load, commit
    and flush parts;
  - baseline: pyarrow.parquet.read_table of both files and write_table of each to a new file,
    fsynced: the floor of reading the rows and storing them durably again.
Reported per repetition and as medians of the repetitions: wall times, the ratio korvel /
baseline, and each child's peak resident memory.

Usage: python bench/parquet_load_bench.py [--nodes N] [--edges M] [--reps R] [--dir D]
       (defaults 1,000,000 nodes, 10,000,000 edges, 3 repetitions); --small is --nodes 100000
       --edges 1000000.
"""
import argparse
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

DIM = 16
CHUNK = 1_000_000


def write_files(work, nodes, edges):
    import pyarrow as pa
    import pyarrow.parquet as pq

    def ids(start, stop, mul=1, mod=None):
        mod = mod or nodes
        return pa.array([((0x0190A8F0 << 96) | ((i * mul) % mod)).to_bytes(16, "big")
                         for i in range(start, stop)], pa.binary(16))

    node_path = os.path.join(work, "nodes.parquet")
    schema = pa.schema([("node_id", pa.binary(16)), ("age", pa.int64()), ("score", pa.float64()),
                        ("name", pa.string()), ("active", pa.bool_()),
                        ("embedding", pa.list_(pa.float32(), DIM))])
    with pq.ParquetWriter(node_path, schema) as w:
        for start in range(0, nodes, CHUNK):
            stop = min(nodes, start + CHUNK)
            flat = pa.array([((i * 31 + k) % 1000) / 1000.0 for i in range(start, stop)
                             for k in range(DIM)], pa.float32())
            w.write_table(pa.table([
                ids(start, stop), pa.array(range(start, stop), pa.int64()),
                pa.array([i * 0.25 for i in range(start, stop)], pa.float64()),
                pa.array([f"person-{i:09d}" for i in range(start, stop)]),
                pa.array([i % 3 == 0 for i in range(start, stop)]),
                pa.FixedSizeListArray.from_arrays(flat, DIM)], schema=schema))
    edge_path = os.path.join(work, "edges.parquet")
    schema = pa.schema([("src", pa.binary(16)), ("dst", pa.binary(16)), ("w", pa.int64())])
    with pq.ParquetWriter(edge_path, schema) as w:
        for start in range(0, edges, CHUNK):
            stop = min(edges, start + CHUNK)
            w.write_table(pa.table([ids(start, stop), ids(start, stop, 7919),
                                    pa.array([i % 10 for i in range(start, stop)], pa.int64())],
                                   schema=schema))
    return node_path, edge_path


def peak_rss_bytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def child_korvel(work, node_path, edge_path):
    import korvel

    store = os.path.join(work, "store")
    shutil.rmtree(store, ignore_errors=True)
    os.makedirs(store)
    c = korvel.Client(f"file://{store}?ns=bench")
    t0 = time.perf_counter()
    n = c.load_parquet_nodes("Person", node_path)
    m = c.load_parquet_edges("KNOWS", edge_path)
    t1 = time.perf_counter()
    c.commit()
    t2 = time.perf_counter()
    c.flush()
    t3 = time.perf_counter()
    return {"rows": n + m, "load": t1 - t0, "commit": t2 - t1, "flush": t3 - t2,
            "total": t3 - t0, "rss": peak_rss_bytes()}


def child_baseline(work, node_path, edge_path):
    import pyarrow.parquet as pq

    t0 = time.perf_counter()
    rows = 0
    for path in (node_path, edge_path):
        table = pq.read_table(path)
        rows += table.num_rows
        out = path + ".copy"
        pq.write_table(table, out)
        del table
        fd = os.open(out, os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)
        os.remove(out)
    return {"rows": rows, "total": time.perf_counter() - t0, "rss": peak_rss_bytes()}


def run_child(kind, work, node_path, edge_path):
    out = subprocess.run([sys.executable, __file__, "--child", kind, "--dir", work,
                          "--files", node_path, edge_path], check=True, capture_output=True,
                         text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--nodes", type=int, default=1_000_000)
    p.add_argument("--edges", type=int, default=10_000_000)
    p.add_argument("--reps", type=int, default=3)
    p.add_argument("--small", action="store_true")
    p.add_argument("--dir")
    p.add_argument("--child")
    p.add_argument("--files", nargs=2)
    args = p.parse_args()
    if args.child:
        fn = child_korvel if args.child == "korvel" else child_baseline
        print(json.dumps(fn(args.dir, *args.files)))
        return
    if args.small:
        args.nodes, args.edges = 100_000, 1_000_000

    work = tempfile.mkdtemp(prefix="parquet_load_bench_", dir=args.dir)
    try:
        t = time.perf_counter()
        node_path, edge_path = write_files(work, args.nodes, args.edges)
        print(f"{args.nodes:,} nodes, {args.edges:,} edges written by pyarrow in "
              f"{time.perf_counter() - t:.1f}s ({os.path.getsize(node_path) >> 20} MiB + "
              f"{os.path.getsize(edge_path) >> 20} MiB)")
        ours, base = [], []
        for rep in range(args.reps):
            k = run_child("korvel", work, node_path, edge_path)
            b = run_child("baseline", work, node_path, edge_path)
            assert k["rows"] == b["rows"] == args.nodes + args.edges
            ours.append(k)
            base.append(b)
            print(f"rep {rep + 1}: korvel {k['total']:.2f}s (load {k['load']:.2f}s, commit "
                  f"{k['commit']:.2f}s, flush {k['flush']:.2f}s, peak RSS "
                  f"{k['rss'] >> 20} MiB); baseline {b['total']:.2f}s (peak RSS "
                  f"{b['rss'] >> 20} MiB); ratio {k['total'] / b['total']:.2f}")

        def med(runs, key):
            return statistics.median(r[key] for r in runs)

        print(f"median: korvel {med(ours, 'total'):.2f}s (load {med(ours, 'load'):.2f}s, commit "
              f"{med(ours, 'commit'):.2f}s, flush {med(ours, 'flush'):.2f}s), baseline "
              f"{med(base, 'total'):.2f}s, ratio {med(ours, 'total') / med(base, 'total'):.2f}; "
              f"peak RSS korvel {int(med(ours, 'rss')) >> 20} MiB, baseline "
              f"{int(med(base, 'rss')) >> 20} MiB")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
