"""Parquet bulk loads into a file:// store, against kuzu's COPY FROM of the same rows and
pyarrow reading and durably rewriting the same files, in one run.

Writes two files with pyarrow: N nodes (node_id as 16 raw bytes, then int64, float64, utf8, bool
and fixed_size_list<float32, 16> columns) and M edges (src, dst and one int64 column). Each
repetition runs in a fresh child process:
  - korvel: Client.load_parquet_nodes, then load_parquet_edges (commit_every 0), commit() and
    flush() into a fresh namespace: the time until the data is durable, with the load, commit
    and flush parts;
  - kuzu: a fresh database, a node table and a rel table of the same columns, COPY FROM each
    file, then closing the database (its checkpoint): the time until the data is durable. The
    ids go in as the same 16 raw bytes (BLOB primary key) when kuzu takes them, otherwise as
    UUID text from copies of the files written beforehand; the run prints which form it got;
  - baseline: pyarrow.parquet.read_table of both files and write_table of each to a new file,
    fsynced: the floor of reading the rows and storing them durably again.
Every child is pinned to the same cores (--cores). Reported per repetition and as medians of the
repetitions: wall times, the ratios korvel / kuzu and korvel / baseline, each child's peak
resident memory (VmHWM) and the bytes korvel and kuzu leave on disk.

kuzu is a peer only: install kuzu==0.11.3 (and pyarrow) into a scratch venv and name its
interpreter with --kuzu-python; without one, kuzu runs in this interpreter if it imports there,
else it is left out.

Usage: python bench/parquet_load_bench.py [--nodes N] [--edges M] [--reps R] [--dir D]
       [--kuzu-python PY] [--cores LIST] (defaults 1,000,000 nodes, 10,000,000 edges, 3 repetitions); --small
       is --nodes 100000 --edges 1000000.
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
    del c
    return {"rows": n + m, "load": t1 - t0, "commit": t2 - t1, "flush": t3 - t2,
            "total": t3 - t0, "rss": peak_rss(), "bytes": tree_bytes(store)}


def tree_bytes(path):
    if os.path.isfile(path):
        return os.path.getsize(path)
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(path) for f in fs)


KUZU_NODE_COLUMNS = ("age INT64, score DOUBLE, name STRING, active BOOLEAN, "
                     f"embedding FLOAT[{DIM}]")


def kuzu_id_form(work):
    """'blob' when kuzu takes 16 raw bytes as a primary key, else 'uuid-text'."""
    import kuzu

    path = os.path.join(work, "kuzu-probe")
    db = kuzu.Database(path)
    try:
        kuzu.Connection(db).execute("CREATE NODE TABLE P(node_id BLOB, PRIMARY KEY(node_id))")
        return "blob"
    except RuntimeError:
        return "uuid-text"
    finally:
        db.close()
        remove_kuzu_db(path)


def uuid_text_copies(node_path, edge_path):
    """The two files with every id column as UUID text, for a kuzu that wants text keys."""
    import uuid

    import pyarrow as pa
    import pyarrow.parquet as pq

    out = []
    for path, id_columns in ((node_path, ("node_id",)), (edge_path, ("src", "dst"))):
        table = pq.read_table(path)
        for name in id_columns:
            i = table.schema.get_field_index(name)
            text = pa.array([str(uuid.UUID(bytes=b)) for b in table.column(i).to_pylist()])
            table = table.set_column(i, name, text)
        copy = path + ".uuid.parquet"
        pq.write_table(table, copy)
        out.append(copy)
    return out


def remove_kuzu_db(path):
    """A kuzu database is one file and its WAL (a directory in older versions)."""
    for p in (path, path + ".wal"):
        if os.path.isdir(p):
            shutil.rmtree(p)
        elif os.path.exists(p):
            os.remove(p)


def child_kuzu(work, node_path, edge_path, id_form):
    import kuzu

    db_path = os.path.join(work, "kuzu-db")
    remove_kuzu_db(db_path)
    key = "BLOB" if id_form == "blob" else "STRING"
    t0 = time.perf_counter()
    db = kuzu.Database(db_path)
    conn = kuzu.Connection(db)
    conn.execute(f"CREATE NODE TABLE Person(node_id {key}, {KUZU_NODE_COLUMNS}, "
                 "PRIMARY KEY(node_id))")
    conn.execute("CREATE REL TABLE KNOWS(FROM Person TO Person, w INT64)")
    conn.execute(f"COPY Person FROM '{node_path}'")
    conn.execute(f"COPY KNOWS FROM '{edge_path}'")
    t1 = time.perf_counter()
    conn.close()
    db.close()
    t2 = time.perf_counter()
    db = kuzu.Database(db_path, read_only=True)
    conn = kuzu.Connection(db)
    rows = (conn.execute("MATCH (p:Person) RETURN count(*)").get_next()[0] +
            conn.execute("MATCH ()-[k:KNOWS]->() RETURN count(*)").get_next()[0])
    conn.close()
    db.close()
    on_disk = tree_bytes(db_path) + (tree_bytes(db_path + ".wal") if os.path.exists(db_path + ".wal") else 0)
    remove_kuzu_db(db_path)
    return {"rows": rows, "load": t1 - t0, "close": t2 - t1, "total": t2 - t0,
            "rss": peak_rss(), "bytes": on_disk}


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
    return {"rows": rows, "total": time.perf_counter() - t0, "rss": peak_rss()}




CORES = "4-7"


def run_child(kind, work, node_path, edge_path, python=None, extra=()):
    out = subprocess.run([python or sys.executable, __file__, "--child", kind, "--dir", work,
                          "--files", node_path, edge_path, "--cores", CORES, *extra],
                         capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"{kind} child failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def kuzu_python(asked):
    """The interpreter that runs kuzu, or None when none has it."""
    for py in ([asked] if asked else [sys.executable]):
        if subprocess.run([py, "-c", "import kuzu"], capture_output=True).returncode == 0:
            return py
    if asked:
        sys.exit(f"--kuzu-python {asked} cannot import kuzu")
    return None


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--nodes", type=int, default=1_000_000)
    p.add_argument("--edges", type=int, default=10_000_000)
    p.add_argument("--reps", type=int, default=3)
    p.add_argument("--small", action="store_true")
    p.add_argument("--dir")
    p.add_argument("--child")
    p.add_argument("--files", nargs=2)
    p.add_argument("--kuzu-python")
    p.add_argument("--id-form")
    p.add_argument("--cores", default=CORES, help="cores every measured process is pinned to")
    args = p.parse_args()
    if args.child:
        os.sched_setaffinity(0, parse_cores(args.cores))
    else:
        globals()["CORES"] = args.cores
    if args.child == "kuzu-form":
        print(json.dumps(kuzu_id_form(args.dir)))
        return
    if args.child == "kuzu":
        print(json.dumps(child_kuzu(args.dir, *args.files, args.id_form)))
        return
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
        kpy = kuzu_python(args.kuzu_python)
        kuzu_files, form = None, None
        if kpy is None:
            print("kuzu: not importable here and no --kuzu-python given; left out")
        else:
            form = run_child("kuzu-form", work, node_path, edge_path, python=kpy)
            kuzu_files = ([node_path, edge_path] if form == "blob"
                          else uuid_text_copies(node_path, edge_path))
            print("kuzu ids: " + ("16 raw bytes (BLOB primary key)" if form == "blob"
                                  else "UUID text (STRING primary key)"))
        ours, peers, base = [], [], []
        for rep in range(args.reps):
            k = run_child("korvel", work, node_path, edge_path)
            z = (run_child("kuzu", work, *kuzu_files, python=kpy, extra=("--id-form", form))
                 if kpy else None)
            b = run_child("baseline", work, node_path, edge_path)
            assert k["rows"] == b["rows"] == args.nodes + args.edges
            assert z is None or z["rows"] == k["rows"], z
            ours.append(k)
            base.append(b)
            line = (f"rep {rep + 1}: korvel {k['total']:.2f}s (load {k['load']:.2f}s, commit "
                    f"{k['commit']:.2f}s, flush {k['flush']:.2f}s, peak RSS "
                    f"{k['rss'] >> 20} MiB, {k['bytes'] >> 20} MiB on disk)")
            if z:
                peers.append(z)
                line += (f"; kuzu {z['total']:.2f}s (copy {z['load']:.2f}s, close "
                         f"{z['close']:.2f}s, peak RSS {z['rss'] >> 20} MiB, {z['bytes'] >> 20} MiB on disk)")
            print(line + f"; baseline {b['total']:.2f}s (peak RSS {b['rss'] >> 20} MiB)")

        def med(runs, key):
            return statistics.median(r[key] for r in runs)

        print(f"median: korvel {med(ours, 'total'):.2f}s (load {med(ours, 'load'):.2f}s, commit "
              f"{med(ours, 'commit'):.2f}s, flush {med(ours, 'flush'):.2f}s, peak RSS "
              f"{int(med(ours, 'rss')) >> 20} MiB, {int(med(ours, 'bytes')) >> 20} MiB on disk)")
        if peers:
            print(f"median: kuzu {med(peers, 'total'):.2f}s (copy {med(peers, 'load'):.2f}s, "
                  f"close {med(peers, 'close'):.2f}s, peak RSS "
                  f"{int(med(peers, 'rss')) >> 20} MiB); ratio korvel / kuzu "
                  f"{med(ours, 'total') / med(peers, 'total'):.2f} (goal <= 1.0), peak RSS "
                  f"{med(ours, 'rss') / med(peers, 'rss'):.2f}, on disk "
                  f"{med(ours, 'bytes') / med(peers, 'bytes'):.2f}")
        print(f"median: baseline {med(base, 'total'):.2f}s (peak RSS "
              f"{int(med(base, 'rss')) >> 20} MiB); ratio korvel / baseline "
              f"{med(ours, 'total') / med(base, 'total'):.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
