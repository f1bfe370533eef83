"""Flush of a large memtable into a file:// store, against pyarrow writing the node rows alone.

Each repetition runs in a fresh child process: it stages N nodes with five properties and M edges
over two edge types, commits them, then times Client.flush(); in the same run it times
pyarrow.parquet.write_table of the same node rows (id, label, the five properties as typed
columns), the median of three writes. Reported per repetition and as medians:
  - flush wall time, and its ratio to pyarrow's write (goal: within 3x), and the CPU time of
    the flush over all threads (on a shared machine it tells work from waiting);
  - peak resident memory during the flush above the resident memory before it (the memtable's
    own), which the spool settings bound, not the data;
  - bytes of the level-0 objects, bytes the process wrote during the flush (spool files
    included), and the size of pyarrow's file.

The search run (--search) stages N documents of about 1 KB of text each and times the flush with
no index, with one full-text index, with the full-text index and each node also holding a
dimension-128 vector no index reads, and with a full-text and a vector index over those vectors,
each in a fresh child: the third run tells the vector index's own share from what the larger
nodes cost the tables. Its peers, in the same run: sqlite3 FTS5 inserting the same texts in one
transaction, and tantivy adding and committing them on one thread (run by --peer-python, e.g. the
bench venv's interpreter, when the module is not importable here). Reported as medians: the index
share of the flush (with the text index minus without) against the fastest peer (goal <= 1.0x),
and the flush's peak RSS above the memtable's against KORVEL_INDEX_BUILD_MEMORY_BYTES + 64 MiB.

Usage: python bench/flush_bench.py [--nodes N] [--edges M] [--reps R] [--dir D]
       --small is --nodes 100000 --edges 100000 --reps 3. With --nodes 0 the flush holds edges
       alone (their ends drawn from 1,000,000 ids no node carries), with --edges 0 nodes alone.
       python bench/flush_bench.py --search [--docs N] [--reps R] [--peer-python PY]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid

CHUNK = 50_000
# The search run's flushes: no index; a text index; the text index with unindexed vectors on
# every node; a text and a vector index over the same nodes.
VARIANTS = ("none", "text", "vectors", "both")
CITIES = ["Oslo", "Lima", "Pune", "Kyiv", "Perth", "Quito", "Accra", "Hanoi"]


def node_id(i):
    return str(uuid.UUID(int=(0x0190A8F0 << 96) | i))


def node_rows(start, stop):
    return [{"id": node_id(i), "age": i % 97, "score": i * 0.25, "name": f"person-{i:09d}",
             "active": i % 3 == 0, "city": CITIES[i % len(CITIES)]} for i in range(start, stop)]


def edge_rows(start, stop, nodes):
    nodes = nodes or 1_000_000  # an edges-only flush: ends among ids of nodes never staged
    return [{"src": node_id(i % nodes), "dst": node_id((i * 7919 + 1) % nodes), "w": i % 10}
            for i in range(start, stop)]


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def written_bytes():
    try:
        with open("/proc/self/io") as f:
            for line in f:
                if line.startswith("write_bytes:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class PeakRss:
    """Samples the resident set on a thread while the flush (which releases the GIL) runs."""

    def __init__(self):
        self.peak = rss_bytes()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.wait(0.002):
            self.peak = max(self.peak, rss_bytes())

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.peak = max(self.peak, rss_bytes())


def tree_bytes(path):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(path) for f in fs)


def child(args):
    import pyarrow as pa
    import pyarrow.parquet as pq

    import korvel

    root = tempfile.mkdtemp(prefix="korvel-flush-bench-", dir=args.dir)
    try:
        c = korvel.Client(f"file://{root}?ns=bench")
        t0 = time.perf_counter()
        for start in range(0, args.nodes, CHUNK):
            c.merge_nodes("Person", node_rows(start, min(args.nodes, start + CHUNK)))
        for i, edge_type in enumerate(["KNOWS", "LIKES"]):
            half = args.edges // 2 if i == 0 else args.edges - args.edges // 2
            for start in range(0, half, CHUNK):
                c.merge_edges(edge_type, edge_rows(start, min(half, start + CHUNK), args.nodes))
        c.commit()
        load_s = time.perf_counter() - t0

        before_rss = rss_bytes()
        before_written = written_bytes()
        cpu0 = os.times()
        with PeakRss() as peak:
            t0 = time.perf_counter()
            c.flush()
            flush_s = time.perf_counter() - t0
        cpu1 = os.times()
        flush_cpu_s = (cpu1.user - cpu0.user) + (cpu1.system - cpu0.system)
        flush_written = written_bytes() - before_written
        objects = tree_bytes(os.path.join(root, "bench", "sst"))

        # The peer: the same node rows, typed, written by pyarrow in this process.
        columns = {"node_id": [], "label": [], "age": [], "score": [], "name": [], "active": [],
                   "city": []}
        for start in range(0, args.nodes, CHUNK):
            for r in node_rows(start, min(args.nodes, start + CHUNK)):
                columns["node_id"].append(uuid.UUID(r["id"]).bytes)
                columns["label"].append("Person")
                for k in ("age", "score", "name", "active", "city"):
                    columns[k].append(r[k])
        table = pa.table({
            "node_id": pa.array(columns["node_id"], pa.binary(16)),
            "label": pa.array(columns["label"], pa.string()),
            "age": pa.array(columns["age"], pa.int64()),
            "score": pa.array(columns["score"], pa.float64()),
            "name": pa.array(columns["name"], pa.string()),
            "active": pa.array(columns["active"], pa.bool_()),
            "city": pa.array(columns["city"], pa.string()),
        })
        del columns
        # The peer's write is short and the machine noisy: its median of three writes.
        peer_path = os.path.join(root, "peer.parquet")
        peer_times = []
        for _ in range(3):
            if os.path.exists(peer_path):
                os.remove(peer_path)
            t0 = time.perf_counter()
            pq.write_table(table, peer_path)
            peer_times.append(time.perf_counter() - t0)
        peer_s = statistics.median(peer_times)
        print(json.dumps({
            "load_s": load_s, "flush_s": flush_s, "flush_cpu_s": flush_cpu_s, "pyarrow_s": peer_s,
            "rss_before": before_rss, "flush_extra_rss": peak.peak - before_rss,
            "objects_bytes": objects, "flush_written_bytes": flush_written,
            "pyarrow_bytes": os.path.getsize(peer_path),
        }))
    finally:
        shutil.rmtree(root, ignore_errors=True)


WORDS = [f"{a}{b}" for a in ("ka", "lo", "mi", "ne", "su", "ta", "vo", "ze") for b in
         ("ber", "dan", "fil", "gor", "hal", "jun", "kes", "lim", "mor", "nit", "pas", "rud")]


def doc_text(i):
    # About 1 KB of words drawn from a fixed vocabulary by a cheap deterministic walk.
    out, x = [], i * 2654435761 + 1
    while sum(len(w) + 1 for w in out) < 1000:
        x = (x * 6364136223846793005 + 1442695040888963407) % (1 << 64)
        out.append(WORDS[(x >> 33) % len(WORDS)] + ("" if (x >> 20) % 5 else str((x >> 40) % 1000)))
    return " ".join(out)


def doc_vector(i):
    x = i * 40503 + 7
    v = []
    for _ in range(128):
        x = (x * 1103515245 + 12345) % (1 << 31)
        v.append(x / (1 << 31) - 0.5)
    return v


def search_child(args):
    import korvel

    root = tempfile.mkdtemp(prefix="korvel-search-flush-bench-", dir=args.dir)
    try:
        c = korvel.Client(f"file://{root}?ns=bench")
        if args.variant in ("text", "vectors", "both"):
            c.cypher("CREATE FULLTEXT INDEX docs ON :Doc(body)")
        if args.variant == "both":
            c.cypher("CREATE VECTOR INDEX emb ON :Doc(emb) METRIC cosine DIMENSION 128")
        for start in range(0, args.docs, CHUNK):
            rows = []
            for i in range(start, min(args.docs, start + CHUNK)):
                row = {"id": node_id(i), "body": doc_text(i)}
                if args.variant in ("vectors", "both"):
                    row["emb"] = doc_vector(i)
                rows.append(row)
            c.merge_nodes("Doc", rows)
        c.commit()
        before_rss = rss_bytes()
        with PeakRss() as peak:
            t0 = time.perf_counter()
            c.flush()
            flush_s = time.perf_counter() - t0
        print(json.dumps({"flush_s": flush_s, "flush_extra_rss": peak.peak - before_rss}))
    finally:
        shutil.rmtree(root, ignore_errors=True)


def peer_child(args):
    import sqlite3

    texts = [doc_text(i) for i in range(args.docs)]
    out = {}
    root = tempfile.mkdtemp(prefix="korvel-search-peer-", dir=args.dir)
    try:
        db = sqlite3.connect(os.path.join(root, "fts.db"))
        db.execute("CREATE VIRTUAL TABLE docs USING fts5(body)")
        t0 = time.perf_counter()
        with db:
            db.executemany("INSERT INTO docs(body) VALUES (?)", ((t,) for t in texts))
        out["fts5_s"] = time.perf_counter() - t0
        db.close()
        try:
            import tantivy
        except ImportError:
            tantivy = None
        if tantivy is not None:
            builder = tantivy.SchemaBuilder()
            builder.add_text_field("body", stored=False)
            os.makedirs(os.path.join(root, "tantivy"))
            index = tantivy.Index(builder.build(), path=os.path.join(root, "tantivy"))
            t0 = time.perf_counter()
            writer = index.writer(num_threads=1)
            for t in texts:
                writer.add_document(tantivy.Document(body=t))
            writer.commit()
            writer.wait_merging_threads()
            out["tantivy_s"] = time.perf_counter() - t0
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print(json.dumps(out))


def search_main(args):
    budget = int(os.environ.get("KORVEL_INDEX_BUILD_MEMORY_BYTES", 67108864))
    print(f"flush of {args.docs:,} documents of about 1 KB: no index, one text index, text and "
          f"128-d vector index; {args.reps} repetitions, peers sqlite3 FTS5 and tantivy")
    base = [sys.executable, __file__, "--docs", str(args.docs)] + (["--dir", args.dir] if args.dir else [])
    runs = []
    for rep in range(args.reps):
        r = {}
        for variant in VARIANTS:
            out = subprocess.run(base + ["--search-child", variant], check=True, stdout=subprocess.PIPE, text=True)
            r[variant] = json.loads(out.stdout.strip().splitlines()[-1])
        peer_cmd = [args.peer_python or sys.executable, __file__, "--docs", str(args.docs), "--peer-child"]
        if args.dir:
            peer_cmd += ["--dir", args.dir]
        out = subprocess.run(peer_cmd, check=True, stdout=subprocess.PIPE, text=True)
        r["peers"] = json.loads(out.stdout.strip().splitlines()[-1])
        runs.append(r)
        peers = "  ".join(f"{k[:-2]} {v:.2f}s" for k, v in r["peers"].items())
        print(f"  rep {rep}: flush none {r['none']['flush_s']:.2f}s  text {r['text']['flush_s']:.2f}s  "
              f"text+vectors unindexed {r['vectors']['flush_s']:.2f}s  text+vector {r['both']['flush_s']:.2f}s  "
              f"|  {peers}")

    def med(f):
        return statistics.median(f(r) for r in runs)

    share = med(lambda r: r["text"]["flush_s"] - r["none"]["flush_s"])
    fastest = med(lambda r: min(r["peers"].values()))
    print(f"median text-index share of the flush {share:.2f}s, fastest peer {fastest:.2f}s: "
          f"{share / fastest:.2f}x (goal <= 1.0x)")
    # The bound is the search build's; the flush without an index shows what the tables take.
    for variant in VARIANTS:
        extra = med(lambda r: r[variant]["flush_extra_rss"])
        print(f"median peak RSS above the memtable's ({variant}): {mib(extra)} "
              f"(search bound {mib(budget + 64 * 2**20)})")
    vector_rss = med(lambda r: r["both"]["flush_extra_rss"] - r["vectors"]["flush_extra_rss"])
    vector_s = med(lambda r: r["both"]["flush_s"] - r["vectors"]["flush_s"])
    print(f"median vector-index share: {vector_s:.2f}s, RSS {mib(vector_rss)} (both minus vectors unindexed)")


def mib(n):
    return f"{n / 2**20:.1f} MiB"


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--nodes", type=int, default=1_000_000)
    p.add_argument("--edges", type=int, default=1_000_000)
    p.add_argument("--reps", type=int, default=3)
    p.add_argument("--small", action="store_true", help="100,000 nodes and edges")
    p.add_argument("--dir", default=None, help="where the stores are made (default: the temp dir)")
    p.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--search", action="store_true", help="the search-index run")
    p.add_argument("--docs", type=int, default=200_000, help="documents of the search run")
    p.add_argument("--peer-python", default=None, help="interpreter for the search peers")
    p.add_argument("--search-child", default=None, help=argparse.SUPPRESS)
    p.add_argument("--peer-child", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.search_child:
        args.variant = args.search_child
        return search_child(args)
    if args.peer_child:
        return peer_child(args)
    if args.search:
        return search_main(args)
    if args.small:
        args.nodes, args.edges = 100_000, 100_000
    if args.child:
        return child(args)

    cmd = [sys.executable, __file__, "--child", "--nodes", str(args.nodes), "--edges", str(args.edges)]
    if args.dir:
        cmd += ["--dir", args.dir]
    print(f"flush of {args.nodes:,} nodes (5 properties) and {args.edges:,} edges over 2 types, "
          f"file:// store, {args.reps} repetitions")
    runs = []
    for rep in range(args.reps):
        # stderr passes through: the flush trace (KORVEL_FLUSH_TRACE=1) prints there.
        out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True).stdout
        r = json.loads(out.strip().splitlines()[-1])
        runs.append(r)
        print(f"  rep {rep}: flush {r['flush_s']:.2f}s (CPU {r['flush_cpu_s']:.1f}s)  pyarrow {r['pyarrow_s']:.2f}s  "
              f"ratio {r['flush_s'] / r['pyarrow_s']:.2f}x  extra RSS {mib(r['flush_extra_rss'])}  "
              f"(load {r['load_s']:.1f}s, memtable RSS {mib(r['rss_before'])})")

    def med(key):
        return statistics.median(r[key] for r in runs)

    ratio = statistics.median(r["flush_s"] / r["pyarrow_s"] for r in runs)
    print(f"median flush {med('flush_s'):.2f}s, pyarrow write_table {med('pyarrow_s'):.2f}s: "
          f"{ratio:.2f}x (goal <= 3x); flush CPU (user + system, all threads) {med('flush_cpu_s'):.1f}s")
    print(f"median peak RSS above the memtable's: {mib(med('flush_extra_rss'))} "
          f"(process RSS before the flush {mib(med('rss_before'))})")
    print(f"bytes: level-0 objects {mib(med('objects_bytes'))}, written by the process during the "
          f"flush {mib(med('flush_written_bytes'))}, pyarrow file {mib(med('pyarrow_bytes'))}")


if __name__ == "__main__":
    sys.exit(main())
